// A device model that speaks the device packet protocol from the device's side, for
// tests of the link layer and of everything built on it.
//
//   auto emu = std::make_shared<testkit::Emulator>();            // module address 2
//   testkit::EmulatorTcpListener tcp(*emu);      // or EmulatorPty(*emu).slavePath(),
//   int id = aLink_CreateTCPIP(tcp.address(), tcp.port());   // or createEmulatorStream(emu)
//   auto on = emu->waitForPacket(testkit::Emulator::kindIs(testkit::Emulator::Kind::ForceRoute), 1000);
//   emu->sendHeartbeat(1);
//   emu->waitForCount(testkit::Emulator::kindIs(testkit::Emulator::Kind::HeartbeatAnswer), 1, 1000);
//
// Out of the box it answers as a module does (EmulatorModule.h lists every request and
// reply): the system entity (3), store slots (4), I2C (8), echo (23), entity queries and
// the build query (73, 0x49), streams (93), factory data (94) and the firmware upgrade
// (95, 0x5F: emu->device().upgrade(), see EmulatorUpgrade.h). Its state is the module's:
//
//   emu->device().setValue(testkit::EmulatorModule::kSerialNumber, 0x1234);
//   emu->device().setBytes(testkit::EmulatorModule::kName, {'a', 'b'});
//   emu->device().value(testkit::EmulatorModule::kRouteToMe);      // what the host set
//
// Routing: modules added behind it sit on its I2C bus at their own even addresses and
// answer, through the same connection, every request addressed to them:
//
//   emu->addModuleBehind(4, {.serial = 0x100});                    // router: this emulator
//
// Scripted replies: onCommand(command, handler) replaces the model for that command byte
// (for every address); model(command) gives the model's own handler back, to wrap it:
//
//   auto system = emu->model(3);                  // no answer to a get of the serial number
//   emu->onCommand(3, [system](const testkit::Emulator::Packet& request) {
//       const bool serialGet = request.data.size() > 1 && request.data[1] == (0x40 | 9);
//       return serialGet ? std::vector<testkit::Emulator::Packet>{} : system(request);
//   });
//
// Fault hooks (address 0 = every module; the most recently set rule of a kind wins):
// setSilent() for everything, setCommandSilent() per command, setError() / setCommandError()
// for the command's own error reply with a chosen code, setReplyResize() to cut or pad
// replies; injectPacket(), injectStreamSample() and inject() send at any time.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "EmulatorModule.h"
#include "EmulatorPacket.h"
#include "FakeUsbPipe.h"

namespace testkit {

class Emulator : public FakeUsbPipe {
public:
    // The emulator's own module: its address, serial number, model, version and build.
    using Options = EmulatorModule::Options;
    // One packet as on the wire: [address][data.size()][data...]; data[0] is the command.
    using Packet = EmulatorPacket;
    using StreamSample = EmulatorModule::StreamSample;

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

    // Scripted requests: the handler for this command byte, replacing any earlier one
    // (the model's included); an empty handler removes it (requests without a handler
    // get no reply).
    void onCommand(uint8_t command, Handler handler);
    // The model's handler for a command byte (empty for commands it does not answer). It
    // answers for the module at the request's address and stays silent for an address
    // where no module sits.
    Handler model(uint8_t command);

    // The emulator's own module.
    EmulatorModule& device() { return *m_self; }
    const EmulatorModule& device() const { return *m_self; }
    // Adds a module behind this one (on its I2C bus); options.address is set to address
    // and a router of 0 becomes this emulator's address. Throws std::invalid_argument for
    // an odd or zero address, this emulator's own or one already taken. Modules stay
    // until the emulator goes.
    EmulatorModule& addModuleBehind(uint8_t address, Options options = {});
    // The module behind at that address, or null.
    EmulatorModule* moduleBehind(uint8_t address) const;

    // Queues the heartbeat [address][2][0, x].
    void sendHeartbeat(uint8_t x);
    // Queues raw bytes for the host as they are (garbage, partial packets, bad lengths).
    void inject(const std::vector<uint8_t>& bytes);
    // Queues one packet (cut to 28 data bytes) or one stream sample, unasked; a sample's
    // address of 0 is the emulator's own.
    void injectPacket(const Packet& packet);
    void injectStreamSample(const StreamSample& sample, uint8_t address = 0);

    // Faults.
    void setAnswerSync(bool answer);   // false: sync requests go unanswered
    void setSilent(bool silent);       // true: nothing is answered or sent on its own
    // Requests of this command go unanswered (false lifts it).
    void setCommandSilent(uint8_t command, bool silent, uint8_t address = 0);
    // Requests of this command (and option: without the get/set bits for commands 3 and
    // 93, the selector for 94, else the second byte) get the command's error reply with
    // this code instead of their answer.
    void setError(uint8_t command, uint8_t option, uint8_t code, uint8_t address = 0);
    void setCommandError(uint8_t command, uint8_t code, uint8_t address = 0);
    // Each reply to this command loses its last -delta bytes (delta < 0) or gains delta
    // zero bytes (delta > 0; the packet still carries at most 28).
    void setReplyResize(uint8_t command, int delta, uint8_t address = 0);
    void clearFaults();
    void setReplyDelay(int ms);        // answers reach the host this much later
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

    struct FaultRule {
        enum class What { Silent, Error, Resize } what;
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
    };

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
    // Packets the device sends on its own: not while it is silent.
    void queueUnasked(const std::vector<Packet>& packets);
    static std::vector<uint8_t> wire(const Packet& packet);
    std::shared_ptr<EmulatorModule> moduleAt(uint8_t address) const;
    void setRule(FaultRule rule);
    Faults faultsLocked(const Packet& request) const;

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
    std::vector<FaultRule> m_faults;
    std::vector<Packet> m_onReturn;
    std::shared_ptr<EmulatorModule> m_self;
    std::map<uint8_t, std::shared_ptr<EmulatorModule>> m_behind;
    bool m_answerSync = true;
    bool m_silent = false;
    int m_replyDelayMs = 0;

    std::atomic<uint64_t> m_epoch{0};
};

} // namespace testkit
