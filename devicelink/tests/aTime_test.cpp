/*
 * Checks the time helpers against the standard clocks. The millisecond tick must fall between two
 * wall-clock readings, and the monotonic tick must never step back and must measure a sleep. Each
 * sleep function must return at once for zero and sleep at least the time asked, including waits
 * past a second. Upper bounds are loose so that a busy machine does not fail them.
 */
#include "aError.h"
#include "aTime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int64_t sElapsedMs(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(aTime, MSTicksIsWallClockMilliseconds)
{
    // Reading the system clock on both sides brackets the call, so the tick must be wall-clock
    // milliseconds since the epoch and not a monotonic count.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const uint64_t ticks = aTime_GetMSTicks();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(ticks, static_cast<uint64_t>(before));
    EXPECT_LE(ticks, static_cast<uint64_t>(after));
}

TEST(aTime, MonotonicTicksMeasureASleep)
{
    const uint64_t start = aTime_GetMonotonicMSTicks();
    // A thousand back-to-back reads must never decrease.
    for (uint64_t last = start, i = 0; i < 1000; ++i) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        ASSERT_GE(now, last);
        last = now;
    }
    aTime_MSSleep(30);
    const uint64_t spent = aTime_GetMonotonicMSTicks() - start;
    EXPECT_GE(spent, 30u);
    EXPECT_LT(spent, 2000u);
}

// One sleep function under test. Its name labels the instance and its failure output, so both
// functions run the same cases.
struct SleepCase {
    const char* name;
    aErr (*sleep)(uint64_t);
};

void PrintTo(const SleepCase& c, std::ostream* os)
{
    *os << c.name;
}

class SleepTest : public testing::TestWithParam<SleepCase> {};

TEST_P(SleepTest, ZeroReturnsAtOnce)
{
    const auto start = Clock::now();
    EXPECT_EQ(GetParam().sleep(0), aErrNone);
    EXPECT_LT(sElapsedMs(start), 20);
}

TEST_P(SleepTest, SleepsAboutTheTimeAsked)
{
    const auto start = Clock::now();
    EXPECT_EQ(GetParam().sleep(60), aErrNone);
    const int64_t spent = sElapsedMs(start);
    EXPECT_GE(spent, 60);
    EXPECT_LT(spent, 1000);
}

INSTANTIATE_TEST_SUITE_P(aTime, SleepTest,
                         testing::Values(SleepCase{"aTime_MSSleep", aTime_MSSleep}, SleepCase{"osMSSleep", osMSSleep}),
                         [](const testing::TestParamInfo<SleepCase>& param) { return std::string(param.param.name); });

// A wait of a second or more has to be split: the platform refuses a single step that
// long instead of sleeping.
TEST(aTime, SleepsPastOneSecond)
{
    const auto start = Clock::now();
    EXPECT_EQ(aTime_MSSleep(1100), aErrNone);
    const int64_t spent = sElapsedMs(start);
    EXPECT_GE(spent, 1100);
    EXPECT_LT(spent, 2500);
}

}  // namespace
