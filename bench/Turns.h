// Timing the code measured and its floors in short turns, round after round: on a loaded
// machine what a wake-up costs changes from one second to the next (10 us or 70 us, as the
// scheduler happens to place the threads), so sides timed one after the other would each
// catch a different machine and their ratio would say more about the machine than about the
// code. Free of the libraries measured, so that the link library's benchmarks and the
// framework's share it.
#pragma once

#include <algorithm>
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

// The order of the sides in a round: the rows of a balanced Latin square, so that over
// Sides rounds (twice as many for an odd number of sides) every side comes first and comes
// right after every other side equally often. A side's timings depend on the one before
// it (a spinning floor leaves the scheduler placing the threads for a spinner, and a busy
// machine worse for the next one); in a plain rotation every side would always follow the
// same one, and carry that for the whole run.
template <size_t Sides>
std::array<size_t, Sides> turnOrder(size_t round)
{
    // First row 0, 1, n-1, 2, n-2, ..., the next ones each a side later; for an odd number
    // of sides every other row reversed as well.
    std::array<size_t, Sides> order{};
    size_t low = 1;
    size_t high = Sides - 1;
    for (size_t k = 1; k < Sides; ++k) {
        order[k] = k % 2 == 1 ? low++ : high--;
    }
    const size_t shift = Sides % 2 == 0 ? round % Sides : (round / 2) % Sides;
    for (size_t& side : order) {
        side = (side + shift) % Sides;
    }
    if (Sides % 2 == 1 && round % 2 == 1) {
        std::reverse(order.begin(), order.end());
    }
    return order;
}

// Runs the benchmark's iterations, each a round of turns: turnLength calls of exchange(side)
// for each side, each call timed alone, in microseconds, into *samples[side], the sides in
// the order turnOrder gives for the round, after a round that warms up. around(side, true)
// runs before each turn and around(side, false) after it, untimed: for what a side resets or
// checks between its turns, or its processor time.
//
// exchange and around return false to end the run, after skipping the benchmark with their
// error; one that did not skip it is skipped here, so that a side that stopped measuring can
// never pass for a run that measured. The timings of that round are dropped, and the result
// is false.
template <size_t Sides, class Exchange, class Around = NothingAround>
bool timeInTurns(benchmark::State& state, const std::array<std::vector<double>*, Sides>& samples,
                 size_t turnLength, Exchange exchange, Around around = {})
{
    // One round, the sides in the order of round, into took; false when a side failed.
    const auto runRound = [&](size_t round, std::array<std::vector<double>, Sides>& took) {
        for (const size_t side : turnOrder<Sides>(round)) {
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
        return true;
    };
    // A round before the timed ones, whose timings are dropped: the sides run warm, and a
    // machine just put in its state (busy loops just started, threads just moved to one
    // CPU) settles first. Timed here, it fell mostly to the side that happened to go first.
    std::array<std::vector<double>, Sides> warmUp;
    if (!runRound(0, warmUp)) {
        return false;
    }
    size_t round = 0;
    for (auto _ : state) {
        std::array<std::vector<double>, Sides> took;
        if (!runRound(round, took)) {
            return false;
        }
        for (size_t side = 0; side < Sides; ++side) {
            samples[side]->insert(samples[side]->end(), took[side].begin(), took[side].end());
        }
        ++round;
    }
    return true;
}

} // namespace bench
