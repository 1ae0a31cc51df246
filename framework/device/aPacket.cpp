/*
 * Packets of up to aPacketInternal_kMaxData data bytes, each an address, a length and data, are
 * made here in one of two ways. aPacket_Create builds a whole packet from the vosk's pool, and
 * aPacket_Destroy returns it. aPacket_Init followed by aPacket_AddByte builds one a byte at a time
 * from the wire instead. A record carries the check value Init sets until Destroy clears it, and
 * the calls that read or write a record require it to be live. Writing turns each record into its
 * wire form (address byte, length byte, then data) and hands all of it to the stream in a single
 * write.
 */
#include <cstring>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aPacketInternal.h"
#include "aStreamInternal.h"
#include "aVoskInternal.h"

bool aPacket_Create(aVosk* ref, uint8_t address, uint8_t length, const uint8_t* data, aPacket** packet,
                    aErr* err)
{
    // An address must be even, except that 0xAD also passes; data may be null only for an empty
    // packet.
    if (!aVoskInternal_IsValid(ref) || packet == nullptr || (length != 0 && data == nullptr) ||
        ((address & 1) != 0 && address != 0xAD)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (length > aPacketInternal_kMaxData) {
        return aIOInternal_Report(err, aErrSize);
    }
    aPacket* made = nullptr;
    const aErr code = aVoskInternal_PoolAlloc(ref, &made);
    if (code != aErrNone) {
        return aIOInternal_Report(err, code);
    }
    // Zeroing first leaves state and received at 0, so nothing from the record's earlier use in
    // the pool reaches the new packet.
    aPacket_Init(made, 0);
    made->address = address;
    made->length = length;
    if (length != 0) {
        std::memcpy(made->data, data, length);
    }
    *packet = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aPacket_Destroy(aVosk* ref, aPacket* packet, aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || !aPacketInternal_IsLive(packet)) {
        return aIOInternal_Report(err, aErrParam);
    }
    // Cleared before the record goes back to the pool, so the freed record no longer carries the
    // check value Init set.
    packet->check = 0;
    return aIOInternal_Report(err, aVoskInternal_PoolFree(ref, packet));
}

int aPacket_GetData(aVosk* ref, const aPacket* packet, uint8_t* address, uint8_t* length, uint8_t* data)
{
    if (!aVoskInternal_IsValid(ref) || !aPacketInternal_IsLive(packet) || address == nullptr ||
        length == nullptr || data == nullptr) {
        return 1;
    }
    // A live record never holds more, but the caller's buffer is 8 bytes whatever it holds.
    const uint8_t n = packet->length <= aPacketInternal_kMaxData ? packet->length : aPacketInternal_kMaxData;
    *address = packet->address;
    *length = n;
    std::memcpy(data, packet->data, n);
    return 0;
}

void aPacket_Init(aPacket* packet, uint8_t state)
{
    if (packet == nullptr) {
        return;
    }
    std::memset(packet, 0, sizeof(*packet));
    packet->check = aPacketInternal_kCheck;
    packet->state = state;
}

uint8_t aPacket_Size(const aPacket* packet)
{
    return packet != nullptr ? packet->length : 0;
}

uint8_t aPacket_BytesSoFar(const aPacket* packet)
{
    return packet != nullptr ? packet->received : 0;
}

bool aPacket_Complete(const aPacket* packet)
{
    // received counts the address and length bytes as well as the data, hence length + 2.
    return packet != nullptr && (packet->state & aPacketInternal_kLength) != 0 &&
           packet->received == packet->length + 2;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte)
{
    if (packet == nullptr) {
        return aErrParam;
    }
    // Saturates: a stuck record fed forever must keep refusing, not wrap round to "empty".
    if (packet->received < UINT8_MAX) {
        packet->received++;
    }
    // Checked before the byte is used, so a record that already holds a full wire packet refuses
    // every further byte with aErrAsyncReturn.
    if (packet->received > aPacketInternal_kMaxWire) {
        return aErrAsyncReturn;
    }
    // The first byte is the address, the second the length, and every later one is data. For
    // example, address 0x04, length 2, then two bytes: received runs 1 to 4, the data land at
    // indexes 0 and 1, and aPacket_Complete sees 4 == 2 + 2.
    if ((packet->state & aPacketInternal_kAddress) == 0) {
        if (byte == 0 || (byte & 1) != 0) {
            return aErrPacket;
        }
        packet->address = byte;
        packet->state |= aPacketInternal_kAddress;
        return aErrNone;
    }
    if ((packet->state & aPacketInternal_kLength) == 0) {
        // Never stored: a length above 8 would make every later data index run off the record.
        if (byte > aPacketInternal_kMaxData) {
            return aErrPacket;
        }
        packet->length = byte;
        packet->state |= aPacketInternal_kLength;
        return aErrNone;
    }
    // received is 3..10 here, so the index stays inside the 8 data bytes.
    packet->data[packet->received - 3u] = byte;
    return aErrNone;
}

namespace {

// The wire form of a live packet of at most 8 data bytes into out (10 bytes of room); the
// number of bytes.
size_t sWireForm(const aPacket* packet, unsigned char* out)
{
    out[0] = packet->address;
    out[1] = packet->length;
    std::memcpy(out + 2, packet->data, packet->length);
    return packet->length + 2u;
}

void* sStreamRef(aStream stream)
{
    return aStreamInternal_IsValid(stream) ? stream->reference : nullptr;
}

}  // namespace

aErr aPacket_WriteToStream(const aPacket* packet, aStream stream)
{
    if (!aPacketInternal_IsLive(packet)) {
        return aErrParam;
    }
    // Checked apart from liveness, because sWireForm copies length bytes into a buffer of only
    // kMaxWire bytes.
    if (packet->length > aPacketInternal_kMaxData) {
        return aErrSize;
    }
    unsigned char wire[aPacketInternal_kMaxWire];
    const size_t n = sWireForm(packet, wire);
    aErr code = aErrNone;
    aStream_Write(sStreamRef(stream), stream, wire, n, &code);
    return code;
}

aErr aPacket_WritePacketsToStream(aPacket** packets, uint32_t count, aStream stream)
{
    if (count != 0 && packets == nullptr) {
        return aErrParam;
    }
    // Every record is checked before anything is allocated or written, so a single bad packet
    // means none of them is sent.
    for (uint32_t i = 0; i < count; ++i) {
        if (!aPacketInternal_IsLive(packets[i])) {
            return aErrParam;
        }
        if (packets[i]->length > aPacketInternal_kMaxData) {
            return aErrSize;
        }
    }
    // Each packet takes at most kMaxWire bytes. The extra byte keeps the request nonzero when
    // count is 0, in which case 0 bytes are written.
    auto* buffer = static_cast<unsigned char*>(
        aMemInternal_Alloc(static_cast<size_t>(count) * aPacketInternal_kMaxWire + 1));
    if (buffer == nullptr) {
        return aErrMemory;
    }
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Packets are packed back to back in their given order, each one directly after the
        // previous one's wire form.
        n += sWireForm(packets[i], buffer + n);
    }
    aErr code = aErrNone;
    aStream_Write(sStreamRef(stream), stream, buffer, n, &code);
    aMemInternal_Free(buffer);
    return code;
}
