// The two packet pumps of a link: framing, synchronisation and heartbeats on the way in,
// writing queued packets on the way out.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aPacketFifo.h"
#include "aTime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSyncRequests = 6;
constexpr uint64_t kOutboundWaitMs = 1000;
constexpr auto kErrorPause = std::chrono::milliseconds(100);

// Pacing of the inbound pump when the stream has no byte. A stream that waits by itself
// (USB reads wait up to a second) is read again at once. One that answers at once
// (sockets, serial ports) is polled hot for a short while after the last traffic, when a
// reply is most likely, and then more and more slowly, so that an idle link costs next
// to nothing. Every outbound write wakes the pump back to hot polling.
constexpr auto kStreamWaited = std::chrono::milliseconds(1);
constexpr auto kHotPolling = std::chrono::milliseconds(2);
constexpr auto kWarmPolling = std::chrono::milliseconds(50);
constexpr auto kWarmPause = std::chrono::milliseconds(1);
constexpr auto kColdPause = std::chrono::milliseconds(10);

// While callers read the stream (see aLinkObject::readLock) the inbound pump rests, and
// takes the stream back once no caller has awaited a packet for kCallerQuietNs: a caller
// awaiting one reply after another comes back well within it. Its rest ends between
// kCallerQuietNs and twice that after the last await, so a reply that comes while no caller
// reads waits for the pump no longer than that. Resting pumps look again every
// kParkBoundMs all the same. A reading caller looks at the link's state at least every
// kCallerSliceMs; one that waits while another caller reads looks again every
// kOtherCallerSliceMs.
constexpr int64_t kCallerQuietNs = 500000;
constexpr int kParkBoundMs = 100;
constexpr uint64_t kCallerSliceMs = 10;
constexpr uint64_t kOtherCallerSliceMs = 1;
// Bytes a caller's get takes from the stream at most, so that a flood cannot hold it.
constexpr int kCallerGetBytes = 4096;

// The link whose stream this thread reads as a caller, if any: a filter or heartbeat
// callback run from inside that read must not read a stream again.
thread_local const aLinkObject* tReading = nullptr;

int64_t sNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Whether callers read the stream now, or did a moment ago and likely will again.
bool sCallersReading(const aLinkObject* link, int64_t now)
{
    return link->callersRead &&
           (link->awaiting.load() > 0 || now - link->lastAwaitNs.load() < kCallerQuietNs);
}

// The pump's rest while callers read ends at end (steady clock).
void sParkEndsAt(aLinkObject* link, int64_t end)
{
    link->quietEndsNs.store(end);
    link->callersQuiet.endAt(end);
}

// Rests while callers read: until the last of them has been quiet for kCallerQuietNs (the
// rest's end, which each of them puts off as it ends its await), one gave the stream back
// (aLink_Unpark), or kParkBoundMs.
void sPark(aLinkObject* link)
{
    if (link->awaiting.load() == 0) {
        sParkEndsAt(link, link->lastAwaitNs.load() + kCallerQuietNs);
    }
    link->callersQuiet.rest(kParkBoundMs);
}

// A caller ended an await at now: the pump's rest is put off to end between kCallerQuietNs
// and twice that from now. Only when its end is near, so that a caller awaiting reply
// after reply pays the system call once in a while, not per reply.
void sPutOffPark(aLinkObject* link, int64_t now)
{
    if (link->quietEndsNs.load() - now < kCallerQuietNs) {
        sParkEndsAt(link, now + 2 * kCallerQuietNs);
    }
}

// Waits up to pause for a wake-up; true when one came (traffic is expected).
bool sWaitForWake(aLinkObject* link, Clock::duration pause)
{
    std::unique_lock<std::mutex> lock(link->wakeLock);
    link->wake.wait_for(lock, pause, [link] { return link->wakeRequested || !link->running; });
    const bool woken = link->wakeRequested;
    link->wakeRequested = false;
    return woken;
}

void sSyncByte(aLinkObject* link, uint8_t byte)
{
    switch (link->syncState) {
    case kSyncStateStart:
        aDEBUG_PRINTF(aDEBUG_LINK, "kSyncStateStart");
        sStartSync(link);
        break;
    case kSyncStateByte1:
        if (byte == 0 || (byte & 1) != 0) {
            aDEBUG_PRINTF(aDEBUG_LINK, "kSyncStateByte1");
            sStartSync(link);
        } else {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
            aDEBUG_PRINTF(aDEBUG_LINK, "sync2");
        }
        break;
    case kSyncStateByte2:
        if (byte == 0) {
            link->syncState = kSyncStateByte3;
            aDEBUG_PRINTF(aDEBUG_LINK, "kSyncStateByte2");
            aDEBUG_PRINTF(aDEBUG_LINK, "kSyncStateByte4");
            aDEBUG_PRINTF(aDEBUG_LINK, "sync3");
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    case kSyncStateByte3:
        if (byte == link->syncAddress) {
            link->syncState = kSyncStateByte4;
            aDEBUG_PRINTF(aDEBUG_LINK, "kSyncStateByte3");
            aDEBUG_PRINTF(aDEBUG_LINK, "sync4");
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateIdle;
            // A stop that began meanwhile keeps its status.
            int32_t expected = aLINK_STATUS_SYNCING;
            link->status.compare_exchange_strong(expected, aLINK_STATUS_SYNCED);
            aDEBUG_PRINTF(aDEBUG_LINK, "kSyncStateByte4");
            aDEBUG_PRINTF(aDEBUG_LINK, "synced");
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default:
        aDEBUG_PRINTF(aDEBUG_LINK, "sync default");
        sStartSync(link);
        break;
    }
}

// A heartbeat [address][2][0, x] is answered with [address][2][0, x + 2].
void sHandleHeartbeat(aLinkObject* link, const aPacket* packet)
{
    const uint8_t x = packet->data[1];
    aDEBUG_PRINTF(aDEBUG_PACKETS, " sHandleHBBackChannel() ==> received HB packet [data size = %d][%d,%d]\n", 2, 0,
                  x);
    if (x == 1) {
        link->heartbeatState = kHeartbeatDown;
        aDEBUG_PRINTF(aDEBUG_PACKETS, " sHandleHBBackChannel() %s\n", "sending HB DOWN");
    } else if (x == 0) {
        link->heartbeatState = kHeartbeatUp;
        aDEBUG_PRINTF(aDEBUG_PACKETS, " sHandleHBBackChannel() %s\n", "sending HB UP");
    }
    const uint8_t answerData[2] = {0, static_cast<uint8_t>(x + 2)};
    const aPacket answer = aPacket_Value(packet->address, 2, answerData);
    aPacketFifo_Put(link->outFifo, &answer);
    link->heartbeatState = kHeartbeatIdle;
    aLinkHeartbeatCallback callback = link->heartbeatCallback.load();
    if (callback != nullptr) {
        callback(((x + 2) & 1) != 0);
    }
}

void sHandlePacket(aLinkObject* link)
{
    ++link->packetsIn;
    aPacket* packet = link->assembly;
    aLink_LogPacket(link, aPACKETLOG_FROM_DEVICE, packet);

    aMutex_Lock(link->userFilterMutex);
    bool consumed = false;
    if (link->userFilter != nullptr) {
        consumed = link->userFilter(packet, link->userFilterRef);
    }
    aMutex_Unlock(link->userFilterMutex);
    if (consumed) {
        aPacket_Reset(packet);
        return;
    }

    // Only while no answer is in the making; otherwise it goes on as an ordinary packet.
    if (packet->length == 2 && packet->data[0] == 0 && link->heartbeatState != kHeartbeatUp &&
        link->heartbeatState != kHeartbeatDown) {
        sHandleHeartbeat(link, packet);
        aPacket_Reset(packet);
        return;
    }

    aDEBUG_PRINTF(aDEBUG_PACKETS, " sHandlePacket(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", link->id,
                  packet->address, packet->length, packet->data[0], packet->data[1], packet->data[2]);
    const aErr err = aPacketFifo_Put(link->inFifo, packet);
    aPacket_Reset(packet);
    if (err != aErrNone) {
        link->status = aLINK_STATUS_FIFO_ERROR;
    }
}

aErr sWritePacket(aLinkObject* link, const aPacket* packet)
{
    uint8_t wire[2 + aPACKET_MAX_DATA];
    const uint8_t length = std::min(packet->length, aPACKET_MAX_DATA);
    wire[0] = packet->address;
    wire[1] = length;
    std::copy(packet->data, packet->data + length, wire + 2);
    return aStream_Write(link->stream, reinterpret_cast<const char*>(wire), 2u + length);
}

} // namespace

bool drainAll(const aPacket* /*packet*/, void* /*ref*/)
{
    return true;
}

void sStartSync(aLinkObject* link)
{
    link->status = aLINK_STATUS_SYNCING;
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->assembly);
    link->lastSyncStartMs = aTime_GetMonotonicMSTicks();
    const uint8_t none = 0;
    const aPacket request = aPacket_Value(aPACKET_ADDRESS_SYNC, 0, &none);
    aErr err = aErrNone;
    for (int i = 0; i < kSyncRequests; ++i) {
        err = aPacketFifo_Put(link->outFifo, &request);
    }
    if (err == aErrNone) {
        link->syncState = kSyncStateByte1;
    }
    aDEBUG_PRINTF(aDEBUG_LINK, "syncStart");
}

void sInPipeBegin(aLinkObject* link)
{
    // Under the read lock, and started only once all is set: a caller takes the reader's
    // role (and so the state below) only under that lock and only once it sees the pump
    // started.
    std::lock_guard<std::mutex> reading(link->readLock);
    link->heartbeatState = kHeartbeatIdle;
    link->syncAddress = 1;
    link->lastByteMs = aTime_GetMonotonicMSTicks();
    link->lastSyncStartMs = 0;
    link->syncState = kSyncStateIdle;
    link->status = aLINK_STATUS_SYNCED;
    link->inStarted = true;
    aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", link->id);
}

void sInPipeStep(aLinkObject* link, aErr result, uint8_t byte)
{
    if (result == aErrNotReady) {
        if (link->status == aLINK_STATUS_SYNCING) {
            // A sync just asked for starts at once; one in progress is given a quiet
            // second for the device's answers before the requests go out again.
            const uint64_t now = aTime_GetMonotonicMSTicks();
            const uint64_t last = std::max(link->lastByteMs, link->lastSyncStartMs);
            if (link->syncState == kSyncStateIdle || now - last >= kSyncQuietMs) {
                sStartSync(link);
            }
        }
        return;
    }
    if (result != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [aStream_Read()==>%d]\n", link->id,
                      static_cast<int>(result));
        link->status = aLINK_STATUS_IO_ERROR;
        return;
    }
    link->lastByteMs = aTime_GetMonotonicMSTicks();
    if (link->status == aLINK_STATUS_SYNCING) {
        sSyncByte(link, byte);
        aDEBUG_PRINTF(aDEBUG_LINK, "sByte %d\n", byte);
        return;
    }
    if (aPacket_AddByte(link->assembly, byte) != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, "Out of sync");
        sStartSync(link);
        return;
    }
    if (aPacket_IsComplete(link->assembly)) {
        sHandlePacket(link);
    }
}

void* sInPipeProcess(void* arg)
{
    auto* link = static_cast<aLinkObject*>(arg);
    sInPipeBegin(link);
    Clock::time_point lastTraffic = Clock::now();
    while (link->running) {
        if (sCallersReading(link, sNowNs())) {
            sPark(link);
            lastTraffic = Clock::now();
            continue;
        }
        char byte = 0;
        std::unique_lock<std::mutex> reading(link->readLock);
        link->pumpReading = true;
        const Clock::time_point before = Clock::now();
        const aErr result = aStream_Read(link->stream, &byte, 1);
        sInPipeStep(link, result, static_cast<uint8_t>(byte));
        link->pumpReading = false;
        reading.unlock();
        // A caller that found the pump reading waits for it (see CallerTurn::reading).
        if (link->roleWanted.load() > 0) {
            { std::lock_guard<std::mutex> role(link->roleLock); }
            link->roleFree.notify_all();
        }
        const Clock::time_point after = Clock::now();
        if (result == aErrNone) {
            lastTraffic = after;
        } else if (result != aErrNotReady) {
            sWaitForWake(link, kErrorPause);
        } else if (after - before < kStreamWaited) {
            const auto idle = after - lastTraffic;
            if (idle < kHotPolling) {
                std::this_thread::yield();
            } else if (sWaitForWake(link, idle < kWarmPolling ? kWarmPause : kColdPause)) {
                lastTraffic = Clock::now();
            }
        }
    }
    aDEBUG_PRINTF(aDEBUG_LINK, " sInPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}

void aLink_Unpark(aLinkObject* link)
{
    link->callersQuiet.wake();
}

namespace {

// A caller's part in reading the stream: counted among the awaiting callers while it
// lasts (so that the pump rests), holding the reader's role once it got it.
class CallerTurn {
public:
    explicit CallerTurn(aLinkObject* link) : mLink(link) { ++mLink->awaiting; }
    ~CallerTurn() { leave(); }
    CallerTurn(const CallerTurn&) = delete;
    CallerTurn& operator=(const CallerTurn&) = delete;

    // Holds the role, or takes it when it is free and the pumps run. When the pump reads,
    // waits up to ms for it to let the role go: it does after the byte it reads, and what
    // that byte completes is on the FIFO by then (the pump's read is not cut short: a USB
    // read lasts until input or its time-out). newly is set when the role was taken from
    // the pump just now: what it put on the FIFO is to be looked at first.
    bool reading(uint64_t ms, bool& newly)
    {
        newly = false;
        if (mHeld || mLeft) {
            return mHeld;
        }
        if (!mLink->readLock.try_lock()) {
            if (!awaitPump(ms) || !mLink->readLock.try_lock()) {
                return false;
            }
            newly = true;
        }
        if (!mLink->running || !mLink->inStarted || mLink->stream == nullptr) {
            mLink->readLock.unlock();
            return false;
        }
        mHeld = true;
        tReading = mLink;
        return true;
    }

    // Done with the stream; when it failed (or the link stops), the pump takes it back at once.
    void leave(bool failed = false)
    {
        if (mLeft) {
            return;
        }
        mLeft = true;
        if (mHeld) {
            mHeld = false;
            tReading = nullptr;
            mLink->readLock.unlock();
        }
        const int64_t now = sNowNs();
        mLink->lastAwaitNs.store(failed ? 0 : now);
        --mLink->awaiting;
        if (failed) {
            aLink_Unpark(mLink);
        } else {
            sPutOffPark(mLink, now);
        }
    }

private:
    // Waits up to ms while the pump holds the stream for a read; false when it did not.
    bool awaitPump(uint64_t ms)
    {
        if (!mLink->pumpReading) {
            return false;
        }
        // Counted as waiting before the flag is looked at again (in the wait): the pump
        // clears the flag before it looks whether anyone waits, so one of the two sees the
        // other and no wake-up is lost.
        ++mLink->roleWanted;
        {
            std::unique_lock<std::mutex> role(mLink->roleLock);
            mLink->roleFree.wait_for(role, std::chrono::milliseconds(ms),
                                     [this] { return !mLink->pumpReading || !mLink->running; });
        }
        --mLink->roleWanted;
        return true;
    }

    aLinkObject* mLink;
    bool mHeld = false;
    bool mLeft = false;
};

// With the role held: reads until a packet has been handled, ms have passed or nothing
// came. False when the stream needs the pump (a lost connection is its to mend) or the
// link stops; nothing was stepped then.
bool sCallerRead(aLinkObject* link, uint64_t ms)
{
    const uint64_t handled = link->packetsIn.load();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (link->running) {
        // Rounded up: a read of the last part of a millisecond still waits for input (a
        // USB read of 0 ms would not even look at the device).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        char byte = 0;
        const aErr result = aStream_ReadWithin(link->stream, &byte, static_cast<int>(std::max<int64_t>(left, 0)));
        if (result != aErrNone && result != aErrNotReady) {
            return false;
        }
        sInPipeStep(link, result, static_cast<uint8_t>(byte));
        if (result == aErrNotReady || link->packetsIn.load() != handled || Clock::now() >= end) {
            return true;
        }
    }
    return false;
}

aPacket* sAwait(uint64_t fifo, aPacketPredicate predicate, void* ref, uint64_t ms, aLinkAwaitCursor& cursor)
{
    if (predicate == nullptr) {
        return aPacketFifo_Await(fifo, ms);
    }
    if (cursor.fifo != fifo) {
        cursor = aLinkAwaitCursor{fifo, 0};
    }
    return aPacketFifo_AwaitFirstAfter(fifo, predicate, ref, ms, &cursor.nextToTest);
}

aPacket* sTake(uint64_t fifo, aPacketPredicate predicate, void* ref, aLinkAwaitCursor& cursor)
{
    return predicate != nullptr ? sAwait(fifo, predicate, ref, 0, cursor) : aPacketFifo_Get(fifo);
}

} // namespace

aPacket* aLink_CallerAwait(aLinkObject* link, aPacketPredicate predicate, void* ref, uint64_t ms,
                           aLinkAwaitCursor* cursorInOut)
{
    aLinkAwaitCursor ownCursor;
    aLinkAwaitCursor& cursor = cursorInOut != nullptr ? *cursorInOut : ownCursor;
    const uint64_t fifo = link->inFifo.load();
    if (!link->callersRead || tReading != nullptr || !link->running) {
        return sAwait(fifo, predicate, ref, ms, cursor);
    }
    const uint64_t start = aTime_GetMonotonicMSTicks();
    CallerTurn turn(link);
    for (;;) {
        if (aPacket* packet = sTake(fifo, predicate, ref, cursor)) {
            return packet;
        }
        const uint64_t passed = aTime_GetMonotonicMSTicks() - start;
        if (passed >= ms) {
            return nullptr;
        }
        const uint64_t left = ms - passed;
        if (!link->running) {
            // A stopped link's FIFO is all there is to wait for, as long as it lasts.
            turn.leave();
            return sAwait(fifo, predicate, ref, left, cursor);
        }
        bool newly = false;
        if (!turn.reading(left, newly)) {
            // Another caller reads (and queues what is not its own).
            if (aPacket* packet = sAwait(fifo, predicate, ref, std::min(left, kOtherCallerSliceMs), cursor)) {
                return packet;
            }
            continue;
        }
        if (newly) {
            continue;
        }
        if (!sCallerRead(link, std::min(left, kCallerSliceMs))) {
            turn.leave(true);
            const uint64_t spent = aTime_GetMonotonicMSTicks() - start;
            return sAwait(fifo, predicate, ref, spent >= ms ? 0 : ms - spent, cursor);
        }
    }
}

aPacket* aLink_CallerGet(aLinkObject* link, aPacketPredicate predicate, void* ref)
{
    const uint64_t fifo = link->inFifo.load();
    aLinkAwaitCursor cursor;
    if (aPacket* packet = sTake(fifo, predicate, ref, cursor)) {
        return packet;
    }
    // While callers read, the pump rests: what has arrived is handled here.
    if (!sCallersReading(link, sNowNs()) || tReading != nullptr || !link->readLock.try_lock()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> reading(link->readLock, std::adopt_lock);
    if (!link->running || !link->inStarted || link->stream == nullptr) {
        return nullptr;
    }
    tReading = link;
    for (int i = 0; i < kCallerGetBytes; ++i) {
        char byte = 0;
        const aErr result = aStream_ReadWithin(link->stream, &byte, 0);
        if (result != aErrNone) {
            if (result != aErrNotReady) {
                link->lastAwaitNs.store(0);
                aLink_Unpark(link);
            }
            break;
        }
        sInPipeStep(link, result, static_cast<uint8_t>(byte));
    }
    tReading = nullptr;
    return sTake(fifo, predicate, ref, cursor);
}

void sOutPipeDrain(aLinkObject* link)
{
    // A stream that fails a write will not take the rest either.
    while (aPacket* packet = aPacketFifo_Get(link->outFifo)) {
        const aErr err = sWritePacket(link, packet);
        aPacket_Destroy(&packet);
        if (err != aErrNone) {
            break;
        }
    }
}

aErr aLink_Send(aLinkObject* link, const aPacket* packet)
{
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA) {
        return aErrParam;
    }
    // Every hand-off to the pump costs a wake-up, and on a busy or single core a wait for
    // the scheduler; a packet that would be next anyway leaves from here. A write under
    // way (the pump's or another sender's) is never waited for: the packet is queued, and
    // the pump, which looks at the queue again before it lets the lock go, takes it.
    std::unique_lock<std::mutex> lock(link->writeLock, std::defer_lock);
    if (!link->sendersWrite || !lock.try_lock()) {
        return aPacketFifo_Put(link->outFifo, packet);
    }
    const uint64_t fifo = link->outFifo.load();
    if (fifo == 0 || !link->running || !link->outStarted || link->stream == nullptr ||
        aPacketFifo_GetLength(fifo) != 0) {
        return aPacketFifo_Put(fifo, packet);
    }
    aDEBUG_PRINTF(aDEBUG_PACKETS, " sOutPipeProcess(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", link->id,
                  packet->address, packet->length, packet->data[0], packet->data[1], packet->data[2]);
    const aErr err = sWritePacket(link, packet);
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
    } else {
        aLink_LogPacket(link, aPACKETLOG_TO_DEVICE, packet);
        aLink_Wake(link);
    }
    return aErrNone;
}

void* sOutPipeProcess(void* arg)
{
    auto* link = static_cast<aLinkObject*>(arg);
    link->outStarted = true;
    while (link->running) {
        if (!aPacketFifo_AwaitAny(link->outFifo, kOutboundWaitMs)) {
            continue;
        }
        // Taken and written under the write lock, so that a sender writing for itself
        // never overtakes a packet queued before its own.
        std::lock_guard<std::mutex> lock(link->writeLock);
        bool wrote = false;
        // Once running ends, aLink_Stop writes what is left (and stops at a failing write).
        while (link->running) {
            aPacket* packet = aPacketFifo_Get(link->outFifo);
            if (packet == nullptr) {
                break;
            }
            aDEBUG_PRINTF(aDEBUG_PACKETS, " sOutPipeProcess(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n",
                          link->id, packet->address, packet->length, packet->data[0], packet->data[1],
                          packet->data[2]);
            const aErr err = sWritePacket(link, packet);
            if (err != aErrNone) {
                aDEBUG_PRINTF(aDEBUG_LINK, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
            } else {
                aLink_LogPacket(link, aPACKETLOG_TO_DEVICE, packet);
                wrote = true;
            }
            aPacket_Destroy(&packet);
        }
        if (wrote) {
            aLink_Wake(link);
        }
    }
    // What is still queued goes out in aLink_Stop once this thread is joined, so that a
    // packet queued just as the pump ends is not left behind.
    aDEBUG_PRINTF(aDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", link->id);
    return nullptr;
}
