#include "aWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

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

} // namespace
