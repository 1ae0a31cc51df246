// Watching for an answer before sleeping for it.
//
// A device's reply mostly arrives within tens of microseconds of its request. A waiter that
// watches for it for a while takes it without paying for a wake-up (on a virtual machine
// that costs more than the whole exchange), and only then sleeps. Watching pays only while
// the thread or process it waits for runs on another core meanwhile: on one CPU, or beside
// busy threads, the watcher holds the very core the other side needs, and every look is
// time lost. So each waiter learns: a watch that ends with an answer restores the whole
// budget, one that runs out halves it, down to none. Then a whole watch is tried again
// after kProbeFirst waits, and after twice as many each time it fails (up to kProbeLast),
// so that a machine whose cores come free again is noticed while one that stays busy pays
// next to nothing for it. A watcher that loses its core while it watches stops at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

class aWatchBudget {
public:
    static constexpr uint32_t kMaxUs = 200;
    static constexpr uint32_t kMinUs = 10;
    static constexpr uint32_t kProbeFirst = 16;
    static constexpr uint32_t kProbeLast = 1024;
    // Two looks further apart than this: the watcher lost its core meanwhile.
    static constexpr std::chrono::microseconds kPreempted{100};
    // A waiter that times its replies (plan) sleeps kSleepRun waits in a row out of every
    // kSleepEvery, to know what sleeping costs; a reply slower than kMaxSample counts as
    // that slow.
    static constexpr uint32_t kSleepEvery = 256;
    static constexpr uint32_t kSleepRun = 4;
    static constexpr std::chrono::nanoseconds kMaxSample{1000000};

    // What a wait that can time its reply is to do: watch this long before it sleeps (0:
    // sleep at once), and whether the time its reply takes is to be learnt from (timed).
    struct Plan {
        std::chrono::microseconds watch;
        bool timed;
    };

    // As next(), and now and then, while watching pays, a few sleeps in a row instead. Only
    // the later ones of such a run are timed: the scheduler places the other side by what
    // this thread did before, and the first sleep after watches finds it placed for a watcher.
    Plan plan()
    {
        if (mLookUs.load(std::memory_order_relaxed) == 0) {
            return Plan{next(), true};
        }
        const uint32_t at = mWaits.fetch_add(1, std::memory_order_relaxed) % kSleepEvery;
        if (at < kSleepRun) {
            return Plan{std::chrono::microseconds(0), at >= kSleepRun / 2};
        }
        return Plan{next(), true};
    }

    // How long a reply took, from its request's write until the waiter had it, when the
    // waiter watched or slept for it. A reply can come during a watch and still later than
    // a sleeper would have had it: when the other side was placed on the watcher's own core
    // to run once it sleeps, it runs only when the scheduler takes the core from the watcher.
    // So watching stops once replies come clearly sooner (by a quarter) to a sleeper.
    void timed(bool watched, std::chrono::nanoseconds took)
    {
        // A running mean of each, in which one slow reply (a virtual machine's hiccup) counts
        // at most twice the mean so far. Sleeps are timed rarely, so each counts for more.
        std::atomic<uint32_t>& mean = watched ? mWatchedNs : mSleptNs;
        uint32_t sample = static_cast<uint32_t>(std::clamp<int64_t>(took.count(), 1, kMaxSample.count()));
        const uint32_t before = mean.load(std::memory_order_relaxed);
        if (before != 0) {
            sample = static_cast<uint32_t>(std::min<uint64_t>(sample, 2ull * before));
        }
        const unsigned shift = watched ? 3 : 1;
        mean.store(before == 0 ? sample : before - (before >> shift) + (sample >> shift), std::memory_order_relaxed);
        const uint32_t watching = mWatchedNs.load(std::memory_order_relaxed);
        const uint32_t sleeping = mSleptNs.load(std::memory_order_relaxed);
        if (watching != 0 && sleeping != 0 && sleeping < watching - watching / 4) {
            mLookUs.store(0, std::memory_order_relaxed);
        }
    }

    // The watch this wait may spend before sleeping.
    std::chrono::microseconds next()
    {
        uint32_t us = mLookUs.load(std::memory_order_relaxed);
        if (us == 0 &&
            mUnlooked.fetch_add(1, std::memory_order_relaxed) + 1 >= mProbeEvery.load(std::memory_order_relaxed)) {
            mUnlooked.store(0, std::memory_order_relaxed);
            // Counted as failed until it pays (learn), so the next one comes later.
            mProbeEvery.store(std::min(mProbeEvery.load(std::memory_order_relaxed) * 2, kProbeLast),
                              std::memory_order_relaxed);
            us = kMaxUs;
        }
        return std::chrono::microseconds(us);
    }

    // How a watch ended: with the answer, or with its budget spent.
    void learn(bool paid)
    {
        if (paid) {
            // A probe that pays starts the watched replies' time afresh: what watching cost
            // when it stopped says nothing of what it costs now.
            if (mLookUs.exchange(kMaxUs, std::memory_order_relaxed) == 0) {
                mWatchedNs.store(0, std::memory_order_relaxed);
            }
            mProbeEvery.store(kProbeFirst, std::memory_order_relaxed);
            mUnlooked.store(0, std::memory_order_relaxed);
            return;
        }
        const uint32_t half = mLookUs.load(std::memory_order_relaxed) / 2;
        mLookUs.store(half < kMinUs ? 0 : half, std::memory_order_relaxed);
    }

    // The watcher lost its core between two looks: others want the cores, and a watcher
    // that gets no core back in time misses what a sleeper is woken for at once. Watching
    // stops until a probe pays, however well it paid before.
    void lostCore() { mLookUs.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> mLookUs{kMaxUs};
    std::atomic<uint32_t> mUnlooked{0};
    std::atomic<uint32_t> mProbeEvery{kProbeFirst};
    std::atomic<uint32_t> mWaits{0};
    std::atomic<uint32_t> mWatchedNs{0};
    std::atomic<uint32_t> mSleptNs{0};
};

// A moment's rest between two looks of a watching waiter, without leaving its core.
inline void aWatch_Rest()
{
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 30; ++i) {
        __builtin_ia32_pause();
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 30; ++i) {
        asm volatile("yield" ::: "memory");
    }
#endif
}

// How a watch ended: what was awaited was there at the first look (no watching needed),
// came during the watch, had not come when the watch ran out, or the watcher lost its core.
enum class aWatched { atOnce, came, runOut, lostCore };

// Looks until look() says what is awaited is there, the time end() gives has passed (asked
// after every look, so that it may move), or two looks were further apart than
// aWatchBudget::kPreempted.
template <class Look, class End>
aWatched aWatch_Until(Look look, End end)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point looked = Clock::now();
    for (bool first = true;; first = false) {
        if (look()) {
            return first ? aWatched::atOnce : aWatched::came;
        }
        const Clock::time_point now = Clock::now();
        if (now - looked > aWatchBudget::kPreempted) {
            return aWatched::lostCore;
        }
        if (now >= end()) {
            return aWatched::runOut;
        }
        looked = now;
        aWatch_Rest();
    }
}

// When a stream last sent and last received, for a reader that watches for a reply just
// after traffic before it sleeps. A quiet stream sleeps at once, so that it costs nothing.
// Only a request left unanswered teaches that watching does not pay: a caller that merely
// takes its time between exchanges says nothing about the machine. The replies to requests
// are timed as well (aWatchBudget::timed), watched and slept for.
class aReplyWatch {
public:
    using Clock = std::chrono::steady_clock;

    void wrote() { mLastWrite.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    void read()
    {
        const int64_t now = Clock::now().time_since_epoch().count();
        mLastRead.store(now, std::memory_order_relaxed);
        const int64_t request = mTimedWrite.exchange(0, std::memory_order_relaxed);
        if (request != 0 && request == lastWrite()) {
            mBudget.timed(mTimedWatched.load(std::memory_order_relaxed), Clock::duration(now - request));
        }
    }

    // Looks (look() true: what the reader waits for is there) for the budget learnt so
    // far, counted from the watch's own start and never past deadline (the reader's time
    // left); true when a look said so. Writes made meanwhile by other threads do not
    // lengthen it: a device that answers none of them would otherwise keep a reader
    // spinning for as long as they go on. Call only while nothing is there to read.
    template <class Look>
    bool watch(Look look, Clock::time_point deadline)
    {
        const int64_t lastRead = mLastRead.load(std::memory_order_relaxed);
        const Clock::time_point start = Clock::now();
        if (start - sAt(std::max(lastRead, lastWrite())) > std::chrono::microseconds(aWatchBudget::kMaxUs)) {
            return false;
        }
        const aWatchBudget::Plan plan = mBudget.plan();
        const std::chrono::microseconds budget = plan.watch;
        const int64_t wrote = lastWrite();
        // The reply to the request this wait follows is timed when it is read.
        const bool timed = plan.timed && wrote > lastRead;
        mTimedWatched.store(budget.count() != 0, std::memory_order_relaxed);
        mTimedWrite.store(timed ? wrote : 0, std::memory_order_relaxed);
        if (budget.count() == 0) {
            // A reply there already tells nothing of what sleeping for one costs.
            if (timed && look()) {
                mTimedWrite.store(0, std::memory_order_relaxed);
                return true;
            }
            return false;
        }
        const Clock::time_point end = std::min(start + budget, deadline);
        switch (aWatch_Until(look, [end] { return end; })) {
        case aWatched::atOnce:
            // There without watching: that says nothing of whether watching pays.
            mTimedWrite.store(0, std::memory_order_relaxed);
            return true;
        case aWatched::came:
            mBudget.learn(true);
            return true;
        case aWatched::lostCore:
            mBudget.lostCore();
            return false;
        case aWatched::runOut:
            break;
        }
        // A watch cut short by the reader's own deadline says nothing of the device.
        if (end == start + budget && wrote > mLastRead.load(std::memory_order_relaxed)) {
            mBudget.learn(false);
        }
        return false;
    }

private:
    static Clock::time_point sAt(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }
    int64_t lastWrite() const { return mLastWrite.load(std::memory_order_relaxed); }

    std::atomic<int64_t> mLastWrite{0};
    std::atomic<int64_t> mLastRead{0};
    // The write whose reply is to be timed (0: none), and whether its wait watched.
    std::atomic<int64_t> mTimedWrite{0};
    std::atomic<bool> mTimedWatched{false};
    aWatchBudget mBudget;
};
