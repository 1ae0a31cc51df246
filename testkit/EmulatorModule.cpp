/*
 * Holds an emulated module's state and answers the requests addressed to it. handle dispatches on
 * the command byte to one handler per entity; each handler returns reply packets and takes m_mutex
 * itself. Unasked packets leave through the send callback, and upgrade link events leave through
 * the link-event callback. The constructor fills the default option values from the options and
 * copies them into the live and saved sets. It also creates four 1024-byte slots in each of stores
 * 0 and 1 and declares one system and one I2C entity. errorReply shapes each command's error
 * answer the way the host matches replies.
 */
#include "EmulatorModule.h"

#include <stdexcept>

#include "aError.h"

namespace testkit {

namespace {

constexpr uint8_t kSystem = 3;
constexpr uint8_t kStore = 4;
constexpr uint8_t kI2C = 8;
constexpr uint8_t kEcho = 23;
constexpr uint8_t kQuery = 73; // 0x49
constexpr uint8_t kBuildQuery = 0xFF;
constexpr uint8_t kStreams = 93;
constexpr uint8_t kFactory = 94;

// Direction bits of a UEI request's option byte.
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kSetFlag = 0x80;

} // namespace

// Writes the low width bytes of value, most significant first: value 0x01020304 with width 2
// pushes 0x03 then 0x04.
void EmulatorModule::putBE(Bytes& bytes, uint32_t value, int width)
{
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

EmulatorModule::EmulatorModule(const Options& options, Send send, BusLookup bus, LinkEvent linkEvent)
    : m_options(options), m_send(std::move(send)), m_bus(std::move(bus)), m_linkEvent(std::move(linkEvent)), m_started(std::chrono::steady_clock::now())
{
    // A router of 0 means the module is its own router.
    const uint8_t router = options.router != 0 ? options.router : options.address;
    auto& n = m_defaults.numbers;
    n[kModule] = options.address;
    n[kRouter] = router;
    n[kHBInterval] = 10;
    n[kVersion] = options.version;
    n[kModel] = options.model;
    n[kSerialNumber] = options.serial;
    n[kInputVoltage] = 5000000;     // microvolts
    n[kBaseAddress] = options.address;
    n[kRouterAddressSetting] = router;
    n[kInputCurrent] = 150000;      // microamperes
    n[kMaximumTemperature] = 45000000; // micro-degrees
    n[kUnregulatedVoltage] = 5000000;
    n[kUnregulatedCurrent] = 150000;
    n[kTemperature] = 30000000;
    n[kMinimumTemperature] = 20000000;
    n[kInputPowerSource] = 1;
    n[kPowerLimit] = 10000000;
    n[kPowerLimitMax] = 10000000;
    n[kHardwareVersion] = 1;
    // The chip id is derived from serial and model, so modules with different options report
    // different ids.
    m_defaults.chipId = {options.serial, options.model, 0x4D564C4E, ~options.serial};
    // Live and saved values start equal to the defaults.
    m_values = m_defaults;
    m_saved = m_defaults;
    m_build = options.build;
    for (uint8_t store : {0, 1})
        for (uint8_t slot = 0; slot < 4; ++slot)
            m_slots[{store, slot}] = Slot{1024, {}};
    // Only the system and I2C classes are counted; entity queries for any other command see a
    // quantity of 0.
    m_classQuantity[kSystem] = 1;
    m_classQuantity[kI2C] = 1;
}

std::vector<EmulatorPacket> EmulatorModule::handle(const EmulatorPacket& request)
{
    const Bytes& data = request.data;
    // An empty packet has no command byte, so it gets no reply.
    if (data.empty())
        return {};
    switch (data[0]) {
    case kSystem:
        return system(data);
    case kStore:
        return store(data);
    case kI2C:
        return i2c(data);
    case kEcho:
        return echo(data);
    case kQuery:
        return queries(data);
    case kStreams:
        return streams(data);
    case kFactory:
        return factory(data);
    case EmulatorUpgrade::kCommand:
        return upgradeRequest(data);
    // Unknown commands get no reply at all, not an error reply.
    default:
        return {};
    }
}

std::vector<EmulatorPacket> EmulatorModule::upgradeRequest(const Bytes& request)
{
    EmulatorUpgrade::Outcome outcome = m_upgrade.handle(request);
    Replies replies;
    for (Bytes& data : outcome.replies)
        replies.push_back(reply(std::move(data)));
    // The link event fires only when the upgrade asks for a drop or holds replies for later; the
    // immediate replies are returned either way.
    if ((outcome.drop || !outcome.onReturn.empty()) && m_linkEvent) {
        Replies later;
        for (Bytes& data : outcome.onReturn)
            later.push_back(reply(std::move(data)));
        m_linkEvent(outcome.drop, std::move(later));
    }
    return replies;
}

std::vector<uint8_t> EmulatorModule::errorReply(const std::vector<uint8_t>& request, uint8_t code)
{
    // Missing bytes read as 0, so even a short request gets an error reply of the usual shape.
    const auto at = [&](size_t i) -> uint8_t { return i < request.size() ? request[i] : 0; };
    const uint8_t command = at(0);
    switch (command) {
    case kSystem:
    case kStreams: {
        // The option as the host matches the reply: plain after a get, with 0xC0 else.
        const uint8_t option = at(1) & 0x3F;
        // Example: a get of option 9 (0x49) replies with 9; a set (0x89) replies with 0xC9.
        const uint8_t replyOption = (at(1) & 0xC0) == kGetFlag ? option : static_cast<uint8_t>(option | 0xC0);
        return {command, replyOption, static_cast<uint8_t>((at(2) & 0x1F) | 0x80), code};
    }
    case kStore: {
        const uint8_t option = at(1) & 0x7F;
        // Options 1 to 4 echo one more request byte before the error code.
        if (option >= 1 && option <= 4)
            return {kStore, static_cast<uint8_t>(option | 0x80), at(2), at(3), code};
        return {kStore, static_cast<uint8_t>(option | 0x80), at(2), code};
    }
    case kI2C: {
        // Only a pullup request echoes its value byte; other I2C errors put 0 there.
        const bool pullup = at(2) == 1 && request.size() == 4;
        return {kI2C, at(1), at(2), pullup ? at(3) : uint8_t{0}, static_cast<uint8_t>(0x80 | code)};
    }
    case kFactory:
        return {kFactory, static_cast<uint8_t>((at(1) & 0x0F) | 0x80), code};
    default:
        return {command, static_cast<uint8_t>(at(1) | 0x80), code};
    }
}

// Resetting the module ends what the host had under way with it.
void EmulatorModule::forgetSessionLocked()
{
    // Takes no lock itself; the caller must hold m_mutex.
    m_streams.clear();
    m_open.clear();
    m_byteSet = ByteTransfer{};
    m_factoryTransfer = FactoryTransfer{};
}

void EmulatorModule::sendSamples(Replies samples) const
{
    // Empty batches and a missing send callback are skipped.
    if (!samples.empty() && m_send)
        m_send(std::move(samples));
}

std::vector<EmulatorPacket> EmulatorModule::echo(const Bytes& request) const
{
    return {reply(request)};
}

std::vector<EmulatorPacket> EmulatorModule::queries(const Bytes& request) const
{
    if (request.size() < 2)
        return {reply(errorReply(request, aErrShortCommand))};
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    const auto lookup = [](const auto& map, const auto& key) -> uint8_t {
        const auto found = map.find(key);
        return found == map.end() ? 0 : found->second;
    };
    // The lock covers the whole switch, since optionInfoLocked and the quantity maps are read
    // under it.
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (request[1]) {
    case kBuildQuery: {
        if (request.size() != 2)
            return fail(aErrParam);
        Bytes data = {kQuery, kBuildQuery};
        putBE(data, m_build, 4);
        return {reply(std::move(data))};
    }
    case 1: { // does an entity answer this option in this direction?
        if (request.size() != 6)
            return fail(aErrParam);
        const uint8_t command = request[2], option = request[3], index = request[4], flags = request[5];
        aErr answer = aErrNone;
        // Flags may hold only one direction bit and no low bits: 0x40 asks about get, 0x80 about
        // set, and 0xC0 or 0x41 is rejected.
        if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) {
            answer = aErrParam;
        } else if (command != kSystem) {
            // For another command, an index below its class quantity answers invalid option,
            // otherwise invalid entity: with quantity 1, index 0 gives the first and index 1 the
            // second.
            answer = lookup(m_classQuantity, command) > index ? aErrInvalidOption : aErrInvalidEntity;
        } else if (index != 0) {
            answer = aErrIndexRange;
        } else {
            const OptionInfo info = optionInfoLocked(option);
            if (info.kind == Kind::None)
                answer = aErrInvalidOption;
            else if ((flags & kGetFlag) != 0 && (info.access & kGet) == 0)
                answer = aErrPermission;
            else if ((flags & kSetFlag) != 0 && (info.access & kSet) == 0 && info.kind != Kind::Call)
                answer = aErrPermission;
        }
        // The last byte is the answer code; aErrNone means the entity answers.
        return {reply({kQuery, 1, command, option, index, static_cast<uint8_t>(answer)})};
    }
    case 4:
        if (request.size() != 3)
            return fail(aErrParam);
        // A class never set reports quantity 0.
        return {reply({kQuery, 4, request[2], lookup(m_classQuantity, request[2])})};
    case 5:
        if (request.size() != 4)
            return fail(aErrParam);
        return {reply({kQuery, 5, request[2], request[3], lookup(m_subClassQuantity, std::make_pair(request[2], request[3]))})};
    case 6:
        if (request.size() != 4)
            return fail(aErrParam);
        return {reply({kQuery, 6, request[2], request[3], lookup(m_entityGroup, std::make_pair(request[2], request[3]))})};
    default:
        return fail(aErrUnimplemented);
    }
}

uint32_t EmulatorModule::build() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_build;
}

void EmulatorModule::setBuild(uint32_t build)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_build = build;
}

void EmulatorModule::setClassQuantity(uint8_t command, uint8_t quantity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_classQuantity[command] = quantity;
}

void EmulatorModule::setSubClassQuantity(uint8_t command, uint8_t subclass, uint8_t quantity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subClassQuantity[{command, subclass}] = quantity;
}

void EmulatorModule::setEntityGroup(uint8_t command, uint8_t index, uint8_t group)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entityGroup[{command, index}] = group;
}

} // namespace testkit
