// The packet record, its assembly from wire bytes, packet lists and the device message texts,
// inside the library.
#ifndef aMORVELLAN2_APACKETINTERNAL_H
#define aMORVELLAN2_APACKETINTERNAL_H

#include <stdint.h>

#include "aMemPool.h"
#include "aPacket.h"
#include "aStream.h"

constexpr uint32_t aPacketInternal_kCheck = 0xCEED;
// The most data bytes a packet carries, and its longest wire form.
constexpr uint8_t aPacketInternal_kMaxData = 8;
constexpr uint32_t aPacketInternal_kMaxWire = aPacketInternal_kMaxData + 2;

// State bits.
constexpr uint8_t aPacketInternal_kAddress = 0x01;
constexpr uint8_t aPacketInternal_kLength = 0x02;
constexpr uint8_t aPacketInternal_kModule = 0x04;

struct aPacket {
    uint8_t address;
    uint8_t length;
    uint8_t received;  // bytes taken while assembling, address and length included
    uint8_t state;
    uint8_t data[8];
    uint32_t check;
    aPacket* next;  // while queued in a list
};

inline bool aPacketInternal_IsLive(const aPacket* packet)
{
    return packet != nullptr && packet->check == aPacketInternal_kCheck;
}

// Clears the record, makes it live and sets state (aPacketInternal_kModule for the module
// side, else 0). Null is ignored.
void aPacket_Init(aPacket* packet, uint8_t state);
// The length / the received count; 0 for null.
uint8_t aPacket_Size(const aPacket* packet);
uint8_t aPacket_BytesSoFar(const aPacket* packet);
// Length taken and every data byte in.
bool aPacket_Complete(const aPacket* packet);
// One assembly step. aErrParam for null; aErrPacket for a zero or odd address or a length
// above 8 (the stream lost its framing, the length is not stored); aErrAsyncReturn for an
// 11th byte and beyond (dropped). The received count stops at 255.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
// The wire form in one write. aErrParam for a dead packet, aErrSize for a length above 8.
aErr aPacket_WriteToStream(const aPacket* packet, aStream stream);
// The wire forms of count packets (all live, none above 8 bytes) in one write; aErrMemory
// when the buffer cannot be had.
aErr aPacket_WritePacketsToStream(aPacket** packets, uint32_t count, aStream stream);

// A queue of packet copies taken from a pool. No lock of its own: one taker at a time.
struct aPacketList {
    int32_t count;
    aMemPool* pool;
    aPacket* head;
    aPacket* tail;
};

// aErrParam for a null out, aErrMemory when the record cannot be had.
aErr aPacketList_Create(aMemPool* pool, aPacketList** list);
// Appends a copy of packet; the pool's code when no record can be had (nothing queued).
aErr aPacketList_AddCopy(aVosk* ref, aPacketList* list, const aPacket* packet);
// Takes out the first packet the filter accepts (the head without a filter), or the first
// heartbeat met before it; the caller owns it. aErrNotFound when nothing is taken.
aErr aPacketList_GetFirst(aPacketList* list, aPacketFilter filter, void* filterRef, aPacket** packet);
// Gives every queued packet back, then frees the list; on a pool error the list is kept
// and the error returned.
aErr aPacketList_Destroy(aVosk* ref, aPacketList* list);

// The texts of the device messages a module sends in a MSG packet, by code.
constexpr unsigned aVoskInternal_kMessageCount = 36;
extern const char* const voskMsgText[aVoskInternal_kMessageCount];
// "address:text" of a device message, cut to size - 1 characters and terminated; nothing for
// a null buffer or size 0.
void aVoskMsg_Format(uint8_t code, uint8_t address, char* buffer, uint32_t size);

#endif
