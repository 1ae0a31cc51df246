// The device side of a packet link, without the device: framing of [address][length][data]
// with a data-length bound of the caller's choice, the answer to the host's sync packets,
// heartbeats, records of what the host sent (with the boundaries of its writes), dispatch
// of requests to handlers by command byte, fault hooks, a reply delay and dropped
// connections. A device model derives from it and installs its handlers; the front ends
// (PeerTcpListener, PeerPty) carry its bytes to a host.
//
//   testkit::PeerEngine peer({.maxData = 8, .forceRoute = false}, 4);
//   peer.onCommand(0x11, [](const testkit::PeerPacket& r) {
//       return std::vector<testkit::PeerPacket>{{r.address, {0x82, r.data[1], 7}}};
//   });
//   testkit::PeerTcpListener tcp(peer);        // host connects to 127.0.0.1:tcp.port()
//
// Link-level packets: [0xAD][0] is a sync request, answered [address][0] from the first
// address (so the probe AD 00 AD 00 is answered A 00 A 00); with forceRoute, [0xAF][1][on]
// switches the routing; [a][2][0, x] from the host to one of the peer's addresses answers
// a heartbeat. Any other packet is a request, dispatched by its first data byte.
//
// Framing: a byte that cannot start a packet (0, an odd byte other than the link-level
// addresses) is skipped; a length above the bound (or not the one a link-level address
// takes) means the address byte was not one, so the scan goes on from the length byte.
// Each skip counts as one framing error.
//
// Bytes from the host go in through hostWrote(); bytes for the host wait in a queue that
// hostRead() empties. Every public function is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "PeerPacket.h"

namespace testkit {

struct PeerFraming {
    // The most data bytes a packet carries; a larger length byte is a framing error, and a
    // reply longer than this is cut to fit (setReplyLengthByte() sends a false one).
    size_t maxData = 28;
    // [0xAF][1][on] is a routing switch; without it 0xAF is an odd byte like any other.
    bool forceRoute = true;
};

class PeerEngine {
public:
    using Packet = PeerPacket;

    enum class Kind {
        Request,         // anything else: dispatched by command byte
        Sync,            // [0xAD][0]
        ForceRoute,      // [0xAF][1][on]
        HeartbeatAnswer, // [one of the peer's addresses][2][0, x]
    };

    struct Received {
        Packet packet;
        Kind kind = Kind::Request;
        bool linkLevel() const { return kind != Kind::Request; }
    };

    // Gets the request, returns the replies (none is fine). Runs on the thread that
    // delivered the host's bytes; it may call any member except hostWrote() and
    // connectionClosed().
    using Handler = std::function<std::vector<Packet>(const Packet& request)>;
    // Runs under the engine's lock: it must not call the engine.
    using Predicate = std::function<bool(const Received&)>;

    static constexpr uint8_t kSyncAddress = 0xAD;
    static constexpr uint8_t kForceRouteAddress = 0xAF;
    // Records kept; beyond these the oldest are forgotten, so a long sync flood cannot
    // grow without end.
    static constexpr size_t kMaxRecordedPackets = 100000;
    static constexpr size_t kMaxRecordedBytes = 1 << 20;

    // address: the first of the peer's addresses (even, non-zero; not checked here).
    PeerEngine(const PeerFraming& framing, uint8_t address);
    virtual ~PeerEngine() = default;
    PeerEngine(const PeerEngine&) = delete;
    PeerEngine& operator=(const PeerEngine&) = delete;

    const PeerFraming& framing() const { return m_framing; }
    uint8_t firstAddress() const { return m_firstAddress; }

    // The host side.
    void hostWrote(const uint8_t* data, size_t n);
    size_t hostRead(uint8_t* buf, size_t max, int timeoutMs);

    // The handler for this command byte, replacing any earlier one; an empty handler
    // removes it (requests without a handler get no reply).
    void onCommand(uint8_t command, Handler handler);

    // Unasked output. A heartbeat [address][2][0, x] (address 0: the first address).
    void sendHeartbeat(uint8_t x, uint8_t address = 0);
    // A heartbeat every periodMs (0 stops them), the first at once, x counting up from 0,
    // while not silent. Each is queued when a front end next reads from the engine.
    void setHeartbeatPeriod(int periodMs, uint8_t address = 0);
    // Raw bytes as they are (garbage, partial packets, bad lengths).
    void inject(const std::vector<uint8_t>& bytes);
    // One packet, cut to the data bound.
    void injectPacket(const Packet& packet);
    // The bytes repeated times over, queued at once.
    void flood(const std::vector<uint8_t>& bytes, size_t times);

    // Faults (address 0 = every address; the most recently set rule of a kind wins).
    void setAnswerSync(bool answer);   // false: sync requests go unanswered
    // Each sync request is answered with these bytes instead (empty: the right answer again).
    void setWrongSyncAnswer(std::vector<uint8_t> bytes);
    void setSilent(bool silent);       // true: nothing is answered or sent on its own
    // Requests of this command go unanswered (false lifts it).
    void setCommandSilent(uint8_t command, bool silent, uint8_t address = 0);
    // Requests of this command (and option, see faultOption()) get the error reply with this
    // code instead of their answer.
    void setError(uint8_t command, uint8_t option, uint8_t code, uint8_t address = 0);
    void setCommandError(uint8_t command, uint8_t code, uint8_t address = 0);
    // Each reply to this command loses its last -delta bytes (delta < 0) or gains delta
    // zero bytes (delta > 0; the packet still carries at most the data bound).
    void setReplyResize(uint8_t command, int delta, uint8_t address = 0);
    // Each reply to this command goes out with this length byte and that many data bytes
    // (its own, then zeros), whatever the data bound; 0 lifts it.
    void setReplyLengthByte(uint8_t command, uint8_t length, uint8_t address = 0);
    void clearFaults();
    void setReplyDelay(int ms);        // answers reach the host this much later
    // Output leaves in pieces of these sizes (taken in turn, over and over), each gapMs
    // after the one before; empty: whole writes again.
    void setOutputSplit(std::vector<size_t> sizes, int gapMs);
    // false: the front ends stop reading what the host writes (it stays in the transport).
    void setReading(bool reading);
    bool reading() const { return m_reading.load(); }

    // Asks the front end to close the connection now (a handler may call it). Each call
    // advances connectionEpoch(); front ends compare it with the value at accept.
    void dropConnection();
    // Packets a device sends when the host comes back (a loader that announces itself
    // on a fresh link): queued whenever a connection closes, for the next one, until the
    // host sends a request. The second form also drops the connection now.
    void sendOnReturn(std::vector<Packet> packets);
    void dropConnection(std::vector<Packet> onReturn);
    uint64_t connectionEpoch() const { return m_epoch.load(); }
    // Front ends call this when a connection ends: a partial packet from the host and
    // the output not yet delivered belonged to that connection and are discarded.
    void connectionClosed();

    // What the host sent: every byte, and the bytes of each delivery (one hostWrote()).
    std::vector<uint8_t> received() const;
    std::vector<std::vector<uint8_t>> writes() const;
    std::vector<Received> packets() const;
    size_t count(const Predicate& predicate) const;
    // The first recorded packet that matches, waiting at most timeoutMs for one.
    std::optional<Received> waitForPacket(const Predicate& predicate, int timeoutMs) const;
    // True once at least n recorded packets match, within timeoutMs.
    bool waitForCount(const Predicate& predicate, size_t n, int timeoutMs) const;
    // Last forced-routing state (unset until the host sent one) and every value sent.
    std::optional<bool> forceRoute() const;
    std::vector<uint8_t> forceRouteHistory() const;
    // The second data byte of each heartbeat answer, in order.
    std::vector<uint8_t> heartbeatAnswers() const;
    // Bytes from the host that could not start or continue a packet.
    size_t framingErrors() const;
    // Bytes queued for the host and not yet read.
    size_t pendingOutput() const;
    // Forgets the records (not the parser state, the handlers or the queued output).
    void clearRecords();

    static Predicate kindIs(Kind kind);
    // A request whose command byte is command.
    static Predicate commandIs(uint8_t command);

protected:
    // A host answer [address][2][0, x] to this address counts as a heartbeat answer.
    void addAddress(uint8_t address);
    // Packets the device sends on its own: not while it is silent.
    void queueUnasked(const std::vector<Packet>& packets);
    // The data of the error reply with this code to a request.
    virtual std::vector<uint8_t> errorReply(const Packet& request, uint8_t code) const;
    // What setError()'s option is compared with: the request's second byte by default.
    virtual std::optional<uint8_t> faultOption(const Packet& request) const;

private:
    using Clock = std::chrono::steady_clock;

    struct FaultRule {
        enum class What { Silent, Error, Resize, LengthByte } what;
        uint8_t address = 0;
        uint8_t command = 0;
        std::optional<uint8_t> option;
        int value = 0;
    };
    // What the fault rules do to one request.
    struct Faults {
        bool silent = false;
        std::optional<uint8_t> error;
        int resize = 0;
        int lengthByte = 0;
    };

    struct Chunk {
        std::vector<uint8_t> bytes;
        size_t taken = 0;
        Clock::time_point readyAt;
    };

    enum class Phase { Address, Length, Data };

    bool canStartPacket(uint8_t byte) const;
    bool lengthFits(uint8_t address, uint8_t length) const;
    void feed(uint8_t byte);
    void handle(const Packet& packet);
    Kind classifyLocked(const Packet& packet) const;
    void queueLocked(std::vector<uint8_t> bytes, Clock::time_point readyAt);
    void queueReplies(const std::vector<Packet>& replies);
    void queueHeartbeatsDueLocked(Clock::time_point now);
    std::vector<uint8_t> wire(const Packet& packet) const;
    void setRule(FaultRule rule);
    Faults faultsLocked(const Packet& request) const;

    const PeerFraming m_framing;
    const uint8_t m_firstAddress;

    // Serialises the parser (and the handler calls it makes).
    std::mutex m_inputMutex;
    Phase m_phase = Phase::Address;
    Packet m_partial;
    size_t m_expected = 0;

    // Everything below.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_outputReady;
    mutable std::condition_variable m_recorded;
    std::vector<uint8_t> m_addresses;
    std::array<Handler, 256> m_handlers;
    std::deque<Chunk> m_output;
    size_t m_pendingBytes = 0;
    std::vector<size_t> m_split;
    int m_splitGapMs = 0;
    std::deque<uint8_t> m_received;
    std::deque<std::vector<uint8_t>> m_writes;
    size_t m_writtenBytes = 0;
    std::deque<Received> m_packets;
    std::optional<bool> m_forceRoute;
    std::deque<uint8_t> m_forceRouteHistory;
    std::deque<uint8_t> m_heartbeatAnswers;
    size_t m_framingErrors = 0;
    std::vector<FaultRule> m_faults;
    std::vector<Packet> m_onReturn;
    bool m_answerSync = true;
    std::vector<uint8_t> m_wrongSyncAnswer;
    bool m_silent = false;
    int m_replyDelayMs = 0;
    int m_heartbeatPeriodMs = 0;
    uint8_t m_heartbeatAddress = 0;
    uint8_t m_heartbeatX = 0;
    Clock::time_point m_nextHeartbeat{};

    std::atomic<bool> m_reading{true};
    std::atomic<uint64_t> m_epoch{0};
};

} // namespace testkit
