// Watching for what a device connection awaits before sleeping for it.
//
// A reply mostly comes within tens of microseconds of its request. A waiter that watches for
// it a while takes it without paying for a wake-up (on a virtual machine that costs more than
// the whole exchange), and only then sleeps. Watching pays only while the thread it waits for
// runs on another core meanwhile: on one CPU, or beside busy threads, the watcher holds the
// very core the other side needs. So each kind of waiter learns: a watch that ends with what
// it waits for restores the whole budget, one that runs out while a request is unanswered
// halves it, down to none, and so does a watcher that lost its core between two looks. Then
// a whole watch is tried again after kProbeFirst waits, and after twice as many each time it
// fails (up to kProbeLast), so that cores coming free again are noticed while a machine that
// stays busy pays next to nothing.
#ifndef aMORVELLAN2_AVOSKWATCHINTERNAL_H
#define aMORVELLAN2_AVOSKWATCHINTERNAL_H

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "acpVosk.h"

class aVoskWatch {
public:
    static constexpr uint32_t kMaxUs = 200;
    static constexpr uint32_t kMinUs = 10;
    static constexpr uint32_t kProbeFirst = 16;
    static constexpr uint32_t kProbeLast = 1024;
    // Two looks further apart than this: the watcher lost its core meanwhile.
    static constexpr uint64_t kPreemptedNs = 100000;
    // A waiter that watches sleeps kSleepRun waits in a row out of every kSleepEvery.
    static constexpr uint32_t kSleepEvery = 256;
    static constexpr uint32_t kSleepRun = 4;
    // A reply slower than this counts as this slow.
    static constexpr uint64_t kMaxSampleNs = 1000000;

    // How a watch ended: what was awaited was there at the first look (which says nothing
    // of whether watching pays), came during the watch, or did not come.
    enum class End { There, Came, NotCame };

    explicit aVoskWatch(acpVoskWatchLearnt& learnt) : mLearnt(learnt) {}

    // A waiter that has learnt nothing yet.
    static void forget(acpVoskWatchLearnt& learnt)
    {
        learnt.us.store(kMaxUs, std::memory_order_relaxed);
        learnt.unwatched.store(0, std::memory_order_relaxed);
        learnt.probeEvery.store(kProbeFirst, std::memory_order_relaxed);
        learnt.watchedNs.store(0, std::memory_order_relaxed);
        learnt.sleptNs.store(0, std::memory_order_relaxed);
        learnt.waits.store(0, std::memory_order_relaxed);
    }

    static uint64_t nowNs()
    {
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    }

    // What a wait is to do: watch for budgetNs before it sleeps (0: sleep at once), and
    // whether how long its reply takes is to be learnt from (timed).
    struct Plan {
        uint64_t budgetNs;
        bool timed;
    };

    Plan plan()
    {
        uint32_t us = mLearnt.us.load(std::memory_order_relaxed);
        if (us == 0) {
            if (mLearnt.unwatched.fetch_add(1, std::memory_order_relaxed) + 1 >=
                mLearnt.probeEvery.load(std::memory_order_relaxed)) {
                mLearnt.unwatched.store(0, std::memory_order_relaxed);
                // Counted as failed until it pays, so that the next one comes later.
                mLearnt.probeEvery.store(std::min(mLearnt.probeEvery.load(std::memory_order_relaxed) * 2, kProbeLast),
                                         std::memory_order_relaxed);
                us = kMaxUs;
            }
            return Plan{static_cast<uint64_t>(us) * 1000u, true};
        }
        // Now and then a waiter that watches sleeps instead, a few waits in a row, to know what
        // sleeping costs. Only the later ones of such a run tell: the scheduler places the
        // other side by what this thread did before, and a first sleep after watches finds it
        // placed for a watcher.
        const uint32_t at = mLearnt.waits.fetch_add(1, std::memory_order_relaxed) % kSleepEvery;
        if (at < kSleepRun) {
            return Plan{0, at >= kSleepRun / 2};
        }
        return Plan{static_cast<uint64_t>(us) * 1000u, true};
    }

    // How long the reply to a request took, from its write until the waiter had it, when the
    // waiter watched or slept for it. A reply can come during a watch and still later than
    // a sleeper would have had it: when the other side was placed on the watcher's own core
    // to run once it sleeps, it runs only when another core takes it over. So watching stops
    // once replies come clearly faster (by a quarter) to a sleeper.
    void timed(bool watched, uint64_t ns)
    {
        // A running mean of each, in which one slow reply (a virtual machine's hiccup) counts at
        // most twice the mean so far. Sleeps are timed rarely, so each counts for more.
        std::atomic<uint32_t>& mean = watched ? mLearnt.watchedNs : mLearnt.sleptNs;
        uint32_t sample = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(ns, kMaxSampleNs), 1));
        const uint32_t before = mean.load(std::memory_order_relaxed);
        if (before != 0) {
            sample = static_cast<uint32_t>(std::min<uint64_t>(sample, 2ull * before));
        }
        const unsigned shift = watched ? 3 : 1;
        mean.store(before == 0 ? sample : before - (before >> shift) + (sample >> shift), std::memory_order_relaxed);
        const uint32_t watching = mLearnt.watchedNs.load(std::memory_order_relaxed);
        const uint32_t sleeping = mLearnt.sleptNs.load(std::memory_order_relaxed);
        if (watching != 0 && sleeping != 0 && sleeping < watching - watching / 4) {
            mLearnt.us.store(0, std::memory_order_relaxed);
        }
    }

    void learn(bool paid)
    {
        if (paid) {
            // A probe that pays starts the watched replies' time afresh: what watching cost when
            // it stopped says nothing of what it costs now.
            if (mLearnt.us.exchange(kMaxUs, std::memory_order_relaxed) == 0) {
                mLearnt.watchedNs.store(0, std::memory_order_relaxed);
            }
            mLearnt.probeEvery.store(kProbeFirst, std::memory_order_relaxed);
            return;
        }
        const uint32_t half = mLearnt.us.load(std::memory_order_relaxed) / 2;
        mLearnt.us.store(half < kMinUs ? 0 : half, std::memory_order_relaxed);
    }

    // Looks (look() true: it is there) until the budget has passed since the watch began,
    // with a rest between looks that keeps the core. Counted from its own start only: other
    // threads' traffic meanwhile (writes to a module that does not answer) must not keep a
    // waiter spinning, and a waiter with less time left passes less. What the watch teaches
    // is learnt here; unanswered() says, when the budget ran out, whether a request was left
    // unanswered (a waiter whose peer merely has nothing to say learns nothing from that).
    template <class Look, class Unanswered>
    End watch(uint64_t budget, Look look, Unanswered unanswered)
    {
        const uint64_t start = nowNs();
        uint64_t looked = start;
        for (bool first = true;; first = false) {
            if (look()) {
                if (first) {
                    return End::There;
                }
                learn(true);
                return End::Came;
            }
            const uint64_t now = nowNs();
            if (now - looked > kPreemptedNs) {
                // Others want the cores, and a watcher that gets none back in time misses what
                // a sleeper is woken for at once.
                learn(false);
                return End::NotCame;
            }
            looked = now;
            if (now - start >= budget) {
                if (unanswered()) {
                    learn(false);
                }
                return End::NotCame;
            }
            rest();
        }
    }

    // A moment between two looks, without leaving the core.
    static void rest()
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

private:
    acpVoskWatchLearnt& mLearnt;
};

#endif
