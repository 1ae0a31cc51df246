// The benchmarks' shared helpers: sides timed in turns, and a run in which a floor or the
// side measured did not measure failing rather than printing a ratio without it.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BenchFloor.h"
#include "FwRatio.h"
#include "Turns.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the benchmarks registered so far through runFwBenchmarks, then forgets them.
bool runRegistered(bench::FwRatioReporter& reporter)
{
    char name[] = "benchkit";
    char* argv[] = {name, nullptr};
    int argc = 1;
    const bool ran = bench::runFwBenchmarks(argc, argv, reporter);
    benchmark::ClearRegisteredBenchmarks();
    return ran;
}

TEST(RunFwBenchmarks, FailsWhenTheFloorOrTheSideMeasuredDidNotMeasure)
{
    struct Case {
        const char* failing; // the benchmark that stops with an error, or "" for none
        bool ran;
    };
    for (const Case& c : {Case{"", true}, Case{"Floor", false}, Case{"Measured", false}}) {
        SCOPED_TRACE(c.failing);
        for (const char* name : {"Measured", "Floor"}) {
            const bool fails = std::string(name) == c.failing;
            benchmark::RegisterBenchmark(name, [fails](benchmark::State& state) {
                for (auto _ : state) {
                    if (fails) {
                        state.SkipWithError("no reply");
                        break;
                    }
                }
            })->Iterations(3);
        }
        bench::FwRatioReporter reporter;
        EXPECT_EQ(runRegistered(reporter), c.ran);
        if (c.ran) {
            EXPECT_TRUE(reporter.failed.empty());
            EXPECT_GT(reporter.ratio("Measured", "Floor"), 0);
        } else {
            ASSERT_EQ(reporter.failed.size(), 1u);
            EXPECT_THAT(reporter.failed[0], HasSubstr(c.failing));
            EXPECT_THAT(reporter.failed[0], HasSubstr("no reply"));
        }
    }
}

// What a run of sides in turns did, as a line of events: "<side" and ">side" for a turn's
// beginning and end, and the side's number for each exchange.
struct TurnLog {
    std::string events;
    std::array<std::vector<double>, 3> samples;
    bool measured = false;
    // What the reporter was told of the benchmarks that did not measure.
    std::vector<std::string> failed;
};

// Runs three sides in turns of two, for three rounds; fail(state, side, calls) tells when
// an exchange fails (calls: how many exchanges there were before it), failAround(state,
// side, begins) when what runs around a turn does.
template <class Fail, class FailAround>
TurnLog runTurns(Fail fail, FailAround failAround)
{
    TurnLog log;
    benchmark::RegisterBenchmark("Turns", [&](benchmark::State& state) {
        size_t calls = 0;
        log.measured = bench::timeInTurns<3>(
            state, {&log.samples[0], &log.samples[1], &log.samples[2]}, 2,
            [&](size_t side) {
                log.events += std::to_string(side);
                return !fail(state, side, calls++);
            },
            [&](size_t side, bool begins) {
                log.events += (begins ? "<" : ">") + std::to_string(side);
                return !failAround(state, side, begins);
            });
    })->Iterations(3);
    bench::FwRatioReporter reporter;
    runRegistered(reporter);
    log.failed = reporter.failed;
    return log;
}

// How often each side comes first, and right after each other side, over rounds
// rounds of turnOrder<Sides>.
template <size_t Sides>
std::map<std::string, int> orderCounts(size_t rounds)
{
    std::map<std::string, int> counts;
    for (size_t round = 0; round < rounds; ++round) {
        const std::array<size_t, Sides> order = bench::turnOrder<Sides>(round);
        ++counts["first " + std::to_string(order[0])];
        for (size_t k = 1; k < Sides; ++k) {
            ++counts[std::to_string(order[k - 1]) + " then " + std::to_string(order[k])];
        }
    }
    return counts;
}

template <size_t Sides>
void expectBalanced()
{
    SCOPED_TRACE(Sides);
    // Over a whole square: every side first, and every ordered pair, as often as each other.
    const size_t rounds = Sides % 2 == 0 ? Sides : 2 * Sides;
    const std::map<std::string, int> counts = orderCounts<Sides>(rounds);
    EXPECT_EQ(counts.size(), Sides + Sides * (Sides - 1));
    const int each = static_cast<int>(rounds / Sides);
    for (const auto& [what, count] : counts) {
        EXPECT_EQ(count, each) << what;
    }
}

TEST(TimeInTurns, EverySideComesFirstAndRightAfterEveryOtherEquallyOften)
{
    // The benchmarks run three sides (one measured and its two floors) or four.
    expectBalanced<2>();
    expectBalanced<3>();
    expectBalanced<4>();
    expectBalanced<5>();
}

TEST(TimeInTurns, EachRoundTakesEverySideInTurn)
{
    const auto never = [](benchmark::State&, size_t, size_t) { return false; };
    const auto neverAround = [](benchmark::State&, size_t, bool) { return false; };
    const TurnLog log = runTurns(never, neverAround);
    EXPECT_TRUE(log.measured);
    // A round to warm up, then the three timed ones.
    EXPECT_EQ(log.events, "<000>0<111>1<222>2"
                          "<000>0<111>1<222>2"
                          "<222>2<111>1<000>0"
                          "<111>1<222>2<000>0");
    for (const std::vector<double>& side : log.samples) {
        EXPECT_EQ(side.size(), 6u);
    }
}

TEST(TimeInTurns, AFailedRoundIsDroppedAndTheBenchmarkStopsWithAnError)
{
    struct Case {
        const char* what;
        size_t failingCall;   // the exchange that fails (the 14th: the warm-up round has six, the
                              // first timed round six, and this is the second timed round's second)
        bool skipsItself;     // the failing exchange skipped the benchmark with its error
        bool failsAfterTurn;  // instead, the first turn's end fails
        const char* error;
    };
    const Case cases[] = {
        {"an exchange that says why", 14, true, false, "no reply"},
        {"an exchange that does not", 14, false, false, "a side stopped without saying why"},
        {"the end of a turn", 0, false, true, "the device does not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const TurnLog log = runTurns(
            [&](benchmark::State& state, size_t, size_t calls) {
                if (c.failsAfterTurn || calls + 1 != c.failingCall) {
                    return false;
                }
                if (c.skipsItself) {
                    state.SkipWithError(c.error);
                }
                return true;
            },
            [&](benchmark::State& state, size_t, bool begins) {
                if (!c.failsAfterTurn || begins) {
                    return false;
                }
                state.SkipWithError(c.error);
                return true;
            });
        EXPECT_FALSE(log.measured);
        // Only whole timed rounds count: the first one when the second failed, none when the
        // warm-up round failed.
        const size_t kept = c.failsAfterTurn ? 0 : 2;
        for (const std::vector<double>& side : log.samples) {
            EXPECT_EQ(side.size(), kept);
        }
        // Nothing runs after the failure.
        EXPECT_EQ(log.events, c.failsAfterTurn ? "<000>0" : "<000>0<111>1<222>2<000>0<111>1<222>2<222");
        ASSERT_EQ(log.failed.size(), 1u);
        EXPECT_THAT(log.failed[0], HasSubstr(c.error));
    }
}

TEST(TimeAgainstFloors, EachSideLandsInItsOwnSamplesAndAFloorWithoutReplyStopsTheRun)
{
    constexpr std::chrono::milliseconds kSpinning{2};
    struct Case {
        bool blockingAnswers;
        bool spinningAnswers;
        const char* error; // "" when the run measures
    };
    const Case cases[] = {
        {true, true, ""},
        {false, true, "no reply on the blocking raw floor"},
        {true, false, "no reply on the spinning raw floor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        bench::StateSamples first;
        bench::StateSamples second;
        std::map<bench::RawWait, bench::StateSamples> floors;
        std::map<bench::RawWait, int> rawCalls;
        std::vector<size_t> measuredSides;
        benchmark::RegisterBenchmark("AgainstFloors", [&](benchmark::State& state) {
            bench::timeAgainstFloors<2>(
                state, bench::CpuState::Pinned, {&first, &second}, floors, 3,
                [&](size_t side) {
                    measuredSides.push_back(side);
                    return true;
                },
                [&](bench::RawWait wait) {
                    ++rawCalls[wait];
                    if (wait == bench::RawWait::Spinning) {
                        // Told apart from the blocking floor by its time.
                        const bench::Clock::time_point end = bench::Clock::now() + kSpinning;
                        while (bench::Clock::now() < end) {
                        }
                        return c.spinningAnswers;
                    }
                    return c.blockingAnswers;
                });
        })->Iterations(2);
        bench::FwRatioReporter reporter;
        const bool ran = runRegistered(reporter);
        if (*c.error == '\0') {
            EXPECT_TRUE(ran);
            for (const bench::StateSamples* samples :
                 {&first, &second, &floors[bench::RawWait::Blocking], &floors[bench::RawWait::Spinning]}) {
                ASSERT_EQ(samples->size(), 1u);
                EXPECT_EQ(samples->at(bench::CpuState::Pinned).values.size(), 6u);
            }
            // The warm-up round and the first timed one take the sides in the order 0, 1, 3
            // (spinning), 2 (blocking); the second in the order 1, 2, 0, 3.
            EXPECT_THAT(measuredSides, ElementsAre(0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0));
            EXPECT_EQ(rawCalls[bench::RawWait::Blocking], 9);
            EXPECT_EQ(rawCalls[bench::RawWait::Spinning], 9);
            const double spinning = floors[bench::RawWait::Spinning][bench::CpuState::Pinned].median();
            const double spun = std::chrono::duration<double, std::micro>(kSpinning).count();
            EXPECT_GE(spinning, spun);
            EXPECT_LT(floors[bench::RawWait::Blocking][bench::CpuState::Pinned].median(), spinning);
        } else {
            EXPECT_FALSE(ran);
            ASSERT_EQ(reporter.failed.size(), 1u);
            EXPECT_THAT(reporter.failed[0], HasSubstr(c.error));
        }
    }
}

TEST(PrintAgainstFloors, GivesNoRatioUnlessTheSideAndBothFloorsMeasured)
{
    struct Case {
        bool measured;
        bool blocking;
        bool spinning;
        bool whole;
    };
    const Case cases[] = {
        {true, true, true, true},
        {true, true, false, false},   // a ratio to the blocking floor alone is not to the faster one
        {true, false, true, false},
        {false, true, true, false},
        {false, false, false, true},  // the state was not run at all: nothing to say
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.measured << c.blocking << c.spinning);
        const auto samples = [](bool present) {
            bench::StateSamples s;
            if (present) {
                s[bench::CpuState::Loaded].values = {10, 12, 11};
            }
            return s;
        };
        EXPECT_EQ(bench::printAgainstFloors("round trip", samples(c.measured), samples(c.blocking),
                                            samples(c.spinning), 1.5),
                  c.whole);
    }
}

} // namespace
