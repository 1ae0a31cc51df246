// Timing the code measured and its floors in short turns, round after round: on a loaded
// machine what a wake-up costs changes from one second to the next (10 us or 70 us, as the
// scheduler happens to place the threads), so sides timed one after the other would each
// catch a different machine and their ratio would say more about the machine than about the
// code. Free of the libraries measured, so that the link library's benchmarks and the
// framework's share it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double processCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Exchanges of one side in a row before the next side's turn: few enough that the turns
// follow the machine's changes, enough that each side runs warm, as it does when used.
constexpr size_t kTurnLength = 64;

// Nothing to do around a turn.
struct NothingAround {
    bool operator()(size_t /*side*/, bool /*begins*/) const { return true; }
};

// Runs the benchmark's iterations, each a round of turns: turnLength calls of exchange(side)
// for each side, each call timed alone, in microseconds, into *samples[side]. Each round
// starts with the side after the one the last round started with, so that no side always
// follows the same one. around(side, true) runs before each turn and around(side, false)
// after it, untimed: for what a side resets or checks between its turns, or its processor
// time.
//
// exchange and around return false to end the run, after skipping the benchmark with their
// error; one that did not skip it is skipped here, so that a side that stopped measuring can
// never pass for a run that measured. The timings of that round are dropped, and the result
// is false.
template <size_t Sides, class Exchange, class Around = NothingAround>
bool timeInTurns(benchmark::State& state, const std::array<std::vector<double>*, Sides>& samples,
                 size_t turnLength, Exchange exchange, Around around = {})
{
    size_t first = 0;
    for (auto _ : state) {
        std::array<std::vector<double>, Sides> took;
        for (size_t k = 0; k < Sides; ++k) {
            const size_t side = (first + k) % Sides;
            bool ok = around(side, true);
            for (size_t n = 0; n < turnLength && ok; ++n) {
                const Clock::time_point start = Clock::now();
                ok = exchange(side);
                took[side].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            if (!ok || !around(side, false)) {
                if (!state.error_occurred()) {
                    state.SkipWithError("a side stopped without saying why");
                }
                return false;
            }
        }
        for (size_t side = 0; side < Sides; ++side) {
            samples[side]->insert(samples[side]->end(), took[side].begin(), took[side].end());
        }
        first = (first + 1) % Sides;
    }
    return true;
}

} // namespace bench
