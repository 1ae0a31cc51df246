#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// One device packet: a module address, a length and up to 28 data bytes, the first of
// which is the command. On the wire it travels as [address][length][data...].
constexpr uint8_t aPACKET_MAX_DATA = 28;
constexpr uint16_t aPACKET_CHECK = 0xBEEF;

// Link-level addresses that only the host sends.
constexpr uint8_t aPACKET_ADDRESS_SYNC = 0xAD;        // [0xAD][0]: sync request and address query
constexpr uint8_t aPACKET_ADDRESS_FORCE_ROUTE = 0xAF; // [0xAF][1][on]

struct aPacket {
    uint16_t check;        // aPACKET_CHECK while the record is valid
    uint8_t bytesReceived; // during assembly, bytes taken so far (address and length included)
    uint8_t address;
    uint8_t length;
    uint8_t data[aPACKET_MAX_DATA];
};

inline bool aVALIDPACKET(const aPacket* packet)
{
    return packet != nullptr && packet->check == aPACKET_CHECK;
}

// An empty packet, ready for assembly; null when out of memory.
aPacket* aPacket_Create();
// A complete packet; null for length above 28, null data (even for length 0) or no memory.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
// The same complete packet by value, for packets made and sent on the spot; a length above
// 28 is cut to 28, and data may be null when length is 0.
aPacket aPacket_Value(uint8_t address, uint8_t length, const uint8_t* data);
aErr aPacket_Reset(aPacket* packet);
// Feeds one received byte into a packet under assembly; an error means the byte cannot
// belong to a packet at this point (the caller resets the packet).
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
aErr aPacket_Destroy(aPacket** packet);
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

// UEI fields: values on the wire are big-endian.
uint16_t aUEI_RetrieveShort(const uint8_t* bytes);
void aUEI_StoreShort(uint8_t* bytes, uint16_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* bytes);
void aUEI_StoreInt(uint8_t* bytes, uint32_t value);
void aUEI_ModifyIntBuffer(uint32_t* values, size_t count);
uint8_t aUEI_getBytesSequence(const aPacket* packet);
uint8_t aUEI_getBytesContinue(const aPacket* packet);
bool aUEI_getBytesFullPacket(const aPacket* packet);
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
bool aUEI_isStreamPacket(const aPacket* packet);
