#include "Emulator.h"

#include <algorithm>
#include <stdexcept>

namespace testkit {

namespace {

constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kForceRouteAddress = 0xAF;
constexpr size_t kMaxData = 28;
// How long packets sent on the host's return wait after the connection closed.
constexpr int kOnReturnDelayMs = 50;

// Only the link-level addresses are odd; 0 is never an address.
bool canStartPacket(uint8_t byte)
{
    return byte == kSyncAddress || byte == kForceRouteAddress || (byte != 0 && (byte & 1) == 0);
}

bool lengthFits(uint8_t address, uint8_t length)
{
    if (address == kSyncAddress)
        return length == 0;
    if (address == kForceRouteAddress)
        return length == 1;
    return length <= kMaxData;
}

template <class T>
void keepAtMost(std::deque<T>& records, size_t limit)
{
    if (records.size() > limit)
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - limit));
}

} // namespace

Emulator::Emulator() : Emulator(Options{}) {}

Emulator::Emulator(const Options& options) : m_options(options)
{
    if (options.address == 0 || (options.address & 1) != 0)
        throw std::invalid_argument("Emulator: the module address must be even and non-zero");
    m_self = std::make_shared<EmulatorModule>(
        options, [this](std::vector<Packet> packets) { queueUnasked(packets); },
        [this](uint8_t address) -> std::shared_ptr<EmulatorModule> {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_behind.find(address);
            return found == m_behind.end() ? nullptr : found->second;
        },
        [this](bool drop, std::vector<Packet> onReturn) {
            drop ? dropConnection(std::move(onReturn)) : sendOnReturn(std::move(onReturn));
        });
    for (uint8_t command : EmulatorModule::kCommands)
        m_handlers[command] = model(command);
}

void Emulator::hostWrote(const uint8_t* data, size_t n)
{
    if (data == nullptr || n == 0)
        return;
    std::lock_guard<std::mutex> input(m_inputMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), data, data + n);
        keepAtMost(m_received, kMaxRecordedBytes);
    }
    for (size_t i = 0; i < n; ++i)
        feed(data[i]);
}

// Resynchronisation: a byte that cannot be an address is skipped; a length that does
// not fit its address means the address byte was not one, so the scan goes on from the
// length byte. Zeros therefore always bring the parser back to the start of a packet.
void Emulator::feed(uint8_t byte)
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
        if (m_partial.data.size() >= m_expected) {
            m_phase = Phase::Address;
            handle(m_partial);
        }
        return;
    }
}

Emulator::Kind Emulator::classify(const Packet& packet) const
{
    if (packet.address == kSyncAddress)
        return Kind::Sync;
    if (packet.address == kForceRouteAddress)
        return Kind::ForceRoute;
    if (packet.address == m_options.address && packet.data.size() == 2 && packet.data[0] == 0)
        return Kind::HeartbeatAnswer;
    return Kind::Request;
}

void Emulator::handle(const Packet& packet)
{
    const Kind kind = classify(packet);
    Handler handler;
    Faults faults;
    bool request = false;
    bool answerSync = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.push_back(Received{packet, kind});
        keepAtMost(m_packets, kMaxRecordedPackets);
        switch (kind) {
        case Kind::Sync:
            answerSync = m_answerSync && !m_silent;
            break;
        case Kind::ForceRoute:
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
            if (!packet.data.empty() && !m_silent) {
                request = true;
                handler = m_handlers[packet.data[0]];
                faults = faultsLocked(packet);
            }
            break;
        }
        m_recorded.notify_all();
    }
    if (answerSync)
        queueReplies({Packet{m_options.address, {}}});
    if (!request || faults.silent)
        return;
    // Outside the lock: a handler may inspect the records, queue bytes or drop the line.
    std::vector<Packet> replies;
    if (faults.error)
        replies.push_back(Packet{packet.address, EmulatorModule::errorReply(packet.data, *faults.error)});
    else if (handler)
        replies = handler(packet);
    for (Packet& reply : replies) {
        if (faults.resize == 0)
            break;
        if (faults.resize < 0)
            reply.data.resize(reply.data.size() - std::min(reply.data.size(), static_cast<size_t>(-faults.resize)));
        else
            reply.data.resize(std::min(reply.data.size() + static_cast<size_t>(faults.resize), kMaxData), 0);
    }
    queueReplies(replies);
}

std::vector<uint8_t> Emulator::wire(const Packet& packet)
{
    // A reply longer than a packet can carry is cut to fit; inject() sends bad framing.
    const size_t length = std::min(packet.data.size(), kMaxData);
    std::vector<uint8_t> bytes;
    bytes.reserve(length + 2);
    bytes.push_back(packet.address);
    bytes.push_back(static_cast<uint8_t>(length));
    bytes.insert(bytes.end(), packet.data.begin(), packet.data.begin() + static_cast<std::ptrdiff_t>(length));
    return bytes;
}

void Emulator::queueLocked(std::vector<uint8_t> bytes, Clock::time_point readyAt)
{
    if (bytes.empty())
        return;
    m_pendingBytes += bytes.size();
    m_output.push_back(Chunk{std::move(bytes), 0, readyAt});
    m_outputReady.notify_all();
}

void Emulator::queueReplies(const std::vector<Packet>& replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto readyAt = Clock::now() + std::chrono::milliseconds(m_replyDelayMs);
    for (const Packet& reply : replies)
        queueLocked(wire(reply), readyAt);
}

size_t Emulator::hostRead(uint8_t* buf, size_t max, int timeoutMs)
{
    if (buf == nullptr || max == 0)
        return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto now = Clock::now();
        if (!m_output.empty() && m_output.front().readyAt <= now)
            break;
        if (now >= deadline)
            return 0;
        const auto until = m_output.empty() ? deadline : std::min(deadline, m_output.front().readyAt);
        m_outputReady.wait_until(lock, until);
    }
    const auto now = Clock::now();
    size_t filled = 0;
    while (filled < max && !m_output.empty() && m_output.front().readyAt <= now) {
        Chunk& chunk = m_output.front();
        const size_t n = std::min(max - filled, chunk.bytes.size() - chunk.taken);
        std::copy_n(chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.taken), n, buf + filled);
        chunk.taken += n;
        filled += n;
        m_pendingBytes -= n;
        if (chunk.taken == chunk.bytes.size())
            m_output.pop_front();
    }
    return filled;
}

void Emulator::onCommand(uint8_t command, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[command] = std::move(handler);
}

Emulator::Handler Emulator::model(uint8_t command)
{
    const auto& commands = EmulatorModule::kCommands;
    if (std::find(commands.begin(), commands.end(), command) == commands.end())
        return {};
    return [this](const Packet& request) -> std::vector<Packet> {
        const std::shared_ptr<EmulatorModule> module = moduleAt(request.address);
        return module ? module->handle(request) : std::vector<Packet>{};
    };
}

std::shared_ptr<EmulatorModule> Emulator::moduleAt(uint8_t address) const
{
    if (address == m_options.address)
        return m_self;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_behind.find(address);
    return found == m_behind.end() ? nullptr : found->second;
}

EmulatorModule& Emulator::addModuleBehind(uint8_t address, Options options)
{
    if (address == 0 || (address & 1) != 0 || address == m_options.address)
        throw std::invalid_argument("Emulator: a module behind needs an even, non-zero address of its own");
    options.address = address;
    if (options.router == 0)
        options.router = m_options.address;
    // A module on the bus cannot end the host's connection to the router: what it would
    // say once the host is back it says at once.
    auto module = std::make_shared<EmulatorModule>(
        options, [this](std::vector<Packet> packets) { queueUnasked(packets); }, EmulatorModule::BusLookup{},
        [this](bool, std::vector<Packet> onReturn) { queueUnasked(onReturn); });
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_behind.emplace(address, module).second)
        throw std::invalid_argument("Emulator: the address already has a module behind");
    return *module;
}

EmulatorModule* Emulator::moduleBehind(uint8_t address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_behind.find(address);
    return found == m_behind.end() ? nullptr : found->second.get();
}

void Emulator::injectPacket(const Packet& packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    queueLocked(wire(packet), Clock::now());
}

void Emulator::injectStreamSample(const StreamSample& sample, uint8_t address)
{
    injectPacket(Packet{address != 0 ? address : m_options.address, EmulatorModule::samplePacket(sample)});
}

void Emulator::queueUnasked(const std::vector<Packet>& packets)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_silent)
            return;
    }
    queueReplies(packets);
}

void Emulator::setCommandSilent(uint8_t command, bool silent, uint8_t address)
{
    FaultRule rule{FaultRule::What::Silent, address, command, std::nullopt, silent ? 1 : 0};
    setRule(rule);
}

void Emulator::setError(uint8_t command, uint8_t option, uint8_t code, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::Error, address, command, option, code});
}

void Emulator::setCommandError(uint8_t command, uint8_t code, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::Error, address, command, std::nullopt, code});
}

void Emulator::setReplyResize(uint8_t command, int delta, uint8_t address)
{
    setRule(FaultRule{FaultRule::What::Resize, address, command, std::nullopt, delta});
}

void Emulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// A rule replaces the one of its kind set for the same requests before.
void Emulator::setRule(FaultRule rule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_faults, [&](const FaultRule& held) {
        return held.what == rule.what && held.address == rule.address && held.command == rule.command &&
               held.option == rule.option;
    });
    const bool lifted = rule.what == FaultRule::What::Silent && rule.value == 0;
    if (!lifted)
        m_faults.push_back(rule);
}

Emulator::Faults Emulator::faultsLocked(const Packet& request) const
{
    const uint8_t command = request.data[0];
    std::optional<uint8_t> option;
    if (request.data.size() > 1) {
        const uint8_t second = request.data[1];
        option = static_cast<uint8_t>(command == 3 || command == 93 ? second & 0x3F
                                      : command == 94              ? second & 0x0F
                                                                   : second);
    }
    Faults faults;
    bool error = false, resize = false;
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
        }
    }
    return faults;
}

void Emulator::sendHeartbeat(uint8_t x)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    queueLocked(wire(Packet{m_options.address, {0, x}}), Clock::now());
}

void Emulator::inject(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    queueLocked(bytes, Clock::now());
}

void Emulator::setAnswerSync(bool answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerSync = answer;
}

void Emulator::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

void Emulator::setReplyDelay(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replyDelayMs = std::max(ms, 0);
}

void Emulator::dropConnection()
{
    m_epoch.fetch_add(1);
}

void Emulator::sendOnReturn(std::vector<Packet> packets)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onReturn.insert(m_onReturn.end(), packets.begin(), packets.end());
}

void Emulator::dropConnection(std::vector<Packet> onReturn)
{
    sendOnReturn(std::move(onReturn));
    dropConnection();
}

void Emulator::connectionClosed()
{
    std::lock_guard<std::mutex> input(m_inputMutex);
    m_phase = Phase::Address;
    m_partial = Packet{};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output.clear();
    m_pendingBytes = 0;
    // Held back a little: a front end may still be inside a read it began for the
    // connection that just ended, and would lose what it took there.
    const auto readyAt = Clock::now() + std::chrono::milliseconds(kOnReturnDelayMs);
    for (const Packet& packet : m_onReturn)
        queueLocked(wire(packet), readyAt);
}

std::vector<uint8_t> Emulator::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_received.begin(), m_received.end()};
}

std::vector<Emulator::Received> Emulator::packets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_packets.begin(), m_packets.end()};
}

size_t Emulator::count(const Predicate& predicate) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_packets.begin(), m_packets.end(), predicate));
}

std::optional<Emulator::Received> Emulator::waitForPacket(const Predicate& predicate, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Received> match;
    m_recorded.wait_until(lock, deadline, [&] {
        const auto found = std::find_if(m_packets.begin(), m_packets.end(), predicate);
        if (found == m_packets.end())
            return false;
        match = *found;
        return true;
    });
    return match;
}

bool Emulator::waitForCount(const Predicate& predicate, size_t n, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_recorded.wait_until(lock, deadline, [&] {
        return static_cast<size_t>(std::count_if(m_packets.begin(), m_packets.end(), predicate)) >= n;
    });
}

std::optional<bool> Emulator::forceRoute() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_forceRoute;
}

std::vector<uint8_t> Emulator::forceRouteHistory() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_forceRouteHistory.begin(), m_forceRouteHistory.end()};
}

std::vector<uint8_t> Emulator::heartbeatAnswers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_heartbeatAnswers.begin(), m_heartbeatAnswers.end()};
}

size_t Emulator::framingErrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framingErrors;
}

size_t Emulator::pendingOutput() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingBytes;
}

void Emulator::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_packets.clear();
    m_forceRoute.reset();
    m_forceRouteHistory.clear();
    m_heartbeatAnswers.clear();
    m_framingErrors = 0;
}

Emulator::Predicate Emulator::kindIs(Kind kind)
{
    return [kind](const Received& r) { return r.kind == kind; };
}

Emulator::Predicate Emulator::commandIs(uint8_t command)
{
    return [command](const Received& r) {
        return r.kind == Kind::Request && !r.packet.data.empty() && r.packet.data[0] == command;
    };
}

} // namespace testkit
