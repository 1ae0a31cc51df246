/*
 * Emulates the boot loader's serial side over a pseudo-terminal. A thread polls the master and
 * feeds each received byte to takeByte. takeByte assembles lines and passes them to takeLine, a
 * state machine that walks the handshake, dispatches commands and runs the line-by-line write and
 * read transfers against vectors that model flash and RAM. Every answer is appended to m_output,
 * and flushOutput writes it out on the same thread. All loader state, the fault hooks included,
 * sits behind m_mutex: the serve thread holds it while handling input and while writing, and each
 * public setter and observer takes it.
 */
#include "LpcIspPeer.h"
#include "RawPty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace testkit {

namespace {

// Poll period of the thread: how long a stop may wait to be noticed.
constexpr int kPollMs = 20;
// A line longer than any the loader takes is cut here; the rest is dropped.
constexpr size_t kMaxLine = 1024;
// The most data bytes one uuencoded line carries. Write and read transfers cut their data into
// lines of this size, and the last line of a transfer holds whatever is left.
constexpr size_t kBytesPerLine = 45;

// Return codes of the loader.
enum Code {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

// A plain decimal number as the loader reads its arguments.
bool parseDecimal(const std::string& text, uint32_t* value)
{
    // More than ten digits cannot fit 32 bits, and capping at ten keeps the 64-bit accumulator
    // from overflowing. Signs, spaces and the empty string are refused. "4294967296" passes the
    // digit test but fails the range check below.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Splits only on spaces. Runs of spaces give no empty words, and tabs or other whitespace stay
// inside a word: "  P  3 4" gives "P", "3" and "4".
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Uuencoding's six-bit digit: 1..63 become v + 32, and 0 becomes a backquote instead of a space.
char encodeChar(unsigned v)
{
    return v == 0 ? '`' : static_cast<char>(v + 32);
}

// The first character holds the byte count. Every three bytes then become four six-bit characters,
// and a short last group is padded with zero bytes. 45 bytes give 1 + 60 characters; 4 bytes give
// 1 + 8.
std::string encodeLine(const uint8_t* data, size_t n)
{
    std::string line(1, encodeChar(static_cast<unsigned>(n)));
    for (size_t i = 0; i < n; i += 3) {
        unsigned b0 = data[i], b1 = i + 1 < n ? data[i + 1] : 0, b2 = i + 2 < n ? data[i + 2] : 0;
        line += encodeChar(b0 >> 2);
        line += encodeChar(((b0 & 3) << 4) | (b1 >> 4));
        line += encodeChar(((b1 & 15) << 2) | (b2 >> 6));
        line += encodeChar(b2 & 63);
    }
    return line;
}

// Decodes one line strictly; false on any malformed character or length.
bool decodeLine(const std::string& line, std::vector<uint8_t>& out)
{
    // Zero may come as a backquote or as a space. Anything outside space to underscore is refused.
    auto value = [](char c) -> int {
        if (c == '`')
            return 0;
        if (c < ' ' || c > '_')
            return -1;
        return c - ' ';
    };
    out.clear();
    if (line.empty())
        return false;
    const int n = value(line[0]);
    // The count character must say 1..45, so a zero-length line is refused, not taken as an end
    // marker.
    if (n <= 0 || static_cast<size_t>(n) > kBytesPerLine)
        return false;
    const size_t groups = (static_cast<size_t>(n) + 2) / 3;
    // Example, n = 4: two groups, so the line must be exactly 9 characters long. The six bytes
    // decoded are cut to four by the loop below.
    if (line.size() != 1 + 4 * groups)
        return false;
    for (size_t g = 0; g < groups; ++g) {
        int v[4];
        for (size_t k = 0; k < 4; ++k) {
            v[k] = value(line[1 + 4 * g + k]);
            if (v[k] < 0)
                return false;
        }
        const uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                                  static_cast<uint8_t>(((v[1] & 15) << 4) | (v[2] >> 2)),
                                  static_cast<uint8_t>(((v[2] & 3) << 6) | v[3])};
        for (size_t k = 0; k < 3 && out.size() < static_cast<size_t>(n); ++k)
            out.push_back(bytes[k]);
    }
    return true;
}

} // namespace

// Sixteen 4 KB sectors cover the first 64 KB, then 32 KB sectors follow. 0x12345 gives 16 + 0x2345
// / 0x8000 = sector 16, and 0x7FFFF gives 16 + 13 = 29, the last of kSectorCount.
int LpcIspPeer::sectorOf(uint32_t address)
{
    if (address < 0x10000)
        return static_cast<int>(address / 0x1000);
    if (address < kFlashSize)
        return 16 + static_cast<int>((address - 0x10000) / 0x8000);
    return -1;
}

// Inverse of sectorOf with no range check: sector 17 starts at 0x10000 + 0x8000 = 0x18000.
uint32_t LpcIspPeer::sectorStart(int sector)
{
    return sector < 16 ? static_cast<uint32_t>(sector) * 0x1000
                       : 0x10000 + static_cast<uint32_t>(sector - 16) * 0x8000;
}

uint32_t LpcIspPeer::sectorSize(int sector)
{
    return sector < 16 ? 0x1000 : 0x8000;
}

// Reads on the slave wait a tenth of a second at most, so a host that opens it without
// configuring it never hangs.
LpcIspPeer::LpcIspPeer() : m_pty("LpcIspPeer", O_NONBLOCK, 1), m_flash(kFlashSize, 0xFF), m_ram(kRamSize, 0)
{
    // The thread starts in the body, after every member has been constructed, including the mutex
    // and memory declared after m_thread.
    m_thread = std::thread(&LpcIspPeer::serve, this);
}

LpcIspPeer::~LpcIspPeer()
{
    // The flag is set before the wake, so the thread sees it as soon as poll returns and leaves
    // its loop; join then waits for that.
    m_stopping.store(true);
    m_pty.wake();
    m_thread.join();
}

void LpcIspPeer::serve()
{
    char buf[512];
    // Each round polls the master for input, and for room to write only while answers are waiting,
    // plus the wake descriptor, so a stop is noticed within kPollMs.
    while (!m_stopping.load()) {
        bool pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pending = !m_output.empty();
        }
        pollfd fds[2] = {{m_pty.master(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0}, {m_pty.wakeFd(), POLLIN, 0}};
        // A timeout or a poll error just goes round again, rechecking m_stopping.
        if (poll(fds, 2, kPollMs) <= 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = read(m_pty.master(), buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Stamped under the same lock waitForQuiet reads it with. The whole chunk is
                // handled before the lock is released, so observers never see half a chunk taken
                // in.
                m_lastInput = std::chrono::steady_clock::now();
                for (ssize_t i = 0; i < n; ++i)
                    takeByte(buf[i]);
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            pollfd wake = {m_pty.wakeFd(), POLLIN, 0};
            poll(&wake, 1, kPollMs); // no busy loop while the line is hung up
        }
        // Flushing every round, not only on POLLOUT, lets an answer to the bytes just read go out
        // at once.
        flushOutput();
    }
}

void LpcIspPeer::flushOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_output.empty())
        return;
    // The master is non-blocking, so a write may take only part of the output. The rest stays in
    // m_output for the next round, and a failed write keeps all of it.
    const ssize_t n = write(m_pty.master(), m_output.data(), m_output.size());
    if (n > 0)
        m_output.erase(0, static_cast<size_t>(n));
}

void LpcIspPeer::reply(const std::string& text)
{
    // Only appends; its callers run on the serve thread with m_mutex held.
    m_output += text;
}

void LpcIspPeer::code(int value)
{
    reply(std::to_string(value) + "\r\n");
}

bool LpcIspPeer::replaced(const std::string& key)
{
    auto found = m_replies.find(key);
    if (found == m_replies.end())
        return false;
    reply(found->second);
    return true;
}

void LpcIspPeer::takeByte(char c)
{
    // Silent mode drops input before the echo, so the host gets nothing back at all.
    if (m_silent)
        return;
    switch (m_state) {
    // After a go command nothing is read until resetToBootLoader.
    case State::Running:
        return;
    case State::Autobaud:
        // While autobauding, bytes other than '?' are discarded without echo. The buffer is
        // cleared so stray bytes cannot prefix the "Synchronized" line.
        if (c == '?') {
            m_lines.push_back({Kind::Sync, "?"});
            if (!replaced("?"))
                reply("Synchronized\r\n");
            m_state = State::SyncLine;
            m_lineBuffer.clear();
        }
        return;
    default:
        break;
    }
    // Every byte is echoed, CR and LF included, before its line is judged, so even a line that
    // then fails is echoed.
    if (m_echo)
        m_output += c;
    if (c != '\n') {
        // Past kMaxLine the rest of the line is dropped, but the line still ends at the next LF.
        if (m_lineBuffer.size() < kMaxLine)
            m_lineBuffer += c;
        return;
    }
    std::string line;
    // The swap leaves the buffer empty for the next line. A trailing CR is stripped, so a bare LF
    // also ends a line.
    line.swap(m_lineBuffer);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    takeLine(line);
}

void LpcIspPeer::takeLine(const std::string& line)
{
    switch (m_state) {
    case State::SyncLine:
        m_lines.push_back({Kind::Sync, line});
        // Anything but this exact text drops the loader back to waiting for '?'.
        if (line == "Synchronized") {
            if (!replaced("Synchronized"))
                reply("OK\r\n");
            m_state = State::Crystal;
        } else {
            m_state = State::Autobaud;
        }
        return;
    case State::Crystal: {
        m_lines.push_back({Kind::Sync, line});
        uint32_t kHz = 0;
        // Any 32-bit decimal is taken as the crystal in kHz; anything else sends the loader back
        // to autobaud.
        if (parseDecimal(line, &kHz)) {
            m_crystal = kHz;
            if (!replaced("crystal"))
                reply("OK\r\n");
            m_state = State::Command;
        } else {
            m_state = State::Autobaud;
        }
        return;
    }
    case State::Command:
        // Empty lines are neither logged nor answered.
        if (!line.empty()) {
            m_lines.push_back({Kind::Command, line});
            command(line);
        }
        return;
    case State::WriteData:
        // A line counts as a checksum after kLinesPerChecksum data lines, or once every byte has
        // been placed. For 100 bytes that is data lines of 45, 45 and 10 bytes, then the checksum.
        if (m_blockLines >= kLinesPerChecksum || m_position >= m_transferCount)
            writeChecksum(line);
        else
            writeDataLine(line);
        return;
    case State::ReadWait:
        readAnswer(line);
        return;
    default:
        return;
    }
}

bool LpcIspPeer::inRam(uint32_t address, uint32_t count) const
{
    // Uses subtraction so address + count can never wrap. A range may end exactly at the end of
    // RAM: 0x10007F00 with 0x100 bytes passes, with 0x104 bytes fails.
    return address >= kRamStart && address - kRamStart <= kRamSize && count <= kRamSize - (address - kRamStart);
}

uint8_t* LpcIspPeer::memory(uint32_t address)
{
    // Points at a single byte; flash starts at address 0, and an unmapped address gives nullptr.
    // Callers check the whole range beforehand.
    if (address < kFlashSize)
        return &m_flash[address];
    if (address >= kRamStart && address - kRamStart < kRamSize)
        return &m_ram[address - kRamStart];
    return nullptr;
}

void LpcIspPeer::command(const std::string& line)
{
    const std::vector<std::string> words = split(line);
    if (words.empty() || words[0].size() != 1) {
        code(INVALID_COMMAND);
        return;
    }
    const char letter = words[0][0];
    // An override stops the command before its arguments are parsed, so it has no effect whatever
    // they are.
    if (replaced(words[0]))
        return;
    const size_t argc = words.size() - 1;
    uint32_t a[3] = {0, 0, 0};
    // Needs exactly `wanted` arguments, each a plain decimal, stored in a[0] onwards.
    auto numbers = [&](size_t wanted) {
        if (argc != wanted)
            return false;
        for (size_t i = 0; i < wanted; ++i) {
            if (!parseDecimal(words[i + 1], &a[i]))
                return false;
        }
        return true;
    };
    auto sectorsValid = [&]() {
        // The start must not exceed the end, and the end must be below kSectorCount: "P 3 2" and
        // "P 0 30" both fail.
        return a[0] <= a[1] && a[1] < static_cast<uint32_t>(kSectorCount);
    };

    switch (letter) {
    case 'A':
        if (!numbers(1) || a[0] > 1)
            return code(PARAM_ERROR);
        code(CMD_SUCCESS);
        // The success code is queued first. The echo of the command line itself already happened
        // in takeByte.
        m_echo = a[0] == 1;
        return;
    case 'B': {
        if (!numbers(2))
            return code(PARAM_ERROR);
        // Rate and stop bits are only checked; the model's line does not change.
        static constexpr uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
        bool known = false;
        for (uint32_t rate : rates)
            known = known || rate == a[0];
        if (!known)
            return code(INVALID_BAUD_RATE);
        if (a[1] != 1 && a[1] != 2)
            return code(INVALID_STOP_BIT);
        return code(CMD_SUCCESS);
    }
    case 'I':
        if (!numbers(1))
            return code(PARAM_ERROR);
        if (a[0] != kUnlockCode)
            return code(INVALID_CODE);
        m_unlocked = true;
        return code(CMD_SUCCESS);
    case 'P':
        if (!numbers(2))
            return code(PARAM_ERROR);
        if (!sectorsValid())
            return code(INVALID_SECTOR);
        // Prepare needs no unlock, and preparing a sector twice is harmless because the set holds
        // it once.
        for (uint32_t s = a[0]; s <= a[1]; ++s)
            m_prepared.insert(static_cast<int>(s));
        return code(CMD_SUCCESS);
    case 'E':
        if (!numbers(2))
            return code(PARAM_ERROR);
        if (!m_unlocked)
            return code(CMD_LOCKED);
        if (!sectorsValid())
            return code(INVALID_SECTOR);
        // Every sector is checked before any is erased, so one unprepared sector leaves the whole
        // range untouched.
        for (uint32_t s = a[0]; s <= a[1]; ++s) {
            if (m_prepared.count(static_cast<int>(s)) == 0)
                return code(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
        }
        for (uint32_t s = a[0]; s <= a[1]; ++s) {
            const int sector = static_cast<int>(s);
            // Erased flash reads 0xFF, and the erase uses up the sector's prepare.
            std::fill_n(m_flash.begin() + sectorStart(sector), sectorSize(sector), 0xFF);
            m_prepared.erase(sector);
        }
        return code(CMD_SUCCESS);
    case 'C': {
        if (!numbers(3))
            return code(PARAM_ERROR);
        const uint32_t destination = a[0], source = a[1], count = a[2];
        if (!m_unlocked)
            return code(CMD_LOCKED);
        // The checks run in this order, so a command with several faults reports the first of
        // them.
        if (destination % 256 != 0)
            return code(DST_ADDR_ERROR);
        if (source % 4 != 0)
            return code(SRC_ADDR_ERROR);
        if (count != 256 && count != 512 && count != 1024 && count != 4096)
            return code(COUNT_ERROR);
        if (destination >= kFlashSize || count > kFlashSize - destination)
            return code(DST_ADDR_NOT_MAPPED);
        if (!inRam(source, count))
            return code(SRC_ADDR_NOT_MAPPED);
        // Example: destination 0xFF00 with 1024 bytes ends at 0x102FF, spanning sectors 15 and 16,
        // and both must be prepared.
        const int first = sectorOf(destination), last = sectorOf(destination + count - 1);
        for (int s = first; s <= last; ++s) {
            if (m_prepared.count(s) == 0)
                return code(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
        }
        // Programming only clears bits: an unerased sector shows it.
        for (uint32_t i = 0; i < count; ++i)
            m_flash[destination + i] &= m_ram[source - kRamStart + i];
        // As with erase, each sector written must be prepared again before its next write.
        for (int s = first; s <= last; ++s)
            m_prepared.erase(s);
        return code(CMD_SUCCESS);
    }
    case 'W':
    case 'R': {
        if (!numbers(2))
            return code(PARAM_ERROR);
        const uint32_t address = a[0], count = a[1];
        if (address % 4 != 0)
            return code(ADDR_ERROR);
        if (count == 0 || count % 4 != 0)
            return code(COUNT_ERROR);
        // A read may cover RAM or flash; a write covers RAM only.
        const bool inFlash = address < kFlashSize && count <= kFlashSize - address;
        const bool mapped = inRam(address, count) || (letter == 'R' && inFlash);
        if (!mapped)
            return code(ADDR_NOT_MAPPED);
        // The success code goes before any data, and the transfer counters start at the beginning
        // of the range.
        code(CMD_SUCCESS);
        m_transferAddress = address;
        m_transferCount = count;
        m_blockStart = 0;
        m_position = 0;
        m_blockLines = 0;
        m_blockBad = false;
        if (letter == 'W') {
            m_state = State::WriteData;
        } else {
            // A read starts sending at once; the host then answers each block.
            sendReadBlock();
        }
        return;
    }
    case 'G':
        // argc is checked first, so words[2] exists when it is compared.
        if (argc != 2 || !parseDecimal(words[1], &a[0]))
            return code(PARAM_ERROR);
        if (!m_unlocked)
            return code(CMD_LOCKED);
        if (words[2] != "T" && words[2] != "A")
            return code(PARAM_ERROR);
        code(CMD_SUCCESS);
        m_startedAt = a[0];
        // From here on takeByte ignores all input.
        m_state = State::Running;
        return;
    case 'J':
        if (argc != 0)
            return code(PARAM_ERROR);
        code(CMD_SUCCESS);
        return reply(std::to_string(m_partId) + "\r\n");
    case 'K':
        if (argc != 0)
            return code(PARAM_ERROR);
        code(CMD_SUCCESS);
        return reply(std::to_string(m_bootMajor) + "\r\n" + std::to_string(m_bootMinor) + "\r\n");
    case 'N':
        if (argc != 0)
            return code(PARAM_ERROR);
        code(CMD_SUCCESS);
        // The four words go out one per line, after the success code.
        for (uint32_t word : m_deviceId)
            reply(std::to_string(word) + "\r\n");
        return;
    default:
        return code(INVALID_COMMAND);
    }
}

void LpcIspPeer::writeDataLine(const std::string& line)
{
    m_lines.push_back({Kind::Data, line});
    std::vector<uint8_t> bytes;
    // Bytes of the transfer still expected.
    const uint32_t left = m_transferCount - m_position;
    // Counted before the line is checked, so a bad line still counts toward where the next
    // checksum falls.
    ++m_blockLines;
    if (!decodeLine(line, bytes) || bytes.size() > left) {
        // Keep counting lines so the next checksum still comes where the host sends it.
        m_blockBad = true;
        // Advances as a full line would: with 100 bytes left, by 45.
        m_position += left < kBytesPerLine ? left : static_cast<uint32_t>(kBytesPerLine);
        return;
    }
    // Clean lines are counted down first, then corrupt ones. The flipped byte is stored like the
    // rest.
    if (m_cleanLinesFirst > 0) {
        --m_cleanLinesFirst;
    } else if (m_corruptLines > 0) {
        --m_corruptLines;
        // Changes in several lines could cancel out in the sum; the loader must not.
        bytes[0] ^= 0x01;
        m_blockBad = true;
    }
    // decodeLine and the check against `left` keep the copy inside the range W validated.
    std::copy(bytes.begin(), bytes.end(), memory(m_transferAddress + m_position));
    m_position += static_cast<uint32_t>(bytes.size());
}

void LpcIspPeer::writeChecksum(const std::string& line)
{
    m_lines.push_back({Kind::Checksum, line});
    // The override answers in place of the check and ends the write at once.
    if (replaced("checksum")) {
        m_state = State::Command;
        return;
    }
    uint32_t received = 0;
    uint32_t expected = 0;
    const uint8_t* start = memory(m_transferAddress + m_blockStart);
    // Sums the bytes stored since the last checksum, wrapping at 32 bits. A bad line stored
    // nothing, but m_blockBad forces RESEND anyway.
    for (uint32_t i = 0; i < m_position - m_blockStart; ++i)
        expected += start[i];
    bool good = parseDecimal(line, &received) && received == expected && !m_blockBad;
    // Only a block that would pass is turned into a forced RESEND.
    if (good && m_forceResends > 0) {
        --m_forceResends;
        good = false;
    }
    m_blockLines = 0;
    m_blockBad = false;
    if (good) {
        reply("OK\r\n");
        m_blockStart = m_position;
        if (m_position >= m_transferCount)
            m_state = State::Command;
    } else {
        reply("RESEND\r\n");
        ++m_resendsSent;
        // Rewinding lets the host's resent lines land on the same bytes, and the line count
        // restarts with them.
        m_position = m_blockStart;
    }
}

void LpcIspPeer::sendReadBlock()
{
    // Starting from m_blockStart makes a RESEND answer repeat the same block.
    m_position = m_blockStart;
    const uint8_t* base = memory(m_transferAddress);
    uint32_t total = 0;
    // A block is up to 20 lines of 45 bytes, 900 bytes in all. 1000 bytes go out as 20 lines, then
    // 3 lines of 45, 45 and 10 bytes.
    for (int lines = 0; lines < kLinesPerChecksum && m_position < m_transferCount; ++lines) {
        const uint32_t left = m_transferCount - m_position;
        const uint32_t n = left < kBytesPerLine ? left : static_cast<uint32_t>(kBytesPerLine);
        reply(encodeLine(base + m_position, n) + "\r\n");
        for (uint32_t i = 0; i < n; ++i)
            total += base[m_position + i];
        m_position += n;
    }
    if (m_corruptReadSums > 0) {
        --m_corruptReadSums;
        // Sends the sum one too high for the fault hook.
        ++total;
    }
    reply(std::to_string(total) + "\r\n");
    m_state = State::ReadWait;
}

void LpcIspPeer::readAnswer(const std::string& line)
{
    m_lines.push_back({Kind::Reply, line});
    if (line == "OK") {
        m_blockStart = m_position;
        if (m_position >= m_transferCount)
            m_state = State::Command;
        else
            sendReadBlock();
    } else if (line == "RESEND") {
        sendReadBlock();
    } else {
        // The host gave up on the read: this is its next command.
        m_lines.pop_back();
        m_state = State::Command;
        takeLine(line);
    }
}

void LpcIspPeer::setDeviceId(const std::array<uint32_t, 4>& words)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceId = words;
}

void LpcIspPeer::setPartId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partId = id;
}

void LpcIspPeer::setBootCodeVersion(uint32_t major, uint32_t minor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bootMajor = major;
    m_bootMinor = minor;
}

void LpcIspPeer::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void LpcIspPeer::setReply(const std::string& key, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[key] = text;
}

void LpcIspPeer::setCommandError(char command, int code)
{
    // The code becomes decimal text with CR LF, sent under the command's letter key.
    setReply(std::string(1, command), std::to_string(code) + "\r\n");
}

void LpcIspPeer::clearReplies()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.clear();
}

void LpcIspPeer::resendChecksums(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forceResends = n;
}

void LpcIspPeer::corruptDataLines(int n, int after)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corruptLines = n;
    m_cleanLinesFirst = after;
}

void LpcIspPeer::corruptReadChecksums(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corruptReadSums = n;
}

void LpcIspPeer::setFlash(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked by subtraction so nothing wraps; address == kFlashSize passes only with an empty
    // vector.
    if (address > kFlashSize || bytes.size() > kFlashSize - address)
        throw std::out_of_range("LpcIspPeer::setFlash: outside the flash");
    std::copy(bytes.begin(), bytes.end(), m_flash.begin() + address);
}

std::vector<uint8_t> LpcIspPeer::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

std::vector<uint8_t> LpcIspPeer::ram(uint32_t address, size_t n) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // n is checked against kRamSize before the cast, so a huge size_t cannot shrink to a count
    // that looks in range.
    if (n > kRamSize || !inRam(address, static_cast<uint32_t>(n)))
        throw std::out_of_range("LpcIspPeer::ram: outside the RAM");
    const auto first = m_ram.begin() + (address - kRamStart);
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(n));
}

void LpcIspPeer::resetToBootLoader()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::Autobaud;
    m_lineBuffer.clear();
    // Answers still waiting are dropped, so none from the old session reach the host. Crystal,
    // line log, resend count and transfer fields stay as they are.
    m_output.clear();
    m_echo = true;
    m_unlocked = false;
    m_prepared.clear();
    m_startedAt.reset();
}

std::vector<LpcIspPeer::Line> LpcIspPeer::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LpcIspPeer::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const Line& line : m_lines) {
        if (line.kind == Kind::Command)
            out.push_back(line.text);
    }
    return out;
}

bool LpcIspPeer::waitForCommands(size_t n, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Checks every 2 ms, each time copying the command list under the lock.
    while (commands().size() < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool LpcIspPeer::waitForQuiet(int quietMs, int timeoutMs) const
{
    // Example: with quietMs 50 and the last input long before the call, it returns about 50 ms
    // after the call.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            last = m_lastInput;
        }
        // Quiet counts from the call at the earliest: bytes may still be on their way.
        if (now - std::max(last, start) >= std::chrono::milliseconds(quietMs))
            return true;
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool LpcIspPeer::synchronised() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // True in Command, WriteData, ReadWait and Running.
    return m_state != State::Autobaud && m_state != State::SyncLine && m_state != State::Crystal;
}

bool LpcIspPeer::echo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_echo;
}

bool LpcIspPeer::unlocked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unlocked;
}

std::set<int> LpcIspPeer::prepared() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_prepared;
}

uint32_t LpcIspPeer::crystalKHz() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_crystal;
}

std::optional<uint32_t> LpcIspPeer::startedAt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_startedAt;
}

int LpcIspPeer::resendsSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resendsSent;
}

speed_t LpcIspPeer::hostSpeed() const
{
    // Reads the termios of the slave, where the host's settings land; gives B0 when that fails.
    termios mode{};
    if (tcgetattr(m_pty.slave(), &mode) != 0)
        return B0;
    return cfgetospeed(&mode);
}

} // namespace testkit
