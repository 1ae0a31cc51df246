#include "acpVosk.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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

bool acpVoskInternal_OnReceivingThread(const acpVosk& connection)
{
    return (connection.mThread != nullptr && connection.mThread->isThreadContext()) ||
           (aVoskInternal_IsValid(connection.mLink) && aVoskInternal_HoldsDrain(connection.mLink));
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
// How long the stream stays out of the link thread's wait set after a write that expects a
// reply (sReserveStream), when no await takes it meanwhile: input after a write that no await
// followed waits no longer. Ample for the moment between a write and its await; short
// against the millisecond a notification may wait. Also how often the link thread looks
// whether input waits that the caller holding the stream has not read (sReserveDue).
constexpr uint64_t kReserveNs = 1000000;
// The longest a caller reading the stream itself sleeps on it before it looks at the time
// again: its input wakes it at once, so the slice only bounds a pass. Not the pass's 1 or
// 2 ms: a timer due before the scheduler's next tick is set in the core's timer on every
// sleep, and set back when the input cancels it; on a virtual machine each is an exit, which
// took a reply from 9 to 25 us beside a busy thread on the same core.
constexpr uint64_t kCallerSliceMS = 10;

// Puts the link stream's descriptor into the link thread's wait set, or takes it out (-1);
// the link's drain lock and mWatchSet held: a write that fails may close the descriptor
// (under the drain lock), which must not happen while it is added or taken out. renew:
// registered again even when the number is the one registered, since a stream that
// reconnects may have closed that descriptor (which leaves the set with it) and been given
// the same number anew.
void sWatchStream(acpVosk& vosk, int descriptor, bool renew = false)
{
    if (vosk.mEpoll < 0 || (descriptor == vosk.mWatchedFd && !renew)) {
        return;
    }
    if (vosk.mWatchedFd >= 0 && vosk.mWatchedFd != descriptor) {
        (void)::epoll_ctl(vosk.mEpoll, EPOLL_CTL_DEL, vosk.mWatchedFd, nullptr);
    }
    vosk.mWatchedFd = -1;
    if (descriptor < 0) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = descriptor;
    // Added after it was taken out (the common case) or, renewed, still in the set.
    if (::epoll_ctl(vosk.mEpoll, EPOLL_CTL_ADD, descriptor, &event) == 0 ||
        (errno == EEXIST && ::epoll_ctl(vosk.mEpoll, EPOLL_CTL_MOD, descriptor, &event) == 0)) {
        vosk.mWatchedFd = descriptor;
    }
}

// The connection whose stream this thread last read itself in an await: a thread that
// exchanges (writes, then awaits the reply) on it.
thread_local const acpVosk* tExchanging = nullptr;

// Sets the reservation timer to expire in ns; mWatchSet held.
void sArmReserve(acpVosk& vosk, uint64_t ns)
{
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000u);
    // Never 0, which would disarm it.
    due.it_value.tv_nsec = static_cast<long>(std::max<uint64_t>(ns % 1000000000u, 1));
    vosk.mReserveArmed = ::timerfd_settime(vosk.mReserveTimer, 0, &due, nullptr) == 0;
}

// Has the reservation timer expire in kReserveNs unless it is armed already (or there is
// none); mWatchSet held.
void sArmUnlessArmed(acpVosk& vosk)
{
    if (!vosk.mReserveArmed && vosk.mReserveTimer >= 0) {
        sArmReserve(vosk, kReserveNs);
    }
}

// A thread that exchanges takes the stream out of the link thread's wait set before it
// writes its request (drain lock held), so that a quick reply does not wake the link thread
// before the thread's await takes the stream: on one CPU the peer runs, and answers, before
// the writer is back from its write. Its await puts the stream back when done. A write that
// no await follows (a command with no answer, and then the thread goes quiet) would leave the
// stream unwatched: the reservation timer, armed here unless it is already, has the link
// thread put it back kReserveNs after the last such write (sReserveDue). In an exchange loop
// that is one timer and one wake-up of the link thread a millisecond, none per exchange.
// Without the timer nothing is reserved.
void sReserveStream(acpVosk& vosk)
{
    if (tExchanging != &vosk || vosk.mEpoll < 0 || vosk.mReserveTimer < 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(vosk.mWatchSet);
    if (vosk.mCallerReads.load()) {
        return;
    }
    sWatchStream(vosk, -1);
    vosk.mReservedAt = aVoskWatch::nowNs();
    sArmUnlessArmed(vosk);
}

// Whether the descriptor has input (or a hang-up) to read now.
bool sReadable(int descriptor)
{
    pollfd look{descriptor, POLLIN, 0};
    return descriptor >= 0 && ::poll(&look, 1, 0) > 0;
}

// On the link thread, when the reservation timer has expired: the stream goes back into the
// wait set, unless it is there already (a caller's turn that ended put it back), a caller
// holds its turn (which puts it back when done), or a write reserved it again less than
// kReserveNs ago (the timer is set for what is left of that). Even when this wait left it
// out as readable without a packet (mStreamQuiet): that readiness may have been a caller's
// reply, read meanwhile, and the pause that follows would leave input unwatched for longer
// than the bound. A peer that closed costs at most one more pass per reservation.
//
// A caller that holds the stream reads what comes, as long as it runs: on a busy machine its
// core may be taken for several milliseconds, in a wait's own work or between a write and
// its await, and nobody else reads meanwhile. So the timer goes on while a caller holds its
// turn (except while the caller sleeps on the stream, which input wakes; it sets the timer
// again as it wakes, sKeepLooking), and at each expiry input that is waiting is taken over:
// the next pass reads the stream (mTakeOver) and hands the caller what is its own; a reserved
// stream goes back into the set at once. A notification then waits for a held-up caller no
// longer than kReserveNs; in an exchange loop this adds no wake-up (the writes keep the timer
// going as it is), in a long wait one a slice of the caller's sleep.
void sReserveDue(acpVosk& vosk)
{
    uint64_t expiries = 0;
    (void)!::read(vosk.mReserveTimer, &expiries, sizeof expiries);
    if (!aVoskInternal_IsValid(vosk.mLink)) {
        std::lock_guard<std::mutex> hold(vosk.mWatchSet);
        vosk.mReserveArmed = false;
        return;
    }
    const aVoskInternal_DrainHold drain(vosk.mLink);
    std::lock_guard<std::mutex> hold(vosk.mWatchSet);
    vosk.mReserveArmed = false;
    if (vosk.mWatchedFd >= 0) {
        return;
    }
    const int descriptor = aStreamInternal_Descriptor(vosk.mLink->moduleStream);
    if (vosk.mCallerReads.load()) {
        vosk.mTakeOver = sReadable(descriptor);
        if (vosk.mTakeOver || !vosk.mCallerPolls.load()) {
            sArmReserve(vosk, kReserveNs);
        }
        return;
    }
    const uint64_t age = aVoskWatch::nowNs() - vosk.mReservedAt;
    if (age < kReserveNs && !sReadable(descriptor)) {
        sArmReserve(vosk, kReserveNs - age);
        return;
    }
    sWatchStream(vosk, descriptor);
}

// A caller holding the stream woke from its sleep on it: the link thread looks again in
// kReserveNs whether input waits unread (sReserveDue), unless it is to already.
void sKeepLooking(acpVosk& vosk)
{
    std::lock_guard<std::mutex> hold(vosk.mWatchSet);
    if (vosk.mCallerReads.load()) {
        sArmUnlessArmed(vosk);
    }
}

// Writes a caller's packets to the link stream on its own thread, sparing it the hand-over to
// the link thread and back: only when nothing it posted before is still queued for the link
// thread (which holds mSendOrder while it handles a message), and never on the link thread,
// whose callbacks post. A failed write is left for the link thread to end with, as its own
// would. False when the packets are to be posted instead (write not called).
template <class Write>
bool sWroteAtOnce(acpVosk& vosk, Write write)
{
    // Inside a callback of a drain on this thread (a relay write's) the drain lock is this
    // thread's already: the packets are posted.
    if (!aVoskInternal_IsValid(vosk.mLink) || acpVoskInternal_OnReceivingThread(vosk)) {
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
    sReserveStream(vosk);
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
// that one of them may take it) when the wait ends. While a caller holds it the stream is
// out of the link thread's wait set, so the caller's replies do not wake the link thread;
// the moment it is given back the stream is in the set again, so input that comes after the
// caller is done wakes the link thread at once. Set and flag change together, under
// mWatchSet.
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
        if (mVosk.mSlotCopies.load() != 0 || mVosk.mEnded.load()) {
            return false;
        }
        const aVoskInternal_DrainHold drain(mVosk.mLink);
        std::lock_guard<std::mutex> hold(mVosk.mWatchSet);
        bool free = false;
        mHeld = mVosk.mCallerReads.compare_exchange_strong(free, true);
        if (mHeld) {
            sWatchStream(mVosk, -1);
            // The link thread looks now and then whether input waits unread (sReserveDue).
            sArmUnlessArmed(mVosk);
        }
        return mHeld;
    }
    // tell: the other waiters are told, so that one of them may take the turn; not when it
    // is handed to the link thread for a moment.
    void give(bool tell = true)
    {
        if (!mHeld) {
            return;
        }
        mHeld = false;
        {
            const aVoskInternal_DrainHold drain(mVosk.mLink);
            std::lock_guard<std::mutex> hold(mVosk.mWatchSet);
            mVosk.mCallerReads.store(false);
            sWatchStream(mVosk, aStreamInternal_Descriptor(mVosk.mLink->moduleStream));
        }
        if (!tell) {
            return;
        }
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
    if (mEpoll >= 0) {
        (void)::close(mEpoll);
    }
    if (mTurnPoke >= 0) {
        (void)::close(mTurnPoke);
    }
    if (mReserveTimer >= 0) {
        (void)::close(mReserveTimer);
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
    if (mLock != nullptr) {
        mLock->lock();
    }
    if (mNotifyCallback != nullptr) {
        (void)aVosk_SetNotifyCmdCallback(mLink, mNotifyCallback, mNotifyRef, nullptr);
    }
    if (mLock != nullptr) {
        mLock->unlock();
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
    if (mTurnPoke < 0) {
        mTurnPoke = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (mEpoll < 0 && mWakeRead >= 0) {
        // The link thread's wait set: the wake pipe always, the stream while no caller reads
        // it. Without it the thread looks every idle wait instead.
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = mWakeRead;
        if (epoll >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, mWakeRead, &event) != 0) {
            (void)::close(epoll);
        } else {
            mEpoll = epoll;
        }
        // And the reservation timer (sReserveStream); without it the stream is never kept out.
        const int timer = mEpoll >= 0 ? ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK) : -1;
        event.data.fd = timer;
        if (timer >= 0 && ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, timer, &event) != 0) {
            (void)::close(timer);
        } else {
            mReserveTimer = timer;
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
                // While a caller reads the stream itself, only what it left here is taken,
                // unless input waited unread (sReserveDue).
                aPacket* packet = nullptr;
                const bool fromStream = !mCallerReads.load() || mTakeOver;
                mTakeOver = false;
                got = (fromStream ? !aVosk_GetPacket(mLink, nullptr, nullptr, 0, &packet, nullptr)
                                  : aVoskInternal_TakeDrained(mLink, &packet) == aErrNone) &&
                      packet != nullptr;
                if (got) {
                    mStreamQuiet = false;
                    mBusyAt = aVoskWatch::nowNs();
                    mReadAt.store(mBusyAt);
                    addInbound(packet);
                    // A caller holding the stream sleeps on it, not on the arrivals.
                    if (mCallerReads.load() && mTurnPoke >= 0) {
                        const uint64_t one = 1;
                        (void)!::write(mTurnPoke, &one, sizeof one);
                    }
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
    if (mWakeRead < 0 || mEpoll < 0) {
        (void)mThread->yield(static_cast<unsigned long>(mIdleWait));
        return;
    }
    int descriptor = -1;
    bool inStep = false;
    // Whenever no caller reads the stream, this thread watches it: input never waits for a
    // timed look. A caller that takes the stream takes it out of the set, and puts it back
    // when it is done (StreamTurn), so its replies do not wake this thread.
    bool streamWatched = false;
    if (aVoskInternal_IsValid(mLink)) {
        const aVoskInternal_DrainHold drain(mLink);
        descriptor = aStreamInternal_Descriptor(mLink->moduleStream);
        inStep = mLink->moduleSync.phase == 0 && mLink->relayStream == nullptr;
        const bool inputWaiting = !mLink->moduleInput.empty();
        std::lock_guard<std::mutex> hold(mWatchSet);
        streamWatched = descriptor >= 0 && !mStreamQuiet && !mCallerReads.load();
        // Bytes read ahead of a drain that stopped short (a lost packet) are not in the
        // stream any more: no wait would see them.
        if (streamWatched && inputWaiting) {
            return;
        }
        sWatchStream(*this, streamWatched ? descriptor : -1, true);
    }
    bool wakeReady = false;
    bool streamReady = false;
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
                    streamReady = streamWatched && !mCallerReads.load() && sReadable(descriptor);
                    return streamReady;
                },
                [this] { return mWroteAt.load() > mReadAt.load(); });
            mWatching.store(false);
            // Read after the flag is down: a wake() that still saw it up is counted here, any
            // later one writes the pipe.
            if (mWakeups.load() != mWakeupsSeen) {
                return;
            }
            if (streamReady) {
                // Only the stream was looked at: its readiness is the next pass's business.
                mStreamQuiet = false;
                return;
            }
        }
    }
    // Resting long is for a link whose input wakes this thread (or the caller reading it in
    // its place): in step, with a descriptor that showed no readiness without a packet.
    const uint64_t pause =
        !mStopping.load() && descriptor >= 0 && !mStreamQuiet && inStep ? kRestMS : mIdleWait;
    const uint64_t started = aIOInternal_MonotonicMS();
    for (;;) {
        const uint64_t spent = aIOInternal_MonotonicMS() - started;
        if (spent >= pause) {
            break;
        }
        epoll_event events[3] = {};
        const int ready = ::epoll_wait(mEpoll, events, 3, static_cast<int>(pause - spent));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        bool reserveDue = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == mWakeRead) {
                wakeReady = true;
            } else if (events[i].data.fd == mReserveTimer) {
                reserveDue = true;
            } else {
                streamReady = true;
            }
        }
        // The timer alone: the stream is back in the set (or still reserved), and the rest
        // goes on; a pass now would put a reserved stream back early.
        if (reserveDue) {
            sReserveDue(*this);
            if (!wakeReady && !streamReady && !mTakeOver) {
                continue;
            }
        }
        break;
    }
    if (wakeReady) {
        char bytes[64];
        while (::read(mWakeRead, bytes, sizeof bytes) > 0) {
        }
    }
    // Readiness of the stream is looked at by the next pass; when that pass gets no packet
    // out of it, the wait after it leaves the stream out once.
    mStreamQuiet = streamReady;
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
    // Callbacks may set it on the link thread while the host sets it on its own: the copy
    // kept here and the link's are set together.
    if (mLock != nullptr) {
        mLock->lock();
    }
    mNotifyCallback = callback;
    mNotifyRef = ref;
    aErr code = aErrNone;
    if (mLink != nullptr) {
        (void)aVosk_SetNotifyCmdCallback(mLink, callback, ref, &code);
    }
    if (mLock != nullptr) {
        mLock->unlock();
    }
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
    // A watch before sleeping never outlasts the wait.
    const uint64_t endNs = aVoskWatch::nowNs() + static_cast<uint64_t>(ms) * 1000000u;
    bool eager = true;
    // While it can, the caller reads the link stream itself rather than have the link thread
    // read it and hand the reply over: one wake-up less per reply, and none at all while it
    // watches. One caller at a time; the others wait for the arrivals as before. Never on the
    // link thread, nor inside a callback that a drain on this thread runs (a relay write's):
    // that drain holds the stream, and the link thread may be waiting for it while it holds
    // the inbound order.
    StreamTurn turn(*this);
    bool mayRead = mThread != nullptr && !acpVoskInternal_OnReceivingThread(*this);
    // The stream was readable and yet gave no packet (a part of one, or a closed peer, which
    // stays readable): the next wait is a plain pause.
    bool readable = false;
    // The write of the request this wait follows (0: none), and whether the wait watched: how
    // long its reply took teaches the watch.
    uint64_t exchange = 0;
    bool watched = false;
    // This pass left the stream to the link thread: the next one does not read it.
    bool handedOver = false;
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
        if (mayRead && !handedOver && (turn.held() || turn.take())) {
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
            tExchanging = this;
            if (code == aErrNone) {
                readable = false;
                continue;
            }
            if (code != aErrNotReady || descriptor < 0) {
                tExchanging = nullptr;
                // What came is the link thread's to handle first (a heartbeat to answer, a
                // notification, tunnelled data), or the stream is not the caller's to read now
                // (out of step, a slot copy). The link thread, woken, takes the stream for a
                // pause, in which it hands over whatever comes, and then this caller reads on.
                // A stream without a descriptor cannot be slept on here: it stays the link
                // thread's for the rest of this wait, as each of its passes looks at it.
                mayRead = code != aErrNotReady;
                handedOver = true;
                descriptor = -1;
                turn.give(false);
                wake();
            }
        }
        if (eager) {
            eager = false;
            // Just after the request: watch for the reply a moment before sleeping.
            const uint64_t wrote = mWroteAt.load();
            const uint64_t now = aVoskWatch::nowNs();
            if (now - std::max(wrote, mReadAt.load()) < aVoskWatch::kMaxUs * 1000u) {
                aVoskWatch watch(mAwaitWatch);
                const aVoskWatch::Plan plan = watch.plan();
                const uint64_t budget = std::min(plan.budgetNs, endNs > now ? endNs - now : 0);
                exchange = plan.timed && wrote > mReadAt.load() ? wrote : 0;
                watched = budget != 0;
                if (budget != 0) {
                    const aVoskWatch::End end = watch.watch(
                        budget,
                        [&] {
                            if (mArrivals.load() != seen) {
                                return true;
                            }
                            return sReadable(descriptor);
                        },
                        [this] { return mWroteAt.load() > mReadAt.load(); });
                    if (end != aVoskWatch::End::NotCame) {
                        continue;
                    }
                }
            }
        }
        if (descriptor >= 0 && !readable) {
            // The link thread may have read the stream in the moment before this caller took
            // it (its pass had begun): what it hands over then pokes this caller.
            pollfd wait[2] = {{descriptor, POLLIN, 0}, {mTurnPoke, POLLIN, 0}};
            const nfds_t count = mTurnPoke >= 0 ? 2 : 1;
            // A pass ends at the deadline (elapsed is below ms here, or both are 0).
            mCallerPolls.store(true);
            const int ready =
                ::poll(wait, count, static_cast<int>(std::clamp<uint64_t>(ms - elapsed, 1, kCallerSliceMS)));
            mCallerPolls.store(false);
            sKeepLooking(*this);
            readable = ready > 0 && wait[0].revents != 0;
            if (ready > 0 && count == 2 && wait[1].revents != 0) {
                uint64_t pokes = 0;
                (void)!::read(mTurnPoke, &pokes, sizeof pokes);
            }
        } else if (mArrivals.load() == seen) {
            readable = false;
            // Ends early when a packet comes in.
            std::unique_lock<std::mutex> hold(mArrivalMutex);
            (void)mArrival.wait_for(hold, std::chrono::milliseconds(pause), [&] { return mArrivals.load() != seen; });
        }
        handedOver = false;
        const unsigned long now = sTicks(mIO, "getting ticks");
        elapsed += acpVoskInternal_TicksSince(last, now);
        last = now;
        if (elapsed >= ms) {
            // What came while this caller slept is still its own.
            return takeMatch(match);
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
