// Kept apart from aTime.cpp: the framework library compiles this file on its own, so it
// may use nothing of ours but its header.
#include "aTime.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

namespace {

// Longest single wait; usleep-style callers never pass a whole second or more at once.
constexpr uint64_t kMaxStepUs = 999999;

// Sleeps one step in full: a signal that interrupts nanosleep does not cut the wait short.
void sSleepStep(uint64_t us)
{
    struct timespec want {};
    want.tv_sec = 0;
    want.tv_nsec = static_cast<long>(us * 1000u);
    struct timespec left {};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) {
        want = left;
    }
}

}  // namespace

aErr aTime_MSSleep(uint64_t ms)
{
    // Saturate rather than wrap: a huge request must not turn into a short sleep.
    constexpr uint64_t kMaxMs = std::numeric_limits<uint64_t>::max() / 1000u;
    uint64_t us = ms > kMaxMs ? std::numeric_limits<uint64_t>::max() : ms * 1000u;
    while (us > 0) {
        const uint64_t step = us < kMaxStepUs ? us : kMaxStepUs;
        sSleepStep(step);
        us -= step;
    }
    return aErr{0};
}

aErr osMSSleep(uint64_t ms)
{
    return aTime_MSSleep(ms);
}
