#include "acpVosk.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>

#include "aIO.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"
#include "aStreamDeviceInternal.h"
#include "aStreamSettings.h"
#include "aUtil.h"
#include "aVoskInternal.h"
#include "acpException.h"
#include "acpOSFactory.h"
#include "acpThreadInternal.h"
#include "acpVoskInternal.h"
#include "aVoskWatchInternal.h"

std::atomic<unsigned long> acpVoskInternal_TickOffset{0};

bool acpVoskInternal_GetTicks(void* io, unsigned long* ticks, aErr* err)
{
    unsigned long now = 0;
    if (aIO_GetMSTicks(io, &now, err)) {
        return true;
    }
    *ticks = (now + acpVoskInternal_TickOffset.load()) % acpVoskInternal_kTickModulus;
    return false;
}

unsigned long acpVoskInternal_TicksSince(unsigned long start, unsigned long now)
{
    start %= acpVoskInternal_kTickModulus;
    now %= acpVoskInternal_kTickModulus;
    return now >= start ? now - start : now + acpVoskInternal_kTickModulus - start;
}

bool acpVoskInternal_LinkEnded(const acpVosk* connection)
{
    return connection != nullptr && connection->mEnded.load();
}

aErr acpVoskInternal_Post(acpVosk& connection, uint8_t address, uint8_t length, const uint8_t* data)
{
    aPacket* packet = nullptr;
    aErr code = aErrNone;
    if (aPacket_Create(connection.mLink, address, length, data, &packet, &code)) {
        return code;
    }
    connection.sendPacket(packet);
    return aErrNone;
}

namespace {

// For the messages the destructor writes to standard error.
const char* sErrName(aErr code)
{
    static const char* const kNames[] = {
        "none", "memory", "parameter", "not found", "file name length", "busy", "I/O", "mode",
        "write", "read", "end of file", "not ready", "permission", "range", "size", "overrun",
        "parse", "configuration", "timeout", "initialization", "version", "unimplemented",
        "duplicate", "cancel", "packet", "connection", "index range", "short command",
        "invalid entity", "invalid option", "resource", "media", "asynchronous return",
        "stale stream", "unknown"};
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "unknown";
}

// How long an idle link thread rests while the link is in step and its stream can be
// watched: input and posted messages wake it at once, so the short pause would only cost
// wake-ups (about 500 a second). A message posted past acpVosk, which cannot wake it, waits
// at most this long.
constexpr uint64_t kRestMS = 100;
// How long it rests while a caller reads the stream in its place, and for as long after a
// caller gave the stream back (the next await is likely to take it again): what the caller
// leaves for it (a heartbeat, a notification) wakes it, but input that comes after the
// caller is done waits for its next look, so the look comes soon. Not much sooner: a thread waking
// every 2 ms on an idle machine slowed every exchange of the caller's by half (the other
// side's threads lose the cores they were placed on).
constexpr uint64_t kCallerReadsRestMS = 20;
// The longest a caller reading the stream itself sleeps on it before it looks at the time
// again: its input wakes it at once, so the slice only bounds a pass. Not the pass's 1 or
// 2 ms: a timer due before the scheduler's next tick is set in the core's timer on every
// sleep, and set back when the input cancels it; on a virtual machine each is an exit, which
// took a reply from 9 to 25 us beside a busy thread on the same core.
constexpr uint64_t kCallerSliceMS = 10;

// Writes a caller's packets to the link stream on its own thread, sparing it the hand-over to
// the link thread and back: only when nothing it posted before is still queued for the link
// thread (which holds mSendOrder while it handles a message), and never on the link thread,
// whose callbacks post. A failed write is left for the link thread to end with, as its own
// would. False when the packets are to be posted instead (write not called).
template <class Write>
bool sWroteAtOnce(acpVosk& vosk, Write write)
{
    if (vosk.mThread->isThreadContext() || !aVoskInternal_IsValid(vosk.mLink)) {
        return false;
    }
    std::unique_lock<std::mutex> order(vosk.mSendOrder, std::try_to_lock);
    if (!order.owns_lock() || vosk.mQueued.load() != 0) {
        return false;
    }
    // The stream is written under the drain lock, as the link thread writes it: a write that
    // fails closes it, which must not happen under a receive.
    const aVoskInternal_DrainHold drain(vosk.mLink, std::try_to_lock);
    if (!drain.held()) {
        return false;
    }
    // From the start of the write: the other side may run on this very core from inside it.
    const uint64_t started = aVoskWatch::nowNs();
    const aErr code = write();
    vosk.mWroteAt.store(started);
    if (code != aErrNone) {
        int32_t none = 0;
        (void)vosk.mSendFailed.compare_exchange_strong(none, static_cast<int32_t>(code));
    }
    return true;
}

// Writes on the caller's thread when it may (sWroteAtOnce), else posts the message that
// post makes to the link thread, behind what is queued. True when the link thread is to be
// woken: to take the post, or to end after a write that failed here.
template <class Write, class Post>
bool sWriteOrPost(acpVosk& vosk, bool mayWrite, Write write, Post post)
{
    if (mayWrite && sWroteAtOnce(vosk, write)) {
        return vosk.mSendFailed.load() != 0;
    }
    ++vosk.mQueued;
    try {
        vosk.mThread->sendMessage(post(), true);
    } catch (...) {
        --vosk.mQueued;
        throw;
    }
    return true;
}

// A caller's turn at reading the link stream, given back (and the other waiters told, so
// that one of them may take it) when the wait ends.
class StreamTurn {
public:
    explicit StreamTurn(acpVosk& vosk) : mVosk(vosk) {}
    ~StreamTurn() { give(); }
    StreamTurn(const StreamTurn&) = delete;
    StreamTurn& operator=(const StreamTurn&) = delete;

    bool held() const { return mHeld; }
    // Only while no slot copy wants the stream and the link thread still runs.
    bool take()
    {
        bool free = false;
        mHeld = mVosk.mSlotCopies.load() == 0 && !mVosk.mEnded.load() &&
                mVosk.mCallerReads.compare_exchange_strong(free, true);
        return mHeld;
    }
    void give()
    {
        if (!mHeld) {
            return;
        }
        mHeld = false;
        mVosk.mCallerTurnAt.store(aVoskWatch::nowNs());
        mVosk.mCallerReads.store(false);
        {
            std::lock_guard<std::mutex> hold(mVosk.mArrivalMutex);
            ++mVosk.mArrivals;
        }
        mVosk.mArrival.notify_all();
    }

private:
    acpVosk& mVosk;
    bool mHeld = false;
};

unsigned long sTicks(void* io, const char* what)
{
    unsigned long ticks = 0;
    aErr code = aErrNone;
    if (acpVoskInternal_GetTicks(io, &ticks, &code)) {
        throw acpException(code, what);
    }
    return ticks;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Messages

acpLogMessage::acpLogMessage(aVosk* ref, const acpString& text) : mRef(ref), mText(text) {}

acpLogMessage::~acpLogMessage() {}

void acpLogMessage::process()
{
    aErr code = aErrNone;
    if (aVosk_DebugLine(mRef, mText.text(), &code)) {
        throw acpException(code, "logging line");
    }
}

acpSendPacketMessage::acpSendPacketMessage(aVosk* ref, aPacket* packet) : mRef(ref), mPacket(packet)
{
    if (packet == nullptr) {
        throw acpException(aErrConfiguration, "invalid packet");
    }
}

acpSendPacketMessage::~acpSendPacketMessage()
{
    if (mPacket != nullptr) {
        (void)aPacket_Destroy(mRef, mPacket, nullptr);
    }
}

void acpSendPacketMessage::process()
{
    // The send consumes the packet whatever it answers.
    aPacket* packet = mPacket;
    mPacket = nullptr;
    aErr code = aErrNone;
    // Callers read the stream under the drain lock: a failed write closes it.
    std::optional<aVoskInternal_DrainHold> drain;
    if (aVoskInternal_IsValid(mRef) && !aVoskInternal_HoldsDrain(mRef)) {
        drain.emplace(mRef);
    }
    if (aVosk_SendPacket(mRef, packet, &code)) {
        throw acpException(code, "sending packet");
    }
}

acpSendPacketsMessage::acpSendPacketsMessage(aVosk* ref, aPacket** packets, unsigned int count)
    : mRef(ref), mPackets(packets), mCount(count)
{
}

acpSendPacketsMessage::~acpSendPacketsMessage()
{
    if (mPackets != nullptr) {
        for (unsigned int i = 0; i < mCount; ++i) {
            if (mPackets[i] != nullptr) {
                (void)aPacket_Destroy(mRef, mPackets[i], nullptr);
            }
        }
        aMemInternal_Free(mPackets);
    }
}

void acpSendPacketsMessage::process()
{
    aPacket** packets = mPackets;
    mPackets = nullptr;
    aErr code = aErrNone;
    std::optional<aVoskInternal_DrainHold> drain;
    if (aVoskInternal_IsValid(mRef) && !aVoskInternal_HoldsDrain(mRef)) {
        drain.emplace(mRef);
    }
    if (aVosk_SendPackets(mRef, packets, mCount, &code)) {
        throw acpException(code, "sending packet");
    }
}

// ---------------------------------------------------------------------------------------
// linkspec

acpVosk::linkspec::linkspec(transport how)
    : type(how), serialNumber(0), moduleAddress(0), routerAddress(0), usbId(0), ipAddress(0), ipPort(0)
{
}

// ---------------------------------------------------------------------------------------
// Construction and destruction

acpVosk::acpVosk()
    : mLoadResult(0),
      mUnloadResult(0),
      mIdleWait(2),
      mHeartbeatWindow(1000),
      mIO(nullptr),
      mLink(nullptr),
      mSettings(nullptr),
      mLinkStream(nullptr),
      mThread(nullptr),
      mRunning(false),
      mLock(nullptr),
      mInbound(),
      mLastHeartbeat(0),
      mTimeout(0),
      mHeartbeatCallback(nullptr),
      mHeartbeatRef(nullptr),
      mNotifyCallback(nullptr),
      mNotifyRef(nullptr),
      mEnded(false),
      mAbandoned(false),
      mWakeRead(-1),
      mWakeWrite(-1),
      mArrivals(0),
      mStreamQuiet(false),
      mBusyAt(0),
      mStopping(false),
      mLoadDone(false),
      mUnloadDone(false)
{
    aVoskWatch::forget(mThreadWatch);
    aVoskWatch::forget(mAwaitWatch);
}

acpVosk::~acpVosk()
{
    // Nothing may escape a destructor: every failure is reported and the rest still runs.
    bool abandoned = false;
    try {
        if (mThread != nullptr) {
            acpThread* thread = mThread;
            mStopping.store(true);
            wake();
            // Asks the thread to stop and waits for it; queued messages are deleted with it
            // (their packets given back while the link still exists).
            delete thread;
            abandoned = aThreadInternal_IsKept(thread);
        }
    } catch (...) {
        abandoned = true;
    }
    if (abandoned) {
        // The thread may still use the link, the lock and the inbound packets: all of them
        // stay allocated, for good. It reads the flag under the lock as it ends.
        fputs("vosk link thread not stopping: its link is left allocated\n", stderr);
        if (mLock != nullptr) {
            mLock->lock();
        }
        mAbandoned = true;
        mInbound.mHead = nullptr;
        mInbound.mTail = nullptr;
        mInbound.mCount = 0;
        if (mLock != nullptr) {
            mLock->unlock();
        }
        return;
    }
    mThread = nullptr;
    // The packets give their records back to the link's pool, so they go before the link.
    try {
        while (acpPacket* packet = mInbound.removeHead()) {
            delete packet;
        }
    } catch (...) {
        fputs("vosk: error deleting inbound packets\n", stderr);
    }
    delete mLock;
    mLock = nullptr;
    if (mLink != nullptr) {
        aErr code = aErrNone;
        if (aVosk_ReleaseLibRef(mLink, &code)) {
            fprintf(stderr, "unable to release Vosk library ref (%s)\n", sErrName(code));
        }
        mLink = nullptr;
        mLinkStream = nullptr;
    }
    if (mIO != nullptr) {
        aErr code = aErrNone;
        if (aIO_ReleaseLibRef(mIO, &code)) {
            fprintf(stderr, "unable to release IO library ref (%s)\n", sErrName(code));
        }
        mIO = nullptr;
    }
    if (mWakeRead >= 0) {
        (void)::close(mWakeRead);
    }
    if (mWakeWrite >= 0) {
        (void)::close(mWakeWrite);
    }
}

// ---------------------------------------------------------------------------------------
// Start

aErr acpVosk::startLinkThread(void* settings)
{
    mSettings = settings;
    if (mThread != nullptr) {
        throw acpException(aErrConfiguration, "attempt to restart link thread");
    }
    // Nothing is taken for settings that are not there.
    if (settings == nullptr) {
        return aErrParam;
    }
    aErr code = aErrNone;
    if (mIO == nullptr && aIO_GetLibRef(&mIO, &code)) {
        mIO = nullptr;
        throw acpException(code, "unable to get IO library reference");
    }
    char* name = nullptr;
    if (aSettingFile_GetString(mIO, settings, "name", &name, "", &code)) {
        throw acpException(code, "getting vosk name setting");
    }
    if (mLink == nullptr && aVosk_GetNamedLibRef(&mLink, name, &code)) {
        mLink = nullptr;
        throw acpException(code, "unable to get Vosk library reference");
    }
    unsigned long timeout = 1000;
    if (aSettingFile_GetULong(mIO, settings, "timeout", &timeout, 1000, &code)) {
        return code;
    }
    mTimeout = timeout;
    (void)aVosk_SetHBCallback(mLink, cbHeartbeat, this, nullptr);
    // A notification callback set before the start takes effect now.
    if (mNotifyCallback != nullptr) {
        (void)aVosk_SetNotifyCmdCallback(mLink, mNotifyCallback, mNotifyRef, nullptr);
    }
    if (mLock == nullptr) {
        mLock = acpOSFactory::mutex("vosk");
    }
    if (mLinkStream == nullptr) {
        aStream stream = nullptr;
        if (aStream_CreateFromSettings(mIO, settings, &stream, &code)) {
            printf("vosk debug: error creating from settings %d\n", static_cast<int>(code));
            return code;
        }
        mLinkStream = stream;
        if (aVosk_SetStream(mLink, stream, 0, &code)) {
            return code;
        }
    }
    if (mWakeRead < 0) {
        int ends[2] = {-1, -1};
        // Without the pipe the thread still wakes for messages, through its own queue.
        // Close-on-exec from the start: a command another thread starts must not inherit it.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            mWakeRead = ends[0];
            mWakeWrite = ends[1];
        }
    }
    mThread = acpOSFactory::thread("vosk", false);
    mRunning.store(false);
    mThread->start(this);
    const uint64_t started = aIOInternal_MonotonicMS();
    while (!mRunning.load()) {
        if (aIOInternal_MonotonicMS() - started >= mTimeout) {
            if (mRunning.load()) {
                break;
            }
            throw acpException(aErrTimeout, "timeout waiting for thread start");
        }
        aOSInternal_MSSleep(2);
    }
    return aErrNone;
}

// ---------------------------------------------------------------------------------------
// The link thread

int acpVosk::run()
{
    mRunning.store(true);
    int result = 0;
    try {
        while (!mThread->isDone()) {
            // A write a caller made in this thread's place failed: the link ends as after a
            // failed write of its own.
            if (const int32_t failed = mSendFailed.exchange(0)) {
                throw acpException(static_cast<aErr>(failed), "sending packet");
            }
            // Before the look: a message posted after it counts a wake-up after this.
            mWakeupsSeen = mWakeups.load();
            bool handled = false;
            {
                // A caller's packets go out at once only with nothing of theirs ahead.
                const std::lock_guard<std::mutex> order(mSendOrder);
                handled = mThread->handleMessage();
                if (handled) {
                    --mQueued;
                }
            }
            if (handled) {
                mBusyAt = aVoskWatch::nowNs();
                mWroteAt.store(mBusyAt);
            }
            bool got = false;
            {
                const std::lock_guard<std::mutex> order(mInboundOrder);
                // While a caller reads the stream itself, only what it left here is taken.
                aPacket* packet = nullptr;
                got = (mCallerReads.load() ? aVoskInternal_TakeDrained(mLink, &packet) == aErrNone
                                           : !aVosk_GetPacket(mLink, nullptr, nullptr, 0, &packet, nullptr)) &&
                      packet != nullptr;
                if (got) {
                    mStreamQuiet = false;
                    mBusyAt = aVoskWatch::nowNs();
                    mReadAt.store(mBusyAt);
                    addInbound(packet);
                }
            }
            if (got) {
                continue;
            }
            if (!handled) {
                idleWait();
            }
        }
    } catch (const acpException& e) {
        result = static_cast<int>(e.code);
    } catch (...) {
        result = 32;
    }
    // Nobody takes these any more. A destructor that gave up on this thread has left the
    // packets (and this object) as they are: then nothing of it is touched.
    mLock->lock();
    if (!mAbandoned) {
        while (acpPacket* packet = mInbound.removeHead()) {
            delete packet;
        }
        mLinkStream = nullptr;
    }
    mLock->unlock();
    mEnded.store(true);
    return result;
}

void acpVosk::addInbound(aPacket* packet)
{
    acpPacket* wrapped = nullptr;
    try {
        wrapped = new acpPacket(mLink, packet);
    } catch (...) {
        (void)aPacket_Destroy(mLink, packet, nullptr);
        throw;
    }
    acpPacket* dropped = nullptr;
    mLock->lock();
    try {
        mInbound.toBack(wrapped);
    } catch (...) {
        mLock->unlock();
        delete wrapped;
        throw;
    }
    // Nobody is taking the replies: the oldest goes rather than memory without end.
    if (mInbound.count() > acpVoskInternal_kInboundLimit) {
        dropped = mInbound.removeHead();
    }
    mLock->unlock();
    if (dropped != nullptr) {
        delete dropped;
        aVosk_LogDebug(mLink, "vosk inbound list full: oldest packet dropped");
    }
    {
        std::lock_guard<std::mutex> hold(mArrivalMutex);
        ++mArrivals;
    }
    mArrival.notify_all();
}

void acpVosk::idleWait()
{
    if (mWakeRead < 0) {
        (void)mThread->yield(static_cast<unsigned long>(mIdleWait));
        return;
    }
    pollfd watched[2] = {};
    watched[0].fd = mWakeRead;
    watched[0].events = POLLIN;
    // A caller reading the stream itself must not have this thread woken by its replies, nor
    // must one that gave it back a moment ago and is likely to await the next reply soon.
    const bool callerReads =
        mCallerReads.load() || aVoskWatch::nowNs() - mCallerTurnAt.load() < kCallerReadsRestMS * 1000000u;
    const int descriptor =
        mStreamQuiet || callerReads || mLink == nullptr ? -1 : aStreamInternal_Descriptor(mLinkStream);
    // Bytes read ahead of a drain that stopped short (a lost packet) are not in the stream
    // any more: no wait would see them.
    if (descriptor >= 0 && aVoskInternal_InputWaiting(mLink)) {
        mStreamQuiet = false;
        return;
    }
    watched[1].fd = descriptor;
    watched[1].events = POLLIN;
    const int count = descriptor >= 0 ? 2 : 1;
    int ready = 0;
    // Just after a request or a reply: watch a moment before going to sleep. A message
    // posted meanwhile shows in the wake-up count, which wake() then leaves at that.
    if (aVoskWatch::nowNs() - mBusyAt < aVoskWatch::kMaxUs * 1000u) {
        aVoskWatch watch(mThreadWatch);
        const uint64_t budget = watch.plan().budgetNs;
        if (budget != 0) {
            mWatching.store(true);
            (void)watch.watch(
                budget,
                [&] {
                    if (mWakeups.load() != mWakeupsSeen) {
                        return true;
                    }
                    ready = count == 2 ? ::poll(&watched[1], 1, 0) : 0;
                    return ready != 0;
                },
                [this] { return mBusyAt; }, [this] { return mWroteAt.load() > mReadAt.load(); });
            mWatching.store(false);
            // Read after the flag is down: a wake() that still saw it up is counted here, any
            // later one writes the pipe.
            if (mWakeups.load() != mWakeupsSeen) {
                return;
            }
            if (ready != 0) {
                // Only the stream was looked at: its readiness is the next pass's business.
                mStreamQuiet = false;
                return;
            }
        }
    }
    if (ready == 0) {
        // Resting long is for a link whose input wakes this thread; while a caller reads,
        // the thread looks again soon, so that the stream is its own again once the caller
        // is done.
        const uint64_t pause = callerReads && !mStopping.load()                                   ? kCallerReadsRestMS
                               : count == 2 && !mStopping.load() && aVoskInternal_InStep(mLink) ? kRestMS
                                                                                                 : mIdleWait;
        const uint64_t started = aIOInternal_MonotonicMS();
        for (;;) {
            const uint64_t spent = aIOInternal_MonotonicMS() - started;
            if (spent >= pause) {
                break;
            }
            ready = ::poll(watched, static_cast<nfds_t>(count), static_cast<int>(pause - spent));
            if (ready >= 0 || errno != EINTR) {
                break;
            }
        }
    }
    if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
        char bytes[64];
        while (::read(mWakeRead, bytes, sizeof bytes) > 0) {
        }
    }
    // Readiness of the stream is looked at by the next pass; when that pass gets no packet
    // out of it, the wait after it leaves the stream out once.
    mStreamQuiet = ready > 0 && count == 2 && watched[1].revents != 0;
}

void acpVosk::wake()
{
    mWakeups.fetch_add(1);
    if (mWakeWrite >= 0 && !mWatching.load()) {
        const char byte = 1;
        // A full pipe already wakes the thread.
        (void)!::write(mWakeWrite, &byte, 1);
    }
}

// ---------------------------------------------------------------------------------------
// State and callbacks

bool acpVosk::isConnected(unsigned long ms)
{
    if (mIO == nullptr) {
        return false;
    }
    const uint64_t started = aIOInternal_MonotonicMS();
    for (;;) {
        const unsigned long last = static_cast<unsigned long>(mLastHeartbeat.load());
        unsigned long now = 0;
        if (last != 0 && !acpVoskInternal_GetTicks(mIO, &now, nullptr) &&
            acpVoskInternal_TicksSince(last, now) < mHeartbeatWindow) {
            return true;
        }
        if (aIOInternal_MonotonicMS() - started >= ms) {
            return false;
        }
        aOSInternal_MSSleep(10);
    }
}

void acpVosk::setHeartbeatCallback(heartbeatCallback callback, void* ref)
{
    if (mLock != nullptr) {
        mLock->lock();
    }
    mHeartbeatCallback = callback;
    mHeartbeatRef = ref;
    if (mLock != nullptr) {
        mLock->unlock();
    }
}

aErr acpVosk::setNotifyCmdCallback(notifyCallback callback, void* ref)
{
    mNotifyCallback = callback;
    mNotifyRef = ref;
    if (mLink == nullptr) {
        return aErrNone;
    }
    aErr code = aErrNone;
    (void)aVosk_SetNotifyCmdCallback(mLink, callback, ref, &code);
    return code;
}

aErr acpVosk::cbHeartbeat(bool flag, void* connection)
{
    acpVosk* self = static_cast<acpVosk*>(connection);
    if (self == nullptr) {
        return aErrNone;
    }
    unsigned long now = sTicks(self->mIO, "error getting time");
    // 0 means no heartbeat yet; the same moment modulo the restart stands in for it.
    if (now == 0) {
        now = acpVoskInternal_kTickModulus;
    }
    self->mLastHeartbeat.store(now);
    heartbeatCallback callback = nullptr;
    void* ref = nullptr;
    if (self->mLock != nullptr) {
        self->mLock->lock();
    }
    callback = self->mHeartbeatCallback;
    ref = self->mHeartbeatRef;
    if (self->mLock != nullptr) {
        self->mLock->unlock();
    }
    if (callback != nullptr) {
        (void)callback(flag, ref);
    }
    return aErrNone;
}

// ---------------------------------------------------------------------------------------
// Packets

void acpVosk::log(const acpString& text)
{
    if (mThread == nullptr || mEnded.load()) {
        return;
    }
    ++mQueued;
    mThread->sendMessage(new acpLogMessage(mLink, text), true);
    wake();
}

void acpVosk::sleep(unsigned long ms)
{
    aErr code = aErrNone;
    if (aIO_MSSleep(mIO, ms, &code)) {
        throw acpException(code, "insomniac");
    }
}

aPacket* acpVosk::createPacket(uint8_t address, uint8_t length, const uint8_t* data)
{
    aPacket* packet = nullptr;
    if (aPacket_Create(mLink, address, length, data, &packet, nullptr)) {
        return nullptr;
    }
    return packet;
}

void acpVosk::destroyPacket(void* packet)
{
    (void)aPacket_Destroy(mLink, static_cast<aPacket*>(packet), nullptr);
}

void acpVosk::formatPacket(acpString& text, void* packet)
{
    char buffer[100] = {};
    (void)aPacket_Format(mLink, static_cast<const aPacket*>(packet), buffer, sizeof buffer - 1, nullptr);
    buffer[sizeof buffer - 1] = '\0';
    text = buffer;
}

void acpVosk::sendPacket(void* packet)
{
    aPacket* given = static_cast<aPacket*>(packet);
    if (mThread == nullptr || mEnded.load()) {
        // Nobody will send it: it is given back now.
        if (given != nullptr) {
            (void)aPacket_Destroy(mLink, given, nullptr);
        }
        return;
    }
    const auto write = [&] {
        aErr code = aErrNone;
        (void)aVosk_SendPacket(mLink, given, &code);
        return code;
    };
    if (sWriteOrPost(*this, given != nullptr, write, [&] { return new acpSendPacketMessage(mLink, given); })) {
        wake();
    }
}

void acpVosk::sendPackets(void** packets, unsigned int count)
{
    if (packets == nullptr && count != 0) {
        throw acpException(aErrParam, "sending packets");
    }
    aPacket** copy = static_cast<aPacket**>(aMemInternal_Alloc((count != 0 ? count : 1) * sizeof(aPacket*)));
    if (copy == nullptr) {
        // The packets are still consumed.
        for (unsigned int i = 0; i < count; ++i) {
            if (packets[i] != nullptr) {
                (void)aPacket_Destroy(mLink, static_cast<aPacket*>(packets[i]), nullptr);
            }
        }
        throw aErrMemory;
    }
    for (unsigned int i = 0; i < count; ++i) {
        copy[i] = static_cast<aPacket*>(packets[i]);
    }
    if (mThread == nullptr || mEnded.load()) {
        acpSendPacketsMessage unsent(mLink, copy, count);
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (copy[i] == nullptr) {
            // Refused here, as sendPacket refuses one: on the link thread the failed send
            // would end the thread, and every caller's requests with it. The live packets
            // are given back.
            acpSendPacketsMessage unsent(mLink, copy, count);
            throw acpException(aErrConfiguration, "invalid packet");
        }
    }
    const auto write = [&] {
        aErr code = aErrNone;
        (void)aVosk_SendPackets(mLink, copy, count, &code);
        return code;
    };
    if (sWriteOrPost(*this, true, write, [&] { return new acpSendPacketsMessage(mLink, copy, count); })) {
        wake();
    }
}

template <class Match>
acpPacket* acpVosk::takeMatch(Match match)
{
    if (mLock == nullptr) {
        return nullptr;
    }
    acpPacket* found = nullptr;
    mLock->lock();
    acpListIterator<acpPacket> walk(mInbound);
    while (acpPacket* packet = walk.next()) {
        if (match(packet)) {
            found = mInbound.remove(packet);
            break;
        }
    }
    mLock->unlock();
    return found;
}

acpPacket* acpVosk::getPacket()
{
    return takeMatch([](acpPacket*) { return true; });
}

acpPacket* acpVosk::peekPacket(uint8_t address, uint8_t command)
{
    return takeMatch([address, command](acpPacket* packet) {
        return packet->getAddress() == address && packet->getLength() >= 1 && packet->getData()[0] == command;
    });
}

acpPacket* acpVosk::peekPacket(uint8_t command)
{
    return takeMatch(
        [command](acpPacket* packet) { return packet->getLength() >= 1 && packet->getData()[0] == command; });
}

uint8_t acpVosk::dropPackets(packetFilter filter, const void* ref)
{
    if (filter == nullptr || mLock == nullptr) {
        return 0;
    }
    acpList<acpPacket> dropped;
    mLock->lock();
    try {
        acpListIterator<acpPacket> walk(mInbound);
        acpPacket* packet = walk.next();
        while (packet != nullptr) {
            acpPacket* following = walk.next();
            if (filter(packet->getAddress(), packet->getData(), packet->getLength(), ref)) {
                (void)mInbound.remove(packet);
                dropped.toBack(packet);
            }
            packet = following;
        }
    } catch (...) {
        mLock->unlock();
        throw;
    }
    mLock->unlock();
    // The count saturates rather than wrapping: the list may hold more than 255.
    const unsigned int count = dropped.count();
    return static_cast<uint8_t>(count > 255 ? 255 : count);
}

template <class Match>
acpPacket* acpVosk::awaitMatch(Match match, unsigned int ms, unsigned long pause)
{
    // Elapsed time is summed pass by pass: passes are milliseconds apart, so each step is
    // measured right across the count's restart, and a wait longer than the whole cycle ends.
    unsigned long last = sTicks(mIO, "getting ticks");
    uint64_t elapsed = 0;
    bool eager = true;
    // While it can, the caller reads the link stream itself rather than have the link thread
    // read it and hand the reply over: one wake-up less per reply, and none at all while it
    // watches. One caller at a time; the others wait for the arrivals as before.
    StreamTurn turn(*this);
    bool mayRead = mThread != nullptr && !mThread->isThreadContext();
    // The stream was readable and yet gave no packet (a part of one, or a closed peer, which
    // stays readable): the next wait is a plain pause.
    bool readable = false;
    // The write of the request this wait follows (0: none), and whether the wait watched: how
    // long its reply took teaches the watch.
    uint64_t exchange = 0;
    bool watched = false;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> hold(mArrivalMutex);
            seen = mArrivals.load();
        }
        if (acpPacket* packet = takeMatch(match)) {
            if (exchange != 0) {
                aVoskWatch(mAwaitWatch).timed(watched, aVoskWatch::nowNs() - exchange);
            }
            return packet;
        }
        int descriptor = -1;
        if (mayRead && (turn.held() || turn.take())) {
            aErr code = aErrNone;
            {
                const std::lock_guard<std::mutex> order(mInboundOrder);
                aPacket* packet = nullptr;
                code = aVoskInternal_CallerTake(mLink, mSlotCopies, &packet, &descriptor);
                if (code == aErrNone) {
                    mReadAt.store(aVoskWatch::nowNs());
                    addInbound(packet);
                }
            }
            if (code == aErrNone) {
                readable = false;
                continue;
            }
            if (code != aErrNotReady || descriptor < 0) {
                // The stream is not the caller's to read now (out of step, a slot copy, a
                // heartbeat to answer): the link thread takes it back for the rest of this wait.
                mayRead = false;
                turn.give();
                wake();
                continue;
            }
        }
        if (eager) {
            eager = false;
            // Just after the request: watch for the reply a moment before sleeping.
            const uint64_t wrote = mWroteAt.load();
            if (aVoskWatch::nowNs() - std::max(wrote, mReadAt.load()) < aVoskWatch::kMaxUs * 1000u) {
                aVoskWatch watch(mAwaitWatch);
                const aVoskWatch::Plan plan = watch.plan();
                const uint64_t budget = plan.budgetNs;
                exchange = plan.timed && wrote > mReadAt.load() ? wrote : 0;
                watched = budget != 0;
                if (budget != 0) {
                    const aVoskWatch::End end = watch.watch(
                        budget,
                        [&] {
                            if (mArrivals.load() != seen) {
                                return true;
                            }
                            pollfd look{descriptor, POLLIN, 0};
                            return descriptor >= 0 && ::poll(&look, 1, 0) > 0;
                        },
                        [this] { return mWroteAt.load(); }, [this] { return mWroteAt.load() > mReadAt.load(); });
                    if (end != aVoskWatch::End::NotCame) {
                        continue;
                    }
                }
            }
        }
        if (descriptor >= 0 && !readable) {
            pollfd wait{descriptor, POLLIN, 0};
            // A pass ends at the deadline (elapsed is below ms here, or both are 0).
            readable = ::poll(&wait, 1, static_cast<int>(std::clamp<uint64_t>(ms - elapsed, 1, kCallerSliceMS))) > 0;
        } else if (mArrivals.load() == seen) {
            readable = false;
            // Ends early when a packet comes in.
            std::unique_lock<std::mutex> hold(mArrivalMutex);
            (void)mArrival.wait_for(hold, std::chrono::milliseconds(pause), [&] { return mArrivals.load() != seen; });
        }
        const unsigned long now = sTicks(mIO, "getting ticks");
        elapsed += acpVoskInternal_TicksSince(last, now);
        last = now;
        if (elapsed >= ms) {
            return nullptr;
        }
    }
}

acpPacket* acpVosk::awaitPacket(packetFilter filter, const void* ref, unsigned int ms)
{
    return awaitMatch(
        [filter, ref](acpPacket* packet) {
            return filter == nullptr || filter(packet->getAddress(), packet->getData(), packet->getLength(), ref);
        },
        ms, 2);
}

acpPacket* acpVosk::awaitPacket(packetFilter filter, const void* ref)
{
    return awaitPacket(filter, ref, static_cast<unsigned int>(mTimeout));
}

acpPacket* acpVosk::awaitPacket(uint8_t address, uint8_t command, unsigned int ms)
{
    return awaitMatch(
        [address, command](acpPacket* packet) {
            return packet->getAddress() == address && packet->getLength() >= 1 && packet->getData()[0] == command;
        },
        ms, 1);
}

acpPacket* acpVosk::awaitPacket(uint8_t address, uint8_t command)
{
    return awaitPacket(address, command, static_cast<unsigned int>(mTimeout));
}

acpPacket* acpVosk::awaitPacket(uint8_t address, uint8_t command, uint8_t sub)
{
    return awaitMatch(
        [address, command, sub](acpPacket* packet) {
            if (packet->getAddress() != address) {
                return false;
            }
            const uint8_t length = packet->getLength();
            const uint8_t* data = packet->getData();
            return (length == 2 && data[0] == 0x80 && data[1] == 0x0A) ||
                   (length >= 3 && data[0] == command && data[1] == sub);
        },
        static_cast<unsigned int>(mTimeout), 1);
}

// ---------------------------------------------------------------------------------------
// Settings

aErr acpVosk::sSettingsFromLinkSpec(void* io, void* settings, const linkspec& spec)
{
    aErr code = aErrNone;
    char text[32] = {};
    const char* linktype = "";
    if (spec.type == linkspec::USB) {
        (void)snprintf(text, sizeof text, "0x%08X", static_cast<unsigned int>(spec.usbId));
        if (aSettingFile_SetKey(io, settings, "usb_id", text, &code)) {
            return code;
        }
        linktype = "usb";
    } else if (spec.type == linkspec::IP) {
        (void)snprintf(text, sizeof text, "%d", static_cast<int>(spec.ipPort));
        if (aSettingFile_SetKey(io, settings, "ip_port", text, &code)) {
            return code;
        }
        if (aUtil_FormatIP4Address(text, spec.ipAddress, &code) ||
            aSettingFile_SetKey(io, settings, "ip_address", text, &code)) {
            return code;
        }
        linktype = "ip";
    }
    (void)aSettingFile_SetKey(io, settings, "linktype", linktype, &code);
    return code;
}
