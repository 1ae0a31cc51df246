#include "unix_acpThread.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <limits>

#include "aIOTimeInternal.h"
#include "aOSSleep.h"
#include "acpThreadInternal.h"

aThreadInternal_CreateFunction aThreadInternal_Create = pthread_create;
std::atomic<unsigned long> aThreadInternal_StopWaitMS{5000};

namespace {

// How long a synchronous sender waits.
constexpr unsigned long kWaitMS = 5000;

// The moment ms milliseconds from now on the monotonic clock, the clock both conditions are
// made to wait on. A wait too long to express ends at the clock's far end.
timespec sDeadlineAfter(unsigned long ms)
{
    timespec when{};
    (void)clock_gettime(CLOCK_MONOTONIC, &when);
    const unsigned long seconds = ms / 1000ul;
    const long nanoseconds = static_cast<long>(ms % 1000ul) * 1000000l;
    constexpr time_t kFar = std::numeric_limits<time_t>::max();
    if (seconds > static_cast<unsigned long>(kFar - when.tv_sec - 1)) {
        when.tv_sec = kFar;
        when.tv_nsec = 999999999l;
        return when;
    }
    when.tv_sec += static_cast<time_t>(seconds);
    when.tv_nsec += nanoseconds;
    if (when.tv_nsec >= 1000000000l) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000l;
    }
    return when;
}

bool sMakeMonotonicCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) {
        return false;
    }
    bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                pthread_cond_init(condition, &attributes) == 0;
    (void)pthread_condattr_destroy(&attributes);
    return made;
}

}  // namespace

// The thread procedure and the destructor's helpers, kept out of the class so they are not
// exported with it.
struct unix_acpThreadInternal {
    static void* main(void* context)
    {
        unix_acpThread* self = static_cast<unix_acpThread*>(context);
        // Once run() has returned the object may be half destroyed (a destructor that gave
        // up waiting leaves it allocated, but no longer a unix_acpThread), so from then on
        // only these flags are touched, and not through the object.
        std::atomic<bool>& running = self->mRunning;
        std::atomic<bool>& done = self->mDone;
        std::atomic<bool>& finished = self->mFinished;
        acpRunable* runable = self->mRunable;
        self->mThreadId.store(pthread_self());
        running.store(true);
        // No autorelease pool on this platform: the pool flag changes nothing.
        if (runable != nullptr) {
            // Whatever escapes run() ends the thread like an acpException does: quietly,
            // with result -1. Nothing may cross the thread boundary.
            try {
                (void)runable->run();
            } catch (...) {
            }
        }
        running.store(false);
        done.store(true);
        if (pthread_detach(pthread_self()) != 0) {
            fputs("unable to detach thread on creation\n", stderr);
        }
        // The last touch of the object: once this is seen the owner may free it.
        finished.store(true);
        return nullptr;
    }

    // Waits up to the stop wait (5 s) for the thread procedure to finish; false when it did not.
    static bool awaitFinish(unix_acpThread* self)
    {
        const uint64_t start = aIOInternal_MonotonicMS();
        const unsigned long limit = aThreadInternal_StopWaitMS.load();
        while (!self->mFinished.load()) {
            if (aIOInternal_MonotonicMS() - start >= limit) {
                return self->mFinished.load();
            }
            aOSInternal_MSSleep(1);
        }
        return true;
    }

    // Waits until no synchronous sender is inside sendMessage. Each gives up after its own
    // 5 s, so this ends too; false only if one is stuck beyond that.
    static bool awaitSenders(unix_acpThread* self)
    {
        const timespec deadline = sDeadlineAfter(kWaitMS + 1000ul);
        (void)pthread_mutex_lock(&self->mReplyMutex);
        int waited = 0;
        while (self->mWaitingSenders != 0 && waited != ETIMEDOUT) {
            waited = pthread_cond_timedwait(&self->mReplyCondition, &self->mReplyMutex, &deadline);
        }
        const bool none = self->mWaitingSenders == 0;
        (void)pthread_mutex_unlock(&self->mReplyMutex);
        return none;
    }

    static void wake(unix_acpThread* self)
    {
        (void)pthread_mutex_lock(&self->mWakeMutex);
        (void)pthread_cond_signal(&self->mWakeCondition);
        (void)pthread_mutex_unlock(&self->mWakeMutex);
    }
};

unix_acpThread::unix_acpThread(const char* name, bool pool)
    : acpThread(name),
      mReady(false),
      mPool(pool),
      mQueueMutex(),
      mWakeMutex(),
      mWakeCondition(),
      mReplyMutex(),
      mReplyCondition(),
      mHandle(),
      mStarted(false),
      mFinished(false),
      mWaitingSenders(0)
{
    // Default mutex attributes cannot fail to apply on the systems the library runs on;
    // the conditions wait on the monotonic clock, so setting the time of day moves no
    // time-out.
    (void)pthread_mutex_init(&mQueueMutex, nullptr);
    (void)pthread_mutex_init(&mReplyMutex, nullptr);
    (void)pthread_mutex_init(&mWakeMutex, nullptr);
    const bool reply = sMakeMonotonicCondition(&mReplyCondition);
    const bool wake = sMakeMonotonicCondition(&mWakeCondition);
    if (reply && wake) {
        mReady = true;
    } else {
        if (reply) {
            (void)pthread_cond_destroy(&mReplyCondition);
        }
        if (wake) {
            (void)pthread_cond_destroy(&mWakeCondition);
        }
        (void)pthread_mutex_destroy(&mQueueMutex);
        (void)pthread_mutex_destroy(&mReplyMutex);
        (void)pthread_mutex_destroy(&mWakeMutex);
    }
}

unix_acpThread::~unix_acpThread()
{
    if (mStarted.load() && !mFinished.load()) {
        // Ask the runnable to stop, and cut short a wait it may be in.
        mDone.store(true);
        if (mReady) {
            unix_acpThreadInternal::wake(this);
        }
        if (!unix_acpThreadInternal::awaitFinish(this)) {
            // Throwing from here would end the process. The thread still runs and may use
            // anything of this object, so all of it stays as it is, for good.
            fprintf(stderr, "thread (%s) not stopping\n", mName.text());
            aThreadInternal_Keep(this);
            return;
        }
    }
    if (mReady) {
        // Queued messages go first, while their senders can still be released.
        while (acpMessage* message = getMessage()) {
            delete message;
        }
        if (!unix_acpThreadInternal::awaitSenders(this)) {
            fprintf(stderr, "thread (%s) not stopping\n", mName.text());
            aThreadInternal_Keep(this);
            return;
        }
        (void)pthread_cond_destroy(&mWakeCondition);
        (void)pthread_cond_destroy(&mReplyCondition);
        (void)pthread_mutex_destroy(&mQueueMutex);
        (void)pthread_mutex_destroy(&mWakeMutex);
        (void)pthread_mutex_destroy(&mReplyMutex);
        mReady = false;
    }
    mThreadId.store(static_cast<pthread_t>(-1));
    mStarterId.store(static_cast<pthread_t>(-1));
    mRunable = nullptr;
    mDone.store(true);
}

void unix_acpThread::start(acpRunable* runable)
{
    if (!mReady || mStarted.load()) {
        return;
    }
    mStarterId.store(pthread_self());
    mRunable = runable;
    mStarted.store(true);
    const int failure = aThreadInternal_Create(&mHandle, nullptr, unix_acpThreadInternal::main, this);
    if (failure != 0) {
        fprintf(stderr, "unable to create thread (%d)\n", failure);
        mHandle = pthread_t();
        mStarted.store(false);
        // The runnable never runs: the thread is over before it began, and whoever waits for
        // it must learn so.
        mDone.store(true);
    }
}

void unix_acpThread::sendMessage(acpMessage* message, bool async)
{
    if (message == nullptr) {
        return;
    }
    if (!mReady) {
        delete message;
        return;
    }
    // Set by sync() under the reply mutex when this message is done with; lives only as long
    // as this call, and the message forgets it before the call returns.
    bool replied = false;
    if (!async) {
        (void)pthread_mutex_lock(&mReplyMutex);
        ++mWaitingSenders;
        message->mThread = this;
        message->mReplyCondition = &mReplyCondition;
        message->mReplied = &replied;
        (void)pthread_mutex_unlock(&mReplyMutex);
    }

    (void)pthread_mutex_lock(&mQueueMutex);
    try {
        mQueue.toFront(message);
    } catch (...) {
        (void)pthread_mutex_unlock(&mQueueMutex);
        // The message was ours from the call on: it goes, and its deletion releases this
        // very send.
        delete message;
        if (!async) {
            (void)pthread_mutex_lock(&mReplyMutex);
            --mWaitingSenders;
            (void)pthread_cond_broadcast(&mReplyCondition);
            (void)pthread_mutex_unlock(&mReplyMutex);
        }
        throw;
    }
    (void)pthread_mutex_unlock(&mQueueMutex);

    unix_acpThreadInternal::wake(this);

    if (async) {
        return;
    }
    const timespec deadline = sDeadlineAfter(kWaitMS);
    (void)pthread_mutex_lock(&mReplyMutex);
    int waited = 0;
    while (!replied && waited != ETIMEDOUT) {
        waited = pthread_cond_timedwait(&mReplyCondition, &mReplyMutex, &deadline);
    }
    if (!replied) {
        // Not done yet, so the message still exists (its deletion would have set the flag
        // under this mutex): it forgets this send, which is about to end.
        message->mReplied = nullptr;
    }
    --mWaitingSenders;
    // A destructor may be waiting for the last sender to leave.
    if (mWaitingSenders == 0) {
        (void)pthread_cond_broadcast(&mReplyCondition);
    }
    (void)pthread_mutex_unlock(&mReplyMutex);
}

acpMessage* unix_acpThread::getMessage()
{
    if (!mReady) {
        return nullptr;
    }
    (void)pthread_mutex_lock(&mQueueMutex);
    acpMessage* message = mQueue.removeTail();
    (void)pthread_mutex_unlock(&mQueueMutex);
    return message;
}

bool unix_acpThread::yield(unsigned long ms)
{
    if (ms == 0 || !mReady) {
        return false;
    }
    const timespec deadline = sDeadlineAfter(ms);
    // The queue is looked at under the wake mutex: a sender signals under it too, so a
    // message queued after the look still wakes this wait.
    (void)pthread_mutex_lock(&mWakeMutex);
    (void)pthread_mutex_lock(&mQueueMutex);
    const bool queued = mQueue.count() != 0;
    (void)pthread_mutex_unlock(&mQueueMutex);
    int waited = 0;
    if (!queued) {
        waited = pthread_cond_timedwait(&mWakeCondition, &mWakeMutex, &deadline);
    }
    (void)pthread_mutex_unlock(&mWakeMutex);
    return waited == ETIMEDOUT;
}

bool unix_acpThread::isThreadContext()
{
    return pthread_equal(pthread_self(), mThreadId.load()) != 0;
}

void unix_acpThread::sync(acpMessage* message)
{
    if (message == nullptr || !mReady) {
        return;
    }
    (void)pthread_mutex_lock(&mReplyMutex);
    if (message->mReplied != nullptr) {
        *message->mReplied = true;
        message->mReplied = nullptr;
    }
    // One condition serves every sender of this thread: all of them look at their own flag.
    pthread_cond_t* condition = message->mReplyCondition != nullptr ? message->mReplyCondition : &mReplyCondition;
    (void)pthread_cond_broadcast(condition);
    (void)pthread_mutex_unlock(&mReplyMutex);
}
