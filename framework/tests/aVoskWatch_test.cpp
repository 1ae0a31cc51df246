// What a waiter of the device connection learns about watching for a reply before it sleeps:
// from how its watches end, and from how long replies take to a watcher and to a sleeper.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "acpVosk.h"
#include "aVoskWatchInternal.h"

namespace {

struct Waiter {
    Waiter() { aVoskWatch::forget(learnt); }
    acpVoskWatchLearnt learnt;
    aVoskWatch watch{learnt};

    uint32_t budgetUs() { return static_cast<uint32_t>(watch.plan().budgetNs / 1000); }
    // A watch whose look sees what is awaited at the look given (0: never), with a request
    // unanswered or not when it runs out. One that is to see it has a budget of a
    // millisecond, so that a busy machine cannot make a few looks outlast it; one that never
    // sees it runs out after a few microseconds.
    aVoskWatch::End watchFor(int seenAtLook, bool unanswered = true)
    {
        int looks = 0;
        return watch.watch(
            seenAtLook > 0 ? 1000000 : 5000, [&] { return ++looks == seenAtLook; },
            [unanswered] { return unanswered; });
    }
};

// The budgets a run of waits is planned when every watch among them runs out.
std::vector<uint32_t> failingRun(Waiter& waiter, int waits)
{
    std::vector<uint32_t> budgets;
    for (int i = 0; i < waits; ++i) {
        const uint32_t us = waiter.budgetUs();
        budgets.push_back(us);
        if (us != 0) {
            (void)waiter.watchFor(0);
        }
    }
    return budgets;
}

TEST(aVoskWatch, WatchesThatRunOutHalveTheBudgetToNoneAndOneThatPaysRestoresIt)
{
    Waiter waiter;
    // Past the first waits of a watcher, which sleep to know what sleeping costs.
    for (uint32_t i = 0; i < aVoskWatch::kSleepRun; ++i) {
        EXPECT_EQ(waiter.budgetUs(), 0u);
    }
    EXPECT_EQ(failingRun(waiter, 6), (std::vector<uint32_t>{200, 100, 50, 25, 12, 0}));
    Waiter came;
    (void)failingRun(came, aVoskWatch::kSleepRun + 2);
    EXPECT_EQ(came.watchFor(3), aVoskWatch::End::Came);
    EXPECT_EQ(came.learnt.us.load(), 200u);

    // A reply already there at the first look, and a watch that ran out with nothing asked,
    // teach nothing.
    Waiter quiet;
    (void)failingRun(quiet, aVoskWatch::kSleepRun + 1);
    EXPECT_EQ(quiet.learnt.us.load(), 100u);
    EXPECT_EQ(quiet.watchFor(1), aVoskWatch::End::There);
    EXPECT_EQ(quiet.watchFor(0, false), aVoskWatch::End::NotCame);
    EXPECT_EQ(quiet.learnt.us.load(), 100u);
}

// Once watching stopped paying, a whole watch is tried again after 16 waits, then after
// twice as many each time it fails, up to 1024.
TEST(aVoskWatch, ProbesComeLaterEachTimeTheyFail)
{
    Waiter waiter;
    (void)failingRun(waiter, aVoskWatch::kSleepRun + 5);
    const std::vector<uint32_t> run = failingRun(waiter, 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 1024);
    std::vector<int> probes;
    for (size_t i = 0; i < run.size(); ++i) {
        if (run[i] != 0) {
            EXPECT_EQ(run[i], 200u);
            probes.push_back(static_cast<int>(i) + 1);
        }
    }
    EXPECT_EQ(probes, (std::vector<int>{16, 48, 112, 240, 496, 1008, 2032, 3056}));
}

// A watcher sleeps 4 waits in a row out of every 256; only the later two are timed, since
// the first sleeps after watches find the other side placed for a watcher. Once replies come
// clearly sooner to a sleeper than to a watcher, watching stops; about as soon, it goes on.
TEST(aVoskWatch, ReplyTimesOfWatchesAndSleepsDecideWhetherToWatch)
{
    Waiter waiter;
    std::vector<int> slept;
    std::vector<int> timed;
    for (int i = 0; i < 512; ++i) {
        const aVoskWatch::Plan plan = waiter.watch.plan();
        if (plan.budgetNs == 0) {
            slept.push_back(i);
            if (plan.timed) {
                timed.push_back(i);
            }
        }
    }
    EXPECT_EQ(slept, (std::vector<int>{0, 1, 2, 3, 256, 257, 258, 259}));
    EXPECT_EQ(timed, (std::vector<int>{2, 3, 258, 259}));

    struct Case {
        uint64_t watchedNs;
        uint64_t sleptNs;
        bool watches;
    };
    const Case cases[] = {
        {30000, 12000, false},   // the other side runs on the watcher's core: sleep
        {30000, 70000, true},    // a sleeper pays for waking up: watch
        {30000, 29000, true},    // hardly different: as it was
        {250000, 60000, false},  // watches that run out
    };
    for (const Case& c : cases) {
        Waiter w;
        for (int i = 0; i < 20; ++i) {
            w.watch.timed(true, c.watchedNs);
            w.watch.timed(false, c.sleptNs);
        }
        EXPECT_EQ(w.learnt.us.load() != 0, c.watches) << c.watchedNs << " " << c.sleptNs;
    }
}

// Watching that stopped because its replies came late (a slow spell, or a first reply that
// took long) is taken up again by a probe that pays: the old watched time is forgotten then,
// so that replies that now come sooner to a watcher keep it watching.
TEST(aVoskWatch, AProbeThatPaysForgetsTheOldWatchedTime)
{
    Waiter w;
    w.watch.timed(true, 250000);
    w.watch.timed(false, 60000);
    ASSERT_EQ(w.learnt.us.load(), 0u);
    w.watch.learn(true);
    for (int i = 0; i < 4; ++i) {
        w.watch.timed(true, 25000);
    }
    EXPECT_NE(w.learnt.us.load(), 0u);
}

}  // namespace
