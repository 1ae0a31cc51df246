// The system entity (command 3) of an emulated module: its options, their values, the
// byte values that travel in chunks, and the calls (save, reset, factory defaults).
#include "EmulatorModule.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "aError.h"

namespace testkit {

namespace {

// The command byte that leads every reply and stream sample built in this file.
constexpr uint8_t kSystem = 3;
// In request[1], exactly 0x40 in the top two bits marks a get. A value of 0xC0 is refused, and
// 0x80 or 0x00 take the set or call path.
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kRequestIndexFlag = 0x20;
// A byte value travels in pieces of at most this many bytes, and each piece is followed by one
// sequence byte.
constexpr size_t kChunk = 24;
// Set in the sequence byte when another chunk follows; the low seven bits number the chunk from 0.
constexpr uint8_t kMoreChunks = 0x80;

} // namespace

// Maps an option to how its value is held and which directions the host may use. Unknown options
// return {}, which system() rejects as Kind::None.
EmulatorModule::OptionInfo EmulatorModule::optionInfo(uint8_t option, bool behaviorAsBytes)
{
    const uint8_t getSet = kGet | kSet;
    switch (option) {
    case kModule:
    case kModel:
    case kHardwareOffset:
    case kBaseAddress:
    case kRouterAddressSetting:
    case kInputPowerSource:
        return {Kind::U8, kGet};
    case kRouter:
    case kHBInterval:
    case kLED:
    case kBootSlot:
    case kSoftwareOffset:
    case kLinkInterface:
        return {Kind::U8, getSet};
    case kInputPowerBehavior:
        // The power behavior is served as a number or as a byte value depending on
        // setPowerBehaviorAsBytes. Callers outside the request path pass false, so there it is
        // always handled as U8.
        return behaviorAsBytes ? OptionInfo{Kind::Bytes, getSet} : OptionInfo{Kind::U8, getSet};
    case kRouteToMe:
        // Set-only: a get of this option fails with aErrPermission.
        return {Kind::U8, kSet};
    case kVersion:
    case kSerialNumber:
    case kInputVoltage:
    case kInputCurrent:
    case kUptime:
    case kMaximumTemperature:
    case kUnregulatedVoltage:
    case kUnregulatedCurrent:
    case kTemperature:
    case kMinimumTemperature:
    case kPowerLimit:
    case kPowerLimitState:
    case kHardwareVersion:
    case kErrors:
        return {Kind::U32, kGet};
    case kPowerLimitMax:
        return {Kind::U32, getSet};
    case kSave:
    case kReset:
    case kLogEvents:
    case kResetEntityToFactoryDefaults:
    case kResetDeviceToFactoryDefaults:
        // Calls carry no access bits, so a get of a call fails with aErrPermission while any other
        // direction runs it.
        return {Kind::Call, 0};
    case kName:
        return {Kind::Bytes, getSet};
    case kChipId:
        return {Kind::Indexed, kGet};
    default:
        return {};
    }
}

// Reads m_behaviorAsBytes, which setPowerBehaviorAsBytes writes under m_mutex, so the caller must
// already hold the lock.
EmulatorModule::OptionInfo EmulatorModule::optionInfoLocked(uint8_t option) const
{
    return optionInfo(option, m_behaviorAsBytes);
}

std::vector<uint8_t>& EmulatorModule::byteValueLocked(SystemValues& values, uint8_t option)
{
    // Every option other than kName maps to the power behavior bytes; callers pass only the two
    // byte options.
    return option == kName ? values.name : values.powerBehaviorConfig;
}

// Decodes one system request and returns what goes back: an error reply, or a reply possibly
// followed by stream samples for values that changed.
std::vector<EmulatorPacket> EmulatorModule::system(const Bytes& request)
{
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    if (request.size() < 3)
        return fail(aErrShortCommand);
    // Example: request[1] = 0x45 gives flags 0x40, a get, and option 5.
    const uint8_t flags = request[1] & 0xC0;
    const uint8_t option = request[1] & 0x3F;
    const uint8_t index = request[2] & 0x1F;
    const bool get = flags == kGetFlag;
    // A request carries 0x20 with the index and never both direction bits.
    if (flags == 0xC0 || (request[2] & 0xE0) != kRequestIndexFlag)
        return fail(aErrParam);
    // The system entity exists only at index 0.
    if (index != 0)
        return fail(aErrIndexRange);

    // Everything from here reads or writes m_values or the transfer state, so the lock is held
    // until the replies are built.
    std::lock_guard<std::mutex> lock(m_mutex);
    const OptionInfo info = optionInfoLocked(option);
    if (info.kind == Kind::None)
        return fail(aErrInvalidOption);
    // Byte options use their own chunked handling and skip the access checks below.
    if (info.kind == Kind::Bytes)
        return systemBytes(request, option, get);

    if (get) {
        if ((info.access & kGet) == 0)
            return fail(aErrPermission);
        Bytes data = {kSystem, option, index};
        if (info.kind == Kind::Indexed) {
            // Answered in the plain get form: the subindex is not echoed.
            if (request.size() != 4)
                return fail(aErrParam);
            // The subindex is request[3]; any value past the last chip ID word is out of range.
            if (request[3] >= m_values.chipId.size())
                return fail(aErrIndexRange);
            putBE(data, m_values.chipId[request[3]], 4);
        } else {
            if (request.size() != 3)
                return fail(aErrParam);
            // U8 options answer with one byte and the others with four.
            putBE(data, m_values.numbers[option], info.kind == Kind::U8 ? 1 : 4);
        }
        return {reply(std::move(data))};
    }

    // Set and call acknowledgements echo the option with both direction bits set, so option 5
    // gives 0xC5.
    const Bytes done = {kSystem, static_cast<uint8_t>(option | 0xC0), index};
    if (info.kind == Kind::Call) {
        if (request.size() != 3)
            return fail(aErrParam);
        // The acknowledgement goes in first so it precedes any samples the call appends.
        Replies out = {reply(done)};
        systemCallLocked(option, out);
        return out;
    }
    // A set needs the 0x80 bit; 0x00 reaches here only for non-call options and is refused.
    if (flags == 0 || (info.access & kSet) == 0)
        return fail(aErrPermission);
    const size_t width = info.kind == Kind::U8 ? 1 : 4;
    // The payload must match the width exactly, so four bytes sent to a U8 option fail with
    // aErrParam.
    if (request.size() != 3 + width)
        return fail(aErrParam);
    uint32_t value = 0;
    // Most significant byte first: 00 00 01 2C gives 300.
    for (size_t i = 0; i < width; ++i)
        value = value << 8 | request[3 + i];
    const uint32_t before = m_values.numbers[option];
    m_values.numbers[option] = value;
    Replies out = {reply(done)};
    // Adds a sample only if the value actually changed and the option is being streamed.
    numberChangedLocked(option, 0, before, value, out);
    return out;
}

// Byte values: a get is answered with every chunk at once; a set is collected chunk by
// chunk and answered once, after its last chunk. A chunk out of turn fails the transfer,
// and what is left of a failed transfer is dropped without a word.
std::vector<EmulatorPacket> EmulatorModule::systemBytes(const Bytes& request, uint8_t option, bool get)
{
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    const uint8_t index = request[2] & 0x1F;
    if (get) {
        if (request.size() != 3)
            return fail(aErrParam);
        const Bytes& value = byteValueLocked(m_values, option);
        Replies out;
        size_t offset = 0;
        size_t chunk = 0;
        do {
            // Example: a 50-byte value gives chunks of 24, 24 and 2 bytes with sequence bytes
            // 0x80, 0x81 and 0x02. An empty value still gives one chunk holding only the sequence
            // byte 0x00.
            const size_t n = std::min(kChunk, value.size() - offset);
            const bool more = offset + n < value.size();
            Bytes data = {kSystem, option, index};
            data.insert(data.end(), value.begin() + static_cast<std::ptrdiff_t>(offset),
                        value.begin() + static_cast<std::ptrdiff_t>(offset + n));
            // The chunk number wraps after 128, the same numbering the set side expects.
            data.push_back(static_cast<uint8_t>((chunk & 0x7F) | (more ? kMoreChunks : 0)));
            out.push_back(reply(std::move(data)));
            offset += n;
            ++chunk;
        } while (offset < value.size());
        return out;
    }

    // As with numbers, a byte set must carry a direction bit.
    if ((request[1] & 0xC0) == 0)
        return fail(aErrPermission);
    // Three header bytes plus the sequence byte; a chunk may carry no data.
    if (request.size() < 4)
        return fail(aErrParam);
    const uint8_t sequence = request.back();
    const uint8_t number = sequence & 0x7F;
    // Chunk 0 always starts over, discarding any transfer already in progress, even one for
    // another option.
    if (number == 0) {
        m_byteSet = ByteTransfer{true, option, 0, {}};
    } else if (!m_byteSet.active) {
        // A later chunk with no transfer under way, for example after a failure, gets no reply at
        // all.
        return {};
    } else if (m_byteSet.option != option || number != m_byteSet.expected) {
        m_byteSet = ByteTransfer{};
        return fail(aErrPacket);
    }
    // At most 128 chunks of 24 bytes before the numbers come round to 0 and start anew,
    // so a transfer always fits a byte value.
    m_byteSet.bytes.insert(m_byteSet.bytes.end(), request.begin() + 3, request.end() - 1);
    // After 127 the expected number wraps to 0, which the branch above treats as a fresh start.
    m_byteSet.expected = static_cast<uint8_t>((number + 1) & 0x7F);
    if ((sequence & kMoreChunks) != 0)
        return {};
    // Only the last chunk, the one without 0x80, stores the collected bytes and is answered.
    byteValueLocked(m_values, option) = std::move(m_byteSet.bytes);
    m_byteSet = ByteTransfer{};
    return {reply({kSystem, static_cast<uint8_t>(option | 0xC0), index})};
}

// Counts every call, including options such as kLogEvents that change nothing here. The samples
// vector receives one sample for each streamed number the call changes.
void EmulatorModule::systemCallLocked(uint8_t option, Replies& samples)
{
    ++m_calls[option];
    switch (option) {
    case kSave:
        // Save only takes a snapshot; a later kReset restores it.
        m_saved = m_values;
        break;
    case kReset: {
        // What was not saved is lost, and so is everything the host had set up.
        forgetSessionLocked();
        const SystemValues saved = m_saved;
        replaceValuesLocked(saved, samples);
        break;
    }
    case kResetEntityToFactoryDefaults:
    case kResetDeviceToFactoryDefaults: {
        const SystemValues defaults = m_defaults;
        replaceValuesLocked(defaults, samples);
        // The factory values also become the saved snapshot, so a later reset does not bring back
        // older saved values.
        m_saved = defaults;
        break;
    }
    default:
        break;
    }
}

// Compares each number and chip ID word with its replacement to emit samples before m_values is
// overwritten. Byte values change without samples.
void EmulatorModule::replaceValuesLocked(const SystemValues& values, Replies& samples)
{
    for (size_t option = 0; option < values.numbers.size(); ++option) {
        // Passing false treats the power behavior as a number here, whatever m_behaviorAsBytes
        // says.
        const OptionInfo info = optionInfo(static_cast<uint8_t>(option), false);
        if (info.kind == Kind::U8 || info.kind == Kind::U32)
            numberChangedLocked(static_cast<uint8_t>(option), 0, m_values.numbers[option], values.numbers[option], samples);
    }
    for (size_t i = 0; i < values.chipId.size(); ++i)
        numberChangedLocked(kChipId, static_cast<uint8_t>(i), m_values.chipId[i], values.chipId[i], samples);
    m_values = values;
}

void EmulatorModule::numberChangedLocked(uint8_t option, uint8_t subindex, uint32_t before, uint32_t after,
                                         Replies& samples)
{
    // Unchanged values, and options the host is not streaming, produce nothing.
    if (before == after || !streamedLocked(kSystem, option, 0))
        return;
    StreamSample sample;
    sample.command = kSystem;
    sample.option = option;
    sample.subindex = subindex;
    sample.value = after;
    const Kind kind = optionInfo(option, false).kind;
    sample.type = kind == Kind::U8 ? 1 : kind == Kind::Indexed ? 7 : 3;
    // Microseconds since m_started, on the steady clock.
    sample.timestamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_started).count());
    samples.push_back(reply(samplePacket(sample)));
}

// Indexed options read the chip ID word at the given subindex, and numeric options need subindex
// 0. Anything else throws std::invalid_argument.
uint32_t EmulatorModule::value(uint8_t option, uint8_t subindex) const
{
    // optionInfo reads no member state, so it is called before the lock is taken.
    const Kind kind = optionInfo(option, false).kind;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (kind == Kind::Indexed && subindex < m_values.chipId.size())
        return m_values.chipId[subindex];
    if ((kind == Kind::U8 || kind == Kind::U32) && subindex == 0)
        return m_values.numbers[option];
    throw std::invalid_argument("EmulatorModule: option " + std::to_string(option) + " holds no number there");
}

void EmulatorModule::setValue(uint8_t option, uint32_t value)
{
    const Kind kind = optionInfo(option, false).kind;
    if (kind != Kind::U8 && kind != Kind::U32)
        throw std::invalid_argument("EmulatorModule: option " + std::to_string(option) + " holds no number");
    // U8 options keep only the low byte: 0x1234 is stored as 0x34.
    if (kind == Kind::U8)
        value &= 0xFF;
    // Samples are built under the lock and sent only after it is released.
    Replies samples;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint32_t before = m_values.numbers[option];
        m_values.numbers[option] = value;
        numberChangedLocked(option, 0, before, value, samples);
    }
    sendSamples(std::move(samples));
}

void EmulatorModule::setValue(uint8_t option, uint8_t subindex, uint32_t value)
{
    // kChipId is the only Indexed option, so it is the only one that accepts a subindex.
    if (optionInfo(option, false).kind != Kind::Indexed || subindex >= m_values.chipId.size())
        throw std::invalid_argument("EmulatorModule: option " + std::to_string(option) + " has no subindex " +
                                    std::to_string(subindex));
    Replies samples;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint32_t before = m_values.chipId[subindex];
        m_values.chipId[subindex] = value;
        numberChangedLocked(option, subindex, before, value, samples);
    }
    sendSamples(std::move(samples));
}

std::vector<uint8_t> EmulatorModule::bytes(uint8_t option) const
{
    if (option != kName && option != kInputPowerBehavior)
        throw std::invalid_argument("EmulatorModule: option " + std::to_string(option) + " holds no bytes");
    std::lock_guard<std::mutex> lock(m_mutex);
    return option == kName ? m_values.name : m_values.powerBehaviorConfig;
}

// Replaces a byte value directly, with no samples and no chunking. A value longer than
// kMaxByteValue throws std::length_error.
void EmulatorModule::setBytes(uint8_t option, std::vector<uint8_t> bytes)
{
    if (option != kName && option != kInputPowerBehavior)
        throw std::invalid_argument("EmulatorModule: option " + std::to_string(option) + " holds no bytes");
    if (bytes.size() > kMaxByteValue)
        throw std::length_error("EmulatorModule: byte value too long");
    std::lock_guard<std::mutex> lock(m_mutex);
    byteValueLocked(m_values, option) = std::move(bytes);
}

// Changes how kInputPowerBehavior is kinded for host requests handled after this call.
void EmulatorModule::setPowerBehaviorAsBytes(bool asBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviorAsBytes = asBytes;
}

size_t EmulatorModule::calls(uint8_t option) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Options beyond the end of m_calls count as never called.
    return option < m_calls.size() ? m_calls[option] : 0;
}

} // namespace testkit
