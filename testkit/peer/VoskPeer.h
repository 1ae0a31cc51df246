// vosk_peer: the device side of the framework library's module link, for its tests.
//
// The wire is the engine's (PeerEngine.h) with at most 8 data bytes: a larger length byte
// from the host is a framing error, and 0xAF means nothing. Nothing is sent on connect (no
// handshake, no routing). The host probes only after it lost sync: it flushes until the
// line is quiet, then writes AD 00 AD 00 in one write, which the peer answers A 00 A 00
// (A its first module address); writes() shows the host's write boundaries.
//
//   testkit::VoskPeer peer(4);                   // one module at address 4
//   peer.module(4).setVal(7, 0x1234, 2);          // VAL_GET 7 -> [0x82, 7, 0x12, 0x34]
//   peer.addModule(6);                            // a second module on the same link
//   testkit::PeerTcpListener tcp(peer);           // or testkit::PeerPty pty(peer)
//   peer.setHeartbeatPeriod(500);                 // [4][2][0, x] every 500 ms
//
// Every module answers, at its own address (data bytes only; values big-endian):
//   0x11 VAL_GET  [0x11, i]          -> [0x82, i, value in 1, 2 or 4 bytes]; unknown i: MSG 10
//   0x12 VAL_SET  [0x12, i, v]       sets value i to v (one byte wide); no reply
//   0x13 VAL_SAV                     counted; no reply
//   0x0F MEM_RD   [0x0F, at BE16, n] -> [0x0F, n bytes]; n above 7: MSG 6; past 1 KiB: MSG 7
//   0x10 MEM_WR   [0x10, at BE16, bytes] stores them, except at a locked location 1023
//   0x53 CLOCK    [0x53]             -> [0x53, five clock bytes]
//                 [0x53, five bytes] sets the clock -> [0x53]
//   0x15 VM_RUN   [0x15, flags, ...] -> [0x15, process]: flags bit 0 starts a process
//                 [p, data] and takes the next process number; flags 0x05 start one under a
//                 given number [p, process, data]; else [process, data] goes on; bit 1 ends it
//   0x16 VM_KILL  [0x16, process]    recorded; no reply
//   0x49 CAP      [0x49] -> [0x49]; [0x49, 0xFF] -> [0x49, 0xFF, version] (MSG 8 when no
//                 version is set); [0x49, what] -> [0x49, capability(what)]
//   0x17 DEBUG    [0x17, bytes]      -> the same
// Other commands are recorded and not answered; onCommand() scripts any command (model()
// gives the model's handler back to wrap). A request to an address without a module gets
// no answer. The faults are the engine's; setCommandError() answers MSG [0x80, code].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "PeerEngine.h"

namespace testkit {

class VoskPeer;

// One module's state. Thread-safe; the setters may run while the host talks.
class VoskModule {
public:
    static constexpr size_t kMemorySize = 1024;
    static constexpr uint16_t kLockableLocation = 1023;
    // VAL indexes that hold the serial number's halves.
    static constexpr uint8_t kSerialHigh = 11;
    static constexpr uint8_t kSerialLow = 12;

    struct Clock {
        uint16_t year = 2024;
        uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
        bool operator==(const Clock&) const = default;
    };

    struct VmRun {
        uint8_t program = 0;
        uint8_t process = 0;
        std::vector<uint8_t> data;
        bool ended = false; // the chunk with bit 1 of its flags came
        bool operator==(const VmRun&) const = default;
    };

    explicit VoskModule(uint8_t address) : m_address(address) {}
    uint8_t address() const { return m_address; }

    // width 1, 2 or 4 (the reply carries that many bytes: length 3, 4 or 6).
    void setVal(uint8_t index, uint32_t value, uint8_t width = 2);
    void clearVal(uint8_t index);
    std::optional<uint32_t> val(uint8_t index) const;
    // VAL 11 and 12 as the high and low halves.
    void setSerialNumber(uint32_t serial);
    size_t valSaves() const;

    void setMemory(uint16_t location, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> memory(uint16_t location, size_t count) const;
    // While locked, writes to location 1023 leave it as it is.
    void setLocked(bool locked);

    void setClock(const Clock& clock);
    Clock clock() const;

    // The process number the next started process gets (then counting up).
    void setNextProcess(uint8_t process);
    std::vector<VmRun> vmRuns() const;
    std::vector<uint8_t> killed() const;

    // The answer to [0x49, 0xFF]; none: MSG 8 (invalid command).
    void setCapVersion(std::optional<uint8_t> version);
    void setCapability(uint8_t what, uint8_t value);

    // The model's answer to a request for this module.
    std::vector<PeerPacket> handle(const PeerPacket& request);

    // The clock as five wire bytes and back.
    static std::array<uint8_t, 5> packClock(const Clock& clock);
    static Clock unpackClock(const uint8_t* bytes);

private:
    struct Val {
        uint32_t value = 0;
        uint8_t width = 2;
    };

    std::vector<PeerPacket> reply(std::vector<uint8_t> data) const { return {PeerPacket{m_address, std::move(data)}}; }
    std::vector<PeerPacket> message(uint8_t code) const { return reply({0x80, code}); }
    std::vector<PeerPacket> vmRunLocked(const std::vector<uint8_t>& data);

    const uint8_t m_address;
    mutable std::mutex m_mutex;
    std::map<uint8_t, Val> m_vals;
    size_t m_valSaves = 0;
    std::array<uint8_t, kMemorySize> m_memory{};
    bool m_locked = false;
    Clock m_clock;
    uint8_t m_nextProcess = 1;
    std::vector<VmRun> m_runs;
    std::vector<uint8_t> m_killed;
    std::optional<uint8_t> m_capVersion = 1;
    std::map<uint8_t, uint8_t> m_capabilities;
};

class VoskPeer : public PeerEngine {
public:
    // The most data bytes a packet of this protocol carries.
    static constexpr size_t kMaxData = 8;
    // Command bytes of the packets a module sends on its own or in reply.
    static constexpr uint8_t kMsg = 0x80;
    static constexpr uint8_t kValReply = 0x82;
    static constexpr uint8_t kNotify = 24;
    static constexpr uint8_t kSerData = 75;
    static constexpr uint8_t kSerToIic = 60;

    // The first module, at this even, non-zero address (std::invalid_argument otherwise).
    explicit VoskPeer(uint8_t address = 4);

    // Another module on the same link. Throws std::invalid_argument for an odd or zero
    // address or one already taken. Modules stay until the peer goes.
    VoskModule& addModule(uint8_t address);
    // The module at that address; std::out_of_range when there is none.
    VoskModule& module(uint8_t address);
    VoskModule& module() { return module(firstAddress()); }

    // The model's handler for a command byte (empty for commands it does not answer).
    Handler model(uint8_t command);

    // Unasked packets (address 0: the first module).
    void sendNotify(const std::vector<uint8_t>& bytes, uint8_t address = 0);
    void sendSerData(uint8_t port, const std::vector<uint8_t>& bytes, uint8_t address = 0);
    void sendSerToIic(const std::vector<uint8_t>& bytes, uint8_t address = 0);
    void sendMessage(uint8_t code, uint8_t address = 0);

private:
    std::shared_ptr<VoskModule> moduleAt(uint8_t address) const;
    void sendFrom(uint8_t address, std::vector<uint8_t> data);

    mutable std::mutex m_modulesMutex;
    std::map<uint8_t, std::shared_ptr<VoskModule>> m_modules;
};

} // namespace testkit
