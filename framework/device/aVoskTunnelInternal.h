// Tunnelled byte streams of a link reference: the record behind each one, and what the link
// layer's drain and release do with the per-address chains of them.
#ifndef aMORVELLAN2_AVOSKTUNNELINTERNAL_H
#define aMORVELLAN2_AVOSKTUNNELINTERNAL_H

#include <stdint.h>

#include <atomic>

#include "aErr.h"
#include "aPacket.h"
#include "aStream.h"
#include "aVosk.h"

class acpMutex;

// The context of one tunnelled stream; owned by its stream, freed by the stream's delete.
// The chain of an address ("next") is changed and walked only under the reference's drain
// lock.
struct aVoskTunnel {
    aVosk* link;
    // Data packets sent on a serial port and not acknowledged yet: raised by the writer,
    // lowered by whoever drains; never below 0.
    std::atomic<uint8_t> outstanding;
    uint8_t address;
    // A serial port 0..127, or aVoskTunnel_kRelayPort for the relay channel.
    uint8_t port;
    // "stream": guards the inbound buffer.
    acpMutex* lock;
    aStream inbound;
    aVoskTunnel* next;

    // Set when the reference was released under the stream: link, lock and buffer are gone,
    // the operations give aErrConnection and the delete frees the record alone.
    std::atomic<bool> detached;
    // Operations of the stream under way (and a delete deciding what to free): the release
    // frees link, lock and buffer only once none is left, since a reader or writer on another
    // thread may have passed its look at "detached" just before the release set it.
    std::atomic<int> users;
    // Set by the release as its last touch of a detached record: a delete that met the
    // release under way waits for it before freeing the record.
    std::atomic<bool> partsGone;
    // Its stream was destroyed from a callback: the drain frees the record once the callback
    // has returned.
    std::atomic<bool> left;
};

constexpr uint8_t aVoskTunnel_kRelayPort = 255;
constexpr uint8_t aVoskTunnel_kSerialData = 75;
constexpr uint8_t aVoskTunnel_kSerialRelay = 59;
constexpr uint8_t aVoskTunnel_kRelayData = 60;
constexpr uint8_t aVoskTunnel_kSerialConfig = 74;
// A serial write waits this long for each chunk's acknowledgement.
constexpr uint64_t aVoskTunnel_kAckWaitMS = 1000;

// The table slot of a module address, or -1 for one the table does not cover (odd, 0, 254,
// 255).
int aVoskTunnel_Entry(uint8_t address);

// Makes a record (not yet in any chain) and its stream; port 255 is the relay channel.
// aErrMemory when any part cannot be made (nothing is left behind).
aErr aVoskSerialStream_Create(aVosk* ref, uint8_t address, uint8_t port, aStream* out, aVoskTunnel** entry);
// The stream's delete operation.
aErr aVoskSerialStream_Delete(void* record);

// A tunnel packet from the module (serial data, its acknowledgement, relay data): delivered to
// its stream, dropped when there is none. The caller holds the drain lock. The code of the
// write into the stream's buffer.
aErr aVoskTunnel_Deliver(aVosk* ref, const aPacket* packet);
// Whether the drain hands a packet to aVoskTunnel_Deliver rather than to the inbound list.
bool aVoskTunnel_IsTunnelPacket(const aPacket* packet);
// Frees the records whose streams a callback destroyed; the caller holds the drain lock and
// no callback runs.
void aVoskTunnel_FreeLeft(aVosk* ref);
// At release: every remaining record is unlinked, its lock and buffer freed, and left to its
// stream. The first error of a buffer's destroy.
aErr aVoskTunnel_DetachAll(aVosk* ref);

#endif
