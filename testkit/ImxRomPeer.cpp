/*
 * Serves the ROM model on two paths. hostWrote and hostRead take and give HID reports when the
 * library calls them; after openPty, a thread running ptyLoop reads serial bytes from the pty
 * master and writes queued answers back. Both paths parse under m_mutex through takeCommand,
 * takeData and takeSerial, which record what arrived and queue answers in m_outbox through
 * answer(), and m_changed wakes hostRead and waitForJump. Jump hooks run only after the lock is
 * released, from the addresses the parse collected. The destructor stops and joins the thread
 * before closing the pty descriptors.
 */
#include "ImxRomPeer.h"
#include "RawPty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

// Frame layout: type in bytes 0-1, address 2-5, format 6, count 7-10, data 11-14; byte 15 is not
// parsed.
constexpr size_t kFrameSize = 16;
// A report ID byte followed by 64 bytes of payload.
constexpr size_t kReportSize = 65;
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint8_t kStatusReport = 3;
constexpr uint8_t kReplyReport = 4;
// Most words one register read answers (a report 4 holds 16).
constexpr uint32_t kMaxReadWords = 16;
// Poll period of the pty thread: how long a stop may wait to be noticed.
constexpr int kPollMs = 10;

uint32_t be32(const uint8_t* p)
{
    // Bytes 12 34 56 78 give 0x12345678.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void putLE32(std::vector<uint8_t>& out, uint32_t value)
{
    // Lowest byte first: 0x11223344 is appended as 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    // Always left at -1, so a second call does nothing.
    fd = -1;
}

} // namespace

ImxRomPeer::ImxRomPeer() = default;

ImxRomPeer::~ImxRomPeer()
{
    // The flag wakes a hostRead waiting on its predicate; notifying under the lock keeps a waiter
    // that has just checked the predicate from missing the wake-up.
    m_stopping.store(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }
    // The thread uses m_master, so it is joined before the descriptors close.
    if (m_pty.joinable())
        m_pty.join();
    closeIfOpen(m_slave);
    closeIfOpen(m_master);
}

std::string ImxRomPeer::openPty()
{
    // A second pty would overwrite the descriptors the running thread uses.
    if (m_pty.joinable())
        throw std::runtime_error("ImxRomPeer: pty already open");
    // The slave is only held open, so the master never reads end-of-file while the
    // program under test has not opened it yet.
    const RawPty pty = openRawPty("ImxRomPeer", O_NONBLOCK);
    m_master = pty.master;
    m_slave = pty.slave;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // answer() reads m_serial under the lock from other threads; it is set before the thread
        // starts so every serial answer uses the serial form.
        m_serial = true;
    }
    m_pty = std::thread(&ImxRomPeer::ptyLoop, this);
    return pty.slavePath;
}

void ImxRomPeer::setRegister(uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registers[address] = value;
}

void ImxRomPeer::setHabState(uint32_t state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hab = state;
}

void ImxRomPeer::setStatusWord(uint32_t word)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusWord = word;
}

void ImxRomPeer::setFileCompleteWord(uint32_t word)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completeWord = word;
}

void ImxRomPeer::setJumpHook(std::function<void(uint32_t)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jumpHook = std::move(hook);
}

void ImxRomPeer::setPaddedStatusReport(bool padded)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paddedStatus = padded;
}

void ImxRomPeer::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void ImxRomPeer::setShortReplies(size_t cut, int count, uint16_t command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shortCut = cut;
    m_shortCount = count;
    m_shortCommand = command;
}

void ImxRomPeer::setAnswerDuringData(size_t afterBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerDuringData = afterBytes;
}

void ImxRomPeer::sendUnsolicited(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outbox.push_back(bytes);
    m_changed.notify_all();
}

std::vector<ImxRomPeer::Command> ImxRomPeer::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::vector<ImxRomPeer::File> ImxRomPeer::files() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files;
}

std::vector<uint32_t> ImxRomPeer::jumps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jumps;
}

bool ImxRomPeer::waitForJump(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked under the lock first, so a jump recorded earlier returns true at
    // once.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_jumps.empty(); });
}

void ImxRomPeer::answer(uint16_t command, bool hasReply, const std::vector<uint8_t>& reply)
{
    // Silence drops only the answer: takeCommand and takeData still record commands, files and
    // jumps.
    if (m_silent)
        return;
    std::vector<std::vector<uint8_t>> pieces;
    // Serial: one byte run of the state followed by the reply bytes. HID: report 3 of 5 bytes (65
    // when padded), then report 4 carrying at most 64 reply bytes, zero-filled to 65.
    if (m_serial) {
        std::vector<uint8_t> bytes;
        putLE32(bytes, m_hab);
        if (hasReply)
            bytes.insert(bytes.end(), reply.begin(), reply.end());
        pieces.push_back(std::move(bytes));
    } else {
        std::vector<uint8_t> status{kStatusReport};
        putLE32(status, m_hab);
        if (m_paddedStatus)
            status.resize(kReportSize, 0);
        pieces.push_back(std::move(status));
        if (hasReply) {
            std::vector<uint8_t> report{kReplyReport};
            report.insert(report.end(), reply.begin(), reply.begin() + std::min(reply.size(), kReportSize - 1));
            report.resize(kReportSize, 0);
            pieces.push_back(std::move(report));
        }
    }
    // Only the last piece is cut. With HID and cut 10, report 4 shrinks from 65 to 55 bytes; a cut
    // at least the piece's size removes the piece. A count of -1 is never decremented, so it
    // applies forever, and 0 disables the fault.
    if (m_shortCount != 0 && m_shortCut > 0 && (m_shortCommand == 0 || m_shortCommand == command)) {
        std::vector<uint8_t>& last = pieces.back();
        last.resize(last.size() - std::min(m_shortCut, last.size()));
        if (last.empty())
            pieces.pop_back();
        if (m_shortCount > 0)
            --m_shortCount;
    }
    for (std::vector<uint8_t>& piece : pieces)
        m_outbox.push_back(std::move(piece));
    m_changed.notify_all();
}

void ImxRomPeer::takeCommand(const uint8_t* frame, std::vector<uint32_t>& jumped)
{
    Command command;
    command.type = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
    command.address = be32(frame + 2);
    command.format = frame[6];
    command.count = be32(frame + 7);
    command.data = be32(frame + 11);
    m_commands.push_back(command);

    std::vector<uint8_t> reply;
    switch (command.type) {
    case ERROR_STATUS:
        putLE32(reply, m_statusWord);
        answer(command.type, true, reply);
        break;
    case READ_REGISTER: {
        // Byte count rounded up to whole words and held to 1..16: count 0 gives 1 word, 5 gives 2,
        // 100 gives 16.
        const uint32_t words = std::clamp<uint32_t>((command.count + 3) / 4, 1, kMaxReadWords);
        for (uint32_t i = 0; i < words; ++i) {
            const auto it = m_registers.find(command.address + 4 * i);
            // A register never set reads as 0.
            putLE32(reply, it != m_registers.end() ? it->second : 0);
        }
        answer(command.type, true, reply);
        break;
    }
    case WRITE_FILE:
        // The new file is the back of m_files, where takeData appends while m_receiving is set.
        m_files.push_back(File{command.address, command.count, {}, false});
        m_receiving = true;
        m_spokeDuringData = false;
        // A zero-length file is complete at once, and takeData never sees it.
        if (command.count == 0) {
            m_receiving = false;
            m_files.back().complete = true;
            putLE32(reply, m_completeWord);
            answer(command.type, true, reply);
        }
        break;
    case JUMP_ADDRESS:
        // The answer carries only the security state; the hook is deferred through jumped so it
        // runs after the lock is released.
        answer(command.type, false, reply);
        m_jumps.push_back(command.address);
        jumped.push_back(command.address);
        break;
    default:
        // The ROM ignores what it does not know; the host's read times out.
        break;
    }
}

size_t ImxRomPeer::takeData(const uint8_t* data, size_t length)
{
    if (!m_receiving)
        return 0;
    File& file = m_files.back();
    // Takes only what the file still lacks: with count 10, 8 bytes held and 5 offered, 2 are
    // taken.
    const size_t taken = std::min<size_t>(length, file.count - file.data.size());
    file.data.insert(file.data.end(), data, data + taken);
    if (file.data.size() == file.count) {
        m_receiving = false;
        file.complete = true;
        std::vector<uint8_t> reply;
        putLE32(reply, m_completeWord);
        answer(WRITE_FILE, true, reply);
    } else if (m_answerDuringData > 0 && !m_spokeDuringData && file.data.size() >= m_answerDuringData) {
        m_spokeDuringData = true;
        std::vector<uint8_t> reply;
        putLE32(reply, m_statusWord);
        answer(WRITE_FILE, true, reply);
    }
    return taken;
}

void ImxRomPeer::takeSerial(const uint8_t* data, size_t length, std::vector<uint32_t>& jumped)
{
    size_t at = 0;
    while (at < length) {
        // While a file is open, incoming bytes feed it first, and what is left after it completes
        // starts the next frame. takeData always takes at least one byte here, so the loop
        // advances.
        if (m_receiving) {
            at += takeData(data + at, length - at);
            continue;
        }
        // A frame may be split across reads; m_frame keeps the partial frame between calls.
        const size_t take = std::min(kFrameSize - m_frame.size(), length - at);
        m_frame.insert(m_frame.end(), data + at, data + at + take);
        at += take;
        if (m_frame.size() == kFrameSize) {
            takeCommand(m_frame.data(), jumped);
            m_frame.clear();
        }
    }
}

void ImxRomPeer::runJumpHooks(const std::vector<uint32_t>& jumped)
{
    if (jumped.empty())
        return;
    // The hook is copied under the lock and called outside it, so a hook may call the peer's
    // setters without deadlocking.
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_jumpHook;
    }
    if (hook)
        for (uint32_t address : jumped)
            hook(address);
}

int ImxRomPeer::hostWrote(const uint8_t* data, size_t length)
{
    std::vector<uint32_t> jumped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (length > 0 && data[0] == kCommandReport) {
            // A report shorter than a frame leaves the missing fields zero; bytes past 16 are
            // ignored.
            uint8_t frame[kFrameSize] = {};
            std::memcpy(frame, data + 1, std::min(length - 1, kFrameSize));
            takeCommand(frame, jumped);
        } else if (length > 0 && data[0] == kDataReport) {
            // A report may carry padding past the file's end; the ROM drops it.
            takeData(data + 1, length - 1);
        }
    }
    runJumpHooks(jumped);
    return static_cast<int>(length);
}

int ImxRomPeer::hostRead(uint8_t* data, size_t length, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative timeout polls once. Each call hands out one whole queued piece; a smaller buffer
    // gets its front, and the rest of that piece is lost.
    m_changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                       [this] { return !m_outbox.empty() || m_stopping.load(); });
    if (m_outbox.empty())
        return 0;
    const std::vector<uint8_t> report = std::move(m_outbox.front());
    m_outbox.pop_front();
    const size_t n = std::min(report.size(), length);
    std::memcpy(data, report.data(), n);
    return static_cast<int>(n);
}

void ImxRomPeer::ptyLoop()
{
    std::vector<uint8_t> pending;
    size_t pendingAt = 0;
    uint8_t buf[512];
    while (!m_stopping.load()) {
        pollfd fd = {m_master, POLLIN, 0};
        // POLLOUT is asked for only while bytes wait; otherwise poll would keep returning at once
        // on a writable master.
        if (pendingAt < pending.size())
            fd.events |= POLLOUT;
        const int ready = poll(&fd, 1, kPollMs);
        if (ready > 0 && (fd.revents & POLLIN) != 0) {
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n > 0) {
                std::vector<uint32_t> jumped;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    takeSerial(buf, static_cast<size_t>(n), jumped);
                }
                runJumpHooks(jumped);
            }
        } else if (ready > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0 && (fd.revents & POLLOUT) == 0) {
            // The slave is held open here, so this is brief; no busy loop meanwhile.
            poll(nullptr, 0, kPollMs);
        }
        // New answers are gathered only after the previous run is fully written, so bytes go out
        // in the order they were queued, several pieces joined into one run.
        if (pendingAt >= pending.size()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            pending.clear();
            pendingAt = 0;
            while (!m_outbox.empty()) {
                pending.insert(pending.end(), m_outbox.front().begin(), m_outbox.front().end());
                m_outbox.pop_front();
            }
        }
        while (pendingAt < pending.size()) {
            const ssize_t n = write(m_master, pending.data() + pendingAt, pending.size() - pendingAt);
            // The master is non-blocking, so a full buffer fails the write instead of stalling the
            // loop.
            if (n <= 0)
                break; // no room: the next round waits for POLLOUT
            pendingAt += static_cast<size_t>(n);
        }
    }
}

} // namespace testkit
