// The serial tunnel of one module on a VoskPeer: port configuration answers, an ack for each
// data packet the host sends to a serial port (or none, late, repeated), port data and relay
// bytes for the host, and records of what arrived per port.
//
//   testkit::VoskPeer peer(4);
//   testkit::VoskPeerTunnel tunnel(peer);       // module 4: [74, p] -> [74, p, 1, 0]
//   tunnel.setPortState(3, 0);                  // port 3 answers "not ready"
//   tunnel.setAckMode(testkit::VoskPeerTunnel::Ack::Late, 300);
//   tunnel.sendPortData(2, {'h', 'i'});         // [75, 2, 'h', 'i'] to the host
//   tunnel.portBytes(2);                        // what the host wrote to port 2 so far
//
// Host to module: [74, port] configure; [75, port, 1..6 bytes] serial data; [59, 1..7 bytes]
// relay data. Module to host: [74, port, state, 0]; [75, port | 0x80] ack; [75, port, bytes]
// data; [60, bytes] relay data. The handlers are the peer's for commands 74, 75 and 59 while
// this object lives (one tunnel per peer). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "VoskPeer.h"

namespace testkit {

class VoskPeerTunnel {
public:
    static constexpr uint8_t kSerConfig = 74;
    static constexpr uint8_t kSerRelay = 59;
    static constexpr uint8_t kReady = 1;

    enum class Config {
        Answer, // [74, port, state, 0] with the port's state (1 unless set)
        Silent, // no answer
        Error,  // [0x80, 0x0A]
        Short,  // [74, port, state]: one byte short of a full answer
    };
    enum class Ack {
        Normal,   // [75, port | 0x80] at once for each data packet
        Withheld, // none
        Late,     // lateMs after the data packet
        Repeated, // the ack repeats times over
    };

    // The module at address (0: the peer's first).
    explicit VoskPeerTunnel(VoskPeer& peer, uint8_t address = 0);
    // Removes the handlers; late acks not yet sent are dropped.
    ~VoskPeerTunnel();
    VoskPeerTunnel(const VoskPeerTunnel&) = delete;
    VoskPeerTunnel& operator=(const VoskPeerTunnel&) = delete;

    uint8_t address() const { return m_address; }

    void setPortState(uint8_t port, uint8_t state);
    void setConfig(Config how);
    void setAckMode(Ack mode, int lateMs = 0, int repeats = 2);
    // The next n data packets get no ack (then the mode applies again).
    void withholdAcks(size_t n);

    // Unasked packets to the host.
    void sendStrayAck(uint8_t port, size_t times = 1);
    void sendPortData(uint8_t port, const std::vector<uint8_t>& bytes);
    void sendRelay(const std::vector<uint8_t>& bytes);

    // Configuration requests per port, in arrival order.
    std::vector<uint8_t> configRequests() const;
    // The data bytes of each [75, port, ...] packet, and all of them joined.
    std::vector<std::vector<uint8_t>> portPackets(uint8_t port) const;
    std::vector<uint8_t> portBytes(uint8_t port) const;
    // The same for [59, ...].
    std::vector<std::vector<uint8_t>> relayPackets() const;
    std::vector<uint8_t> relayBytes() const;
    // True once n data packets for the port arrived (255: relay packets), within timeoutMs.
    bool waitForPackets(uint8_t port, size_t n, int timeoutMs) const;

private:
    std::vector<PeerPacket> onConfig(const PeerPacket& request);
    std::vector<PeerPacket> onData(const PeerPacket& request);
    std::vector<PeerPacket> onRelay(const PeerPacket& request);
    void sendLater(PeerPacket packet, int ms);

    VoskPeer& m_peer;
    const uint8_t m_address;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<uint8_t, uint8_t> m_states;
    Config m_config = Config::Answer;
    Ack m_ack = Ack::Normal;
    int m_lateMs = 0;
    int m_repeats = 2;
    size_t m_withhold = 0;
    std::vector<uint8_t> m_configRequests;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> m_packets;
    bool m_stopping = false;
    std::vector<std::thread> m_late;
};

} // namespace testkit
