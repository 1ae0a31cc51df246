// A received packet as a message object, the form in which a device connection keeps its
// inbound packets. It wraps one pooled packet, which it gives back when it is deleted; the
// address, length and data are copied out of it on first use.
#ifndef aMORVELLAN2_ACPPACKET_H
#define aMORVELLAN2_ACPPACKET_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aPacket.h"
#include "aStream.h"
#include "acpMessage.h"

class aMV2_API acpPacket : public acpMessage {
public:
    // Wraps packet (owned from now on; state: address and length taken). Without a packet
    // the object is assembled byte by byte with addByte.
    acpPacket(aVosk* ref, aPacket* packet);
    // Gives the wrapped packet back to the link's pool.
    virtual ~acpPacket();
    // Nothing to do: the packet is data for whoever takes it from the inbound list.
    virtual void process();

    uint8_t getAddress();
    // The number of data bytes.
    uint8_t getLength();
    // The data bytes (12 bytes of room; getLength() of them are the packet's).
    uint8_t* getData();

    // Takes the next wire byte: address, length, then data. Data beyond the length (and
    // beyond 8 bytes) is ignored.
    void addByte(uint8_t byte);
    // Writes the packet in wire form in one write. aErrSize for a length above 8 (nothing
    // written); aErrEOF from the stream counts as success.
    aErr writeToStream(aStream stream);

private:
    void fill();

    aVosk* mRef;
    aPacket* mPacket;
    uint8_t mState;
    uint8_t mReceived;
    uint8_t mAddress;
    uint8_t mLength;
    uint8_t mData[12];
};

#endif
