#include "aRest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t inNs(milliseconds from_now)
{
    return nowNs() + std::chrono::nanoseconds(from_now).count();
}

// How long a rest of at most maxMs lasted.
milliseconds timedRest(aRest& rest, int maxMs)
{
    const auto start = Clock::now();
    rest.rest(maxMs);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(aRest, EndsAtItsEndAndNoSoonerAtMostAfterItsBound)
{
    aRest rest;
    ASSERT_TRUE(rest.usable());
    rest.endAt(inNs(milliseconds(30)));
    const milliseconds took = timedRest(rest, 5000);
    EXPECT_GE(took, milliseconds(29));
    EXPECT_LT(took, milliseconds(2000));

    // The end is used up: the next rest lasts its bound.
    EXPECT_GE(timedRest(rest, 40), milliseconds(39));
}

TEST(aRest, EndsAtOnceForAnEndPastOrAWake)
{
    struct Case {
        const char* what;
        void (*arrange)(aRest&);
    };
    const Case cases[] = {
        {"an end already past", [](aRest& r) { r.endAt(nowNs() - 1000000); }},
        {"an end at time zero", [](aRest& r) { r.endAt(0); }},
        {"a wake before the rest", [](aRest& r) { r.wake(); }},
        {"a wake despite a later end", [](aRest& r) {
             r.endAt(inNs(milliseconds(10000)));
             r.wake();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aRest rest;
        c.arrange(rest);
        EXPECT_LT(timedRest(rest, 5000), milliseconds(1000));
    }
}

TEST(aRest, AnotherThreadPutsTheEndOffWithoutEndingTheRestOrEndsItWithAWake)
{
    struct Case {
        const char* what;
        milliseconds end;        // set before the rest
        milliseconds after;      // when the other thread acts, from the start
        bool wakes;              // it wakes the rest, or else sets its end to `then` from then
        milliseconds then;
        milliseconds atLeast;    // the rest lasts at least
    };
    const Case cases[] = {
        {"put off", milliseconds(20), milliseconds(5), false, milliseconds(80), milliseconds(80)},
        {"woken", milliseconds(10000), milliseconds(20), true, milliseconds(0), milliseconds(19)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aRest rest;
        rest.endAt(inNs(c.end));
        std::thread other([&rest, &c] {
            std::this_thread::sleep_for(c.after);
            if (c.wakes) {
                rest.wake();
            } else {
                rest.endAt(inNs(c.then));
            }
        });
        const milliseconds took = timedRest(rest, 10000);
        other.join();
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, milliseconds(3000));
        // Used up: the following rest waits again.
        EXPECT_GE(timedRest(rest, 30), milliseconds(29));
    }
}

} // namespace
