// Link: store slots (command 4): capacity and size queries, and whole-slot writes and
// reads through an open handle.

#include <algorithm>
#include <cstring>

#include "Link.h"
#include "LinkImpl.h"

namespace Quorvane {
namespace Morvellan {

namespace {

// Command 4 opens every request and reply here. Options up to 4 name a store and slot, and higher
// options name an open handle, which is how sSlotFilter decides whether the fourth byte must also
// match.
constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kCapacity = 1;
constexpr uint8_t kSize = 2;
constexpr uint8_t kOpenRead = 3;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kRead = 6;
constexpr uint8_t kWrite = 7;
constexpr uint8_t kClose = 8;
constexpr uint8_t kErrorFlag = 0x80;
// Opening a slot may wait up to 3000 ms for its reply, while every other slot request waits
// kReplyMs (1000 ms).
constexpr uint64_t kOpenMs = 3000;
// Each write packet carries at most 25 slot bytes after its three header bytes, so a full write
// packet is 28 bytes long.
constexpr size_t kWriteChunk = 25;

// The caller's expectations for one reply. It is passed by address as the filter's ref and lives
// on the caller's stack for the whole exchange.
struct SlotMatch {
    uint8_t address;
    uint8_t option;
    uint8_t first;  // store, or the handle
    uint8_t second; // slot (options 1-4 only)
};

// Replies carry the request option, with 0x80 for an error, and echo the store and slot
// (options 1-4) or the handle (options 5-8).
bool sSlotFilter(const aPacket* packet, void* ref)
{
    // Replies shorter than 4 bytes are rejected before data[3] is read. Masking out 0x80 lets an
    // error reply match its request: for a request with option 2, a reply with option 0x82 still
    // passes.
    const auto* match = static_cast<const SlotMatch*>(ref);
    if (packet->address != match->address || packet->length < 4 || packet->data[0] != kSlotCommand ||
        (packet->data[1] & ~kErrorFlag) != match->option || packet->data[2] != match->first) {
        return false;
    }
    // Handle options have no slot byte to compare, so for them the fourth byte is left unchecked
    // and second is unused.
    return match->option > 4 || packet->data[3] == match->second;
}

bool isError(const aPacket& reply)
{
    return (reply.data[1] & kErrorFlag) != 0;
}

// The device's code of an error reply, at position `at`, when the reply reaches it.
aErr codeAt(const aPacket& reply, size_t at)
{
    // If the reply stops before position at, the result is aErrUnknown. For example, a 4-byte
    // error reply read at position 4 gives aErrUnknown.
    return reply.length > at ? static_cast<aErr>(reply.data[at]) : aErrUnknown;
}

// The sum wraps modulo 256: bytes 200 and 100 sum to 44.
uint8_t byteSum(const uint8_t* data, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

} // namespace

// Checks run in this order: the link, then the null output, then the address. A good reply is
// exactly 6 bytes: the four echoed bytes plus a two-byte value at offset 4.
aErr Link::impl::slotQuery(uint8_t option, uint8_t address, uint8_t store, uint8_t slot, size_t* out)
{
    aErr err = checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (out == nullptr) {
        return aErrParam;
    }
    err = checkAddress(address);
    if (err != aErrNone) {
        return err;
    }
    const uint8_t request[] = {kSlotCommand, option, store, slot};
    SlotMatch match{address, option, store, slot};
    PacketPtr reply = exchange(address, request, sizeof(request), sSlotFilter, &match, kReplyMs, &err);
    if (err != aErrNone) {
        return err;
    }
    if (!reply) {
        return aErrTimeout;
    }
    if (isError(*reply)) {
        // In a query's error reply, the device's code follows the echoed store and slot.
        return codeAt(*reply, 4);
    }
    if (reply->length != 6) {
        return aErrUnknown;
    }
    *out = aUEI_RetrieveShort(reply->data + 4);
    return aErrNone;
}

// Returns only success or failure, so a failed put, a timeout and a refusal look the same. The
// callers turn false into aErrMedia.
bool Link::impl::sOpenSlot(uint8_t address, uint8_t store, uint8_t slot, bool write, uint8_t* handle)
{
    const uint8_t option = write ? kOpenWrite : kOpenRead;
    const uint8_t request[] = {kSlotCommand, option, store, slot};
    SlotMatch match{address, option, store, slot};
    aErr err = aErrNone;
    PacketPtr reply = exchange(address, request, sizeof(request), sSlotFilter, &match, kOpenMs, &err);
    // The handle is the fifth byte: a shorter reply opened nothing we could use.
    if (!reply || reply->length < 5) {
        return false;
    }
    if (isError(*reply) && reply->data[4] != 0) {
        return false;
    }
    *handle = reply->data[4];
    return true;
}

// A good reply is exactly 4 bytes: command, option, handle and code. Length is checked before the
// error flag, so an error reply of any other length yields aErrIO rather than its code.
aErr Link::impl::sCloseSlot(uint8_t address, uint8_t handle)
{
    const uint8_t request[] = {kSlotCommand, kClose, handle};
    SlotMatch match{address, kClose, handle, 0};
    aErr err = aErrNone;
    PacketPtr reply = exchange(address, request, sizeof(request), sSlotFilter, &match, kReplyMs, &err);
    if (err != aErrNone) {
        return err;
    }
    if (!reply) {
        return aErrTimeout;
    }
    if (reply->length != 4) {
        return aErrIO;
    }
    if (isError(*reply)) {
        return codeAt(*reply, 3);
    }
    return aErrNone;
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size)
{
    return m_impl->slotQuery(kSize, address, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity)
{
    return m_impl->slotQuery(kCapacity, address, store, slot, capacity);
}

// Opens the slot for writing, sends the data in chunks of up to 25 bytes, and closes the slot once
// it is open. For example, 60 bytes go out as chunks of 25, 25 and 10, in packets of 28, 28 and 13
// bytes.
aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    // A length of 0 with null data is accepted: the slot is opened and closed with nothing
    // written.
    if (length > 0 && data == nullptr) {
        return aErrParam;
    }
    err = impl::checkAddress(address);
    if (err != aErrNone) {
        return err;
    }
    uint8_t handle = 0;
    if (!m_impl->sOpenSlot(address, store, slot, true, &handle)) {
        return aErrMedia;
    }
    aErr first = aErrNone;
    size_t sent = 0;
    // The loop ends at the first failed chunk and keeps that error.
    while (sent < length && first == aErrNone) {
        const size_t chunk = std::min(kWriteChunk, length - sent);
        uint8_t request[aPACKET_MAX_DATA] = {kSlotCommand, kWrite, handle};
        std::memcpy(request + 3, data + sent, chunk);
        SlotMatch match{address, kWrite, handle, 0};
        PacketPtr reply = m_impl->exchange(address, request, static_cast<uint8_t>(3 + chunk), sSlotFilter, &match,
                                           impl::kReplyMs, &err);
        if (err != aErrNone) {
            first = err;
        } else if (!reply) {
            first = aErrTimeout;
        } else if (isError(*reply)) {
            first = codeAt(*reply, 3);
        } else if (reply->length == 4 && reply->data[3] != byteSum(data + sent, chunk)) {
            first = aErrIO;
        }
        sent += chunk;
    }
    // The close also runs after a failed write. Its result is returned only when every chunk
    // succeeded.
    const aErr closed = m_impl->sCloseSlot(address, handle);
    return first != aErrNone ? first : closed;
}

// Asks the slot's size, opens it for reading, then reads replies until min(size, capacity) bytes
// are copied. The payload of each reply follows its three header bytes.
aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* got)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (got == nullptr || (capacity > 0 && buffer == nullptr)) {
        return aErrParam;
    }
    err = impl::checkAddress(address);
    if (err != aErrNone) {
        return err;
    }
    *got = 0;
    size_t size = 0;
    err = storeSlotSize(address, store, slot, &size);
    if (err != aErrNone) {
        return err;
    }
    uint8_t handle = 0;
    if (!m_impl->sOpenSlot(address, store, slot, false, &handle)) {
        return aErrMedia;
    }
    // With size 100 and capacity 64, reading stops at 64 bytes and the call returns aErrOverrun
    // with *got set to 64. With capacity 0, nothing is read.
    const size_t wanted = std::min(size, capacity);
    size_t total = 0;
    while (total < wanted) {
        const uint8_t request[] = {kSlotCommand, kRead, handle};
        SlotMatch match{address, kRead, handle, 0};
        PacketPtr reply = m_impl->exchange(address, request, sizeof(request), sSlotFilter, &match, impl::kReplyMs,
                                           &err);
        if (err == aErrNone && !reply) {
            err = aErrTimeout;
        } else if (err == aErrNone && (reply->length < 4 || isError(*reply))) {
            err = reply->length < 4 ? aErrIO : codeAt(*reply, 3);
        }
        // On a failed read, the slot is closed with its result ignored, and the bytes read so far
        // are reported.
        if (err != aErrNone) {
            m_impl->sCloseSlot(address, handle);
            *got = total;
            return err;
        }
        // Each reply here has at least 4 bytes, so each pass copies at least one byte. Bytes
        // beyond what is still wanted are dropped.
        const size_t n = std::min(static_cast<size_t>(reply->length - 3), wanted - total);
        std::memcpy(buffer + total, reply->data + 3, n);
        total += n;
    }
    *got = total;
    err = m_impl->sCloseSlot(address, handle);
    if (err != aErrNone) {
        return err;
    }
    return size > capacity ? aErrOverrun : aErrNone;
}

} // namespace Morvellan
} // namespace Quorvane
