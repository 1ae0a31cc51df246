// The function layer of the device link: one reference per connection owns the stream to the
// module (and an optional relay stream to a remote host), the packet pool and queues, the
// re-synchronisation after a framing error, the answers the library gives by itself
// (heartbeats, notifications), the send functions and an optional debug log.
//
// Debug log: when a file "VoskDebug<name>" exists in the working directory at
// aVosk_GetNamedLibRef, it is emptied and receives one line per event, "%08d: text" with the
// millisecond tick count.
//
// Threads: sends may come from any thread; draining and receiving are serialised by the
// reference itself, and no lock is held while a receive sleeps.
//
// Callbacks: the heartbeat and notification callbacks run inside a receive, which holds the
// reference's drain for them. A callback may send (aVosk_SendPacket, aVosk_SendPackets), set
// callbacks, write debug lines and read tunnelled streams. What would wait for the receive
// that called it answers aErrBusy at once from a callback and does nothing: receiving (and
// so opening a TEA file stream), setting a stream (the stream stays the caller's), releasing
// the reference, creating a tunnelled stream, writing to one (a relay write receives first,
// a serial write waits for acknowledgements that come through the receive), and destroying
// one: its handle is gone all the same, as after any aStream_Destroy, and the receive frees
// the rest once the callback has returned.
//
// The calling convention is the function layer's (aIO.h); a reference that is not live gives
// aErrParam.
#ifndef aMORVELLAN2_AVOSK_H
#define aMORVELLAN2_AVOSK_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aPacket.h"
#include "aStream.h"

// Called for every heartbeat from the module (with false), on the thread that receives.
typedef aErr (*aVoskHBCallback)(bool flag, void* ref);
// Called for every notification packet with its bytes after the command.
typedef aErr (*aVoskNotifyCallback)(const uint8_t* data, uint8_t length, void* ref);

// A new reference; name (cut to 79 characters) names its debug log. aErrParam for a null
// out; aErrMemory when it cannot be made.
aMV2_API bool aVosk_GetNamedLibRef(aVosk** ref, const char* name, aErr* err);
// The same with the empty name.
aMV2_API bool aVosk_GetLibRef(aVosk** ref, aErr* err);
// Destroys the streams, the queued packets, the pool and the reference. On an error every
// step still runs and the first error is returned; the reference is dead either way, so a
// second release gives aErrParam. From a callback: aErrBusy, and the reference lives on.
aMV2_API bool aVosk_ReleaseLibRef(aVosk* ref, aErr* err);
// 0x21000001.
aMV2_API bool aVosk_GetVersion(aVosk* ref, uint32_t* version, aErr* err);

// which 0: the module stream, 1: the relay stream (else aErrParam). The reference owns the
// stream from now on and destroys the one it replaces (its code returned; the new stream is
// taken all the same). Setting the stream already set does nothing; null just clears. From a
// callback: aErrBusy, and the stream stays the caller's.
aMV2_API bool aVosk_SetStream(aVosk* ref, aStream stream, int which, aErr* err);
aMV2_API bool aVosk_SetHBCallback(aVosk* ref, aVoskHBCallback callback, void* cbRef, aErr* err);
aMV2_API bool aVosk_SetNotifyCmdCallback(aVosk* ref, aVoskNotifyCallback callback, void* cbRef, aErr* err);

// One line in the debug log (nothing when there is none). Fails only for a bad reference or
// a null text; a failed log write is not the caller's error.
aMV2_API bool aVosk_DebugLine(aVosk* ref, const char* text, aErr* err);

// Sends the packet to the module in one write and gives it back, whether or not the send
// succeeded. aErrParam for a dead packet, aErrRange for a length above 8, aErrIO without a
// module stream; else the write's code.
aMV2_API bool aVosk_SendPacket(aVosk* ref, aPacket* packet, aErr* err);
// Sends count packets in one write. The packets are given back and the array (allocated
// with malloc) freed in every case (with a bad reference only the array: the packets' pool
// is out of reach). Count 0 writes nothing and succeeds; a null array with a
// count, a dead packet (aErrParam) or a length above 8 (aErrRange) writes nothing.
aMV2_API bool aVosk_SendPackets(aVosk* ref, aPacket** packets, uint32_t count, aErr* err);

// Receives: drains the module stream, answering heartbeats and handing notifications to
// their callback, and hands out the oldest queued packet the filter accepts (null: any), or
// the first heartbeat met on the way, as *packet (the caller destroys it). Tries again for
// timeout ms (0: once; a re-synchronisation in progress counts as nothing yet): aErrTimeout
// then. aErrNotReady without a module stream. With a relay stream set, forwards every
// complete packet each way instead, hands out nothing and answers aErrNotFound (aErrIO when a
// write to the module failed).
aMV2_API bool aVosk_GetPacket(aVosk* ref, aPacketFilter filter, void* filterRef, unsigned long timeout,
                              aPacket** packet, aErr* err);

// Tunnelled byte streams to a module (even address 2..252; anything else aErrParam, as is a
// null out). The relay stream carries the module's relay channel, a serial stream one of its
// serial ports (0..127, else aErrParam). aErrBusy for a relay stream when the address already has
// any tunnelled stream, for a serial stream when its port already has one. Bytes for a stream arrive while somebody receives on the reference;
// reading an empty stream gives aErrNotReady. A stream outliving the reference fails with
// aErrConnection, and its destroy only frees it.
aMV2_API bool aVosk_CreateRelayStream(aVosk* ref, uint8_t address, aStream* out, aErr* err);
aMV2_API bool aVosk_CreateSerialStream(aVosk* ref, uint8_t address, uint8_t port, aStream* out, aErr* err);

// A stream over one TEA file slot of the module at address (even, not 0; else aErrParam, as
// is a null out). The slot is opened before the call returns (its failure is the result and
// no stream is made). Input: bytes in the module's order, aErrEOF at the end; its destroy
// checks the byte sum (aErrRead on a mismatch). Output: its destroy sends what is left and
// checks the sum (aErrWrite on a mismatch). Both use the reference directly: they run on
// the thread that receives on it.
aMV2_API bool aVosk_CreateTEAFileInput(aVosk* ref, uint8_t address, uint8_t slot, aStream* out, aErr* err);
aMV2_API bool aVosk_CreateTEAFileOutput(aVosk* ref, uint8_t address, uint8_t slot, aStream* out, aErr* err);

#endif
