/*
 * Holds one packet, either wrapping a link packet whose address, length and data `fill` copies out
 * on the first getter call, or built byte by byte through `addByte` (address, then length, then
 * data), with `mState` flags marking which header bytes are in. `writeToStream` sends address,
 * length and data, then clears the flags for a new packet.
 */
#include "acpPacket.h"

#include <cstring>

#include "aPacketInternal.h"
#include "aStreamInternal.h"

acpPacket::acpPacket(aVosk* ref, aPacket* packet)
    : mRef(ref),
      mPacket(packet),
      mState(packet != nullptr ? aPacketInternal_kAddress | aPacketInternal_kLength : 0),
      mReceived(0),
      mAddress(0),
      mLength(0),
      mData()
{
}

acpPacket::~acpPacket()
{
    if (mPacket != nullptr) {
        aPacket_Destroy(mRef, mPacket, nullptr);
    }
}

void acpPacket::process()
{
}

void acpPacket::fill()
{
    // A nonzero `mAddress` means the data was copied already; a packet addressed 0 is asked again
    // on each call.
    if (mPacket == nullptr || mAddress != 0) {
        return;
    }
    uint8_t address = 0;
    uint8_t length = 0;
    if (aPacket_GetData(mRef, mPacket, &address, &length, mData) == 0) {
        mAddress = address;
        mLength = length;
        mReceived = length;
    }
}

uint8_t acpPacket::getAddress()
{
    fill();
    return mAddress;
}

uint8_t acpPacket::getLength()
{
    fill();
    // Bytes actually stored, not the wire length: a length byte of 12 keeps 8.
    return mReceived;
}

uint8_t* acpPacket::getData()
{
    fill();
    return mData;
}

void acpPacket::addByte(uint8_t byte)
{
    if ((mState & aPacketInternal_kAddress) == 0) {
        mAddress = byte;
        mState |= aPacketInternal_kAddress;
    } else if ((mState & aPacketInternal_kLength) == 0) {
        mLength = byte;
        mState |= aPacketInternal_kLength;
        mReceived = 0;
    } else {
        // A wire length may say anything up to 255; the packet holds at most 8 bytes.
        const uint8_t limit = mLength < aPacketInternal_kMaxData ? mLength : aPacketInternal_kMaxData;
        if (mReceived < limit) {
            mData[mReceived++] = byte;
        }
    }
}

aErr acpPacket::writeToStream(aStream stream)
{
    fill();
    // Refused rather than copying past the 8-byte `mData`.
    if (mLength > aPacketInternal_kMaxData) {
        return aErrSize;
    }
    unsigned char wire[aPacketInternal_kMaxWire];
    wire[0] = mAddress;
    wire[1] = mLength;
    std::memcpy(wire + 2, mData, mLength);
    aErr code = aErrNone;
    aStream_Write(aStreamInternal_IsValid(stream) ? stream->reference : nullptr, stream, wire, mLength + 2u,
                  &code);
    mState = 0;
    // End of file from the write counts as success.
    return code == aErrEOF ? aErrNone : code;
}
