// The UART in-system-programming boot loader of NXP LPC17xx chips, driven over a serial
// port: synchronisation, the chip's identifier, and writing an image into flash through
// RAM. Commands are text lines ending in CR LF, answered by a return-code line; data
// travels as uuencoded lines with a decimal checksum after every 20 lines.
//
// Every operation returns an aErr: 0 on success, aErrParam (2) when the loader refuses a
// command (or a call is refused before anything is sent), aErrTimeout when the loader
// stays silent or a transfer runs out of retries, aErrIO for an answer that makes no
// sense, and the stream's own error when the port fails.
#ifndef UPDATER_NXPSERIALCLASS_H
#define UPDATER_NXPSERIALCLASS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aStream.h"

struct NXPSector {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
};

class NXPSerialClass {
public:
    static constexpr const char* ERROR_TEXT[] = {
        "CMD_SUCCESS",
        "INVALID_COMMAND",
        "SRC_ADDR_ERROR",
        "DST_ADDR_ERROR",
        "SRC_ADDR_NOT_MAPPED",
        "DST_ADDR_NOT_MAPPED",
        "COUNT_ERROR",
        "INVALID_SECTOR",
        "SECTOR_NOT_BLANK",
        "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
        "COMPARE_ERROR",
        "BUSY",
        "PARAM_ERROR",
        "ADDR_ERROR",
        "ADDR_NOT_MAPPED",
        "CMD_LOCKED",
        "INVALID_CODE",
        "INVALID_BAUD_RATE",
        "INVALID_STOP_BIT",
        "CODE_READ_PROTECTION_ENABLED",
        "Unknown error",
    };
    static constexpr int MAX_ERROR = 20;
    static constexpr const char* CRYSTAL_KEY = "Crystal";
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz
    static constexpr size_t MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr size_t TERMINATION_SIZE = 2;

    // 16 sectors of 4 KB, then 14 of 32 KB up to 0x7FFFF; the last entry marks the end.
    static constexpr size_t SECTOR_COUNT = 30;
    static constexpr NXPSector NXP_LPC17XX_sectors[SECTOR_COUNT + 1] = {
        {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
        {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
        {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
        {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
        {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
        {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
        {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
        {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
    };

    // Rates the serial stream takes, by index; 0 ends the table.
    static constexpr uint32_t BAUD_TABLE[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at the first table rate not below baud (above the table: 9600),
    // 8 data bits, no parity, 1 stop bit. An open port is closed first.
    aErr Connect(const char* port, uint32_t baud);
    aErr Disconnect();

    // Autobaud handshake and the crystal frequency.
    aErr Sync();
    aErr SetEcho(bool on);
    // Asks the loader for another rate; the port itself keeps its rate.
    aErr SetBaudRate(uint32_t rate);
    aErr Unlock();
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    // The flash address must be a multiple of 256 and length one of 256, 512, 1024, 4096.
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t length);
    // Starts the code at address in Thumb mode; no answer is read.
    aErr ExecuteFrom(uint32_t address);
    // Succeeds only with a "0" return code and four numeric lines, which then become the
    // identifier; anything else leaves the identifier as it was and gives aErrIO.
    aErr GetDeviceID();
    aErr GetPartNumber(uint32_t* partNumber);
    aErr GetBootLoaderVersion(uint32_t* major, uint32_t* minor);
    // count must be a non-zero multiple of 4.
    aErr Write(uint32_t ramAddress, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* data);

    // The four words of the last successful GetDeviceID, in the order the loader sent them.
    const std::array<uint32_t, 4>& DeviceID() const { return m_deviceID; }

    // Name of the return code at the start of line (decimal, or hexadecimal after 0x);
    // "Unknown error" for anything outside 0..MAX_ERROR or no number at all.
    static const char* GetErrorText(const char* line);
    // Smallest copy size (256, 512, 1024, 4096) not below length; length itself above 4096.
    static uint32_t CopyLength(uint32_t length);
    // Sector holding address, SECTOR_COUNT when none does.
    static uint32_t SectorFromAddress(uint32_t address);
    // Milliseconds bytes take on the line at baud, plus one.
    static uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baud);

    // One uuencoded line (no line end) of count <= MAX_BYTES_PER_LINE bytes into line,
    // which must hold UU_LINE_SIZE characters; returns the characters written.
    static constexpr size_t UU_LINE_SIZE = 1 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3) + 1;
    static size_t uuencode(const uint8_t* data, size_t count, char* line);
    // Decodes one line (its line end, if any, is ignored) into data, which has room bytes;
    // returns the byte count, 0 when the line is malformed, carries more than a line's
    // MAX_BYTES_PER_LINE, or does not fit.
    static size_t uudecode(const char* line, uint8_t* data, size_t room);
    static uint32_t sum(const uint8_t* data, size_t n);

private:
    // Writes text as it is; on failure logs and returns the stream's error.
    aErr Send(const char* text, size_t length);
    // Writes a command and, with echo on, takes its echo back but for the last character.
    aErr SendCommand(const char* text, int waitMs);
    aErr GetEcho(const char* text, size_t n, size_t* count);
    aErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);
    aErr GetLine(char* buffer, size_t size, size_t* count, uint32_t budgetMs);
    // One byte; an empty read waits a millisecond and adds the time it took to idleMs.
    aErr ReadByte(char* byte, uint64_t* idleMs);
    // Sends a command and reads its return-code line; 0 only for code "0".
    aErr Command(const char* text, const char* what);
    // Reads the return-code line and the count number lines after it; aErrIO unless the
    // code is "0" and every line is a number.
    aErr ReadNumbers(uint32_t* numbers, size_t count);
    // Where the return code starts in a line, and whether it is exactly "0".
    size_t GetErrorIndex(const char* line, size_t length) const;
    bool IsSuccess(const char* line, size_t length) const;

    aStream m_stream = nullptr;
    bool m_echo = true;
    uint32_t m_baud = 115200;
    char m_port[2048] = {};
    std::array<uint32_t, 4> m_deviceID = {0, 0, 0, 0};
};

#endif
