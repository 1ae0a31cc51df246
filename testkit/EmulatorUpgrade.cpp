/*
 * Emulates a device's upgrade command for tests. handle() takes one request, updates state under
 * m_mutex and returns an Outcome of immediate replies, a drop flag and replies queued in onReturn.
 * Data bytes collect into a pending block with a running byte sum. A prepare sets the target
 * address, a write stores the pending block as a segment after what was already written, and a sum
 * request reports and clears the sum. In Application mode, data and prepares are also recorded as
 * loader segments, load switches to Loader mode, and reboot can switch back.
 */
#include "EmulatorUpgrade.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace testkit {

namespace {

constexpr uint8_t kRefused = 1;

// Writes width bytes, most significant first: 0x1234 with width 2 gives 12 34.
void putBE(std::vector<uint8_t>& bytes, uint32_t value, int width)
{
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

} // namespace

// A negative count fires forever and zero never fires; a positive count fires that many times, so
// 2 yields true, true, then false.
bool EmulatorUpgrade::Countdown::take()
{
    if (times == 0)
        return false;
    if (times > 0)
        --times;
    return true;
}

std::vector<uint8_t> EmulatorUpgrade::statusReply(uint8_t status) const
{
    return {kCommand, kReply, status};
}

void EmulatorUpgrade::resetBlockLocked()
{
    m_pending.clear();
    m_sum = 0;
}

EmulatorUpgrade::Outcome EmulatorUpgrade::handle(const Bytes& request)
{
    Outcome out;
    // A request for another command, or one without an option byte, gets an empty Outcome and is
    // not counted.
    if (request.size() < 2 || request[0] != kCommand)
        return out;
    const uint8_t option = request[1];
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before any check, so refused requests and unknown options are counted too.
    ++m_requests[option];

    const auto errorStatus = [&]() -> std::optional<uint8_t> {
        const auto found = m_errorStatus.find(option);
        if (found != m_errorStatus.end() && found->second.take())
            return found->second.value;
        return std::nullopt;
    };

    Bytes reply;
    switch (option) {
    case kInit:
        // Init discards what was loaded so far and answers with the load base.
        m_loader.clear();
        m_loaderBytes = 0;
        reply = {kCommand, kInit};
        putBE(reply, m_loadBase, 4);
        break;
    case kData: {
        const size_t count = request.size() - 2;
        // kMaxBlock limits the pending block in every mode, while kMaxLoader limits loaded bytes
        // only in Application mode.
        const bool room = m_pending.size() + count <= kMaxBlock &&
                          (m_mode == Mode::Loader || m_loaderBytes + count <= kMaxLoader);
        if (m_wrongCount.take() || !room) {
            // A refused data request echoes one less than its byte count, for example 10 bytes
            // reported as 9, and none of the bytes are kept.
            reply = {kCommand, kData, static_cast<uint8_t>(count - 1)};
            break;
        }
        m_pending.insert(m_pending.end(), request.begin() + 2, request.end());
        for (size_t i = 2; i < request.size(); ++i)
            m_sum += request[i];
        if (m_mode == Mode::Application) {
            // Data arriving before any prepare opens a segment at the load base with header 0.
            if (m_loader.empty())
                m_loader.push_back(Segment{m_loadBase, 0, {}});
            m_loader.back().bytes.insert(m_loader.back().bytes.end(), request.begin() + 2, request.end());
            m_loaderBytes += count;
        }
        reply = {kCommand, kData, static_cast<uint8_t>(count)};
        break;
    }
    case kLoad:
        // In Loader mode already, or with LoadBehavior::Reply, the answer is immediate. Silent
        // sends nothing and keeps the mode. The other behaviors switch mode and queue the answer
        // in onReturn, dropping the link first for DropThenReply.
        if (m_mode == Mode::Loader || m_loadBehavior == LoadBehavior::Reply) {
            m_mode = Mode::Loader;
            reply = {kCommand, kLoad};
        } else if (m_loadBehavior != LoadBehavior::Silent) {
            m_mode = Mode::Loader;
            out.drop = m_loadBehavior == LoadBehavior::DropThenReply;
            out.onReturn.push_back({kCommand, kLoad});
        }
        break;
    case kPrepare: {
        if (const auto status = errorStatus()) {
            reply = statusReply(*status);
            break;
        }
        // A prepare needs a header byte and a four-byte address; in Application mode the number of
        // loader segments is capped at kMaxSegments.
        if (request.size() < 7 || (m_mode == Mode::Application && m_loader.size() >= kMaxSegments)) {
            reply = statusReply(kRefused);
            break;
        }
        m_header = request[2];
        // Most significant byte first: 00 01 00 00 gives 0x10000.
        m_address = static_cast<uint32_t>(request[3]) << 24 | static_cast<uint32_t>(request[4]) << 16 |
                    static_cast<uint32_t>(request[5]) << 8 | request[6];
        // Starts a new run: the written offset, the pending block and the sum all restart.
        m_written = 0;
        resetBlockLocked();
        if (m_mode == Mode::Application)
            m_loader.push_back(Segment{m_address, m_header, {}});
        reply = statusReply(0);
        putBE(reply, m_blockSize, 2);
        break;
    }
    case kSum: {
        if (const auto status = errorStatus()) {
            reply = statusReply(*status);
            break;
        }
        reply = statusReply(0);
        // While a wrong-sum fault is pending, the reported sum is one too high; either way the sum
        // restarts at 0.
        putBE(reply, m_wrongSum.take() ? m_sum + 1 : m_sum, 4);
        m_sum = 0;
        break;
    }
    case kWrite: {
        if (const auto status = errorStatus()) {
            reply = statusReply(*status);
            break;
        }
        // A length missing from the request becomes SIZE_MAX, which never matches the pending
        // size.
        const size_t length = request.size() >= 4 ? (static_cast<size_t>(request[2]) << 8 | request[3]) : SIZE_MAX;
        // A write succeeds only in Loader mode, only for exactly the pending bytes, and only
        // within kMaxRead flash bytes in total.
        if (m_mode != Mode::Loader || length != m_pending.size() || m_flashBytes + length > kMaxRead) {
            reply = statusReply(kRefused);
            break;
        }
        // Writes after one prepare follow each other: a prepare at 0x1000 and two 256-byte writes
        // land at 0x1000 and 0x1100.
        m_writes.push_back(Segment{m_address + m_written, m_header, m_pending});
        m_written += static_cast<uint32_t>(length);
        m_flashBytes += length;
        resetBlockLocked();
        reply = statusReply(0);
        break;
    }
    case kReboot:
        // Reboot never replies; unless reboots drop, it changes nothing beyond the request count.
        if (m_rebootDrops) {
            m_mode = Mode::Application;
            ++m_reboots;
            out.drop = true;
        }
        break;
    default:
        break;
    }

    if (!reply.empty()) {
        const auto cut = m_shortReply.find(option);
        // A short-reply fault cuts whatever reply was built; a length of 2 keeps only the first
        // two bytes.
        if (cut != m_shortReply.end() && cut->second.take())
            reply.resize(std::min<size_t>(reply.size(), cut->second.value));
        out.replies.push_back(std::move(reply));
    }
    return out;
}

void EmulatorUpgrade::setLoadBase(uint32_t base)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loadBase = base;
}

void EmulatorUpgrade::setBlockSize(uint16_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blockSize = size;
}

void EmulatorUpgrade::setLoadBehavior(LoadBehavior behavior)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loadBehavior = behavior;
}

void EmulatorUpgrade::setRebootDrops(bool drops)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rebootDrops = drops;
}

void EmulatorUpgrade::setWrongCount(int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongCount = Countdown{times, 0};
}

void EmulatorUpgrade::setWrongSum(int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongSum = Countdown{times, 0};
}

void EmulatorUpgrade::setErrorStatus(uint8_t option, uint8_t status, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errorStatus[option] = Countdown{times, status};
}

void EmulatorUpgrade::setShortReply(uint8_t option, uint8_t length, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shortReply[option] = Countdown{times, length};
}

void EmulatorUpgrade::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongCount = {};
    m_wrongSum = {};
    m_errorStatus.clear();
    m_shortReply.clear();
}

EmulatorUpgrade::Mode EmulatorUpgrade::mode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

std::vector<EmulatorUpgrade::Segment> EmulatorUpgrade::loader() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loader;
}

std::vector<EmulatorUpgrade::Segment> EmulatorUpgrade::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

// Reads back written bytes, with unwritten bytes reading as 0xFF; a length above kMaxRead throws
// std::length_error.
std::vector<uint8_t> EmulatorUpgrade::flash(uint32_t address, size_t length) const
{
    if (length > kMaxRead)
        throw std::length_error("EmulatorUpgrade: flash read too long");
    std::vector<uint8_t> out(length, 0xFF);
    const uint64_t first = address;
    // Computed in 64 bits so that address plus length cannot wrap.
    const uint64_t end = first + length;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Later writes cover earlier ones, as a block written again does.
    for (const Segment& write : m_writes) {
        const uint64_t from = std::max<uint64_t>(first, write.address);
        const uint64_t to = std::min<uint64_t>(end, uint64_t{write.address} + write.bytes.size());
        for (uint64_t at = from; at < to; ++at)
            out[static_cast<size_t>(at - first)] = write.bytes[static_cast<size_t>(at - write.address)];
    }
    return out;
}

size_t EmulatorUpgrade::requests(uint8_t option) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_requests.find(option);
    return found == m_requests.end() ? 0 : found->second;
}

// Clears the records but leaves the mode, the settings and the faults as they are.
void EmulatorUpgrade::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loader.clear();
    m_loaderBytes = 0;
    m_writes.clear();
    m_flashBytes = 0;
    m_requests.clear();
    m_reboots = 0;
}

size_t EmulatorUpgrade::reboots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reboots;
}

} // namespace testkit
