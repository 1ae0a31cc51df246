// The link reference record and the link layer's own helpers (not for hosts).
#ifndef aMORVELLAN2_AVOSKINTERNAL_H
#define aMORVELLAN2_AVOSKINTERNAL_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "aMemPool.h"
#include "aPacketInternal.h"
#include "aStream.h"
#include "aVosk.h"
#include "acpVosk.h"

class acpMutex;
// A tunnelled serial stream's record; tunnelled streams are not built yet, so the table of
// them stays empty.
struct aVoskTunnel;

constexpr uint32_t aVoskInternal_kCheck = 0xEEEE;
// Entry k of the tunnel table is module address 2k + 2: the even addresses 2..252.
constexpr unsigned aVoskInternal_kTunnelEntries = 126;

// Where a stream stands in re-synchronisation: 0 in step, 1 flushing then probing, 2 to 5
// matching the module's answer to the probe.
struct aVoskSync {
    uint32_t phase;
    uint8_t byte;  // the address byte the module answered with
};

// Bytes a stream handed out ahead of the packets they belong to: a TCP stream gives all it
// has in one read, and the drain takes them from here one by one.
struct aVoskInput {
    unsigned char bytes[256];
    uint16_t at;
    uint16_t count;
    bool empty() const { return at == count; }
};

struct aVosk {
    void* io;
    aStream debugLog;
    aStream moduleStream;
    aStream relayStream;
    uint32_t check;
    aMemPool* pool;
    acpMutex* poolMutex;
    aPacket modulePacket;  // under assembly from the module stream
    aPacket relayPacket;   // under assembly from the relay stream
    aPacketList* inputList;
    aPacketList* relayList;
    aVoskHBCallback hbCallback;
    void* hbRef;
    aVoskNotifyCallback notifyCallback;
    void* notifyRef;
    aVoskSync moduleSync;
    aVoskTunnel* tunnels[aVoskInternal_kTunnelEntries];
    char name[80];

    // A framing error on the relay stream must not disturb the module stream's state.
    aVoskSync relaySync;
    // What each stream handed out and no drain took yet. Under drainLock; emptied when its
    // stream is changed.
    aVoskInput moduleInput;
    aVoskInput relayInput;
    // Draining and the taking end of the lists: one thread at a time (receives run on the
    // link thread, relay and store writes on their callers' threads). Taken before writeLock,
    // and only through aVoskInternal_DrainHold.
    std::mutex drainLock;
    // Every write to the module stream, from whichever thread sends.
    std::mutex writeLock;
    // The callbacks and their refs, read as pairs; held only to copy or set them, never while
    // a callback runs (a callback may set callbacks).
    std::mutex callbackLock;
    // The debug log stream; taken last.
    std::mutex logLock;

    // The thread holding the drain lock (none: a default id). The heartbeat and notification
    // callbacks run under the lock, so what they call must not wait for it: such calls see
    // this and answer aErrBusy at once.
    std::atomic<std::thread::id> drainOwner;
    // Tunnelled streams destroyed by a callback: taken out of their chains and freed once the
    // callback has returned, before the drain lock is let go.
    std::atomic<int> tunnelsLeft;
    // What the library handles itself (heartbeats, notifications, tunnelled data) taken off the
    // module stream by a caller reading it in the link thread's place: the next receive
    // dispatches it, so that callbacks still run on the thread that receives. Under drainLock.
    aPacketList* keptList;
    // When a packet last went out and when aVosk_GetPacket last handed one out (monotonic
    // ns), and what its waits have learnt of watching for an answer before they sleep.
    std::atomic<uint64_t> wroteAt;
    std::atomic<uint64_t> readAt;
    acpVoskWatchLearnt watch;
};

inline bool aVoskInternal_IsValid(const aVosk* ref)
{
    return ref != nullptr && ref->check == aVoskInternal_kCheck;
}

// True on the thread that holds the reference's drain lock: inside a heartbeat or
// notification callback.
inline bool aVoskInternal_HoldsDrain(const aVosk* ref)
{
    return ref->drainOwner.load() == std::this_thread::get_id();
}

// The drain lock for a scope, with its owner noted. Streams destroyed under it by a callback
// are freed before it is let go.
class aVoskInternal_DrainHold {
public:
    explicit aVoskInternal_DrainHold(aVosk* ref);
    // Only when the lock can be had at once; held() says whether it was.
    aVoskInternal_DrainHold(aVosk* ref, std::try_to_lock_t);
    ~aVoskInternal_DrainHold();
    bool held() const { return mRef != nullptr; }
    aVoskInternal_DrainHold(const aVoskInternal_DrainHold&) = delete;
    aVoskInternal_DrainHold& operator=(const aVoskInternal_DrainHold&) = delete;

private:
    aVosk* mRef;
};

// A record from the pool / back to it, under the pool mutex; the pool's code.
aErr aVoskInternal_PoolAlloc(aVosk* ref, aPacket** packet);
aErr aVoskInternal_PoolFree(aVosk* ref, aPacket* packet);

// Reads what stream has and advances its protocol: assembly into the given record (state
// given to every new one), dispatch of heartbeats and notifications (dispatch 1) and queuing
// into list, or a step of re-synchronisation. stream must be the module or the relay stream
// (else aErrParam); null does nothing. aErrNotFound while synchronisation is lost.
aErr aVosk_DrainStream(aVosk* ref, aStream stream, aPacket* assembly, int dispatch, uint8_t state,
                       aPacketList* list);
// True when bytes read from the module stream wait for the next drain, which therefore must
// not wait for the stream to be readable. Takes the drain lock.
bool aVoskInternal_InputWaiting(aVosk* ref);
// Makes the packet and writes it to the module stream at once (on the caller's thread): the
// packet layer's code when it cannot be made, else the send's.
aErr aVoskInternal_Send(aVosk* ref, uint8_t address, const uint8_t* data, uint8_t length);
// One line in the debug log when it is open.
void aVosk_LogDebug(aVosk* ref, const char* text);
// The packet's text as one line in the debug log when it is open.
void aVoskInternal_LogPacket(aVosk* ref, const aPacket* packet);

// Frees the record of a failed release: it is kept (dead) so that a second release is
// refused rather than reading freed memory. For tests that made a release fail.
void aVoskInternal_FreeKept(aVosk* ref);

// For a caller that reads the module stream in the link thread's place: drains what has come
// and takes out the oldest packet (aErrNotReady: none; *descriptor is then the stream's
// descriptor to wait on, -1 for none). aErrBusy, nothing taken, while the stream is not the
// caller's to read: out of step, with a relay, inside a callback, while barred (looked at
// under the drain lock, after the drain, so that a reply drained meanwhile stays in the list
// for the one who barred callers), or once the drain met what the library handles itself
// (heartbeats, notifications, tunnelled data): that is kept for the next aVosk_GetPacket to
// dispatch on the receiving thread, before what came after it is handed out.
aErr aVoskInternal_CallerTake(aVosk* ref, const std::atomic<uint32_t>& barred, aPacket** packet, int* descriptor);
// The receiving thread's part while a caller reads the module stream: dispatches what the
// caller kept and takes out the oldest packet already drained (aErrNotReady: none), without
// reading the stream. aErrBusy inside a callback.
aErr aVoskInternal_TakeDrained(aVosk* ref, aPacket** packet);

// True while the module stream is in step (no re-synchronisation under way) and there is no
// relay stream to pump: then nothing happens on the link but input and posted work, and a
// caller watching the stream's descriptor may rest until either comes.
bool aVoskInternal_InStep(aVosk* ref);

#endif
