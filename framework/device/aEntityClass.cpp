// The entity base: UEI get, set and call requests to an entity of a module and the filter that
// picks their replies out of the connection's inbound list.
#include "aEntityClass.h"

#include <cstdint>
#include <new>

#include "aLinkInternal.h"
#include "acpException.h"

namespace {

// Option byte flags of a request: set or call, get; a set or call reply carries both.
constexpr uint8_t kSetFlag = 0x80;
constexpr uint8_t kGetFlag = 0x40;
constexpr uint8_t kSetReply = 0xC0;
// The index byte of a request carries this bit; a reply's has bit 7 set for an error.
constexpr uint8_t kIndexFlag = 0x20;
// Only the low five bits of the index travel, so indexes run 0 to 31; index 37 (0x25) would go out
// as 5.
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kErrorFlag = 0x80;

// The connection's own reply time-out.
constexpr int64_t kOwnWait = -1;

// Sends the request (when there is one) and takes its reply within wait ms.
aErr sExchange(acpVosk* connection, uint8_t address, const uint8_t* request, uint8_t length,
               aEntityClass::replyPattern& pattern, int64_t wait, acpPacket*& reply)
{
    // Cleared first so a caller sees a null reply on every failing path.
    reply = nullptr;
    // A null request only waits; awaitUEI32Val uses this to take a value the module sends on its
    // own.
    if (request != nullptr) {
        const aErr sent = aLinkInternal_Send(connection, address, length, request);
        if (sent != aErrNone) {
            return sent;
        }
    }
    try {
        // kOwnWait selects the overload without a time-out, so the connection applies its own; any
        // other wait is passed as milliseconds.
        reply = wait == kOwnWait
                    ? connection->awaitPacket(aEntityClass::sUEIFilter, &pattern)
                    : connection->awaitPacket(aEntityClass::sUEIFilter, &pattern, static_cast<unsigned int>(wait));
    } catch (const acpException& e) {
        // awaitPacket reports failure by throwing, and the exception's code becomes this call's
        // result.
        return e.code;
    }
    // A null reply without an exception means the wait ran out.
    return reply != nullptr ? aErrNone : aErrTimeout;
}

// A get reply (or value report) of the expected length: the module's code, or 0 and the value.
aErr sGetResult(acpPacket* reply, uint8_t replyLength, const aEntityClass::replyPattern& pattern, uint32_t& value)
{
    // The reply is deleted here on every path, so callers must not touch it afterwards. A wrong
    // length is aErrIO even when the error flag is set.
    const uint8_t length = reply->getLength();
    const uint8_t* data = reply->getData();
    aErr result = aErrNone;
    if (length != replyLength) {
        result = aErrIO;
    } else if ((data[2] & kErrorFlag) != 0) {
        // Callers pass a replyLength of at least 4, so when the lengths match the code byte
        // data[3] exists.
        result = static_cast<aErr>(data[3]);
    } else {
        // sUEIFilter already decoded the value into the pattern when it matched this reply.
        value = pattern.value;
    }
    delete reply;
    return result;
}

} // namespace

aEntityClass::aEntityClass() : mModule(nullptr), mClass(0), mIndex(0) {}

aEntityClass::~aEntityClass() {}

aErr aEntityClass::init(aModule* module, uint8_t entityClass, uint8_t index)
{
    mModule = module;
    mClass = entityClass;
    mIndex = index;
    return aErrNone;
}

// Accepts a packet only when address, class, option byte and the index's low five bits all match
// and it has at least three bytes. For lengths 4, 5 and 7 it also decodes the bytes after the
// header big-endian into pattern->value, e.g. length 5 with 0x01, 0x2C gives 300. An error reply
// of length 4 decodes its code the same way, which sGetResult ignores.
bool aEntityClass::sUEIFilter(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    // The const is cast away because a match writes the decoded value back into the caller's
    // pattern.
    replyPattern* pattern = static_cast<replyPattern*>(const_cast<void*>(ref));
    if (address != pattern->address || length < 3 || data[0] != pattern->entityClass || data[1] != pattern->option ||
        (data[2] & kIndexMask) != pattern->index) {
        return false;
    }
    switch (length) {
    case 7:
        pattern->value = (static_cast<uint32_t>(data[3]) << 24) | (static_cast<uint32_t>(data[4]) << 16) |
                         (static_cast<uint32_t>(data[5]) << 8) | data[6];
        break;
    case 5:
        pattern->value = (static_cast<uint32_t>(data[3]) << 8) | data[4];
        break;
    case 4:
        pattern->value = data[3];
        break;
    default:
        break;
    }
    return true;
}

aErr aEntityClass::set(uint8_t option, const uint8_t* value, uint8_t width)
{
    acpVosk* connection = aLinkInternal_ModuleConnection(mModule);
    if (connection == nullptr) {
        return aErrConnection;
    }
    const uint8_t address = mModule->getAddress();
    // Header bytes are class, option with the set flag and index with the index flag; e.g. option
    // 2 and index 3 give class, 0x82, 0x23, followed by up to four value bytes.
    uint8_t request[7] = {mClass, static_cast<uint8_t>(option | kSetFlag),
                          static_cast<uint8_t>((mIndex & kIndexMask) | kIndexFlag)};
    for (uint8_t i = 0; i < width; ++i) {
        request[3 + i] = value[i];
    }
    // The module answers a set or call with both flags on the option, e.g. option 2 is expected
    // back as 0xC2.
    replyPattern pattern = {address, mClass, static_cast<uint8_t>(option | kSetReply),
                            static_cast<uint8_t>(mIndex & kIndexMask), 0};
    acpPacket* reply = nullptr;
    const aErr code =
        sExchange(connection, address, request, static_cast<uint8_t>(3 + width), pattern, kOwnWait, reply);
    if (code != aErrNone) {
        return code;
    }
    aErr result = aErrNone;
    const uint8_t* data = reply->getData();
    // Only the error flag counts here: a successful set reply carries no value to check.
    if ((data[2] & kErrorFlag) != 0) {
        // An error reply without its code byte says nothing that can be trusted.
        result = reply->getLength() >= 4 ? static_cast<aErr>(data[3]) : aErrIO;
    }
    delete reply;
    return result;
}

aErr aEntityClass::get(uint8_t option, const uint8_t* extra, uint8_t extraLength, uint8_t replyLength,
                       uint32_t& value)
{
    acpVosk* connection = aLinkInternal_ModuleConnection(mModule);
    if (connection == nullptr) {
        return aErrConnection;
    }
    const uint8_t address = mModule->getAddress();
    uint8_t request[4] = {mClass, static_cast<uint8_t>(option | kGetFlag),
                          static_cast<uint8_t>((mIndex & kIndexMask) | kIndexFlag), 0};
    // Only one extra byte, a sub-index, has room in the request; extraLength still sets how many
    // bytes are sent.
    if (extraLength != 0) {
        request[3] = extra[0];
    }
    // A get reply echoes the option without the get flag, so the pattern uses it as passed.
    replyPattern pattern = {address, mClass, option, static_cast<uint8_t>(mIndex & kIndexMask), 0};
    acpPacket* reply = nullptr;
    const aErr code =
        sExchange(connection, address, request, static_cast<uint8_t>(3 + extraLength), pattern, kOwnWait, reply);
    if (code != aErrNone) {
        return code;
    }
    return sGetResult(reply, replyLength, pattern, value);
}

aErr aEntityClass::callUEI(uint8_t option)
{
    return set(option, nullptr, 0);
}

aErr aEntityClass::setUEI8(uint8_t option, uint8_t value)
{
    return set(option, &value, 1);
}

aErr aEntityClass::setUEI16(uint8_t option, uint16_t value)
{
    // Values go out most significant byte first, e.g. 0x1234 as 0x12, 0x34.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return set(option, bytes, 2);
}

aErr aEntityClass::setUEI32(uint8_t option, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return set(option, bytes, 4);
}

aErr aEntityClass::getUEI8(uint8_t option, uint8_t& value)
{
    uint32_t got = 0;
    // Reply lengths are the three header bytes plus the value: 4 for 8 bits, 5 for 16, 7 for 32.
    const aErr result = get(option, nullptr, 0, 4, got);
    if (result == aErrNone) {
        value = static_cast<uint8_t>(got);
    }
    return result;
}

aErr aEntityClass::getUEI16(uint8_t option, uint16_t& value)
{
    uint32_t got = 0;
    const aErr result = get(option, nullptr, 0, 5, got);
    if (result == aErrNone) {
        value = static_cast<uint16_t>(got);
    }
    return result;
}

aErr aEntityClass::getUEI32(uint8_t option, uint32_t& value)
{
    return get(option, nullptr, 0, 7, value);
}

aErr aEntityClass::getUEI8(uint8_t option, uint8_t subIndex, uint8_t& value)
{
    uint32_t got = 0;
    const aErr result = get(option, &subIndex, 1, 4, got);
    if (result == aErrNone) {
        value = static_cast<uint8_t>(got);
    }
    return result;
}

// Sends nothing and waits up to timeout ms for a 7-byte report matching the option's low eight
// bits.
aErr aEntityClass::awaitUEI32Val(uint32_t option, uint32_t& value, uint32_t timeout)
{
    acpVosk* connection = aLinkInternal_ModuleConnection(mModule);
    if (connection == nullptr) {
        return aErrConnection;
    }
    replyPattern pattern = {mModule->getAddress(), mClass, static_cast<uint8_t>(option),
                            static_cast<uint8_t>(mIndex & kIndexMask), 0};
    acpPacket* reply = nullptr;
    // The address argument is unused because no request is sent.
    const aErr code = sExchange(connection, 0, nullptr, 0, pattern, static_cast<int64_t>(timeout), reply);
    if (code != aErrNone) {
        return code;
    }
    return sGetResult(reply, 7, pattern, value);
}

aErr aEntityClass::drainUEI(uint32_t option)
{
    acpVosk* connection = aLinkInternal_ModuleConnection(mModule);
    if (connection == nullptr) {
        return aErrConnection;
    }
    replyPattern pattern = {mModule->getAddress(), mClass, static_cast<uint8_t>(option),
                            static_cast<uint8_t>(mIndex & kIndexMask), 0};
    // Removes every queued packet that matches the pattern from the inbound list; how many were
    // dropped does not matter.
    try {
        (void)connection->dropPackets(sUEIFilter, &pattern);
    } catch (const acpException& e) {
        return e.code;
    }
    return aErrNone;
}

aErr aEntityClass::getSigned32(uint8_t option, int32_t& value)
{
    uint32_t got = 0;
    const aErr result = getUEI32(option, got);
    // Assigned even on failure, when got is still 0; on success the bits are reinterpreted, e.g.
    // 0xFFFFFFFF becomes -1.
    value = static_cast<int32_t>(got);
    return result;
}
