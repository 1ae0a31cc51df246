// One emulated module: the state a module keeps and the entities it answers at its own
// address. The Emulator owns one for itself (the module the link reaches first, which is
// also the routing module whose I2C bus carries the others) and one for every module
// added behind it; see Emulator.h for the wiring and the fault hooks.
//
// Requests and replies, data bytes only ([command, ...]; values big-endian):
//   3  system entity   get  [3, opt|0x40, idx|0x20]            -> [3, opt, idx, value]
//                      get with subindex (option 39, 0..3)
//                           [3, opt|0x40, idx|0x20, sub]       -> [3, opt, idx, value32]
//                      set  [3, opt|0x80, idx|0x20, value]     -> [3, opt|0xC0, idx]
//                      call [3, opt|0x80 (or opt), idx|0x20]   -> [3, opt|0xC0, idx]
//                      byte values (options 32, and 31 when set to its byte form) move
//                      in chunks of at most 24 bytes followed by a sequence byte: bit 7
//                      = more follow, bits 0-6 = chunk number from 0 (wrapping after 127);
//                      a byte set is answered once, after its last chunk.
//                      error [3, opt as the host matches it, idx|0x80, code]
//   4  store slots     1 capacity, 2 size [4, o, store, slot] -> [4, o, store, slot, BE16]
//                      3 open to read, 4 open to write         -> [4, o, store, slot, handle]
//                      6 read [4, 6, h]                        -> [4, 6, h, up to 25 bytes]
//                      7 write [4, 7, h, up to 25 bytes]       -> [4, 7, h, 8-bit sum]
//                      8 close [4, 8, h]                       -> [4, 8, h, 0]
//                      errors: [4, o|0x80, store, slot, code] (1-4), [4, o|0x80, h, code] (else);
//                      written bytes reach the slot when it is closed
//   8  I2C (index 0)   read  [8, 0, a|1, n, speed]             -> [8, 0, a|1, n, status, bytes]
//                      write [8, 0, a, n, speed, bytes]        -> [8, 0, a, 0, status]
//                      pull-up [8, 0, 1, on]                   -> [8, 0, 1, on, status]
//                      status 0 = done, 0x80|code = failed; an address where no module
//                      sits is not acknowledged (aErrIO). A module on the bus is a
//                      256-byte register file: a write's first byte sets the register
//                      pointer, the rest are stored from there; reads go on from it.
//   23 echo            [23, bytes...]                          -> the same
//   73 (0x49) queries  [73, 1, cmd, opt, idx, flags]           -> [73, 1, cmd, opt, idx, answer]
//                      [73, 4, cmd] -> [73, 4, cmd, n]; [73, 5, cmd, sub] -> [73, 5, cmd, sub, n];
//                      [73, 6, cmd, idx] -> [73, 6, cmd, idx, group]
//                      build [73, 0xFF]                        -> [73, 0xFF, build BE32]
//   93 streams         enable  [93, 0x81, 0x20, addr, cmd, opt, idx] -> [93, 0xC1, 0]
//                      disable [93, 0x82, 0x20, addr, cmd, opt, idx] -> [93, 0xC2, 0]
//                      (255 in a field: any); query [93, 0x41, 0x20] -> [93, 1, 0, 0 or 1]
//                      While a stream covers a system option, every change of its value
//                      (set by the host or by a test) sends a sample.
//   95 (0x5F) firmware upgrade: see EmulatorUpgrade.h
//   94 factory data    read  [94, 0x40|sel], then [94, sel]    -> [94, sel, up to 26 bytes]
//                      write [94, 0x50|sel, bytes], then [94, 0x10|sel, bytes] -> [94, sel]
//                      close [94, 0x20, count BE16]            -> [94, 0]
//                      errors [94, sel|0x80, code]; written data is kept when the close
//                      carries its count
// Commands without an error form of their own (23, 73) fail as
// [command, second byte|0x80, code].
//
// All public members are thread-safe; the setters below may run while the host talks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "EmulatorPacket.h"
#include "EmulatorUpgrade.h"

namespace testkit {

class EmulatorModule {
public:
    struct Options {
        uint8_t address = 2;          // even and non-zero
        uint32_t serial = 0x40F5849A;
        uint8_t model = 4;
        uint32_t version = 0x2A000006; // 2.10.6, packed
        uint32_t build = 4711;
        uint8_t router = 0;           // option 2; 0: the module's own address
    };

    // Options of the system entity (command 3).
    enum SystemOption : uint8_t {
        kModule = 1,
        kRouter = 2,
        kHBInterval = 3,
        kLED = 4,
        kBootSlot = 6,
        kVersion = 7,
        kModel = 8,
        kSerialNumber = 9,
        kSave = 10,
        kReset = 11,
        kInputVoltage = 12,
        kHardwareOffset = 13,
        kBaseAddress = 14,
        kSoftwareOffset = 15,
        kRouterAddressSetting = 16,
        kRouteToMe = 20,
        kInputCurrent = 21,
        kUptime = 22,
        kMaximumTemperature = 23,
        kLogEvents = 24,
        kUnregulatedVoltage = 25,
        kUnregulatedCurrent = 26,
        kTemperature = 27,
        kMinimumTemperature = 28,
        kInputPowerSource = 29,
        kInputPowerBehavior = 31,
        kName = 32,
        kPowerLimit = 33,
        kPowerLimitMax = 34,
        kPowerLimitState = 35,
        kResetEntityToFactoryDefaults = 36,
        kResetDeviceToFactoryDefaults = 37,
        kLinkInterface = 38,
        kChipId = 39,
        kHardwareVersion = 40,
        kErrors = 41,
    };

    // One stream sample as the device sends it:
    // [command, option, index|0x40, type, (subindex,) timestamp BE32 high, BE32 low, value, 0].
    struct StreamSample {
        uint8_t command = 3;
        uint8_t option = 0;     // bits 0-5 are sent
        uint8_t index = 0;      // bits 0-4 are sent
        uint8_t type = 3;       // 1 8-bit, 2 16-bit, 3 32-bit; 5, 6, 7 the same with a subindex
        uint8_t subindex = 0;   // types 5-7
        uint64_t timestamp = 0;
        uint32_t value = 0;
    };

    // The commands this model answers.
    static constexpr std::array<uint8_t, 8> kCommands = {3, 4, 8, 23, 73, 93, 94, EmulatorUpgrade::kCommand};
    // Room of a byte value of the system entity.
    static constexpr size_t kMaxByteValue = 4096;
    // Room of one selector's factory data.
    static constexpr size_t kMaxFactoryData = 1024;
    // Stream subscriptions and open slots a module keeps at once.
    static constexpr size_t kMaxStreams = 64;
    static constexpr size_t kMaxOpenSlots = 8;

    // Hands packets the module sends on its own (stream samples set off by a setter).
    using Send = std::function<void(std::vector<EmulatorPacket>)>;
    // The module at an address on this module's I2C bus, or null.
    using BusLookup = std::function<std::shared_ptr<EmulatorModule>(uint8_t address)>;
    // Drops the host's link (drop) and has the packets go out once the host is back.
    using LinkEvent = std::function<void(bool drop, std::vector<EmulatorPacket> onReturn)>;

    // Stores 0 and 1 start with four empty slots of 1024 bytes each.
    EmulatorModule(const Options& options, Send send, BusLookup bus = {}, LinkEvent linkEvent = {});
    EmulatorModule(const EmulatorModule&) = delete;
    EmulatorModule& operator=(const EmulatorModule&) = delete;

    uint8_t address() const { return m_options.address; }
    const Options& options() const { return m_options; }

    // The replies to one request addressed to this module (none is fine).
    std::vector<EmulatorPacket> handle(const EmulatorPacket& request);
    // The data of the error reply a request of this command gets.
    static std::vector<uint8_t> errorReply(const std::vector<uint8_t>& request, uint8_t code);
    // The data bytes of a stream sample; std::invalid_argument for a type outside 1-3, 5-7.
    static std::vector<uint8_t> samplePacket(const StreamSample& sample);

    // System entity state. Numbers are held as sent (8-bit options in the low byte, signed
    // ones as their bits). value() and setValue() throw std::invalid_argument for an
    // option that holds no number (or a subindex other than 0..3 for option 39).
    uint32_t value(uint8_t option, uint8_t subindex = 0) const;
    void setValue(uint8_t option, uint32_t value);
    void setValue(uint8_t option, uint8_t subindex, uint32_t value);
    // Byte values: options 31 and 32 (std::invalid_argument for others, std::length_error
    // beyond kMaxByteValue).
    std::vector<uint8_t> bytes(uint8_t option) const;
    void setBytes(uint8_t option, std::vector<uint8_t> bytes);
    // Option 31 is both the power behaviour (8 bits) and its configuration (a byte value),
    // and a get does not say which it wants: this picks the form the device answers in
    // (8 bits until set).
    void setPowerBehaviorAsBytes(bool asBytes);
    // How often the host called an option (save, reset, logEvents, factory defaults).
    size_t calls(uint8_t option) const;
    // The build number the build query reports.
    uint32_t build() const;
    void setBuild(uint32_t build);

    // Stream subscriptions: address << 24 | command << 16 | option << 8 | index.
    std::vector<uint32_t> streamKeys() const;

    // Store slots: makes (or replaces) a slot; content beyond the capacity is cut.
    void setSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> content = {});
    // A slot's content; std::invalid_argument when there is no such slot.
    std::vector<uint8_t> slot(uint8_t store, uint8_t slot) const;
    size_t openSlots() const;

    // Factory data of a selector (0..15; std::invalid_argument otherwise).
    std::vector<uint8_t> factoryData(uint8_t selector) const;
    void setFactoryData(uint8_t selector, std::vector<uint8_t> data);

    // The firmware-upgrade model (loader, flash, its faults).
    EmulatorUpgrade& upgrade() { return m_upgrade; }
    const EmulatorUpgrade& upgrade() const { return m_upgrade; }

    // This module as an I2C target: its register file.
    std::array<uint8_t, 256> i2cRegisters() const;
    void setI2CRegisters(uint8_t first, const std::vector<uint8_t>& bytes);
    // The pull-up state this module's bus was last set to.
    std::optional<bool> pullup() const;

    // Command 73 answers: entity counts (3 and 8 start at 1, others 0), sub-class counts
    // and entity groups (0 until set).
    void setClassQuantity(uint8_t command, uint8_t quantity);
    void setSubClassQuantity(uint8_t command, uint8_t subclass, uint8_t quantity);
    void setEntityGroup(uint8_t command, uint8_t index, uint8_t group);

private:
    using Bytes = std::vector<uint8_t>;
    using Replies = std::vector<EmulatorPacket>;

    enum class Kind : uint8_t { None, U8, U32, Bytes, Call, Indexed };
    enum Access : uint8_t { kGet = 1, kSet = 2 };
    struct OptionInfo {
        Kind kind = Kind::None;
        uint8_t access = 0;
    };

    struct SystemValues {
        std::array<uint32_t, 64> numbers{};
        std::array<uint32_t, 4> chipId{};
        Bytes name;
        Bytes powerBehaviorConfig;
    };
    struct ByteTransfer {
        bool active = false;
        uint8_t option = 0;
        uint8_t expected = 0;
        Bytes bytes;
    };
    struct Slot {
        uint16_t capacity = 0;
        Bytes content;
    };
    struct OpenSlot {
        std::pair<uint8_t, uint8_t> slot;
        bool writing = false;
        size_t position = 0;
        Bytes bytes;
    };
    struct FactoryTransfer {
        enum class Mode { None, Read, Write } mode = Mode::None;
        uint8_t selector = 0;
        size_t offset = 0;
        Bytes bytes;
    };

    // Appends the low width bytes of value, most significant first.
    static void putBE(Bytes& bytes, uint32_t value, int width);
    EmulatorPacket reply(Bytes data) const { return EmulatorPacket{m_options.address, std::move(data)}; }

    // One file per entity.
    Replies system(const Bytes& request);
    Replies systemBytes(const Bytes& request, uint8_t option, bool get);
    void systemCallLocked(uint8_t option, Replies& samples);
    Replies streams(const Bytes& request);
    Replies store(const Bytes& request);
    Replies factory(const Bytes& request);
    Replies i2c(const Bytes& request);
    Replies echo(const Bytes& request) const;
    Replies queries(const Bytes& request) const;
    Replies upgradeRequest(const Bytes& request);

    OptionInfo optionInfoLocked(uint8_t option) const;
    static OptionInfo optionInfo(uint8_t option, bool behaviorAsBytes);
    Bytes& byteValueLocked(SystemValues& values, uint8_t option);
    // Replaces the values, adding a sample for every streamed number that changed.
    void replaceValuesLocked(const SystemValues& values, Replies& samples);
    void numberChangedLocked(uint8_t option, uint8_t subindex, uint32_t before, uint32_t after, Replies& samples);
    bool streamedLocked(uint8_t command, uint8_t option, uint8_t index) const;
    void forgetSessionLocked();
    void sendSamples(Replies samples) const;

    // The I2C target side, called by the module whose bus this one is on.
    void i2cWrite(const Bytes& bytes);
    Bytes i2cRead(size_t n);

    const Options m_options;
    const Send m_send;
    const BusLookup m_bus;
    const LinkEvent m_linkEvent;
    const std::chrono::steady_clock::time_point m_started;

    mutable std::mutex m_mutex;
    SystemValues m_values;
    SystemValues m_saved;
    SystemValues m_defaults;
    bool m_behaviorAsBytes = false;
    std::array<size_t, 64> m_calls{};
    uint32_t m_build = 0;
    ByteTransfer m_byteSet;
    std::vector<uint32_t> m_streams;
    std::map<std::pair<uint8_t, uint8_t>, Slot> m_slots;
    std::map<uint8_t, OpenSlot> m_open;
    uint8_t m_nextHandle = 1;
    std::array<Bytes, 16> m_factory;
    FactoryTransfer m_factoryTransfer;
    std::array<uint8_t, 256> m_registers{};
    uint8_t m_registerPointer = 0;
    std::optional<bool> m_pullup;
    std::map<uint8_t, uint8_t> m_classQuantity;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> m_subClassQuantity;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> m_entityGroup;
    EmulatorUpgrade m_upgrade;
};

} // namespace testkit
