// A device model that speaks the device packet protocol from the device's side, for
// tests of the link layer and of everything built on it.
//
//   auto emu = std::make_shared<testkit::Emulator>();            // module address 2
//   emu->onCommand(0x03, [](const testkit::Emulator::Packet& request) {
//       return std::vector<testkit::Emulator::Packet>{{request.address, {0x03, 0x48, 0x00, 4}}};
//   });
//   testkit::EmulatorTcpListener tcp(*emu);      // or EmulatorPty(*emu).slavePath(),
//   int id = aLink_CreateTCPIP(tcp.address(), tcp.port());   // or createEmulatorStream(emu)
//   auto on = emu->waitForPacket(testkit::Emulator::kindIs(testkit::Emulator::Kind::ForceRoute), 1000);
//   emu->sendHeartbeat(1);
//   emu->waitForCount(testkit::Emulator::kindIs(testkit::Emulator::Kind::HeartbeatAnswer), 1, 1000);
//
// Bytes from the host go in through hostWrote(); bytes for the host wait in a queue that
// hostRead() empties (the FakeUsbPipe interface, so a fake USB device can carry it too).
// Every public function is thread-safe.
//
// Lifetime: front ends (EmulatorTcpListener, EmulatorPty) hold a reference and must be
// destroyed before the emulator (declare the emulator first). A stream made by
// createEmulatorStream shares ownership instead, since the link that owns the stream
// destroys it whenever it likes.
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

#include "FakeUsbPipe.h"

namespace testkit {

class Emulator : public FakeUsbPipe {
public:
    struct Options {
        uint8_t address = 2;          // even and non-zero
        uint32_t serial = 0x40F5849A;
        uint8_t model = 4;
    };

    // One packet as on the wire: [address][data.size()][data...]; data[0] is the command.
    struct Packet {
        uint8_t address = 0;
        std::vector<uint8_t> data;
        bool operator==(const Packet&) const = default;
    };

    enum class Kind {
        Request,         // anything else: dispatched by command byte
        Sync,            // [0xAD][0]
        ForceRoute,      // [0xAF][1][on]
        HeartbeatAnswer, // [own address][2][0, x]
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
    // Runs under the emulator's lock: it must not call the emulator.
    using Predicate = std::function<bool(const Received&)>;

    // Records kept; beyond these the oldest are forgotten, so a long sync flood cannot
    // grow without end.
    static constexpr size_t kMaxRecordedPackets = 100000;
    static constexpr size_t kMaxRecordedBytes = 1 << 20;

    Emulator();
    // Throws std::invalid_argument for an odd or zero address.
    explicit Emulator(const Options& options);
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    const Options& options() const { return m_options; }

    // The host side.
    void hostWrote(const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t* buf, size_t max, int timeoutMs) override;

    // Scripted requests: the handler for this command byte, replacing any earlier one;
    // an empty handler removes it (requests without a handler get no reply).
    void onCommand(uint8_t command, Handler handler);
    // Queues the heartbeat [address][2][0, x].
    void sendHeartbeat(uint8_t x);
    // Queues raw bytes for the host as they are (garbage, partial packets, bad lengths).
    void inject(const std::vector<uint8_t>& bytes);

    // Faults.
    void setAnswerSync(bool answer);   // false: sync requests go unanswered
    void setSilent(bool silent);       // true: nothing is answered at all
    void setReplyDelay(int ms);        // answers reach the host this much later
    // Asks the front end to close the connection now (a handler may call it). Each call
    // advances connectionEpoch(); front ends compare it with the value at accept.
    void dropConnection();
    uint64_t connectionEpoch() const { return m_epoch.load(); }
    // Front ends call this when a connection ends: a partial packet from the host and
    // the output not yet delivered belonged to that connection and are discarded.
    void connectionClosed();

    // What the host sent.
    std::vector<uint8_t> received() const;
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

private:
    using Clock = std::chrono::steady_clock;

    struct Chunk {
        std::vector<uint8_t> bytes;
        size_t taken = 0;
        Clock::time_point readyAt;
    };

    enum class Phase { Address, Length, Data };

    void feed(uint8_t byte);
    void handle(const Packet& packet);
    Kind classify(const Packet& packet) const;
    void queueLocked(std::vector<uint8_t> bytes, Clock::time_point readyAt);
    void queueReplies(const std::vector<Packet>& replies);
    static std::vector<uint8_t> wire(const Packet& packet);

    const Options m_options;

    // Serialises the parser (and the handler calls it makes).
    std::mutex m_inputMutex;
    Phase m_phase = Phase::Address;
    Packet m_partial;
    size_t m_expected = 0;

    // Everything below.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_outputReady;
    mutable std::condition_variable m_recorded;
    std::array<Handler, 256> m_handlers;
    std::deque<Chunk> m_output;
    size_t m_pendingBytes = 0;
    std::deque<uint8_t> m_received;
    std::deque<Received> m_packets;
    std::optional<bool> m_forceRoute;
    std::deque<uint8_t> m_forceRouteHistory;
    std::deque<uint8_t> m_heartbeatAnswers;
    size_t m_framingErrors = 0;
    bool m_answerSync = true;
    bool m_silent = false;
    int m_replyDelayMs = 0;

    std::atomic<uint64_t> m_epoch{0};
};

} // namespace testkit
