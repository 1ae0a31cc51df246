// The i.MX boot ROM's serial download protocol, over either transport: the liveness
// status, register reads, file writes and the jump that starts a loaded image. And the
// one use the updater makes of it: loading a BIRD file's recovery loader and starting it.
#ifndef UPDATER_SDPLOADER_H
#define UPDATER_SDPLOADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "aError.h"
#include "SDPLoader_Interface.h"

class BirdFile;
class UpdaterDisplayInterface;

class SDPLoader {
public:
    // Reply word after a completed file write.
    static constexpr uint32_t expectSuccess = 0x88888888;
    // The ROM's acknowledgement word.
    static constexpr uint32_t expectAck = 0xF0F0F0F0;

    // Command types (sent twice, big-endian) and the 32-bit access format.
    static constexpr uint16_t CMD_READ_REGISTER = 0x0101;
    static constexpr uint16_t CMD_WRITE_FILE = 0x0404;
    static constexpr uint16_t CMD_ERROR_STATUS = 0x0505;
    static constexpr uint16_t CMD_JUMP_ADDRESS = 0x0B0B;
    static constexpr uint8_t FORMAT_32BIT = 0x20;

    static constexpr uint8_t COMMAND_REPORT_ID = 1;
    static constexpr uint8_t DATA_REPORT_ID = 2;
    static constexpr size_t COMMAND_REPORT_SIZE = 17;
    static constexpr size_t MAX_DATA_PER_REPORT = 1024;

    static constexpr int REPLY_TIMEOUT_MS = 100;
    static constexpr int LIVENESS_ATTEMPTS = 5;

    // The fuse words getFingerprint reads, low half then high half.
    static constexpr uint32_t FINGERPRINT_LOW_REGISTER = 0x401F4410;
    static constexpr uint32_t FINGERPRINT_HIGH_REGISTER = 0x401F4420;

    SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;
    ~SDPLoader() = default;

    // Takes the transport when none is set yet and it is not null (true); otherwise the
    // caller keeps it and gets false.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>&& loader);
    // 0 when the transport opened, 1 without a transport, 6 when it did not open.
    int init();
    // Writes bytes to address in the chip's memory: 0 once the ROM confirmed the whole
    // file, 2 when the ROM does not answer the status, 3 when the upload broke off (the
    // ROM spoke up during the data, or a write failed), 4 when the ROM did not confirm.
    int writeLoader(std::span<const uint8_t> bytes, uint32_t address);
    // Tells the ROM to run the image at address; the reply is read and not examined.
    void startLoader(uint32_t address);
    // ORs the two fuse words into fingerprint (low word first): 0, 2 when the ROM does
    // not answer the status, 7 when a register reply is refused.
    int getFingerprint(uint64_t& fingerprint);

    // The 17-byte command report (report ID, then the big-endian command).
    static std::vector<uint8_t> command(uint16_t type, uint32_t address, uint8_t format, uint32_t count);

private:
    bool _isConnectionAlive();
    // Writes a command report and logs it.
    ssize_t sendCommand(const std::vector<uint8_t>& report);
    // Reads one reply into a cleared reply and logs it.
    ssize_t readReply(std::vector<uint8_t>& reply, int timeoutMs);
    // Reads register address (one 32-bit word) into value; false when refused.
    bool readRegister(uint32_t address, uint32_t& value);
    static void _printBuffer(std::span<const uint8_t> bytes);

    std::unique_ptr<SDPLoader_Interface> m_loader;
};

// Writes every loader block of bird into the chip behind port ("USB": the boot ROM's HID
// device; anything else: a serial port path) and starts it at the file's entry address
// (0x20000400 without one). aErrParam when a loader block carries no load address, or
// there is no loader block (nothing is opened then); aErrNotReady when the transport does
// not open; aErrConnection when a block is not taken.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port);

#endif
