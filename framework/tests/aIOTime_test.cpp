// The time of day, the millisecond ticks and the library's own clock for time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sys/time.h>
#include <thread>

#include "ErrName.h"
#include "LibRef.h"
#include "aIOTime.h"
#include "aIOTimeInternal.h"

namespace {

using testkit::fw::LibRef;

// aIO_GetTime is compared field by field with localtime_r of the std::time reading taken just
// before it. The year is offset by 1900 and the month by 1 because std::tm counts years from 1900
// and months from 0.
TEST(aIO_GetTime, GivesTheLocalTimeOfNow)
{
    LibRef ref;
    // Retried when a second passes between the reading and the reference.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        aTime now{};
        aErr err = aErrUnknown;
        ASSERT_FALSE(aIO_GetTime(ref, &now, &err));
        EXPECT_EQ(err, aErrNone);
        // When both std::time readings agree, the library's reading fell inside that same second,
        // so every field, seconds included, must match exactly.
        if (std::time(nullptr) != before) {
            continue;
        }
        std::tm local{};
        ASSERT_NE(localtime_r(&before, &local), nullptr);
        EXPECT_EQ(now.year, local.tm_year + 1900);
        EXPECT_EQ(now.month, local.tm_mon + 1);
        EXPECT_EQ(now.day, local.tm_mday);
        EXPECT_EQ(now.hour, local.tm_hour);
        EXPECT_EQ(now.minute, local.tm_min);
        EXPECT_EQ(now.second, local.tm_sec);
        return;
    }
    // Three tries that each straddled a second boundary end in a skip rather than a failure.
    GTEST_SKIP() << "the clock kept passing a second";
}

TEST(aIO_GetMSTicks, CountsMillisecondsOfTheTimeOfDayModulo10000Seconds)
{
    LibRef ref;
    for (int i = 0; i < 100; ++i) {
        timeval before{};
        gettimeofday(&before, nullptr);
        unsigned long ticks = 0;
        aErr err = aErrUnknown;
        ASSERT_FALSE(aIO_GetMSTicks(ref, &ticks, &err));
        EXPECT_EQ(err, aErrNone);
        ASSERT_LT(ticks, 10000000ul);
        // Worked example: tv_sec 1234567 and tv_usec 890123 give 4567 * 1000 + 890 = 4567890.
        // Across the restart, ticks 5 against expected 9999990 gives (5 + 10000000 - 9999990) %
        // 10000000 = 15, which is under 50.
        const unsigned long expected =
            static_cast<unsigned long>(before.tv_sec % 10000) * 1000ul + static_cast<unsigned long>(before.tv_usec / 1000);
        // Within a few milliseconds of our own reading, allowing for the restart at 10,000 s.
        EXPECT_LT((ticks + 10000000ul - expected) % 10000000ul, 50ul) << ticks << " vs " << expected;
    }
}

TEST(aIOTime, NullArgumentsAreRefused)
{
    LibRef ref;
    aTime time{};
    unsigned long ticks = 0;
    aErr err = aErrNone;
    EXPECT_TRUE(aIO_GetTime(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aIO_GetTime(nullptr, &time, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aIO_GetMSTicks(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    // With a null error out, a null reference is still reported through the failed result alone.
    EXPECT_TRUE(aIO_GetMSTicks(nullptr, &ticks, nullptr));
}

TEST(aIOInternal_MonotonicMS, MeasuresElapsedTime)
{
    // sleep_for waits at least the time asked, so the lower bound holds; the 5000 ms ceiling only
    // catches a clock that is far off.
    const uint64_t start = aIOInternal_MonotonicMS();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t elapsed = aIOInternal_MonotonicMS() - start;
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 5000u);
}

}  // namespace
