/*
 * Plays the device on the far end of a byte link for tests. Bytes the host writes enter through
 * hostWrote, are recorded, and are cut by feed into address-length-data packets. handle classifies
 * and records each packet, answers sync packets, and passes requests to the handler set for their
 * first data byte, reshaped by any fault rules. Replies, injected bytes and heartbeats become
 * timed chunks in an output queue that hostRead hands out once they are due. m_inputMutex guards
 * the parser state and m_mutex everything else; where both are held, m_inputMutex is taken first.
 */
#include "PeerEngine.h"

#include <algorithm>

namespace testkit {

namespace {

// How long packets sent on the host's return wait after the connection closed.
constexpr int kOnReturnDelayMs = 50;

// Drops the oldest entries so only the newest limit remain: 105 entries with a limit of 100 lose
// the first 5.
template <class T>
void keepAtMost(std::deque<T>& records, size_t limit)
{
    if (records.size() > limit)
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - limit));
}

} // namespace

// The first address also answers sync packets, and it sends heartbeats when no other address is
// chosen.
PeerEngine::PeerEngine(const PeerFraming& framing, uint8_t address)
    : m_framing(framing), m_firstAddress(address), m_addresses{address}
{
}

void PeerEngine::addAddress(uint8_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_addresses.begin(), m_addresses.end(), address) == m_addresses.end())
        m_addresses.push_back(address);
}

bool PeerEngine::canStartPacket(uint8_t byte) const
{
    // Only the link-level addresses are odd; 0 is never an address.
    return byte == kSyncAddress || (m_framing.forceRoute && byte == kForceRouteAddress) ||
           (byte != 0 && (byte & 1) == 0);
}

bool PeerEngine::lengthFits(uint8_t address, uint8_t length) const
{
    // Sync packets carry no data, and force-route packets carry exactly the one on/off byte that
    // handle reads; anything else fits up to maxData.
    if (address == kSyncAddress)
        return length == 0;
    if (m_framing.forceRoute && address == kForceRouteAddress)
        return length == 1;
    return length <= m_framing.maxData;
}

void PeerEngine::hostWrote(const uint8_t* data, size_t n)
{
    if (data == nullptr || n == 0)
        return;
    // Held across both recording and parsing, so two concurrent writes are parsed one after the
    // other, never interleaved, and in the order they were recorded.
    std::lock_guard<std::mutex> input(m_inputMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), data, data + n);
        keepAtMost(m_received, kMaxRecordedBytes);
        m_writes.emplace_back(data, data + n);
        m_writtenBytes += n;
        // Old writes are trimmed past either cap, but the newest is always kept, even one that
        // alone is larger than kMaxRecordedBytes. m_writtenBytes stays the sum of the writes that
        // are kept.
        while (m_writes.size() > 1 && (m_writes.size() > kMaxRecordedPackets || m_writtenBytes > kMaxRecordedBytes)) {
            m_writtenBytes -= m_writes.front().size();
            m_writes.pop_front();
        }
    }
    // Parsing runs after m_mutex is released, because feed takes that lock itself and handle calls
    // out to the handlers.
    for (size_t i = 0; i < n; ++i)
        feed(data[i]);
}

// Resynchronisation: a byte that cannot be an address is skipped; a length that does
// not fit its address means the address byte was not one, so the scan goes on from the
// length byte. Zeros therefore always bring the parser back to the start of a packet.
void PeerEngine::feed(uint8_t byte)
{
    switch (m_phase) {
    case Phase::Address:
        if (!canStartPacket(byte)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_framingErrors;
            return;
        }
        m_partial.address = byte;
        m_partial.data.clear();
        m_phase = Phase::Length;
        return;
    case Phase::Length:
        // Example with maxData 8: bytes 0x04 0x20 arrive. 0x04 starts a packet, 0x20 is too long
        // for it, so one framing error is counted and 0x20 is tried as an address; being even and
        // non-zero, it starts the next packet.
        if (!lengthFits(m_partial.address, byte)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_framingErrors;
            }
            m_phase = Phase::Address;
            feed(byte);
            return;
        }
        m_expected = byte;
        if (m_expected == 0) {
            m_phase = Phase::Address;
            handle(m_partial);
            return;
        }
        m_phase = Phase::Data;
        return;
    case Phase::Data:
        m_partial.data.push_back(byte);
        // handle gets m_partial by reference, and m_partial is only cleared when the next address
        // arrives, so handle sees the finished packet intact.
        if (m_partial.data.size() >= m_expected) {
            m_phase = Phase::Address;
            handle(m_partial);
        }
        return;
    }
}

PeerEngine::Kind PeerEngine::classifyLocked(const Packet& packet) const
{
    if (packet.address == kSyncAddress)
        return Kind::Sync;
    if (m_framing.forceRoute && packet.address == kForceRouteAddress)
        return Kind::ForceRoute;
    // A heartbeat answer has the shape of this peer's heartbeats, {0, x}, sent to one of its
    // addresses, and its x is recorded. Every other packet is a request, including one with no
    // data.
    if (packet.data.size() == 2 && packet.data[0] == 0 &&
        std::find(m_addresses.begin(), m_addresses.end(), packet.address) != m_addresses.end())
        return Kind::HeartbeatAnswer;
    return Kind::Request;
}

void PeerEngine::handle(const Packet& packet)
{
    // Everything needed from shared state is copied under m_mutex first, so that replies can be
    // built without holding it.
    Kind kind = Kind::Request;
    Handler handler;
    Faults faults;
    bool request = false;
    bool answerSync = false;
    std::vector<uint8_t> wrongSyncAnswer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        kind = classifyLocked(packet);
        m_packets.push_back(Received{packet, kind});
        keepAtMost(m_packets, kMaxRecordedPackets);
        switch (kind) {
        case Kind::Sync:
            answerSync = m_answerSync && !m_silent;
            wrongSyncAnswer = m_wrongSyncAnswer;
            break;
        case Kind::ForceRoute:
            // lengthFits allowed exactly one data byte here, and any non-zero value turns forced
            // routing on.
            m_forceRoute = packet.data[0] != 0;
            m_forceRouteHistory.push_back(packet.data[0]);
            keepAtMost(m_forceRouteHistory, kMaxRecordedPackets);
            break;
        case Kind::HeartbeatAnswer:
            m_heartbeatAnswers.push_back(packet.data[1]);
            keepAtMost(m_heartbeatAnswers, kMaxRecordedPackets);
            break;
        case Kind::Request:
            // The host is back and talking: what the device announced has been heard.
            m_onReturn.clear();
            // Requests without data are recorded but never answered, and a silent peer answers
            // none; the on-return list is still cleared in both cases.
            if (!packet.data.empty() && !m_silent) {
                request = true;
                handler = m_handlers[packet.data[0]];
                faults = faultsLocked(packet);
            }
            break;
        }
        m_recorded.notify_all();
    }
    if (answerSync) {
        // With no wrong answer set, the sync reply is an empty packet from the first address.
        // Otherwise the wrong bytes go out raw, unframed, after the same reply delay.
        if (wrongSyncAnswer.empty()) {
            queueReplies({Packet{m_firstAddress, {}}});
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            queueLocked(std::move(wrongSyncAnswer), Clock::now() + std::chrono::milliseconds(m_replyDelayMs));
        }
    }
    if (!request || faults.silent)
        return;
    // Outside the lock: a handler may inspect the records, queue bytes or drop the line.
    std::vector<Packet> replies;
    // An Error rule wins over the handler, which is then not called; the error reply goes to the
    // request's own address.
    if (faults.error)
        replies.push_back(Packet{packet.address, errorReply(packet, *faults.error)});
    else if (handler)
        replies = handler(packet);
    // Resize examples: a 5-byte reply with delta -7 becomes empty, since the cut stops at the
    // reply's size. A 6-byte reply with delta +4 and maxData 8 grows to 8 bytes, padded with
    // zeros.
    for (Packet& reply : replies) {
        if (faults.resize == 0)
            break;
        if (faults.resize < 0)
            reply.data.resize(reply.data.size() - std::min(reply.data.size(), static_cast<size_t>(-faults.resize)));
        else
            reply.data.resize(std::min(reply.data.size() + static_cast<size_t>(faults.resize), m_framing.maxData), 0);
    }
    // A LengthByte rule bypasses wire(). The data is cut or zero-padded to that length and the
    // length byte goes out unchanged, so a length above maxData reaches the host as written.
    if (faults.lengthByte == 0) {
        queueReplies(replies);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto readyAt = Clock::now() + std::chrono::milliseconds(m_replyDelayMs);
    for (Packet& reply : replies) {
        reply.data.resize(static_cast<size_t>(faults.lengthByte), 0);
        std::vector<uint8_t> bytes{reply.address, static_cast<uint8_t>(faults.lengthByte)};
        bytes.insert(bytes.end(), reply.data.begin(), reply.data.end());
        queueLocked(std::move(bytes), readyAt);
    }
}

std::vector<uint8_t> PeerEngine::errorReply(const Packet&, uint8_t code) const
{
    // The error data is 0x80 followed by the code, whatever the request was.
    return {0x80, code};
}

std::optional<uint8_t> PeerEngine::faultOption(const Packet& request) const
{
    // The option is the request's second data byte. One-byte requests have none, so
    // option-specific rules never match them.
    if (request.data.size() > 1)
        return request.data[1];
    return std::nullopt;
}

std::vector<uint8_t> PeerEngine::wire(const Packet& packet) const
{
    // A reply longer than a packet can carry is cut to fit; inject() sends bad framing.
    const size_t length = std::min(packet.data.size(), m_framing.maxData);
    std::vector<uint8_t> bytes;
    bytes.reserve(length + 2);
    bytes.push_back(packet.address);
    bytes.push_back(static_cast<uint8_t>(length));
    bytes.insert(bytes.end(), packet.data.begin(), packet.data.begin() + static_cast<std::ptrdiff_t>(length));
    return bytes;
}

void PeerEngine::queueLocked(std::vector<uint8_t> bytes, Clock::time_point readyAt)
{
    if (bytes.empty())
        return;
    // Counts bytes that are queued but not yet read; hostRead lowers it and connectionClosed sets
    // it to zero.
    m_pendingBytes += bytes.size();
    if (m_split.empty()) {
        m_output.push_back(Chunk{std::move(bytes), 0, readyAt});
    } else {
        size_t at = 0;
        // The split sizes are used in turn, a size of 0 is taken as 1, and each piece is delayed
        // by the gap times its index. Example: 7 bytes with split {2, 3} and a 10 ms gap become
        // pieces of 2, 3 and 2 bytes, ready at +0, +10 and +20 ms.
        for (size_t piece = 0; at < bytes.size(); ++piece) {
            const size_t size = std::max<size_t>(m_split[piece % m_split.size()], 1);
            const size_t n = std::min(size, bytes.size() - at);
            const auto pieceAt = readyAt + std::chrono::milliseconds(m_splitGapMs) * static_cast<int>(piece);
            m_output.push_back(Chunk{{bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n)},
                                     0, pieceAt});
            at += n;
        }
    }
    m_outputReady.notify_all();
}

void PeerEngine::queueReplies(const std::vector<Packet>& replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // All replies of one call share one ready time, so they become readable together and in order.
    const auto readyAt = Clock::now() + std::chrono::milliseconds(m_replyDelayMs);
    for (const Packet& reply : replies)
        queueLocked(wire(reply), readyAt);
}

void PeerEngine::queueHeartbeatsDueLocked(Clock::time_point now)
{
    if (m_heartbeatPeriodMs <= 0 || now < m_nextHeartbeat)
        return;
    // A reader that came late gets one heartbeat, not the backlog of every period missed.
    m_nextHeartbeat = now + std::chrono::milliseconds(m_heartbeatPeriodMs);
    // The schedule moves on even while silent, so heartbeats skipped during silence are not stored
    // for later.
    if (m_silent)
        return;
    // A heartbeat is {0, x}, with x counting up for each one queued; sendHeartbeat sends one with
    // an x of the caller's choice instead.
    const uint8_t address = m_heartbeatAddress != 0 ? m_heartbeatAddress : m_firstAddress;
    queueLocked(wire(Packet{address, {0, m_heartbeatX++}}), now);
}

size_t PeerEngine::hostRead(uint8_t* buf, size_t max, int timeoutMs)
{
    if (buf == nullptr || max == 0)
        return 0;
    // A negative time-out counts as 0: the output is checked once, without waiting.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto now = Clock::now();
        // Heartbeats are only queued here, inside a read, so they appear only while something is
        // reading.
        queueHeartbeatsDueLocked(now);
        // Only the front chunk is checked: a later chunk that becomes ready sooner still waits
        // behind it, so output keeps its queue order.
        if (!m_output.empty() && m_output.front().readyAt <= now)
            break;
        if (now >= deadline)
            return 0;
        auto until = m_output.empty() ? deadline : std::min(deadline, m_output.front().readyAt);
        if (m_heartbeatPeriodMs > 0)
            until = std::min(until, m_nextHeartbeat);
        m_outputReady.wait_until(lock, until);
    }
    const auto now = Clock::now();
    // Split output leaves one piece a read, so each piece is a write of its own.
    const bool onePiece = !m_split.empty();
    size_t filled = 0;
    // Without a split, one read gathers every ready chunk up to max. A chunk too big for the space
    // left is taken in part, and its rest, tracked by taken, comes first in the next read.
    while (filled < max && !m_output.empty() && m_output.front().readyAt <= now) {
        Chunk& chunk = m_output.front();
        const size_t n = std::min(max - filled, chunk.bytes.size() - chunk.taken);
        std::copy_n(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.taken), n, buf + filled);
        chunk.taken += n;
        filled += n;
        m_pendingBytes -= n;
        if (chunk.taken == chunk.bytes.size())
            m_output.pop_front();
        if (onePiece)
            break;
    }
    return filled;
}

void PeerEngine::onCommand(uint8_t command, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[command] = std::move(handler);
}

void PeerEngine::injectPacket(const Packet& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes out at once, with no reply delay, and is framed by wire, so its data is cut to maxData.
    queueLocked(wire(packet), Clock::now());
}

void PeerEngine::flood(const std::vector<uint8_t>& bytes, size_t times)
{
    std::vector<uint8_t> all;
    // All the copies form one queued write, split like any other; zero times or empty bytes queue
    // nothing.
    all.reserve(bytes.size() * times);
    for (size_t i = 0; i < times; ++i)
        all.insert(all.end(), bytes.begin(), bytes.end());
    std::lock_guard<std::mutex> lock(m_mutex);
    queueLocked(std::move(all), Clock::now());
}

void PeerEngine::queueUnasked(const std::vector<Packet>& packets)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Silence only drops these packets. When not silent, they go out after the reply delay,
        // just like replies.
        if (m_silent)
            return;
    }
    queueReplies(packets);
}

void PeerEngine::setCommandSilent(uint8_t command, bool silent, uint8_t address)
{
    // Value 1 sets the rule and 0 lifts it, because setRule does not store a Silent rule with
    // value 0.
    setRule(FaultRule{FaultRule::What::Silent, address, command, std::nullopt, silent ? 1 : 0});
}

void PeerEngine::setError(uint8_t command, uint8_t option, uint8_t code, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::Error, address, command, option, code});
}

void PeerEngine::setCommandError(uint8_t command, uint8_t code, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::Error, address, command, std::nullopt, code});
}

void PeerEngine::setReplyResize(uint8_t command, int delta, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::Resize, address, command, std::nullopt, delta});
}

void PeerEngine::setReplyLengthByte(uint8_t command, uint8_t length, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::LengthByte, address, command, std::nullopt, length});
}

void PeerEngine::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// A rule replaces the one of its kind set for the same requests before.
void PeerEngine::setRule(FaultRule rule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rules are keyed on kind, address, command and option together, so an option-specific rule
    // and an any-option rule of the same kind can coexist.
    std::erase_if(m_faults, [&](const FaultRule& held) {
        return held.what == rule.what && held.address == rule.address && held.command == rule.command &&
               held.option == rule.option;
    });
    // Silent and LengthByte rules with value 0 only remove the old rule. An Error rule with code 0
    // or a Resize rule with delta 0 is still stored.
    const bool lifted =
        (rule.what == FaultRule::What::Silent || rule.what == FaultRule::What::LengthByte) && rule.value == 0;
    if (!lifted)
        m_faults.push_back(rule);
}

PeerEngine::Faults PeerEngine::faultsLocked(const Packet& request) const
{
    const uint8_t command = request.data[0];
    const std::optional<uint8_t> option = faultOption(request);
    Faults faults;
    bool error = false, resize = false, lengthByte = false;
    // Rules are walked newest first, so the newest matching rule of each kind decides, and a rule
    // address of 0 matches every address. Example: setCommandError(5, 3, 0) followed by
    // setError(5, 1, 4, 0) gives request {5, 1} code 4 and request {5, 2} code 3.
    for (auto rule = m_faults.rbegin(); rule != m_faults.rend(); ++rule) {
        if (rule->command != command || (rule->address != 0 && rule->address != request.address) ||
            (rule->option && rule->option != option))
            continue;
        switch (rule->what) {
        case FaultRule::What::Silent:
            faults.silent = true;
            break;
        case FaultRule::What::Error:
            if (!error)
                faults.error = static_cast<uint8_t>(rule->value);
            error = true;
            break;
        case FaultRule::What::Resize:
            if (!resize)
                faults.resize = rule->value;
            resize = true;
            break;
        case FaultRule::What::LengthByte:
            if (!lengthByte)
                faults.lengthByte = rule->value;
            lengthByte = true;
            break;
        }
    }
    return faults;
}

void PeerEngine::sendHeartbeat(uint8_t x, uint8_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Queued at once, skipping the reply delay; address 0 means the first address.
    queueLocked(wire(Packet{address != 0 ? address : m_firstAddress, {0, x}}), Clock::now());
}

void PeerEngine::setHeartbeatPeriod(int periodMs, uint8_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heartbeatPeriodMs = std::max(periodMs, 0);
    m_heartbeatAddress = address;
    // The first heartbeat is due at once, and the notify makes a waiting hostRead work out its
    // wake-up time again.
    m_nextHeartbeat = Clock::now();
    m_outputReady.notify_all();
}

void PeerEngine::inject(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    queueLocked(bytes, Clock::now());
}

void PeerEngine::setAnswerSync(bool answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerSync = answer;
}

void PeerEngine::setWrongSyncAnswer(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongSyncAnswer = std::move(bytes);
}

void PeerEngine::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void PeerEngine::setReplyDelay(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyDelayMs = std::max(ms, 0);
}

void PeerEngine::setOutputSplit(std::vector<size_t> sizes, int gapMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_split = std::move(sizes);
    m_splitGapMs = std::max(gapMs, 0);
}

void PeerEngine::setReading(bool reading)
{
    m_reading.store(reading);
}

void PeerEngine::dropConnection()
{
    m_epoch.fetch_add(1);
}

void PeerEngine::sendOnReturn(std::vector<Packet> packets)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Packets are appended, not replaced. handle clears the list at the host's next request; until
    // then, each connectionClosed queues the list again.
    m_onReturn.insert(m_onReturn.end(), packets.begin(), packets.end());
}

void PeerEngine::dropConnection(std::vector<Packet> onReturn)
{
    sendOnReturn(std::move(onReturn));
    dropConnection();
}

void PeerEngine::connectionClosed()
{
    // Same lock order as hostWrote. The parser is reset so that half a packet from the old
    // connection does not join bytes from the next one.
    std::lock_guard<std::mutex> input(m_inputMutex);
    m_phase = Phase::Address;
    m_partial = Packet{};
    std::lock_guard<std::mutex> lock(m_mutex);
    // Unread output of the old connection is dropped, heartbeats included.
    m_output.clear();
    m_pendingBytes = 0;
    // Held back a little: a front end may still be inside a read it began for the
    // connection that just ended, and would lose what it took there.
    const auto readyAt = Clock::now() + std::chrono::milliseconds(kOnReturnDelayMs);
    for (const Packet& packet : m_onReturn)
        queueLocked(wire(packet), readyAt);
}

std::vector<uint8_t> PeerEngine::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_received.begin(), m_received.end()};
}

std::vector<std::vector<uint8_t>> PeerEngine::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_writes.begin(), m_writes.end()};
}

std::vector<PeerEngine::Received> PeerEngine::packets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_packets.begin(), m_packets.end()};
}

size_t PeerEngine::count(const Predicate& predicate) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_packets.begin(), m_packets.end(), predicate));
}

std::optional<PeerEngine::Received> PeerEngine::waitForPacket(const Predicate& predicate, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Received> match;
    // The predicate is checked before waiting, so a packet recorded before the call counts.
    // Returns the oldest match still kept, or nothing at the deadline; records trimmed past
    // kMaxRecordedPackets can no longer match.
    m_recorded.wait_until(lock, deadline, [&] {
        const auto found = std::find_if(m_packets.begin(), m_packets.end(), predicate);
        if (found == m_packets.end())
            return false;
        match = *found;
        return true;
    });
    return match;
}

bool PeerEngine::waitForCount(const Predicate& predicate, size_t n, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_recorded.wait_until(lock, deadline, [&] {
        return static_cast<size_t>(std::count_if(m_packets.begin(), m_packets.end(), predicate)) >= n;
    });
}

std::optional<bool> PeerEngine::forceRoute() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_forceRoute;
}

std::vector<uint8_t> PeerEngine::forceRouteHistory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_forceRouteHistory.begin(), m_forceRouteHistory.end()};
}

std::vector<uint8_t> PeerEngine::heartbeatAnswers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_heartbeatAnswers.begin(), m_heartbeatAnswers.end()};
}

size_t PeerEngine::framingErrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framingErrors;
}

size_t PeerEngine::pendingOutput() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingBytes;
}

void PeerEngine::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the records are reset; handlers, fault rules, settings and queued output stay as they
    // are.
    m_received.clear();
    m_writes.clear();
    m_writtenBytes = 0;
    m_packets.clear();
    m_forceRoute.reset();
    m_forceRouteHistory.clear();
    m_heartbeatAnswers.clear();
    m_framingErrors = 0;
}

PeerEngine::Predicate PeerEngine::kindIs(Kind kind)
{
    return [kind](const Received& r) { return r.kind == kind; };
}

PeerEngine::Predicate PeerEngine::commandIs(uint8_t command)
{
    return [command](const Received& r) {
        // Only requests match, so sync, force-route and heartbeat-answer packets with the same
        // first byte never count.
        return r.kind == Kind::Request && !r.packet.data.empty() && r.packet.data[0] == command;
    };
}

} // namespace testkit
