#include "aWatch.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The processor time this thread has used.
std::chrono::nanoseconds threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The budgets a run of waits gets when every watch ends as `paid` says.
std::vector<int64_t> budgets(aWatchBudget& watch, int waits, bool paid)
{
    std::vector<int64_t> got;
    for (int i = 0; i < waits; ++i) {
        const int64_t us = watch.next().count();
        got.push_back(us);
        if (us != 0) {
            watch.learn(paid);
        }
    }
    return got;
}

// The waits, counted from 1, that were given a watch.
std::vector<int> watched(const std::vector<int64_t>& budgets)
{
    std::vector<int> at;
    for (size_t i = 0; i < budgets.size(); ++i) {
        if (budgets[i] != 0) {
            at.push_back(static_cast<int>(i) + 1);
        }
    }
    return at;
}

TEST(aWatchBudget, FailedWatchesHalveItToNoneAndOnePaidWatchRestoresIt)
{
    aWatchBudget watch;
    EXPECT_EQ(budgets(watch, 6, false), (std::vector<int64_t>{200, 100, 50, 25, 12, 0}));
    watch.learn(true);
    EXPECT_EQ(watch.next().count(), 200);

    // A watcher that lost its core stops watching at once, however well watching paid.
    budgets(watch, 3, true);
    watch.lostCore();
    EXPECT_EQ(budgets(watch, 15, true), std::vector<int64_t>(15, 0));
    EXPECT_EQ(watch.next().count(), 200) << "no probe after the loss";
}

// Once watching stopped paying, a whole watch is tried again now and then: after 16
// waits, then after twice as many each time it fails, up to 1024; on a machine that stays
// busy that costs next to nothing, and one whose cores come free is noticed.
TEST(aWatchBudget, ProbesComeLaterEachTimeTheyFailAndOnePaidProbeEndsTheWait)
{
    aWatchBudget watch;
    budgets(watch, 5, false);
    const std::vector<int64_t> run = budgets(watch, 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 1024, false);
    const std::vector<int> probes = watched(run);
    EXPECT_EQ(probes, (std::vector<int>{16, 48, 112, 240, 496, 1008, 2032, 3056}));
    for (size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(run[static_cast<size_t>(probes[i]) - 1], 200);
    }

    // A probe that pays gives every wait its watch again, and probing starts from 16.
    const std::vector<int64_t> next = budgets(watch, 1024, false);
    ASSERT_FALSE(watched(next).empty());
    aWatchBudget fresh;
    budgets(fresh, 5, false);
    EXPECT_EQ(budgets(fresh, 15, true), std::vector<int64_t>(15, 0));
    EXPECT_EQ(budgets(fresh, 3, true), (std::vector<int64_t>{200, 200, 200}));
    budgets(fresh, 5, false);
    EXPECT_EQ(watched(budgets(fresh, 16, false)), (std::vector<int>{16}));
}

// Waits that watch when they may, each reply to a watcher taking watchedUs and to a sleeper
// sleptUs (the first watched one firstUs, when given), timed as the plan says: how many of
// the last 256 watched.
int watchesAfter(int64_t watchedUs, int64_t sleptUs, int64_t firstUs = 0)
{
    aWatchBudget watch;
    int watches = 0;
    bool first = true;
    for (int i = 0; i < 512; ++i) {
        const aWatchBudget::Plan plan = watch.plan();
        const bool watching = plan.watch.count() != 0;
        if (watching) {
            watch.learn(true);
            watches += i >= 256 ? 1 : 0;
        }
        if (plan.timed) {
            const int64_t us = !watching ? sleptUs : first && firstUs != 0 ? firstUs : watchedUs;
            first = first && !watching;
            watch.timed(watching, std::chrono::microseconds(us));
        }
    }
    return watches;
}

// A reply can come during a watch and yet later than a sleeper gets it: beside busy threads
// the scheduler may place the other side on the watcher's own core. The few sleeps among
// the watches tell, and watching stops (but for a probe now and then) when sleepers are
// answered sooner.
TEST(aWatchBudget, WatchingStopsWhenSleepersAreAnsweredSooner)
{
    struct Case {
        int64_t watchedUs;
        int64_t sleptUs;
        bool watches;
    } const cases[] = {
        {24, 66, true},     // an idle machine: a sleeper pays for its wake-up
        {25, 12, false},    // beside busy loops: the watcher holds up its own reply
        {20, 19, true},     // alike: watching costs nothing more
        {1500, 1200, true}, // both beyond the longest sample: alike
    };
    for (const Case& c : cases) {
        const int watches = watchesAfter(c.watchedUs, c.sleptUs);
        if (c.watches) {
            EXPECT_EQ(watches, 252) << "watched " << c.watchedUs << " us, slept " << c.sleptUs << " us";
        } else {
            EXPECT_LE(watches, 16) << "watched " << c.watchedUs << " us, slept " << c.sleptUs << " us";
        }
    }
}

// A connection's first reply may take long (a watch that ran out, then a long sleep): once
// a probe pays, that is forgotten, and an idle machine goes on watching.
TEST(aWatchBudget, ASlowFirstReplyDoesNotKeepWatchingOff)
{
    EXPECT_EQ(watchesAfter(25, 65, 1000), 252);
}

// Only now and then does a watcher sleep to learn: a few waits in every 256.
TEST(aWatchBudget, AWatcherSleepsOnlyAFewWaitsInEveryRun)
{
    aWatchBudget watch;
    int sleeps = 0;
    for (int i = 0; i < 1024; ++i) {
        const aWatchBudget::Plan plan = watch.plan();
        if (plan.watch.count() == 0) {
            ++sleeps;
        } else {
            watch.learn(true);
        }
    }
    EXPECT_EQ(sleeps, 16);
}

// A reader's watch for a reply is bounded by its own start and by the reader's time left,
// however often other threads write meanwhile (to a device that answers none of it). A
// watch that each write lengthened would spin on for as long as the writer goes on (50 ms
// here), its processor time close to its wall time: processor time is what a busy machine
// does not stretch, so that is judged watch by watch; the wall time of the middle watch says
// it ended when it should rather than was kept from the processor.
TEST(aReplyWatch, AWatchEndsByItsBudgetAndItsDeadlineWhateverOthersWrite)
{
    using Clock = aReplyWatch::Clock;
    struct Case {
        const char* name;
        std::chrono::microseconds deadline;
        std::chrono::milliseconds atMost;
    };
    const Case cases[] = {
        {"by its budget", std::chrono::microseconds(1000000), std::chrono::milliseconds(5)},
        {"by the reader's deadline", std::chrono::microseconds(50), std::chrono::milliseconds(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Clock::duration> took;
        std::chrono::nanoseconds mostCpu{};
        // Rounds enough that a watch the writes lengthen spins in some of them even where a
        // busy machine now and then keeps the writer off the processor long enough for the
        // watch to run out.
        for (int i = 0; i < 40; ++i) {
            // Fresh each time, with its whole budget: a watch that ran out teaches the next
            // ones to watch less. The first waits of a watch sleep (to time sleeping); a reply
            // there at once uses them up and teaches nothing.
            aReplyWatch replies;
            for (uint32_t sleep = 0; sleep < aWatchBudget::kSleepRun; ++sleep) {
                replies.wrote();
                replies.watch([] { return true; }, Clock::now() + c.deadline);
            }
            std::atomic<bool> writing{true};
            std::atomic<bool> wroteOnce{false};
            replies.wrote();
            std::thread writer([&] {
                const Clock::time_point end = Clock::now() + std::chrono::milliseconds(50);
                while (writing && Clock::now() < end) {
                    replies.wrote();
                    wroteOnce = true;
                }
            });
            // The watch starts once the writer writes: one that began before would end by
            // its budget however the writes count, should the writer's thread be slow to run.
            while (!wroteOnce) {
                std::this_thread::yield();
            }
            const Clock::time_point start = Clock::now();
            const std::chrono::nanoseconds cpu = threadCpu();
            EXPECT_FALSE(replies.watch([] { return false; }, start + c.deadline));
            mostCpu = std::max(mostCpu, threadCpu() - cpu);
            took.push_back(Clock::now() - start);
            writing = false;
            writer.join();
        }
        std::sort(took.begin(), took.end());
        EXPECT_LT(mostCpu, c.atMost) << std::chrono::duration_cast<std::chrono::microseconds>(mostCpu).count()
                                     << " us of processor time";
        EXPECT_LT(took[took.size() / 2], c.atMost)
            << "median " << std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]).count()
            << " us";
    }
}

} // namespace
