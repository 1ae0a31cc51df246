// Link: factory data (command 94), read and written in packets of up to 26 bytes and
// closed by a request that names the byte count.

#include <algorithm>
#include <cstring>

#include "Link.h"
#include "LinkImpl.h"

namespace Quorvane {
namespace Morvellan {

namespace {

// The second request byte holds the selector in its low 4 bits and the transfer flags above them.
constexpr uint8_t kFactoryCommand = 94;
constexpr uint8_t kSelectorBits = 0x0F;
constexpr uint8_t kWriting = 0x10;
constexpr uint8_t kClosing = 0x20;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kErrorFlag = 0x80;
// A write packet holds 2 header bytes and up to 25 data bytes: 27 bytes.
constexpr size_t kWriteChunk = 25;
// A read reply of a full packet means more follow.
constexpr uint8_t kFullReply = aPACKET_MAX_DATA;

struct FactoryMatch {
    uint8_t address;
    uint8_t selector; // the request's low 4 bits
};

bool sFactoryFilter(const aPacket* packet, void* ref)
{
    const auto* match = static_cast<const FactoryMatch*>(ref);
    // The reply's second byte, with the error bit ignored, must equal the selector alone, so
    // replies carrying any of the transfer flags do not match.
    return packet->address == match->address && packet->length >= 2 && packet->data[0] == kFactoryCommand &&
           (packet->data[1] & ~kErrorFlag) == match->selector;
}

bool isError(const aPacket& reply)
{
    return (reply.data[1] & kErrorFlag) != 0;
}

aErr errorCode(const aPacket& reply)
{
    // The error code is the third byte; a shorter error reply gives aErrUnknown.
    return reply.length > 2 ? static_cast<aErr>(reply.data[2]) : aErrUnknown;
}

} // namespace

PacketPtr Link::impl::factoryExchange(uint8_t address, const uint8_t* data, uint8_t length, aErr* err)
{
    // The selector to match is taken from the request's own second byte.
    FactoryMatch match{address, static_cast<uint8_t>(data[1] & kSelectorBits)};
    PacketPtr reply = exchange(address, data, length, sFactoryFilter, &match, kReplyMs, err);
    // A send that succeeded but got no reply in time becomes aErrTimeout, so callers may
    // dereference the reply whenever err is aErrNone.
    if (*err == aErrNone && !reply) {
        *err = aErrTimeout;
    }
    return reply;
}

aErr Link::impl::closeFactoryTransfer(uint8_t address, size_t count)
{
    // The count goes in 16 bits, high byte first: 300 bytes give 0x01, 0x2C.
    const uint8_t request[] = {kFactoryCommand, kClosing, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
    aErr err = aErrNone;
    PacketPtr reply = factoryExchange(address, request, sizeof(request), &err);
    if (err != aErrNone) {
        return err;
    }
    return isError(*reply) ? errorCode(*reply) : aErrNone;
}

aErr Link::impl::checkFactoryRequest(uint8_t address, uint8_t selector, bool dataMissing) const
{
    const aErr err = checkLink();
    if (err != aErrNone) {
        return err;
    }
    // The selector shares its byte with the transfer flags.
    if (dataMissing || selector > kSelectorBits) {
        return aErrParam;
    }
    return checkAddress(address);
}

aErr Link::getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* got)
{
    aErr err = m_impl->checkFactoryRequest(address, selector, buffer == nullptr || got == nullptr);
    if (err != aErrNone) {
        return err;
    }
    *got = 0;
    size_t count = 0;
    // Only the first read request carries kFirst; the later ones send the bare selector.
    uint8_t flags = kFirst;
    for (;;) {
        const uint8_t request[] = {kFactoryCommand, static_cast<uint8_t>(flags | selector)};
        flags = 0;
        PacketPtr reply = m_impl->factoryExchange(address, request, sizeof(request), &err);
        if (err != aErrNone) {
            return err;
        }
        if (reply->length < 2) {
            return aErrUnknown;
        }
        if (isError(*reply)) {
            return errorCode(*reply);
        }
        // The data follows the command and selector bytes.
        const size_t n = reply->length - 2u;
        // The data must stay below the capacity; this also bounds the number of rounds.
        if (count + n >= capacity) {
            return aErrOverrun;
        }
        std::memcpy(buffer + count, reply->data + 2, n);
        count += n;
        // A reply below a full packet ends the read: replies of 28, 28 and 10 bytes give 26 + 26 +
        // 8 = 60 bytes.
        if (reply->length < kFullReply) {
            break;
        }
    }
    // The closing request names the count received; *got is set only when the close succeeds.
    err = m_impl->closeFactoryTransfer(address, count);
    if (err != aErrNone) {
        return err;
    }
    *got = count;
    return aErrNone;
}

aErr Link::setFactoryData(uint8_t address, uint8_t selector, const uint8_t* data, size_t length)
{
    aErr err = m_impl->checkFactoryRequest(address, selector, length > 0 && data == nullptr);
    if (err != aErrNone) {
        return err;
    }
    size_t sent = 0;
    // Only the first packet carries kFirst; every data packet carries kWriting.
    uint8_t flags = kFirst | kWriting;
    while (sent < length) {
        const size_t chunk = std::min(kWriteChunk, length - sent);
        uint8_t request[aPACKET_MAX_DATA] = {kFactoryCommand, static_cast<uint8_t>(flags | selector)};
        flags = kWriting;
        std::memcpy(request + 2, data + sent, chunk);
        PacketPtr reply = m_impl->factoryExchange(address, request, static_cast<uint8_t>(2 + chunk), &err);
        if (err != aErrNone) {
            return err;
        }
        if (isError(*reply)) {
            return errorCode(*reply);
        }
        // The device's acknowledgement must be just the command and selector bytes.
        if (reply->length != 2) {
            return aErrSize;
        }
        sent += chunk;
    }
    // Example: 60 bytes go as 25, 25 and 10, then the close names 60; length 0 sends only a close
    // with count 0.
    return m_impl->closeFactoryTransfer(address, sent);
}

} // namespace Morvellan
} // namespace Quorvane
