/*
 * Reads the system clocks for hosts and for the library's time-outs: wall-clock time as local
 * calendar fields, a millisecond tick count that wraps, and a monotonic millisecond count.
 */
#include "aIOTime.h"

#include "aIOInternal.h"
#include "aIOTimeInternal.h"

#include <ctime>
#include <sys/time.h>

bool aIO_GetTime(void* ref, aTime* time, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || time == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills a caller-owned struct, so concurrent calls do not share one buffer.
    if (now == static_cast<std::time_t>(-1) || ::localtime_r(&now, &local) == nullptr) {
        return aIOInternal_Report(err, aErrIO);
    }
    // tm_year counts years from 1900 and tm_mon months from 0, hence the offsets.
    time->year = static_cast<uint16_t>(local.tm_year + 1900);
    time->month = static_cast<uint8_t>(local.tm_mon + 1);
    time->day = static_cast<uint8_t>(local.tm_mday);
    time->hour = static_cast<uint8_t>(local.tm_hour);
    time->minute = static_cast<uint8_t>(local.tm_min);
    time->second = static_cast<uint8_t>(local.tm_sec);
    return aIOInternal_Report(err, aErrNone);
}

bool aIO_GetMSTicks(void* ref, unsigned long* ticks, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || ticks == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    struct timeval now {};
    if (::gettimeofday(&now, nullptr) != 0) {
        return aIOInternal_Report(err, aErrIO);
    }
    // Hosts print this as eight decimal digits, so it is kept below 10,000,000.
    *ticks = static_cast<unsigned long>(now.tv_sec % 10000) * 1000ul +
             static_cast<unsigned long>(now.tv_usec / 1000);
    // Example: a tv_sec ending in 2345 and a tv_usec of 678,900 give 2,345,000 + 678 = 2,345,678;
    // the largest possible value is 9,999,999.
    return aIOInternal_Report(err, aErrNone);
}

uint64_t aIOInternal_MonotonicMS()
{
    struct timespec now {};
    // CLOCK_MONOTONIC cannot fail on the systems the library runs on.
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 5 s and 250,000,000 ns give 5,250 ms; the nanoseconds are cut, not rounded.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
