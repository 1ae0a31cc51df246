// Threads with message queues: order, waiting, synchronous sends, and deleting a thread at
// awkward moments.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LimitFor.h"
#include "OutputCapture.h"
#include "acpException.h"
#include "acpThreadInternal.h"
#include "unix_acpThread.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Polls until the condition holds or ms have passed; the condition's last answer.
bool waitFor(const std::function<bool()>& condition, long ms = 5000)
{
    const Clock::time_point start = Clock::now();
    while (!condition()) {
        if (msSince(start) > ms) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The inner state a test needs to look at or to hold still. The thread objects themselves
// stay plain unix_acpThread: a subclass would change the object's type while it is being
// destroyed, under the feet of a runnable that is still asking it whether it is done.
struct Peek : unix_acpThread {
    static bool running(unix_acpThread& thread) { return (thread.*(&Peek::mRunning)).load(); }
    static pthread_mutex_t* wakeMutex(unix_acpThread& thread) { return &(thread.*(&Peek::mWakeMutex)); }
    static unsigned queued(unix_acpThread& thread)
    {
        pthread_mutex_t* lock = &(thread.*(&Peek::mQueueMutex));
        pthread_mutex_lock(lock);
        const unsigned count = (thread.*(&Peek::mQueue)).count();
        pthread_mutex_unlock(lock);
        return count;
    }
    // Queues a message the way a send does, but without waking anyone.
    static void queueUnannounced(unix_acpThread& thread, acpMessage* message)
    {
        pthread_mutex_t* lock = &(thread.*(&Peek::mQueueMutex));
        pthread_mutex_lock(lock);
        (thread.*(&Peek::mQueue)).toFront(message);
        pthread_mutex_unlock(lock);
    }
};

std::unique_ptr<unix_acpThread> makeThread(const char* name = "test")
{
    return std::unique_ptr<unix_acpThread>(new unix_acpThread(name, false));
}

// What messages saw: the order they were processed in, where, and how many were deleted.
struct Journal {
    std::mutex lock;
    std::vector<int> processed;
    std::atomic<int> onTheThread{0};
    std::atomic<int> deleted{0};

    std::vector<int> order()
    {
        std::lock_guard<std::mutex> guard(lock);
        return processed;
    }
};

class JournalMessage : public acpMessage {
public:
    JournalMessage(Journal& journal, int id, acpThread* receiver = nullptr)
        : mJournal(journal), mId(id), mReceiver(receiver)
    {
    }
    ~JournalMessage() override { ++mJournal.deleted; }
    void process() override
    {
        if (mReceiver != nullptr && mReceiver->isThreadContext()) {
            ++mJournal.onTheThread;
        }
        std::lock_guard<std::mutex> guard(mJournal.lock);
        mJournal.processed.push_back(mId);
    }

private:
    Journal& mJournal;
    int mId;
    acpThread* mReceiver;
};

// The usual loop: handle everything queued, then wait a little, until asked to stop.
class MessageLoop : public acpRunable {
public:
    explicit MessageLoop(acpThread*& thread, unsigned long yieldMS = 20) : mThread(thread), mYield(yieldMS) {}
    int run() override
    {
        while (!mThread->isDone()) {
            while (mThread->handleMessage()) {
            }
            (void)mThread->yield(mYield);
        }
        return 0;
    }

private:
    acpThread*& mThread;
    unsigned long mYield;
};

// Handles nothing on its own: deletes the oldest queued message unprocessed each time the
// test asks, and stops when asked.
class OnRequest : public acpRunable {
public:
    explicit OnRequest(acpThread*& thread) : mThread(thread) {}
    int run() override
    {
        while (!mThread->isDone()) {
            if (mDeletions.load() > 0) {
                acpMessage* message = mThread->getMessage();
                if (message != nullptr) {
                    delete message;
                    --mDeletions;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    std::atomic<int> mDeletions{0};

private:
    acpThread*& mThread;
};

TEST(acpThread, AsyncMessagesAreHandledInSendingOrderOnTheThread)
{
    Journal journal;
    acpThread* raw = nullptr;
    MessageLoop loop(raw);
    std::unique_ptr<unix_acpThread> thread = makeThread();
    raw = thread.get();
    thread->start(&loop);
    for (int id = 1; id <= 3; ++id) {
        thread->sendMessage(new JournalMessage(journal, id, raw), true);
    }
    ASSERT_TRUE(waitFor([&] { return journal.deleted.load() == 3; }));
    EXPECT_EQ(journal.order(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(journal.onTheThread.load(), 3);
    EXPECT_FALSE(thread->isThreadContext());
}

TEST(acpThread, AnEmptyQueueGivesNothing)
{
    unix_acpThread thread("test", false);
    EXPECT_EQ(thread.getMessage(), nullptr);
    EXPECT_FALSE(thread.handleMessage());
    EXPECT_FALSE(thread.isDone());
    EXPECT_FALSE(thread.isThreadContext());
}

TEST(acpThread, YieldWaitsForAMessageOrForItsTime)
{
    Journal journal;
    unix_acpThread thread("test", false);

    Clock::time_point start = Clock::now();
    EXPECT_FALSE(thread.yield(0));
    EXPECT_LT(msSince(start), 500);

    start = Clock::now();
    EXPECT_TRUE(thread.yield(50));
    EXPECT_GE(msSince(start), 50);
    EXPECT_LT(msSince(start), 1000);

    // A message sent during the wait ends it early.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        thread.sendMessage(new JournalMessage(journal, 1), true);
    });
    start = Clock::now();
    EXPECT_FALSE(thread.yield(5000));
    EXPECT_LT(msSince(start), 2500);
    sender.join();

    // A message already queued: no wait at all.
    start = Clock::now();
    EXPECT_FALSE(thread.yield(5000));
    EXPECT_LT(msSince(start), 1000);
}

// A message that arrives after yield has looked at the queue but before it waits must still
// end the wait: the look and the wait happen under the one mutex senders signal under.
TEST(acpThread, YieldSeesAMessageThatArrivesJustBeforeItWaits)
{
    Journal journal;
    unix_acpThread thread("test", false);
    pthread_mutex_lock(Peek::wakeMutex(thread));
    std::atomic<long> waited{-1};
    std::atomic<bool> timedOut{false};
    std::thread waiter([&] {
        const Clock::time_point start = Clock::now();
        timedOut = thread.yield(3000);
        waited = msSince(start);
    });
    // The waiter is now held at the wake mutex, and the message comes with no signal, as if
    // its signal had already gone by.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Peek::queueUnannounced(thread, new JournalMessage(journal, 1));
    pthread_mutex_unlock(Peek::wakeMutex(thread));
    waiter.join();
    EXPECT_FALSE(timedOut.load());
    EXPECT_LT(waited.load(), 1500);
}

// Each send returns as soon as its own message is processed and deleted, however early the
// thread gets to it; a completion that comes before the sender starts waiting is not lost.
TEST(acpThread, ASynchronousSendReturnsWhenItsMessageIsDone)
{
    Journal journal;
    acpThread* raw = nullptr;
    MessageLoop loop(raw, 1);
    std::unique_ptr<unix_acpThread> thread = makeThread();
    raw = thread.get();
    thread->start(&loop);

    const Clock::time_point all = Clock::now();
    long slowest = 0;
    for (int id = 1; id <= 200; ++id) {
        const Clock::time_point start = Clock::now();
        thread->sendMessage(new JournalMessage(journal, id), false);
        slowest = std::max(slowest, msSince(start));
        ASSERT_EQ(journal.deleted.load(), id) << "send " << id << " returned before its message was done";
    }
    EXPECT_LT(slowest, 1000);
    EXPECT_LT(msSince(all), 4000);
    EXPECT_EQ(journal.order().size(), 200u);
}

// Sends from one function at one depth, so both calls keep their state at the same place.
long timedSend(acpThread& thread, acpMessage* message)
{
    const Clock::time_point start = Clock::now();
    thread.sendMessage(message, false);
    return msSince(start);
}

// A sender whose message is not handled gives up after 5 s. Its message, deleted later,
// must neither release another sender nor touch what the first send has left behind.
TEST(acpThread, ASynchronousSendGivesUpAfterFiveSecondsAndIsForgotten)
{
    Journal journal;
    acpThread* raw = nullptr;
    OnRequest runable(raw);
    std::unique_ptr<unix_acpThread> thread = makeThread();
    raw = thread.get();
    thread->start(&runable);

    const long first = timedSend(*thread, new JournalMessage(journal, 1));
    EXPECT_GE(first, 4900);
    EXPECT_LT(first, 7000);

    // While the second send waits, the first message is deleted unprocessed.
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        runable.mDeletions = 1;
    });
    const long second = timedSend(*thread, new JournalMessage(journal, 2));
    helper.join();
    EXPECT_EQ(journal.deleted.load(), 1);
    EXPECT_GE(second, 4900) << "another message's deletion released this send";
    EXPECT_TRUE(journal.order().empty());
}

TEST(acpThread, DeletingTheThreadReleasesAWaitingSender)
{
    Journal journal;
    acpThread* raw = nullptr;
    OnRequest runable(raw);
    std::unique_ptr<unix_acpThread> thread = makeThread();
    raw = thread.get();
    thread->start(&runable);

    std::atomic<long> waited{-1};
    std::thread sender([&] { waited = timedSend(*raw, new JournalMessage(journal, 1)); });
    ASSERT_TRUE(waitFor([&] { return Peek::queued(*thread) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.reset();
    sender.join();
    EXPECT_EQ(journal.deleted.load(), 1);
    EXPECT_LT(waited.load(), 2000);
}

TEST(acpThread, QueuedMessagesAreDeletedWithTheThread)
{
    Journal journal;
    auto thread = makeThread();
    for (int id = 1; id <= 3; ++id) {
        thread->sendMessage(new JournalMessage(journal, id), true);
    }
    thread.reset();
    EXPECT_EQ(journal.deleted.load(), 3);
    EXPECT_TRUE(journal.order().empty());
}

class Counting : public acpRunable {
public:
    explicit Counting(int spinMicroseconds = 0) : mSpin(spinMicroseconds) {}
    int run() override
    {
        if (mSpin > 0) {
            const Clock::time_point start = Clock::now();
            while (Clock::now() - start < std::chrono::microseconds(mSpin)) {
            }
        }
        ++mReturned;
        return 0;
    }
    std::atomic<int> mReturned{0};

private:
    int mSpin;
};

// The thread's last touch of its object must come before the destructor ends, whether the
// thread has not even begun or its runnable is just returning. (The sanitizer builds see
// any touch after the object is gone.)
TEST(acpThread, DeletingAThreadAtAnyMomentWaitsForIt)
{
    for (int spin : {0, 20, 200}) {
        Counting runable(spin);
        for (int round = 1; round <= 100; ++round) {
            auto thread = makeThread();
            thread->start(&runable);
            if (spin > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(round % 2 == 0 ? spin : 0));
            }
            thread.reset();
            ASSERT_EQ(runable.mReturned.load(), round) << "spin " << spin;
        }
    }
}

// Ignores the request to stop until the test lets it go, then asks its thread once more.
class Stubborn : public acpRunable {
public:
    explicit Stubborn(acpThread*& thread) : mThread(thread) {}
    int run() override
    {
        mStarted = true;
        while (!mRelease.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        mSawDone = mThread->isDone();
        mFinished = true;
        return 0;
    }
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mRelease{false};
    std::atomic<bool> mSawDone{false};
    std::atomic<bool> mFinished{false};

private:
    acpThread*& mThread;
};

// Throwing from a destructor would end the process: the report goes to standard error, and
// the object stays allocated for the thread that is still running, which may still ask
// whether it is done and ends without touching freed memory.
TEST(acpThread, AThreadThatDoesNotStopIsReportedAndKeepsItsObject)
{
    acpThread* raw = nullptr;
    Stubborn runable(raw);
    raw = new unix_acpThread("stubborn", false);
    raw->start(&runable);
    ASSERT_TRUE(waitFor([&] { return runable.mStarted.load(); }));

    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    const Clock::time_point start = Clock::now();
    delete raw;
    const long took = msSince(start);
    EXPECT_EQ(capture.err(), "thread (stubborn) not stopping\n");
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 7000);

    runable.mRelease = true;
    ASSERT_TRUE(waitFor([&] { return runable.mFinished.load(); }));
    EXPECT_TRUE(runable.mSawDone.load());
}

// Ignores the request to stop until the test lets it go, then goes on with the usual message
// loop on what is left of its thread object.
class LateLoop : public acpRunable {
public:
    LateLoop(acpThread*& thread, Journal& journal) : mThread(thread), mJournal(journal) {}
    int run() override
    {
        mStarted = true;
        while (!mRelease.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        mThread->sendMessage(new JournalMessage(mJournal, 1), true);
        const Clock::time_point sent = Clock::now();
        mThread->sendMessage(new JournalMessage(mJournal, 2), false);
        mSyncSendMs = msSince(sent);
        mHandled = mThread->handleMessage();
        mGotNothing = mThread->getMessage() == nullptr;
        const Clock::time_point start = Clock::now();
        mYieldTimedOut = mThread->yield(1000);
        mYieldMs = msSince(start);
        mYieldZero = mThread->yield(0);
        JournalMessage unsent(mJournal, 3);
        mThread->sync(&unsent);
        mThread->start(this);
        mOwnThread = mThread->isThreadContext();
        mSawDone = mThread->isDone();
        mFinished = true;
        return 0;
    }
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mRelease{false};
    std::atomic<bool> mFinished{false};
    std::atomic<long> mSyncSendMs{-1};
    std::atomic<bool> mHandled{true};
    std::atomic<bool> mGotNothing{false};
    std::atomic<bool> mYieldTimedOut{false};
    std::atomic<long> mYieldMs{-1};
    std::atomic<bool> mYieldZero{true};
    std::atomic<bool> mOwnThread{false};
    std::atomic<bool> mSawDone{false};

private:
    acpThread*& mThread;
    Journal& mJournal;
};

// Once the destructor has given up, only the base of the thread object is left. A runnable
// that goes on with its message loop gets no message, a short rest from yield, nothing to
// sync, and has what it sends deleted, rather than a call of a method no longer there.
TEST(acpThread, AThreadKeptAfterTheWaitIsAnsweredByItsBase)
{
    Journal journal;
    acpThread* raw = nullptr;
    LateLoop runable(raw, journal);
    raw = new unix_acpThread("late", false);
    raw->start(&runable);
    ASSERT_TRUE(waitFor([&] { return runable.mStarted.load(); }));
    {
        testkit::fw::LimitFor<unsigned long> noWait(aThreadInternal_StopWaitMS, 0);
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        delete raw;
        EXPECT_EQ(capture.err(), "thread (late) not stopping\n");
    }
    runable.mRelease = true;
    ASSERT_TRUE(waitFor([&] { return runable.mFinished.load(); }));
    EXPECT_EQ(journal.deleted.load(), 3);
    EXPECT_TRUE(journal.order().empty());
    EXPECT_LT(runable.mSyncSendMs.load(), 1000) << "a synchronous send waits for nobody";
    EXPECT_FALSE(runable.mHandled.load());
    EXPECT_TRUE(runable.mGotNothing.load());
    EXPECT_TRUE(runable.mYieldTimedOut.load());
    EXPECT_LT(runable.mYieldMs.load(), 500);
    EXPECT_FALSE(runable.mYieldZero.load());
    EXPECT_TRUE(runable.mOwnThread.load());
    EXPECT_TRUE(runable.mSawDone.load());
}

class Thrower : public acpRunable {
public:
    explicit Thrower(std::function<void()> raise) : mRaise(std::move(raise)) {}
    int run() override
    {
        mRaise();
        return 0;
    }

private:
    std::function<void()> mRaise;
};

TEST(acpThread, WhateverEscapesRunEndsTheThreadQuietly)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
    };
    const std::vector<Case> cases = {
        {"acpException", [] { throw acpException(aErrIO, "writing"); }},
        {"standard exception", [] { throw std::runtime_error("boom"); }},
        {"anything else", [] { throw 42; }},
    };
    for (const Case& c : cases) {
        Thrower runable(c.raise);
        unix_acpThread thread("test", false);
        thread.start(&runable);
        EXPECT_TRUE(waitFor([&] { return thread.isDone(); })) << c.what;
        EXPECT_TRUE(waitFor([&] { return !Peek::running(thread); })) << c.what;
    }
    unix_acpThread idle("idle", false);
    idle.start(nullptr);
    EXPECT_TRUE(waitFor([&] { return idle.isDone(); })) << "no runnable";
}

int refuseToCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

// Whoever waits for the thread (a shell waiting for its command) learns at once that it is
// over; the runnable never runs.
TEST(acpThread, AFailedStartEndsTheThreadAtOnce)
{
    Counting runable;
    unix_acpThread thread("test", false);
    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    aThreadInternal_Create = refuseToCreate;
    thread.start(&runable);
    aThreadInternal_Create = pthread_create;
    char expected[64];
    snprintf(expected, sizeof expected, "unable to create thread (%d)\n", EAGAIN);
    EXPECT_EQ(capture.err(), expected);
    EXPECT_TRUE(thread.isDone());
    EXPECT_FALSE(Peek::running(thread));
    EXPECT_EQ(runable.mReturned.load(), 0);
}

}  // namespace
