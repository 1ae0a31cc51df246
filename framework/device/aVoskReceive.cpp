// Receiving on a link: draining a stream into packets, the answers the library gives by
// itself, re-synchronisation after a framing error, and the receive and relay pump.
#include <poll.h>

#include <algorithm>

#include "aIOInternal.h"
#include "aIOTimeInternal.h"
#include "aOSSleep.h"
#include "aStreamDeviceInternal.h"
#include "aVoskInternal.h"
#include "aVoskTunnelInternal.h"
#include "aVoskWatchInternal.h"

namespace {

// How long a flush may run while bytes keep coming before the call gives up for now.
constexpr uint64_t kFlushWindowMS = 250;
// Bytes one in-step drain takes at most: a flooding peer must not keep the caller (the link
// thread, with its messages) from its other work.
constexpr unsigned kDrainBurst = 1024;
// Asks the module for its address twice; it answers its address byte, 0, the same, 0.
const unsigned char kProbe[4] = {0xAD, 0x00, 0xAD, 0x00};

constexpr uint8_t kNotify = 24;

bool sIsHeartbeat(const aPacket* packet)
{
    return packet->length == 2 && packet->data[0] == 0;
}

// The bytes read ahead of the module or the relay stream. Drain lock held.
aVoskInput& sInputOf(aVosk* ref, aStream stream)
{
    return stream == ref->relayStream ? ref->relayInput : ref->moduleInput;
}

// The next byte of the module or the relay stream: what the last read of it brought first.
// Drain lock held.
aErr sReadByte(aVosk* ref, aStream stream, uint8_t* byte)
{
    aVoskInput& input = sInputOf(ref, stream);
    if (input.empty()) {
        size_t got = 0;
        const aErr code = aStreamInternal_ReadReady(stream, input.bytes, sizeof input.bytes, &got);
        if (code != aErrNone) {
            return code;
        }
        input.at = 0;
        input.count = static_cast<uint16_t>(got);
    }
    *byte = input.bytes[input.at++];
    return aErrNone;
}

void sShowHeartbeat(aVosk* ref, const aPacket* packet)
{
    aVoskHBCallback callback = nullptr;
    void* cbRef = nullptr;
    {
        std::lock_guard<std::mutex> lock(ref->callbackLock);
        callback = ref->hbCallback;
        cbRef = ref->hbRef;
    }
    if (callback != nullptr) {
        // Only a heartbeat's arrival matters to the link; what the callback says does not.
        (void)callback(packet->data[1] == 0, cbRef);
    }
}

// What the library does itself with a packet from the module: aErrNone when it was consumed,
// aErrNotFound when it belongs in the list, another code for a failure.
aErr sHandleBackChannel(aVosk* ref, const aPacket* packet)
{
    if (packet->length == 0) {
        return aErrNotFound;
    }
    const uint8_t command = packet->data[0];
    if (sIsHeartbeat(packet)) {
        sShowHeartbeat(ref, packet);
        if (ref->relayStream != nullptr) {
            // The remote host behind the relay answers it.
            return aErrNotFound;
        }
        const uint8_t answer[2] = {0x00, static_cast<uint8_t>(packet->data[1] + 2)};
        aPacket* reply = nullptr;
        aErr code = aErrNone;
        if (aPacket_Create(ref, packet->address, 2, answer, &reply, &code)) {
            return code;
        }
        aVosk_SendPacket(ref, reply, &code);
        return code;
    }
    if (command == kNotify) {
        aVoskNotifyCallback callback = nullptr;
        void* cbRef = nullptr;
        {
            std::lock_guard<std::mutex> lock(ref->callbackLock);
            callback = ref->notifyCallback;
            cbRef = ref->notifyRef;
        }
        return callback != nullptr ? callback(packet->data + 1, static_cast<uint8_t>(packet->length - 1), cbRef)
                                   : aErrNone;
    }
    // Tunnelled serial data, its acknowledgements and relay bytes go to their streams (the
    // caller holds the drain lock, which guards the chains); they are consumed from any
    // address, with or without a stream to take them.
    if (aVoskTunnel_IsTunnelPacket(packet)) {
        return aVoskTunnel_Deliver(ref, packet);
    }
    return aErrNotFound;
}

// Whether sHandleBackChannel would consume the packet (with no relay, the only case in which
// callers read the stream).
bool sIsBackChannel(const aPacket* packet)
{
    return packet->length != 0 &&
           (sIsHeartbeat(packet) || packet->data[0] == kNotify || aVoskTunnel_IsTunnelPacket(packet));
}

// Dispatches what callers kept for the receiving thread, oldest first. Drain lock held.
void sDispatchKept(aVosk* ref)
{
    aPacket* packet = nullptr;
    while (ref->keptList != nullptr && aPacketList_GetFirst(ref->keptList, nullptr, nullptr, &packet) == aErrNone) {
        // A failure to answer or deliver one is no reason to leave the others undone.
        if (sHandleBackChannel(ref, packet) == aErrNotFound) {
            (void)aPacketList_AddCopy(ref, ref->inputList, packet);
        }
        aPacket_Destroy(ref, packet, nullptr);
    }
}

// dispatch: 0 none, 1 at once, 2 kept for the receiving thread (a caller's drain). Past the
// burst it ends only once the bytes already read are taken, so that a waiter may then watch
// the stream itself.
aErr sDrainInStep(aVosk* ref, aStream stream, aVoskSync& sync, aPacket* assembly, int dispatch, uint8_t state,
                  aPacketList* list)
{
    const aVoskInput& input = sInputOf(ref, stream);
    for (unsigned taken = 0; taken < kDrainBurst || !input.empty(); ++taken) {
        uint8_t byte = 0;
        // No byte (not ready, end, a failed read): nothing more for now.
        if (sReadByte(ref, stream, &byte) != aErrNone) {
            return aErrNone;
        }
        const aErr code = aPacket_AddByte(assembly, byte);
        if (code == aErrPacket) {
            sync.phase = 1;
            sync.byte = 1;
            aPacket_Init(assembly, state);
            aVosk_LogDebug(ref, "aVosk Sync Lost");
            return aErrNotFound;
        }
        if (code != aErrNone) {
            aPacket_Init(assembly, state);
            return code;
        }
        if (!aPacket_Complete(assembly)) {
            continue;
        }
        aVoskInternal_LogPacket(ref, assembly);
        aErr outcome = aErrNotFound;
        if (dispatch == 1) {
            outcome = sHandleBackChannel(ref, assembly);
        } else if (dispatch == 2 && sIsBackChannel(assembly)) {
            outcome = aPacketList_AddCopy(ref, ref->keptList, assembly);
        }
        if (outcome == aErrNotFound) {
            outcome = aPacketList_AddCopy(ref, list, assembly);
        }
        aPacket_Init(assembly, state);
        if (outcome != aErrNone) {
            return outcome;
        }
    }
    return aErrNone;
}

// Phase 1: throw away whatever is in flight until the stream is quiet, then probe.
aErr sFlushAndProbe(aVosk* ref, aStream stream, aVoskSync& sync)
{
    aVosk_LogDebug(ref, "aVosk Re-Sync Flushing");
    const uint64_t start = aIOInternal_MonotonicMS();
    aErr code = aErrNone;
    for (;;) {
        uint8_t byte = 0;
        code = sReadByte(ref, stream, &byte);
        if (code != aErrNone) {
            break;
        }
        if (aIOInternal_MonotonicMS() - start > kFlushWindowMS) {
            // Still talking: try again with a fresh window on the next call.
            return aErrNotFound;
        }
    }
    if (code != aErrNotReady) {
        return code;
    }
    aVosk_LogDebug(ref, "aVosk Re-Sync Phase 1");
    aErr written = aErrNone;
    if (stream == ref->moduleStream) {
        std::lock_guard<std::mutex> write(ref->writeLock);
        aStream_Write(ref->io, stream, kProbe, sizeof(kProbe), &written);
    } else {
        aStream_Write(ref->io, stream, kProbe, sizeof(kProbe), &written);
    }
    if (written != aErrNone) {
        // Phase 1 stays: the next call flushes and probes again.
        return written;
    }
    sync.phase = 2;
    aVosk_LogDebug(ref, "aVosk Re-Sync Phase 2");
    return aErrNotFound;
}

// Phases 2 to 5: one byte of the module's answer to the probe.
aErr sMatchAnswer(aVosk* ref, aStream stream, aVoskSync& sync)
{
    uint8_t byte = 0;
    const aErr code = sReadByte(ref, stream, &byte);
    if (code == aErrNotReady) {
        return aErrNotFound;
    }
    if (code != aErrNone) {
        return code;
    }
    switch (sync.phase) {
    case 2:
        if (byte != 0 && (byte & 1) == 0) {
            sync.byte = byte;
            sync.phase = 3;
            aVosk_LogDebug(ref, "aVosk Re-Sync Phase 3");
        } else {
            sync.phase = 1;
        }
        break;
    case 3:
        if (byte == 0) {
            sync.phase = 4;
            aVosk_LogDebug(ref, "aVosk Re-Sync Phase 4");
        } else {
            sync.phase = 1;
        }
        break;
    case 4:
        if (byte == sync.byte) {
            sync.phase = 5;
        } else {
            aVosk_LogDebug(ref, "restart 3");
            sync.phase = 1;
        }
        break;
    default:
        if (byte == 0) {
            sync.phase = 0;
            aVosk_LogDebug(ref, "aVosk Sync Acquired");
        } else {
            sync.phase = 1;
        }
        break;
    }
    // Packets flow again from the next call.
    return aErrNotFound;
}

// The drain itself; the caller holds the drain lock.
aErr sDrain(aVosk* ref, aStream stream, aPacket* assembly, int dispatch, uint8_t state, aPacketList* list)
{
    if (stream == nullptr) {
        return aErrNone;
    }
    aVoskSync* sync = nullptr;
    if (stream == ref->moduleStream) {
        sync = &ref->moduleSync;
    } else if (stream == ref->relayStream) {
        sync = &ref->relaySync;
    } else {
        return aErrParam;
    }
    if (assembly == nullptr) {
        return aErrParam;
    }
    if (dispatch == 1 && stream == ref->moduleStream) {
        sDispatchKept(ref);
    }
    switch (sync->phase) {
    case 0:
        return sDrainInStep(ref, stream, *sync, assembly, dispatch, state, list);
    case 1:
        return sFlushAndProbe(ref, stream, *sync);
    case 2:
    case 3:
    case 4:
    case 5:
        return sMatchAnswer(ref, stream, *sync);
    default:
        return aErrNotFound;
    }
}

// With a relay: every complete packet from the module goes to the remote host and every one
// from the remote host to the module. Nothing is handed out.
aErr sPump(aVosk* ref, aPacketFilter filter, void* filterRef)
{
    sDrain(ref, ref->moduleStream, &ref->modulePacket, 0, aPacketInternal_kModule, ref->inputList);
    sDrain(ref, ref->relayStream, &ref->relayPacket, 0, 0, ref->relayList);
    aPacket* packet = nullptr;
    while (aPacketList_GetFirst(ref->inputList, filter, filterRef, &packet) == aErrNone) {
        const aErr code = aPacket_WriteToStream(packet, ref->relayStream);
        aPacket_Destroy(ref, packet, nullptr);
        if (code != aErrNone) {
            return aErrNotFound;
        }
    }
    while (aPacketList_GetFirst(ref->relayList, filter, filterRef, &packet) == aErrNone) {
        if (sIsHeartbeat(packet)) {
            sShowHeartbeat(ref, packet);
        }
        aErr code = aErrNone;
        {
            std::lock_guard<std::mutex> write(ref->writeLock);
            code = aPacket_WriteToStream(packet, ref->moduleStream);
        }
        aPacket_Destroy(ref, packet, nullptr);
        if (code != aErrNone) {
            return code == aErrIO ? aErrIO : aErrNotFound;
        }
    }
    return aErrNotFound;
}

// A waiter's watch for input just after a write of the link, before it sleeps, for no longer
// than the time it has left (leftNs); true when input came meanwhile.
bool sWatched(aVosk* ref, int descriptor, uint64_t leftNs)
{
    const uint64_t wrote = ref->wroteAt.load();
    if (aVoskWatch::nowNs() - wrote >= aVoskWatch::kMaxUs * 1000u) {
        return false;
    }
    aVoskWatch watch(ref->watch);
    const uint64_t budget = std::min(watch.plan().budgetNs, leftNs);
    return budget != 0 &&
           watch.watch(
               budget,
               [descriptor] {
                   pollfd look = {descriptor, POLLIN, 0};
                   return ::poll(&look, 1, 0) > 0;
               },
               [ref] { return ref->wroteAt.load() > ref->readAt.load(); }) != aVoskWatch::End::NotCame;
}

}  // namespace

aVoskInternal_DrainHold::aVoskInternal_DrainHold(aVosk* ref) : mRef(ref)
{
    mRef->drainLock.lock();
    mRef->drainOwner.store(std::this_thread::get_id());
}

aVoskInternal_DrainHold::aVoskInternal_DrainHold(aVosk* ref, std::try_to_lock_t) : mRef(ref)
{
    if (mRef->drainLock.try_lock()) {
        mRef->drainOwner.store(std::this_thread::get_id());
    } else {
        mRef = nullptr;
    }
}

aVoskInternal_DrainHold::~aVoskInternal_DrainHold()
{
    if (mRef == nullptr) {
        return;
    }
    if (mRef->tunnelsLeft.load() != 0) {
        aVoskTunnel_FreeLeft(mRef);
    }
    mRef->drainOwner.store(std::thread::id());
    mRef->drainLock.unlock();
}

aErr aVosk_DrainStream(aVosk* ref, aStream stream, aPacket* assembly, int dispatch, uint8_t state,
                       aPacketList* list)
{
    if (!aVoskInternal_IsValid(ref)) {
        return aErrParam;
    }
    if (aVoskInternal_HoldsDrain(ref)) {
        return aErrBusy;
    }
    const aVoskInternal_DrainHold drain(ref);
    return sDrain(ref, stream, assembly, dispatch, state, list);
}

aErr aVoskInternal_CallerTake(aVosk* ref, const std::atomic<uint32_t>& barred, aPacket** packet, int* descriptor)
{
    *descriptor = -1;
    if (!aVoskInternal_IsValid(ref) || aVoskInternal_HoldsDrain(ref)) {
        return aErrBusy;
    }
    const aVoskInternal_DrainHold drain(ref);
    if (ref->moduleStream == nullptr || ref->relayStream != nullptr || ref->moduleSync.phase != 0) {
        return aErrBusy;
    }
    const aErr code =
        sDrainInStep(ref, ref->moduleStream, ref->moduleSync, &ref->modulePacket, 2, aPacketInternal_kModule,
                     ref->inputList);
    // Out of step now, or the link thread's to read, or what came holds something for the link
    // thread to dispatch, which must go before whatever came after it: what came stays in
    // the lists, in order, for the link thread.
    if (code != aErrNone || barred.load() != 0 || ref->keptList->count != 0) {
        return aErrBusy;
    }
    if (aPacketList_GetFirst(ref->inputList, nullptr, nullptr, packet) == aErrNone) {
        return aErrNone;
    }
    *descriptor = aStreamInternal_Descriptor(ref->moduleStream);
    return aErrNotReady;
}

bool aVoskInternal_InputWaiting(aVosk* ref)
{
    if (!aVoskInternal_IsValid(ref) || aVoskInternal_HoldsDrain(ref)) {
        return false;
    }
    const aVoskInternal_DrainHold drain(ref);
    return !ref->moduleInput.empty();
}

aErr aVoskInternal_TakeDrained(aVosk* ref, aPacket** packet)
{
    if (!aVoskInternal_IsValid(ref) || aVoskInternal_HoldsDrain(ref)) {
        return aErrBusy;
    }
    const aVoskInternal_DrainHold drain(ref);
    sDispatchKept(ref);
    return aPacketList_GetFirst(ref->inputList, nullptr, nullptr, packet) == aErrNone ? aErrNone : aErrNotReady;
}

bool aVoskInternal_InStep(aVosk* ref)
{
    if (!aVoskInternal_IsValid(ref) || aVoskInternal_HoldsDrain(ref)) {
        return false;
    }
    const aVoskInternal_DrainHold drain(ref);
    return ref->moduleSync.phase == 0 && ref->relayStream == nullptr;
}

bool aVosk_GetPacket(aVosk* ref, aPacketFilter filter, void* filterRef, unsigned long timeout, aPacket** packet,
                     aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || packet == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (aVoskInternal_HoldsDrain(ref)) {
        return aIOInternal_Report(err, aErrBusy);
    }
    const uint64_t start = aIOInternal_MonotonicMS();
    // The longest single look at the stream: another thread draining the same reference may
    // queue the wanted packet without this one's stream waking it.
    constexpr uint64_t kLookMS = 5;
    // The stream was readable and yet gave no packet (a part of one, or a closed peer, which
    // stays readable): the next wait is a plain pause.
    bool quiet = false;
    for (;;) {
        int descriptor = -1;
        {
            const aVoskInternal_DrainHold drain(ref);
            if (ref->moduleStream == nullptr) {
                return aIOInternal_Report(err, aErrNotReady);
            }
            // Only in step does input alone move things on; re-synchronisation paces itself.
            descriptor = ref->moduleSync.phase == 0 ? aStreamInternal_Descriptor(ref->moduleStream) : -1;
            if (ref->relayStream != nullptr) {
                return aIOInternal_Report(err, sPump(ref, filter, filterRef));
            }
            const aErr code = sDrain(ref, ref->moduleStream, &ref->modulePacket, 1, aPacketInternal_kModule,
                                     ref->inputList);
            if (code == aErrNone) {
                aPacket* taken = nullptr;
                if (aPacketList_GetFirst(ref->inputList, filter, filterRef, &taken) == aErrNone) {
                    *packet = taken;
                    ref->readAt.store(aVoskWatch::nowNs());
                    return aIOInternal_Report(err, aErrNone);
                }
            } else if (code != aErrNotFound) {
                return aIOInternal_Report(err, code);
            }
        }
        // Elapsed time on the monotonic clock: a wait is never cut short or stretched by the
        // tick count's restart or a change of the time of day.
        // Whole milliseconds on both ends: only more than timeout of them is surely timeout.
        const uint64_t spent = aIOInternal_MonotonicMS() - start;
        if (timeout == 0 || spent > timeout) {
            return aIOInternal_Report(err, aErrTimeout);
        }
        // An answer wakes the wait as it arrives rather than at the next step of a fixed pause.
        // Just after a request: watch for its answer a moment before sleeping.
        if (descriptor >= 0 && !quiet && sWatched(ref, descriptor, (timeout - spent) * 1000000u)) {
            quiet = true;
        } else if (descriptor >= 0 && !quiet) {
            pollfd watched = {descriptor, POLLIN, 0};
            const uint64_t left = timeout - spent + 1;
            quiet = ::poll(&watched, 1, static_cast<int>(left < kLookMS ? left : kLookMS)) > 0;
        } else {
            quiet = false;
            aOSInternal_MSSleep(1);
        }
    }
}
