// Packets of the device link: a module address, a data length of at most 8 and that many
// data bytes, the first of which is the command. Packets are records of the link's pool
// (aVosk.h): made with aPacket_Create, given back with aPacket_Destroy or consumed by the
// send functions.
//
// The calling convention is the function layer's (aIO.h), with the link reference (aVosk)
// in place of the library reference: a reference that is not a live link gives aErrParam.
#ifndef aMORVELLAN2_APACKET_H
#define aMORVELLAN2_APACKET_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

// The link reference (aVosk_GetLibRef) and a packet record; both opaque to hosts.
typedef struct aVosk aVosk;
typedef struct aPacket aPacket;

// Picks packets out of a queue: non-zero for a wanted packet.
typedef int (*aPacketFilter)(uint8_t address, uint8_t length, const uint8_t* data, void* ref);

// A new packet to address with length data bytes. aErrParam for a null out, a non-zero
// length without data, or an odd address (0xAD excepted: the synchronisation bytes);
// aErrSize for a length above 8; the pool's code (aErrMemory) when no record can be had.
aMV2_API bool aPacket_Create(aVosk* ref, uint8_t address, uint8_t length, const uint8_t* data,
                             aPacket** packet, aErr* err);

// Gives the packet back; a second destroy of the same packet gives aErrParam.
aMV2_API bool aPacket_Destroy(aVosk* ref, aPacket* packet, aErr* err);

// Copies the address, the length and the length data bytes out (data must hold 8 bytes).
// Result 1 and nothing copied for a null pointer, a bad reference or a dead packet; else 0.
aMV2_API int aPacket_GetData(aVosk* ref, const aPacket* packet, uint8_t* address, uint8_t* length,
                             uint8_t* data);

// The packet as one line of text, e.g. "> 04:cmdSLOT(07, 10)" ("< " for a packet that came
// from the module), cut to size - 1 characters and terminated. aErrParam for a bad reference
// or packet, a null buffer or size 0 (nothing written then).
aMV2_API bool aPacket_Format(aVosk* ref, const aPacket* packet, char* buffer, uint16_t size, aErr* err);

#endif
