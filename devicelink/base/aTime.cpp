/*
 * Gives milliseconds from two clocks: gettimeofday for wall time and steady_clock for intervals.
 */
#include "aTime.h"

#include <sys/time.h>

#include <chrono>

uint64_t aTime_GetMSTicks()
{
    struct timeval tv {};
    // A time before the epoch is treated like an unreadable clock and gives 0.
    if (gettimeofday(&tv, nullptr) != 0 || tv.tv_sec < 0) {
        return 0;
    }
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t aTime_GetMonotonicMSTicks()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
