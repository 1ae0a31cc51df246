/*
 * Turns a module entity's get, set and call requests into traffic on the module's Link. Every
 * method reaches the Link through impl, which holds the module, entity command byte and index
 * given to init, and returns aErrResource while no module is set. Gets ask the Link's stream cache
 * first and send a request only when the value is not streamed. Sets and calls send one request
 * and then wait in awaitSetReply for the matching acknowledgement. Byte values return as numbered
 * chunks that sBytesFilter picks out one at a time, in order, into the caller's buffer.
 */
#include "EntityClass.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "Module.h"
#include "aPacket.h"

namespace Quorvane {
namespace Morvellan {

namespace {

// Bits ORed into the option byte: kGet and kSet mark a get or set request, and kSetReply is the
// option a set's acknowledgement comes back under.
constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kSetReply = 0xC0;
// kRequest is ORed into the specifier beside the entity index.
constexpr uint8_t kRequest = 0x20;
// kErrorReply and kStreamSample are bits of a reply's specifier byte, so kErrorReply can share
// kSet's value without clashing.
constexpr uint8_t kErrorReply = 0x80;
constexpr uint8_t kStreamSample = 0x40;
// 255 stands for every option, or any subindex, in the Link's stream calls.
constexpr uint8_t kAllOptions = 255;
constexpr uint8_t kAnySubindex = 255;
// A bytes reply's last data byte holds the chunk number in its low seven bits, and kContinues is
// set when another chunk follows.
constexpr uint8_t kSequenceMask = 0x7F;
constexpr uint8_t kContinues = 0x80;

// The value a matched reply carried, whatever its width.
uint32_t sReplyValue(const uei& reply)
{
    // Types with no numeric member, ueiTypeNone among them, read as 0.
    switch (reply.type) {
    case ueiTypeByte:
        return reply.value.byteVal;
    case ueiTypeShort:
        return reply.value.shortVal;
    case ueiTypeInt:
        return reply.value.intVal;
    default:
        return 0;
    }
}

// An error reply carries the device's code; one that claims no code is still a failure.
aErr sDeviceCode(uint8_t code)
{
    return code != 0 ? static_cast<aErr>(code) : aErrUnknown;
}

// One reply of a byte get. The Link hands the filter the record it was given, which is
// the first member here, so the filter reaches the rest through it.
struct BytesReply {
    uei record;
    uint8_t length;
    uint8_t data[aPACKET_MAX_DATA];
};
// sBytesFilter casts the record pointer back to the whole BytesReply, which holds only because
// record sits at offset 0.
static_assert(std::is_standard_layout_v<BytesReply>, "the record must share its address with the reply");

// Takes the reply of the record's module, command, option and index whose sequence byte
// (the last data byte) has the expected number; an error reply is taken whatever it ends
// with, and a reply too short to carry a sequence byte is taken to be refused later.
bool sBytesFilter(const aPacket* packet, void* ref)
{
    // Valid only when ref is the record of a BytesReply, as getUEIBytes passes it; any other uei
    // would be overrun.
    auto* reply = reinterpret_cast<BytesReply*>(static_cast<uei*>(ref));
    const uei& record = reply->record;
    // Only the low five bits of the third byte are compared with the specifier, so a reply's error
    // and stream bits do not prevent a match.
    if (packet->address != record.module || packet->length < 3 || packet->length > aPACKET_MAX_DATA ||
        packet->data[0] != record.command || packet->data[1] != record.option ||
        (packet->data[2] & 0x1F) != record.specifier) {
        return false;
    }
    // Packets carrying the kStreamSample bit are never taken as a chunk of this get.
    if ((packet->data[2] & kStreamSample) != 0) {
        return false;
    }
    const bool error = (packet->data[2] & kErrorReply) != 0;
    // Example: expecting chunk 1, a reply ending in 0x81 matches (0x81 & 0x7F is 1), while one
    // ending in 0x02 is passed over.
    if (!error && packet->length >= 4 && (packet->data[packet->length - 1] & kSequenceMask) != record.sequence) {
        return false;
    }
    // Copying the whole packet lets getUEIBytes read the header, payload and sequence byte from
    // reply->data.
    reply->length = packet->length;
    std::memcpy(reply->data, packet->data, packet->length);
    return true;
}

// A narrower get reads the full value and hands back its low bytes; a stale stream value
// still reaches the caller, together with the code that says it is stale.
template <class T, class Get>
aErr getNarrowed(T* value, Get get)
{
    if (value == nullptr) {
        return aErrParam;
    }
    // The narrowed value is written only on success or staleness; a 32-bit 0x1234 read through
    // getUEI8 yields 0x34.
    uint32_t v = 0;
    const aErr err = get(&v);
    if (err == aErrNone || err == aErrStreamStale) {
        *value = static_cast<T>(v);
    }
    return err;
}

} // namespace

// State set by init; module stays null until then, which link() reports as having no Link.
struct EntityClass::impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    explicit impl(EntityClass* entity) : owner(entity) {}

    Link* link() const { return module != nullptr ? module->getLink() : nullptr; }
    // Called only after link() has returned non-null, which means module is set.
    uint8_t address() const { return module->getModuleAddress(); }

    uei request(uint8_t option) const
    {
        uei record{};
        record.module = address();
        record.command = command;
        record.option = option;
        // The index shares the specifier byte with the request bit.
        record.specifier = static_cast<uint8_t>(index | kRequest);
        record.type = ueiTypeNone;
        return record;
    }
};

EntityClass::EntityClass() : m_impl(std::make_unique<impl>(this)) {}

EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const
{
    return m_impl->index;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->sendPacket(m_impl->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->receivePacket(m_impl->address(), match, length, buffer);
}

// value is not checked here: getUEI32 checks it, and getNarrowed passes a local.
aErr EntityClass::getValue(uint8_t option, bool withSubindex, uint8_t subindex, uint32_t* value)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    const uint8_t address = m_impl->address();

    // A streamed value needs no request.
    uint32_t cached = 0;
    // Without a subindex, the cache is asked for subindex 0.
    aErr err = link->getStreamValue(address, m_impl->command, option, m_impl->index, withSubindex ? subindex : 0,
                                    &cached);
    // Only aErrNotFound means the value is not streamed; any other code, stale included, ends the
    // get without a request.
    if (err != aErrNotFound) {
        if (err == aErrNone || err == aErrStreamStale) {
            *value = cached;
        }
        return err;
    }

    uei request = m_impl->request(static_cast<uint8_t>(option | kGet));
    // The subindex travels as the request's byte value.
    if (withSubindex) {
        request.type = ueiTypeByte;
        request.value.byteVal = subindex;
    }
    err = link->sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply{};
    err = link->receiveUEI(address, m_impl->command, option, m_impl->index, &reply);
    if (err != aErrNone) {
        return err;
    }
    // An error reply carries the device's code in its byte value instead of the value asked for.
    if ((reply.specifier & kErrorReply) != 0) {
        return sDeviceCode(reply.value.byteVal);
    }
    *value = sReplyValue(reply);
    return aErrNone;
}

aErr EntityClass::setValue(uint8_t option, bool withSubindex, uint8_t subindex, int32_t type, uint32_t value)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    uei request = m_impl->request(static_cast<uint8_t>(option | kSet));
    request.type = type;
    // value is truncated to the type's width; a type with no value member, such as callUEI's
    // ueiTypeNone, sends no value at all.
    switch (type) {
    case ueiTypeByte:
        request.value.byteVal = static_cast<uint8_t>(value);
        break;
    case ueiTypeShort:
        request.value.shortVal = static_cast<uint16_t>(value);
        break;
    case ueiTypeInt:
        request.value.intVal = value;
        break;
    default:
        break;
    }
    // The subindex goes to a separate sendUEI overload, whereas a get carries it as the byte
    // value.
    const aErr err = withSubindex ? link->sendUEI(request, subindex) : link->sendUEI(request);
    return err != aErrNone ? err : awaitSetReply(*link, option);
}

// A set is done when the device acknowledges it; an error reply carries the device's code.
aErr EntityClass::awaitSetReply(Link& link, uint8_t option)
{
    uei reply{};
    // Acknowledgements come under option | kSetReply, so a get reply of the same option is not
    // mistaken for one.
    const aErr err = link.receiveUEI(m_impl->address(), m_impl->command, static_cast<uint8_t>(option | kSetReply),
                                     m_impl->index, &reply);
    if (err != aErrNone) {
        return err;
    }
    if ((reply.specifier & kErrorReply) != 0) {
        return sDeviceCode(reply.value.byteVal);
    }
    return aErrNone;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value)
{
    return getNarrowed(value, [&](uint32_t* v) { return getValue(option, false, 0, v); });
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value)
{
    return getNarrowed(value, [&](uint32_t* v) { return getValue(option, true, subindex, v); });
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value)
{
    return getNarrowed(value, [&](uint32_t* v) { return getValue(option, false, 0, v); });
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value)
{
    return getNarrowed(value, [&](uint32_t* v) { return getValue(option, true, subindex, v); });
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value)
{
    if (value == nullptr) {
        return aErrParam;
    }
    return getValue(option, false, 0, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value)
{
    if (value == nullptr) {
        return aErrParam;
    }
    return getValue(option, true, subindex, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    return setValue(option, false, 0, ueiTypeByte, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    return setValue(option, true, subindex, ueiTypeByte, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    return setValue(option, false, 0, ueiTypeShort, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    return setValue(option, false, 0, ueiTypeInt, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    return setValue(option, true, subindex, ueiTypeInt, value);
}

aErr EntityClass::callUEI(uint8_t option)
{
    return setValue(option, false, 0, ueiTypeNone, 0);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    if (data == nullptr && length != 0) {
        return aErrParam;
    }
    uei request = m_impl->request(static_cast<uint8_t>(option | kSet));
    request.type = ueiTypeBytes;
    // The Link only reads through the pointer.
    request.value.bytes = const_cast<uint8_t*>(data);
    request.length = length;
    const aErr err = link->sendUEI(request);
    return err != aErrNone ? err : awaitSetReply(*link, option);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count)
{
    if (buffer == nullptr || capacity == 0 || count == nullptr) {
        return aErrParam;
    }
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    *count = 0;
    const uint8_t address = m_impl->address();
    // *count was zeroed just before, so any failure from here on reports only the chunks already
    // copied.
    aErr err = link->sendUEI(m_impl->request(static_cast<uint8_t>(option | kGet)));
    if (err != aErrNone) {
        return err;
    }
    // Replies: [command, option, index, bytes..., sequence]; the sequence byte numbers the
    // chunks from 0 (wrapping after 127) and its bit 7 says another follows. Every chunk
    // that announces a successor carries at least one byte, so the buffer bounds the loop.
    uint8_t expected = 0;
    for (;;) {
        // A fresh reply each round; only the expected sequence number is set before the Link fills
        // it through sBytesFilter.
        BytesReply reply{};
        reply.record.sequence = expected;
        err = link->receiveUEI(address, m_impl->command, option, m_impl->index, &reply.record, sBytesFilter);
        if (err != aErrNone) {
            return err;
        }
        if ((reply.data[2] & kErrorReply) != 0) {
            // An error reply too short to hold a code still fails, as aErrUnknown.
            return reply.length >= 4 ? sDeviceCode(reply.data[3]) : aErrUnknown;
        }
        // Three bytes can pass the filter but leave no room for a sequence byte.
        if (reply.length < 4) {
            return aErrPacket;
        }
        // The payload is everything between the three header bytes and the sequence byte.
        const size_t n = reply.length - 4u;
        // *count never exceeds capacity, so the subtraction cannot wrap; with capacity 10 and 8
        // bytes stored, a 5-byte chunk gives aErrMemory and keeps those 8.
        if (n > capacity - *count) {
            return aErrMemory;
        }
        std::memcpy(buffer + *count, reply.data + 3, n);
        *count += n;
        // A final chunk may be empty; only an empty chunk that announces a successor is refused,
        // below.
        if ((reply.data[reply.length - 1] & kContinues) == 0) {
            return aErrNone;
        }
        if (n == 0) {
            return aErrPacket;
        }
        // After 127 the expected number wraps to 0.
        expected = static_cast<uint8_t>((expected + 1) & kSequenceMask);
    }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit)
{
    if (count == nullptr || unit == 0) {
        return aErrParam;
    }
    // Example: 12 bytes in units of 4 become 3; 10 bytes leave *count at 10 and give aErrMemory.
    if (*count % unit != 0) {
        return aErrMemory;
    }
    *count /= unit;
    return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t /*unused*/)
{
    if (value == nullptr) {
        return aErrParam;
    }
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    uei reply{};
    // No request is sent; this only takes a reply matched on the option exactly as given, without
    // kGet.
    const aErr err = link->receiveUEI(m_impl->address(), m_impl->command, option, m_impl->index, &reply);
    if (err != aErrNone) {
        return err;
    }
    if ((reply.specifier & kErrorReply) != 0) {
        return sDeviceCode(reply.value.byteVal);
    }
    *value = sReplyValue(reply);
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    return link->dropMatchingUEIPackets(m_impl->address(), m_impl->command, option, m_impl->index);
}

aErr EntityClass::setStreamEnabled(bool enable)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    // kAllOptions switches streaming for every option of this entity at once.
    return link->enableStream(m_impl->address(), m_impl->command, kAllOptions, m_impl->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* ref)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    // The callback is moved into the Link, and ref is handed over unchanged.
    return link->registerStreamCallback(m_impl->address(), m_impl->command, option, m_impl->index, enable,
                                        std::move(callback), ref);
}

aErr EntityClass::getStreamStatus(std::map<uint64_t, uint32_t>* status)
{
    Link* link = m_impl->link();
    if (link == nullptr) {
        return aErrResource;
    }
    // Asks for all options and any subindex of this entity; the map's keys and values are filled
    // by the Link.
    return link->getStreamStatus(m_impl->address(), m_impl->command, kAllOptions, m_impl->index, kAnySubindex,
                                 status);
}

} // namespace Morvellan
} // namespace Quorvane
