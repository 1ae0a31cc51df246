/*
 * Drives a serial boot loader over an aStream port with text commands that end in CR LF. Connect
 * opens the port, and Sync does the "?" and "Synchronized" handshake and sets the crystal. After
 * that, each command is sent through SendCommand, which also reads back the loader's echo while
 * m_echo is set, and its return-code line is read through GetLine. Both reading paths take bytes
 * one at a time from ReadByte and stop once the idle time they add up passes a budget. Write and
 * Read move data as uuencoded lines, with a byte-sum checksum after each block that is answered OK
 * or RESEND. A RESEND rolls the transfer back to the last confirmed position.
 */
#include "NXPSerialClass.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "aTime.h"

namespace {

// Idle time a command's return-code line, an echo or a handshake answer may take.
constexpr uint32_t kLineBudgetMs = 100;
// A checksum answer, and a data line on reads, may wait for the loader to work.
constexpr uint32_t kChecksumBudgetMs = 2000;
// Bytes an echo may bring that are not part of it before we stop looking.
constexpr size_t kMaxEchoStrays = 512;
// Size of a reply line buffer. GetLine stores at most one byte less than this, so a longer line
// comes back as aErrOverrun.
constexpr size_t kLineSize = 128;

// A line as it can be read in a log: line ends and other control bytes spelled out.
std::string printable(const char* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            // Control bytes and bytes from DEL up become \xNN; for example, 0x1B is written as
            // \x1B.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string printable(const char* text)
{
    return printable(text, strlen(text));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool endsWithLineEnd(const char* line, size_t length)
{
    // Only a CR LF pair ends a line. A bare LF is stored like any other byte, so the readers keep
    // going past it.
    return length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

// A whole line (its CR LF aside) as one unsigned 32-bit number, base by prefix.
bool parseWord(const char* line, size_t length, uint32_t* value)
{
    if (endsWithLineEnd(line, length))
        length -= 2;
    // Requiring a leading digit rejects blanks and signs that strtoull would skip or accept; "-1"
    // would otherwise wrap to a huge value.
    if (length == 0 || !isDigit(line[0]))
        return false;
    std::string text(line, length);
    errno = 0;
    char* end = nullptr;
    // Base 0 reads "0x1F" as hex, a leading 0 as octal, and anything else as decimal.
    const unsigned long long parsed = strtoull(text.c_str(), &end, 0);
    // The whole text must be consumed, so "12 " and "12abc" fail. A value above 32 bits fails
    // instead of being cut short.
    if (errno != 0 || end != text.c_str() + text.size() || parsed > 0xFFFFFFFFull)
        return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

char uuChar(unsigned value)
{
    // A value of 0 maps to '`' rather than a space, so encoded lines hold no blanks. The values 1
    // to 63 map to '!' through '_'; a length of 45, for example, is written as 'M'.
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

// The 6-bit value of a uuencoded character; -1 for a character outside the alphabet.
int uuValue(char c)
{
    // Both '`' and ' ' decode to 0, so either spelling of zero is accepted.
    if (c == '`')
        return 0;
    if (c < ' ' || c > '_')
        return -1;
    return c - ' ';
}

} // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass()
{
    if (m_stream != nullptr)
        aStream_Destroy(&m_stream);
}

aErr NXPSerialClass::Connect(const char* port, uint32_t baud)
{
    if (port == nullptr)
        return aErrParam;
    // Any stream already open is destroyed first, so calling Connect again reopens the port
    // instead of stacking a second stream.
    if (m_stream != nullptr)
        aStream_Destroy(&m_stream);
    m_stream = nullptr;

    // Takes the first table rate that is at least baud; the table ends in a 0 entry. A request
    // above every rate falls back to entry 2. The index, not the rate, is what
    // aStream_CreateSerial is given.
    int32_t index = 0;
    while (BAUD_TABLE[index] != 0 && BAUD_TABLE[index] < baud)
        ++index;
    if (BAUD_TABLE[index] == 0)
        index = 2;
    m_baud = BAUD_TABLE[index];
    Log::log(Log::DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port,
             static_cast<int>(m_baud), static_cast<int>(index));

    const aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &m_stream);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
        m_stream = nullptr;
        return err;
    }
    // The name is copied only when it differs, cut to fit the buffer and always ending in a NUL.
    if (strncmp(m_port, port, sizeof m_port - 1) != 0) {
        strncpy(m_port, port, sizeof m_port - 1);
        m_port[sizeof m_port - 1] = '\0';
    }
    return aErrNone;
}

aErr NXPSerialClass::Disconnect()
{
    if (m_stream != nullptr)
        aStream_Destroy(&m_stream);
    m_stream = nullptr;
    return aErrNone;
}

// Time for the given bytes plus two, at 9 bits per byte, plus one millisecond. For example, 14
// bytes at 115200 gives 16 * 9000 / 115200 = 1, plus 1, which is 2 ms. The arithmetic is done in
// 64 bits so a large count cannot overflow.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t bytes, uint32_t baud)
{
    // The port always has a rate once opened; never divide by zero if it has none.
    if (baud == 0)
        baud = 115200;
    const uint64_t ms = (static_cast<uint64_t>(bytes) + 2) * 9 * 1000 / baud + 1;
    return static_cast<uint32_t>(ms);
}

// Only a not-ready read adds to idleMs, and always by at least 1 even when the tick does not move.
// Budgets therefore measure silence rather than total time, and a loop waiting on a silent port
// always ends.
aErr NXPSerialClass::ReadByte(char* byte, uint64_t* idleMs)
{
    const uint64_t start = aTime_GetMonotonicMSTicks();
    const aErr err = aStream_Read(m_stream, byte, 1);
    if (err == aErrNotReady) {
        aTime_MSSleep(1);
        const uint64_t took = aTime_GetMonotonicMSTicks() - start;
        *idleMs += took > 0 ? took : 1;
    }
    return err;
}

aErr NXPSerialClass::Send(const char* text, size_t length)
{
    Log::log(Log::DEBUG_NXPSerial_SR, "Send [%s]\n", printable(text, length).c_str());
    const aErr err = aStream_Write(m_stream, text, length);
    if (err != aErrNone)
        Log::log(Log::DEBUG_NXPSerial_SR, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    return err;
}

// waitMs is slept before the echo is read. Only length - 1 echo bytes are awaited, so the final LF
// of a command is left for GetLine, which skips a leading LF. A bad echo is logged but still
// returns success.
aErr NXPSerialClass::SendCommand(const char* text, int waitMs)
{
    const size_t length = strlen(text);
    const aErr err = Send(text, length);
    if (err != aErrNone)
        return err;
    if (waitMs > 0)
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    if (m_echo && length > 1) {
        size_t count = 0;
        GetEcho(text, length - 1, &count);
        if (count != length - 1)
            Log::log(Log::DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(count),
                     static_cast<int>(length - 1));
    }
    return aErrNone;
}

// Matches the echo byte by byte. It stops when all n bytes have matched, when idle time reaches
// kLineBudgetMs, or when more than kMaxEchoStrays bytes have failed to match. Bytes that do not
// match are consumed and dropped, not kept for the next reader. When it stops on idle time, the
// result can be aErrNotReady.
aErr NXPSerialClass::GetEcho(const char* text, size_t n, size_t* count)
{
    std::string trace = "GetEcho([" + printable(text, n) + "]";
    size_t matched = 0;
    size_t strays = 0;
    uint64_t idle = 0;
    aErr err = aErrNone;
    while (matched < n && idle < kLineBudgetMs && strays <= kMaxEchoStrays) {
        char c = 0;
        err = ReadByte(&c, &idle);
        if (err == aErrNotReady)
            continue;
        if (err != aErrNone)
            break;
        if (c == text[matched]) {
            ++matched;
        } else {
            char note[16];
            snprintf(note, sizeof note, " %.2X!=%.2X", static_cast<unsigned char>(c),
                     static_cast<unsigned char>(text[matched]));
            trace += note;
            ++strays;
        }
    }
    *count = matched;
    Log::log(Log::DEBUG_NXPSerial_E, "%s) %d of %d\n", trace.c_str(), static_cast<int>(matched),
             static_cast<int>(n));
    return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength)
{
    *count = 0;
    if (buffer == nullptr || size == 0)
        return aErrParam;
    buffer[0] = '\0';
    // With no expected text, the buffer is filled up to size - 1. In every case one byte is kept
    // for the closing NUL.
    size_t wanted = expected != nullptr ? expectedLength : size - 1;
    if (wanted > size - 1)
        wanted = size - 1;

    // Sleeps first for the time the expected bytes need on the wire plus 20 ms, then reads until
    // idle time passes kLineBudgetMs.
    const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), m_baud) + 20;
    Log::log(Log::DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(m_baud), static_cast<int>(waitMs));
    aTime_MSSleep(waitMs);

    size_t stored = 0;
    size_t seen = 0;
    bool lineEnd = false;
    uint64_t idle = 0;
    aErr err = aErrNone;
    while (stored < wanted && idle < kLineBudgetMs) {
        char c = 0;
        err = ReadByte(&c, &idle);
        if (err == aErrNotReady)
            continue;
        if (err != aErrNone)
            break;
        ++seen;
        // Line ends and stray NULs left over from before the answer come first.
        if (stored == 0 && seen <= 3 && (c == '\n' || c == '\r' || c == '\0')) {
            Log::log(Log::DEBUG_NXPSerial_E, c == '\n'   ? "Response ignoring leading \\n\n"
                                             : c == '\r' ? "Response ignoring leading \\r\n"
                                                         : "Response ignoring leading \\0\n");
            continue;
        }
        // A byte that differs from the expected text is only logged and is still stored. Callers
        // compare the buffer themselves.
        if (expected != nullptr && stored < expectedLength && c != expected[stored]) {
            const unsigned char got = static_cast<unsigned char>(c);
            const unsigned char want = static_cast<unsigned char>(expected[stored]);
            Log::log(Log::DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(stored), got, isprint(got) ? got : '.', isprint(want) ? want : '.', want);
        }
        // Reading ends on wanted bytes, a CR LF, a read error or the idle budget, whichever comes
        // first.
        buffer[stored++] = c;
        if (endsWithLineEnd(buffer, stored)) {
            lineEnd = true;
            break;
        }
    }
    buffer[stored] = '\0';
    *count = stored;
    Log::log(Log::DEBUG_NXPSerial_SR, "Response [%s]\n", printable(buffer, stored).c_str());
    // A read that ran out of idle time without reaching wanted bytes or a line end becomes
    // aErrTimeout. For example, with "OK\r\n" expected and "OK\r\n" received, the line end gives
    // success.
    if (err == aErrNone || err == aErrNotReady)
        err = (stored == wanted || lineEnd) ? aErrNone : aErrTimeout;
    return err;
}

// Reads one CR LF line within budgetMs of idle time. It returns aErrTimeout when the idle time ran
// out and aErrOverrun when the buffer filled first. The buffer always ends in a NUL.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, uint32_t budgetMs)
{
    *count = 0;
    if (buffer == nullptr || size == 0)
        return aErrParam;
    const uint64_t start = aTime_GetMonotonicMSTicks();
    size_t stored = 0;
    bool lineEnd = false;
    uint64_t idle = 0;
    aErr err = aErrNone;
    while (stored + 1 < size) {
        if (idle >= budgetMs) {
            err = aErrTimeout;
            break;
        }
        char c = 0;
        err = ReadByte(&c, &idle);
        if (err == aErrNotReady) {
            err = aErrNone;
            continue;
        }
        if (err != aErrNone)
            break;
        // The last line end of an echo we stopped short of.
        if (stored == 0 && c == '\n') {
            // A skipped LF counts one millisecond of idle, so a steady run of LFs cannot hold the
            // loop forever.
            ++idle;
            continue;
        }
        buffer[stored++] = c;
        if (endsWithLineEnd(buffer, stored)) {
            lineEnd = true;
            break;
        }
    }
    buffer[stored] = '\0';
    *count = stored;
    if (err == aErrNone && !lineEnd)
        err = aErrOverrun;
    Log::log(Log::DEBUG_NXPSerial_E, "GetLine([%s] %d ms] %d %s [%s]\n", printable(buffer, stored).c_str(),
             static_cast<int>(aTime_GetMonotonicMSTicks() - start), static_cast<int>(stored),
             lineEnd ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

size_t NXPSerialClass::GetErrorIndex(const char* line, size_t length) const
{
    // With echo off, the return code is the first byte of the line.
    if (!m_echo)
        return 0;
    // With echo on, what is left of the echo may come before the code, so the code is
    // the number that ends the line. Codes have up to two digits.
    const size_t end = endsWithLineEnd(line, length) ? length - TERMINATION_SIZE : length;
    if (end == 0)
        return 0;
    size_t index = end;
    while (index > 0 && isDigit(line[index - 1]))
        --index;
    // With no trailing digits, this returns the last byte before the CR LF, which IsSuccess then
    // rejects. For example, "xy19\r\n" gives index 2 and code 19.
    return index == end ? end - 1 : index;
}

bool NXPSerialClass::IsSuccess(const char* line, size_t length) const
{
    const size_t index = GetErrorIndex(line, length);
    // Success means a single "0": "0\r\n" passes, while "00" and "19" fail.
    return index < length && line[index] == '0' && !isDigit(line[index + 1]);
}

const char* NXPSerialClass::GetErrorText(const char* line)
{
    // Null, text that is not a number, negative codes and codes above MAX_ERROR all map to
    // ERROR_TEXT[MAX_ERROR].
    const char* unknown = ERROR_TEXT[MAX_ERROR];
    if (line == nullptr)
        return unknown;
    int base = 10;
    const char* digits = line;
    if (line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) {
        base = 16;
        digits = line + 2;
    }
    // The leading-digit check keeps strtol from skipping blanks or accepting a sign.
    if (!isxdigit(static_cast<unsigned char>(digits[0])) || (base == 10 && !isDigit(digits[0])))
        return unknown;
    errno = 0;
    char* end = nullptr;
    const long code = strtol(digits, &end, base);
    if (errno != 0 || end == digits || code < 0 || code > MAX_ERROR)
        return unknown;
    return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::CopyLength(uint32_t length)
{
    // Rounds a length up to the next size that CopyToFlash accepts; 300 gives 512. A length above
    // 4096 is returned unchanged, and CopyToFlash then refuses it with aErrParam.
    static constexpr uint32_t sizes[] = {256, 512, 1024, 4096};
    for (uint32_t size : sizes) {
        if (size >= length)
            return size;
    }
    Log::log(Log::DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(length));
    return length;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    for (const NXPSector& sector : NXP_LPC17XX_sectors) {
        // Entries of size zero are skipped. Writing the test as address - start < size avoids the
        // overflow that start + size could have. An address in no sector gives SECTOR_COUNT.
        if (sector.size != 0 && sector.start <= address && address - sector.start < sector.size)
            return sector.sector;
    }
    return static_cast<uint32_t>(SECTOR_COUNT);
}

aErr NXPSerialClass::Sync()
{
    char buffer[kLineSize];
    size_t count = 0;

    static constexpr char question[] = "?";
    static constexpr char synchronized[] = "Synchronized\r\n";
    const size_t syncLength = sizeof synchronized - 1;

    aErr err = Send(question, 1);
    if (err != aErrNone)
        return err;
    // The first step must receive "Synchronized"; a timeout or read error here ends Sync at once.
    err = Response(buffer, sizeof buffer, &count, synchronized, syncLength);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 printable(synchronized).c_str(), printable(buffer, count).c_str());
        return err;
    }
    // A reply of the right length but with the wrong text is only logged, and the handshake goes
    // on.
    if (count != syncLength || memcmp(buffer, synchronized, syncLength) != 0)
        Log::log(Log::DEBUG_NXPSerial, "Did not receive correct response [%s]\n", printable(buffer, count).c_str());

    aErr result = aErrNone;
    err = Send(synchronized, syncLength);
    if (err != aErrNone)
        return err;
    // Reads the loader's echo of "Synchronized" up to its CR. The LF left behind is dropped by the
    // next Response as a leading line end. The result of this call is not checked.
    Response(buffer, sizeof buffer, &count, synchronized, syncLength - 1);
    memset(buffer, 0, sizeof buffer);
    err = Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
    if (count < 2 || buffer[0] != 'O' || buffer[1] != 'K') {
        Log::log(Log::DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(buffer, count).c_str(), "OK");
        // A missing OK is recorded here, but the crystal step still runs; this error is the one
        // Sync returns.
        result = aErrIO;
    }

    // The crystal in kHz, rounded to the nearest whole number.
    char crystal[32];
    // For example, a crystal value of 12.0 gives 12000.5, which is cut to 12000.
    const int kHz = static_cast<int>(CRYSTAL_DEFAULT * 1000.0f + 0.5f);
    snprintf(crystal, sizeof crystal, "%d\r\n", kHz);
    const size_t crystalLength = strlen(crystal);
    err = Send(crystal, crystalLength);
    if (err != aErrNone)
        return err;
    Response(buffer, sizeof buffer, &count, crystal, crystalLength - 1);
    memset(buffer, 0, sizeof buffer);
    err = Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
    // A loader that did not take the crystal is not ready for commands either.
    if (err == aErrNone && (count < 2 || buffer[0] != 'O' || buffer[1] != 'K')) {
        Log::log(Log::DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(buffer, count).c_str(), "OK");
        err = aErrIO;
    }
    // The first failure wins. A failed OK after "Synchronized" is reported even when the crystal
    // step succeeded.
    return result != aErrNone ? result : err;
}

aErr NXPSerialClass::Command(const char* text, const char* what)
{
    // Sends a one-line command and reads its return-code line. Any non-zero code is logged as text
    // and collapses into aErrParam.
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", what, aError_GetErrorText(err));
        return err;
    }
    char line[kLineSize];
    size_t count = 0;
    err = GetLine(line, sizeof line, &count, kLineBudgetMs);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Error no response to [%s] [%s]\n", what, aError_GetErrorText(err));
        return err;
    }
    if (!IsSuccess(line, count)) {
        Log::log(Log::DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line + GetErrorIndex(line, count)));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on)
{
    char text[32];
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    // m_echo changes only once the loader has accepted the command. The echo of "A 0" itself is
    // therefore still consumed with echo treated as on.
    const aErr err = Command(text, "A");
    if (err == aErrNone)
        m_echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate)
{
    char text[48];
    // Only the loader's rate changes here. The port keeps m_baud until Connect is called again.
    snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    return Command(text, "B");
}

aErr NXPSerialClass::Unlock()
{
    return Command("I 46625\r\n", "I");
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last)
{
    // A reversed sector range is refused before anything is sent.
    if (last < first)
        return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return Command(text, "P");
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last)
{
    if (last < first)
        return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    return Command(text, "E");
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t length)
{
    // The flash address must be a multiple of 256 and the length one of the four copy sizes;
    // anything else is refused before sending.
    if (flashAddress % 256 != 0 || (length != 256 && length != 512 && length != 1024 && length != 4096))
        return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flashAddress, ramAddress, length);
    return Command(text, "C");
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    char text[48];
    snprintf(text, sizeof text, "G %u T\r\n", address);
    // Unlike Command, no return-code line is read after this send.
    const aErr err = SendCommand(text, 0);
    if (err != aErrNone)
        Log::log(Log::DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "G", aError_GetErrorText(err));
    return err;
}

// Reads the return-code line first, then count lines that must each hold a single number. Any
// failure gives aErrIO.
aErr NXPSerialClass::ReadNumbers(uint32_t* numbers, size_t count)
{
    char line[kLineSize];
    size_t length = 0;
    aErr err = GetLine(line, sizeof line, &length, kLineBudgetMs);
    if (err != aErrNone || !IsSuccess(line, length)) {
        Log::log(Log::DEBUG_NXPSerial, "Error response ==>[%s]\n",
                 err != aErrNone ? aError_GetErrorText(err) : GetErrorText(line + GetErrorIndex(line, length)));
        return aErrIO;
    }
    for (size_t i = 0; i < count; ++i) {
        err = GetLine(line, sizeof line, &length, kLineBudgetMs);
        if (err != aErrNone || !parseWord(line, length, &numbers[i])) {
            Log::log(Log::DEBUG_NXPSerial, "Error expected a number, got [%s]\n", printable(line, length).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID()
{
    aErr err = SendCommand("N\r\n", 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N", aError_GetErrorText(err));
        return err;
    }
    uint32_t words[4] = {0, 0, 0, 0};
    err = ReadNumbers(words, 4);
    if (err != aErrNone)
        return err;
    // m_deviceID changes only when all four words were read.
    for (size_t i = 0; i < 4; ++i)
        m_deviceID[i] = words[i];
    Log::log(Log::DEBUG_NXPSerial, "Device ID: %08X %08X %08X %08X\n", words[0], words[1], words[2], words[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint32_t* partNumber)
{
    if (partNumber == nullptr)
        return aErrParam;
    aErr err = SendCommand("J\r\n", 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "J", aError_GetErrorText(err));
        return err;
    }
    uint32_t value = 0;
    err = ReadNumbers(&value, 1);
    if (err == aErrNone)
        *partNumber = value;
    return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint32_t* major, uint32_t* minor)
{
    if (major == nullptr || minor == nullptr)
        return aErrParam;
    aErr err = SendCommand("K\r\n", 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "K", aError_GetErrorText(err));
        return err;
    }
    uint32_t values[2] = {0, 0};
    err = ReadNumbers(values, 2);
    if (err != aErrNone)
        return err;
    *major = values[0];
    *minor = values[1];
    Log::log(Log::DEBUG_NXPSerial, "Device responded with version: %d.%d\n", static_cast<int>(values[0]),
             static_cast<int>(values[1]));
    return aErrNone;
}

// Writes a length character followed by four characters for every three bytes. A short last group
// is padded with zeros, and the line ends in a NUL. For example, 45 bytes give 1 + 60 = 61
// characters, and 4 bytes give 9.
size_t NXPSerialClass::uuencode(const uint8_t* data, size_t count, char* line)
{
    if (count > MAX_BYTES_PER_LINE)
        count = MAX_BYTES_PER_LINE;
    size_t out = 0;
    line[out++] = uuChar(static_cast<unsigned>(count));
    for (size_t i = 0; i < count; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < count ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < count ? data[i + 2] : 0;
        line[out++] = uuChar(b0 >> 2);
        line[out++] = uuChar(((b0 & 0x03) << 4) | (b1 >> 4));
        line[out++] = uuChar(((b1 & 0x0F) << 2) | (b2 >> 6));
        line[out++] = uuChar(b2 & 0x3F);
    }
    line[out] = '\0';
    return out;
}

size_t NXPSerialClass::uudecode(const char* line, uint8_t* data, size_t room)
{
    if (line == nullptr || line[0] == '\0')
        return 0;
    const int length = uuValue(line[0]);
    // A zero result stands for every failure: an empty line, a length of 0, a length above
    // MAX_BYTES_PER_LINE or room, short text, or a character outside the alphabet.
    if (length <= 0 || static_cast<size_t>(length) > MAX_BYTES_PER_LINE || static_cast<size_t>(length) > room)
        return 0;
    size_t textLength = strlen(line);
    // Trailing CR and LF are not counted toward the text the groups must fill.
    while (textLength > 0 && (line[textLength - 1] == '\r' || line[textLength - 1] == '\n'))
        --textLength;
    const size_t count = static_cast<size_t>(length);
    const size_t groups = (count + 2) / 3;
    if (textLength < 1 + 4 * groups)
        return 0;
    size_t written = 0;
    for (size_t g = 0; g < groups; ++g) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = uuValue(line[1 + 4 * g + static_cast<size_t>(k)]);
            if (v[k] < 0)
                return 0;
        }
        const uint8_t bytes[3] = {
            static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
            static_cast<uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2)),
            static_cast<uint8_t>(((v[2] & 0x03) << 6) | v[3]),
        };
        // The pad bytes of the last group are dropped, so exactly the length byte's count is
        // written.
        for (int k = 0; k < 3 && written < count; ++k)
            data[written++] = bytes[k];
    }
    return written;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t n)
{
    // The sum wraps modulo 2^32, and the checksum line carries it in decimal.
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += data[i];
    return total;
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data)
{
    // The loader command takes only whole words, so the count must be a non-zero multiple of 4.
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "W %u %u\r\n", ramAddress, count);
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(Log::DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "W", aError_GetErrorText(err));
        return err;
    }
    char line[kLineSize];
    size_t length = 0;
    err = GetLine(line, sizeof line, &length, kLineBudgetMs);
    if (err != aErrNone)
        return err;
    if (!IsSuccess(line, length)) {
        Log::log(Log::DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n",
                 GetErrorText(line + GetErrorIndex(line, length)));
        return aErrParam;
    }

    // One retry budget covers the whole transfer, not each block. With MAX_READ_RETRY set to N, N
    // - 1 RESENDs are honoured and the Nth fails with aErrTimeout.
    int retries = MAX_READ_RETRY;
    uint32_t acknowledged = 0;
    uint32_t position = 0;
    int lines = 0;
    while (position < count) {
        const uint32_t n = count - position < MAX_BYTES_PER_LINE ? count - position
                                                                 : static_cast<uint32_t>(MAX_BYTES_PER_LINE);
        char encoded[UU_LINE_SIZE];
        uuencode(data + position, n, encoded);
        err = SendCommand(encoded, 0);
        // The line end is sent as a separate command after the encoded line.
        if (err == aErrNone)
            err = SendCommand("\r\n", 0);
        if (err != aErrNone) {
            Log::log(Log::DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "data",
                     aError_GetErrorText(err));
            return err;
        }
        position += n;
        ++lines;
        // A checksum follows every LINES_PER_CHECKSUM lines and also follows the last line.
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;
        lines = 0;

        // Covers only the bytes sent since the last OK. For example, with 900 confirmed and
        // position at 1800, the sum is of data[900] through data[1799].
        const uint32_t checksum = sum(data + acknowledged, position - acknowledged);
        Log::log(Log::DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        snprintf(text, sizeof text, "%u\r\n", checksum);
        err = SendCommand(text, 0);
        if (err != aErrNone) {
            Log::log(Log::DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "checksum",
                     aError_GetErrorText(err));
            return err;
        }
        const uint64_t start = aTime_GetMonotonicMSTicks();
        err = GetLine(line, sizeof line, &length, kChecksumBudgetMs);
        Log::log(Log::DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(aTime_GetMonotonicMSTicks() - start));
        // A timeout or an overlong line falls through to the unexpected-response branch and ends
        // in aErrIO.
        if (err != aErrNone && err != aErrTimeout && err != aErrOverrun)
            return err;
        if (err == aErrNone && strcmp(line, "OK\r\n") == 0) {
            acknowledged = position;
            Log::log(Log::DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), 100.0 * position / count);
        } else if (err == aErrNone && strcmp(line, "RESEND\r\n") == 0) {
            if (--retries == 0) {
                Log::log(Log::DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            // Rewinds to the last confirmed byte, so every line of the rejected block is sent
            // again.
            position = acknowledged;
        } else {
            Log::log(Log::DEBUG_NXPSerial, "Write() unexpected response [%s]\n", printable(line, length).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || data == nullptr)
        return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    // Command consumes the return-code line, and the data lines follow it.
    aErr err = Command(text, "R");
    if (err != aErrNone)
        return err;

    int retries = MAX_READ_RETRY;
    uint32_t good = 0;
    uint32_t position = 0;
    int lines = 0;
    char line[kLineSize];
    size_t length = 0;
    while (position < count) {
        err = GetLine(line, sizeof line, &length, kChecksumBudgetMs);
        if (err != aErrNone)
            return err;
        // Decoding is limited to the bytes still wanted, so a line claiming more than that fails
        // as a bad line.
        const size_t decoded = uudecode(line, data + position, count - position);
        if (decoded == 0) {
            Log::log(Log::DEBUG_NXPSerial, "Read() bad data line [%s]\n", printable(line, length).c_str());
            return aErrIO;
        }
        position += static_cast<uint32_t>(decoded);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < count)
            continue;
        lines = 0;

        err = GetLine(line, sizeof line, &length, kChecksumBudgetMs);
        if (err != aErrNone)
            return err;
        uint32_t received = 0;
        // A checksum that cannot be parsed is treated like a wrong one.
        const bool parsed = parseWord(line, length, &received);
        if (parsed && received == sum(data + good, position - good)) {
            err = SendCommand("OK\r\n", 0);
            if (err != aErrNone)
                return err;
            good = position;
            Log::log(Log::DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(position),
                     static_cast<int>(count), 100.0 * position / count);
        } else {
            if (--retries == 0) {
                Log::log(Log::DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            err = SendCommand("RESEND\r\n", 0);
            if (err != aErrNone)
                return err;
            // Rewinds to the last confirmed byte, where the loader's resent lines will start.
            position = good;
        }
    }
    return aErrNone;
}
