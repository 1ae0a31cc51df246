#include "aPacket.h"

#include <algorithm>

#include <cstring>
#include <new>

namespace {

// Bytes of the wire form: address, length and at most aPACKET_MAX_DATA data bytes.
constexpr int kMaxWireBytes = 2 + aPACKET_MAX_DATA;

// A packet whose length field fits the data area; an assembly that failed on a length
// byte above the limit keeps that value, and nothing may index the data with it.
bool sHasSaneLength(const aPacket* packet)
{
    return aVALIDPACKET(packet) && packet->length <= aPACKET_MAX_DATA;
}

// Commands that carry their own formats and are never read as UEI requests or replies.
bool sIsOwnFormatCommand(uint8_t command)
{
    switch (command) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175: return true;
    default: return false;
    }
}

}  // namespace

aPacket* aPacket_Create()
{
    aPacket* packet = new (std::nothrow) aPacket{};
    if (packet != nullptr) {
        packet->check = aPACKET_CHECK;
    }
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data)
{
    if (length > aPACKET_MAX_DATA || data == nullptr) {
        return nullptr;
    }
    aPacket* packet = aPacket_Create();
    if (packet == nullptr) {
        return nullptr;
    }
    packet->address = address;
    packet->length = length;
    packet->bytesReceived = static_cast<uint8_t>(length + 2);
    std::memcpy(packet->data, data, length);
    return packet;
}

aPacket aPacket_Value(uint8_t address, uint8_t length, const uint8_t* data)
{
    aPacket packet{};
    packet.check = aPACKET_CHECK;
    packet.address = address;
    packet.length = std::min(length, aPACKET_MAX_DATA);
    packet.bytesReceived = static_cast<uint8_t>(packet.length + 2);
    if (packet.length > 0) {
        std::memcpy(packet.data, data, packet.length);
    }
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet)
{
    if (!aVALIDPACKET(packet)) {
        return nullptr;
    }
    return aPacket_CreateWithData(packet->address, packet->length, packet->data);
}

aErr aPacket_Reset(aPacket* packet)
{
    if (!aVALIDPACKET(packet)) {
        return aErrParam;
    }
    *packet = aPacket{};
    packet->check = aPACKET_CHECK;
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte)
{
    if (!aVALIDPACKET(packet)) {
        return aErrParam;
    }
    // The count stops one past the longest packet: a caller that keeps feeding after an
    // overrun must not wrap it back into the range that indexes the data area.
    if (packet->bytesReceived >= kMaxWireBytes) {
        packet->bytesReceived = kMaxWireBytes + 1;
        return aErrOverrun;
    }
    packet->bytesReceived++;

    if (packet->address == 0) {
        if (byte == 0 || (byte & 1) != 0) {
            return aErrPacket;
        }
        packet->address = byte;
        return aErrNone;
    }
    if (packet->length == 0) {
        packet->length = byte;
        return byte <= aPACKET_MAX_DATA ? aErrNone : aErrPacket;
    }
    if (packet->bytesReceived > packet->length + 2) {
        return aErrPacket;
    }
    // bytesReceived is 3 .. 30 here, so the position is 0 .. 27.
    packet->data[packet->bytesReceived - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet)
{
    return aVALIDPACKET(packet) && packet->bytesReceived == packet->length + 2;
}

aErr aPacket_Destroy(aPacket** packet)
{
    if (packet == nullptr || *packet == nullptr) {
        return aErrParam;
    }
    aPacket* record = *packet;
    *packet = nullptr;
    if (!aVALIDPACKET(record)) {
        // Not one of ours, or freed already: leave the memory alone.
        return aErrParam;
    }
    // Spoil the check word so a stale copy of the pointer is refused rather than used.
    record->check = 0;
    delete record;
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command)
{
    if (command == nullptr) {
        return aErrParam;
    }
    if (!aVALIDPACKET(packet) || packet->length < 1) {
        return aErrPacket;
    }
    *command = packet->data[0];
    return aErrNone;
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option)
{
    if (option == nullptr) {
        return aErrParam;
    }
    if (!aVALIDPACKET(packet) || packet->length < 2) {
        return aErrPacket;
    }
    *option = packet->data[1] & 0x3F;
    return aErrNone;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index)
{
    if (index == nullptr) {
        return aErrParam;
    }
    if (!aVALIDPACKET(packet) || packet->length < 3) {
        return aErrPacket;
    }
    *index = packet->data[2] & 0x1F;
    return aErrNone;
}

uint16_t aUEI_RetrieveShort(const uint8_t* bytes)
{
    if (bytes == nullptr) {
        return 0;
    }
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void aUEI_StoreShort(uint8_t* bytes, uint16_t value)
{
    if (bytes == nullptr) {
        return;
    }
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes)
{
    if (bytes == nullptr) {
        return 0;
    }
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16)
        | (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void aUEI_StoreInt(uint8_t* bytes, uint32_t value)
{
    if (bytes == nullptr) {
        return;
    }
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

void aUEI_ModifyIntBuffer(uint32_t* values, size_t count)
{
    if (values == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = values[i];
        values[i] = (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
    }
}

uint8_t aUEI_getBytesSequence(const aPacket* packet)
{
    // An empty packet has no last byte to read.
    if (!sHasSaneLength(packet) || packet->length == 0) {
        return 0;
    }
    return packet->data[packet->length - 1] & 0x7F;
}

uint8_t aUEI_getBytesContinue(const aPacket* packet)
{
    if (!sHasSaneLength(packet) || packet->length == 0) {
        return 0;
    }
    return (packet->data[packet->length - 1] & 0x80) != 0 ? 1 : 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet)
{
    return aVALIDPACKET(packet) && (packet->length == 27 || packet->length == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet)
{
    return aVALIDPACKET(packet) && sIsOwnFormatCommand(packet->data[0]);
}

bool aUEI_isUEIPayload(const aPacket* packet)
{
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet)
{
    return aVALIDPACKET(packet) && packet->length > 4 && aUEI_isUEIPayload(packet)
        && packet->data[1] < 64 && (packet->data[2] & 0x40) != 0;
}
