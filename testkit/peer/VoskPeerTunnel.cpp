/*
 * Emulates the serial tunnel of one module on a VoskPeer. The constructor installs handlers for
 * the configure, data and relay commands. Each handler checks the packet's address, records its
 * payload under m_mutex, wakes m_changed and returns the packets the peer should send back. The
 * setters change how later requests are answered, and the send methods push unasked packets
 * through the peer. Late acks run on threads kept in m_late, which the destructor stops and joins
 * after it has removed the handlers.
 */
#include "VoskPeerTunnel.h"

#include <chrono>

namespace testkit {

namespace {

// Relay payloads share m_packets with port data under this key, so data for port 255 and relay
// data land in the same list.
constexpr uint8_t kRelayKey = 255;

} // namespace

// Address 0 picks the peer's first module address. Each handler captures this, which is why the
// destructor clears them before the members go away.
VoskPeerTunnel::VoskPeerTunnel(VoskPeer& peer, uint8_t address)
    : m_peer(peer), m_address(address != 0 ? address : peer.firstAddress())
{
    m_peer.onCommand(kSerConfig, [this](const PeerPacket& r) { return onConfig(r); });
    m_peer.onCommand(VoskPeer::kSerData, [this](const PeerPacket& r) { return onData(r); });
    m_peer.onCommand(kSerRelay, [this](const PeerPacket& r) { return onRelay(r); });
}

VoskPeerTunnel::~VoskPeerTunnel()
{
    // Clearing the handlers first keeps the peer from calling into this object once it is
    // destroyed.
    m_peer.onCommand(kSerConfig, {});
    m_peer.onCommand(VoskPeer::kSerData, {});
    m_peer.onCommand(kSerRelay, {});
    // The thread list is moved out under the lock and joined outside it. Each late thread must
    // take m_mutex to see m_stopping and exit, so joining with the lock held would deadlock.
    std::vector<std::thread> late;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        late.swap(m_late);
    }
    // Wakes late threads sleeping in sendLater's wait_for, so they drop their ack instead of
    // waiting out the delay.
    m_changed.notify_all();
    for (std::thread& thread : late) {
        thread.join();
    }
}

void VoskPeerTunnel::setPortState(uint8_t port, uint8_t state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A port that was never set answers kReady in onConfig.
    m_states[port] = state;
}

void VoskPeerTunnel::setConfig(Config how)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = how;
}

// lateMs is read only for Ack::Late and repeats only for Ack::Repeated, each at the time a data
// packet arrives.
void VoskPeerTunnel::setAckMode(Ack mode, int lateMs, int repeats)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ack = mode;
    m_lateMs = lateMs;
    m_repeats = repeats;
}

// onData counts this down before it looks at the ack mode, and the withheld packets are still
// recorded.
void VoskPeerTunnel::withholdAcks(size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_withhold = n;
}

void VoskPeerTunnel::sendStrayAck(uint8_t port, size_t times)
{
    for (size_t i = 0; i < times; ++i) {
        // This is the same ack onData builds, with the high bit set on the port, sent with no data
        // packet before it.
        m_peer.injectPacket({m_address, {VoskPeer::kSerData, static_cast<uint8_t>(port | 0x80)}});
    }
}

void VoskPeerTunnel::sendPortData(uint8_t port, const std::vector<uint8_t>& bytes)
{
    m_peer.sendSerData(port, bytes, m_address);
}

void VoskPeerTunnel::sendRelay(const std::vector<uint8_t>& bytes)
{
    m_peer.sendSerToIic(bytes, m_address);
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<uint8_t> VoskPeerTunnel::configRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configRequests;
}

std::vector<std::vector<uint8_t>> VoskPeerTunnel::portPackets(uint8_t port) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_packets.find(port);
    return found != m_packets.end() ? found->second : std::vector<std::vector<uint8_t>>{};
}

// Joins copies of the packets in arrival order: packets {'h'} and {'i','!'} give {'h','i','!'}.
std::vector<uint8_t> VoskPeerTunnel::portBytes(uint8_t port) const
{
    std::vector<uint8_t> all;
    for (const auto& packet : portPackets(port)) {
        all.insert(all.end(), packet.begin(), packet.end());
    }
    return all;
}

std::vector<std::vector<uint8_t>> VoskPeerTunnel::relayPackets() const
{
    return portPackets(kRelayKey);
}

std::vector<uint8_t> VoskPeerTunnel::relayBytes() const
{
    return portBytes(kRelayKey);
}

bool VoskPeerTunnel::waitForPackets(uint8_t port, size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before any waiting, so a count already reached returns true at
    // once. A record for any port wakes the wait, and a wait for another port just checks again
    // until the deadline.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto found = m_packets.find(port);
        return found != m_packets.end() && found->second.size() >= n;
    });
}

std::vector<PeerPacket> VoskPeerTunnel::onConfig(const PeerPacket& request)
{
    // Requests for another module, or without a port byte, get no answer and are not recorded.
    if (request.address != m_address || request.data.size() < 2) {
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint8_t port = request.data[1];
    m_configRequests.push_back(port);
    const auto found = m_states.find(port);
    const uint8_t state = found != m_states.end() ? found->second : kReady;
    switch (m_config) {
    case Config::Silent:
        return {};
    case Config::Error:
        // Error replies with the peer's message command instead of the configure command.
        return {{m_address, {VoskPeer::kMsg, 0x0A}}};
    case Config::Short:
        return {{m_address, {kSerConfig, port, state}}};
    case Config::Answer:
        break;
    }
    // Config::Answer breaks out of the switch to this full four-byte answer.
    return {{m_address, {kSerConfig, port, state, 0}}};
}

std::vector<PeerPacket> VoskPeerTunnel::onData(const PeerPacket& request)
{
    if (request.address != m_address || request.data.size() < 2) {
        return {};
    }
    const uint8_t port = request.data[1];
    const PeerPacket ack{m_address, {VoskPeer::kSerData, static_cast<uint8_t>(port | 0x80)}};
    int lateMs = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The payload after the command and port bytes is recorded before any ack decision. A
        // withheld, late or repeated ack therefore never changes what portPackets reports.
        m_packets[port].emplace_back(request.data.begin() + 2, request.data.end());
        m_changed.notify_all();
        // A pending withhold count takes precedence over every ack mode, Normal included.
        if (m_withhold != 0) {
            --m_withhold;
            return {};
        }
        switch (m_ack) {
        case Ack::Withheld:
            return {};
        case Ack::Late:
            lateMs = m_lateMs;
            break;
        case Ack::Repeated:
            return std::vector<PeerPacket>(static_cast<size_t>(m_repeats), ack);
        case Ack::Normal:
            return {ack};
        }
    }
    // Only Ack::Late reaches this point. The ack is queued outside the lock because sendLater
    // takes m_mutex itself, and std::mutex cannot be locked twice by the same thread.
    sendLater(ack, lateMs);
    return {};
}

std::vector<PeerPacket> VoskPeerTunnel::onRelay(const PeerPacket& request)
{
    if (request.address != m_address) {
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the command byte is skipped, since relay packets carry no port.
    m_packets[kRelayKey].emplace_back(request.data.begin() + 1, request.data.end());
    m_changed.notify_all();
    return {};
}

void VoskPeerTunnel::sendLater(PeerPacket packet, int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once the destructor has set m_stopping, no new thread starts. The list has already been
    // swapped out, so a thread added now would never be joined.
    if (m_stopping) {
        return;
    }
    m_late.emplace_back([this, packet, ms] {
        std::unique_lock<std::mutex> hold(m_mutex);
        // Any record notification wakes this wait, but it returns early only when m_stopping is
        // set; otherwise the ack goes out after ms milliseconds. The lock is dropped before
        // injecting, so m_mutex is not held while the peer handles the packet.
        if (m_changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopping; })) {
            return;
        }
        hold.unlock();
        m_peer.injectPacket(packet);
    });
}

} // namespace testkit
