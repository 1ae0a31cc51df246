// Streamed values of an emulated module (command 93): the subscriptions the host makes
// and the sample packets the module sends while one covers a value that changes.
#include "EmulatorModule.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "aError.h"

namespace testkit {

namespace {

constexpr uint8_t kStreams = 93;
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kRequestIndexFlag = 0x20;
constexpr uint8_t kEnable = 1;
constexpr uint8_t kDisable = 2;
// A field of 255 in a subscription matches any value of that field.
constexpr uint8_t kAny = 0xFF;
constexpr uint8_t kSampleIndexFlag = 0x40;

// Element 0 is the top byte (address) and element 3 the lowest (index), the order in which a key
// packs them.
uint8_t field(uint32_t key, int element)
{
    return static_cast<uint8_t>(key >> (24 - 8 * element));
}

// True when every field of pattern is 255 or equal to the same field of key.
bool covers(uint32_t pattern, uint32_t key)
{
    for (int element = 0; element < 4; ++element) {
        if (field(pattern, element) != kAny && field(pattern, element) != field(key, element))
            return false;
    }
    return true;
}

} // namespace

std::vector<uint8_t> EmulatorModule::samplePacket(const StreamSample& sample)
{
    // Only types 1-3 and their subindexed forms 5-7 exist.
    if (sample.type == 0 || sample.type == 4 || sample.type > 7)
        throw std::invalid_argument("EmulatorModule: no sample of type " + std::to_string(sample.type));
    const bool withSubindex = sample.type >= 5;
    // The low two bits give the value width: 1 gives 1 byte, 2 gives 2, 3 gives 4; type 6 thus
    // sends a subindex and a 2-byte value.
    const int width = (sample.type & 3) == 3 ? 4 : (sample.type & 3);
    Bytes data = {sample.command, static_cast<uint8_t>(sample.option & 0x3F),
                  static_cast<uint8_t>((sample.index & 0x1F) | kSampleIndexFlag), sample.type};
    if (withSubindex)
        data.push_back(sample.subindex);
    // The 64-bit timestamp goes out high word first, as two big-endian 32-bit halves.
    putBE(data, static_cast<uint32_t>(sample.timestamp >> 32), 4);
    putBE(data, static_cast<uint32_t>(sample.timestamp), 4);
    putBE(data, sample.value, width);
    data.push_back(0); // the byte-sequence byte: a sample is a whole value
    return data;
}

std::vector<EmulatorPacket> EmulatorModule::streams(const Bytes& request)
{
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    if (request.size() < 3)
        return fail(aErrShortCommand);
    // The top two bits mark get (0x40) or set (0x80) and both together are refused. The index byte
    // must carry 0x20 in its top three bits with index 0.
    const uint8_t flags = request[1] & 0xC0;
    const uint8_t option = request[1] & 0x3F;
    if (flags == 0xC0 || (request[2] & 0xE0) != kRequestIndexFlag)
        return fail(aErrParam);
    if ((request[2] & 0x1F) != 0)
        return fail(aErrIndexRange);
    if (option != kEnable && option != kDisable)
        return fail(aErrInvalidOption);

    std::lock_guard<std::mutex> lock(m_mutex);
    // The only get, for option 1, answers whether any subscription is held at all.
    if (flags == kGetFlag) {
        // Whether anything streams at all.
        if (option != kEnable)
            return fail(aErrPermission);
        if (request.size() != 3)
            return fail(aErrParam);
        return {reply({kStreams, kEnable, 0, static_cast<uint8_t>(m_streams.empty() ? 0 : 1)})};
    }
    if (flags == 0)
        return fail(aErrPermission);
    // Enable and disable carry exactly address, command, option and index after the two header
    // bytes.
    if (request.size() != 7)
        return fail(aErrParam);
    const uint32_t key = static_cast<uint32_t>(request[3]) << 24 | static_cast<uint32_t>(request[4]) << 16 |
                         static_cast<uint32_t>(request[5]) << 8 | request[6];
    if (option == kEnable) {
        // Keys are stored as sent, wildcards included; enabling a key already held is answered as
        // success without using another of the 64 places.
        if (std::find(m_streams.begin(), m_streams.end(), key) == m_streams.end()) {
            if (m_streams.size() >= kMaxStreams)
                return fail(aErrResource);
            m_streams.push_back(key);
        }
    } else {
        // Disable removes every held key the request covers: [addr, 3, 255, 255] drops all
        // command-3 subscriptions of that address. A held key with a wildcard goes only when the
        // request has 255 or the same value in that field.
        std::erase_if(m_streams, [&](uint32_t held) { return covers(key, held); });
    }
    // The success reply sets both flag bits on the option, giving 0xC1 or 0xC2.
    return {reply({kStreams, static_cast<uint8_t>(option | 0xC0), 0})};
}

bool EmulatorModule::streamedLocked(uint8_t command, uint8_t option, uint8_t index) const
{
    // The module's own address forms the lookup key, while held keys may hold 255, so a
    // subscription with address 255 streams from this module too.
    const uint32_t key = static_cast<uint32_t>(m_options.address) << 24 | static_cast<uint32_t>(command) << 16 |
                         static_cast<uint32_t>(option) << 8 | index;
    return std::any_of(m_streams.begin(), m_streams.end(), [&](uint32_t held) { return covers(held, key); });
}

std::vector<uint32_t> EmulatorModule::streamKeys() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy is returned under the lock, so callers never see the list change.
    return m_streams;
}

} // namespace testkit
