// The time of day and a millisecond tick count, through the function layer's convention
// (aIO.h).
#ifndef aMORVELLAN2_AIOTIME_H
#define aMORVELLAN2_AIOTIME_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

// A moment in local time.
struct aTime {
    uint16_t year;   // four digits
    uint8_t month;   // 1-12
    uint8_t day;     // 1-31
    uint8_t hour;    // 0-23
    uint8_t minute;  // 0-59
    uint8_t second;  // 0-60
};

// The current local time. aErrIO when the clock cannot be read.
aMV2_API bool aIO_GetTime(void* ref, aTime* time, aErr* err);

// Milliseconds of the time of day: (seconds modulo 10000) x 1000 + milliseconds, so the count
// restarts every 10,000 seconds and jumps when the clock is set. Good for time stamps; the
// library's own time-outs do not use it. aErrIO when the time of day cannot be read.
aMV2_API bool aIO_GetMSTicks(void* ref, unsigned long* ticks, aErr* err);

#endif
