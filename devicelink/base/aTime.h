#pragma once

#include <cstdint>

// Only an opaque declaration of the result type: aTimeSleep.cpp is also built into
// the framework library, so this header must not pull in anything else of ours.
// The full definition is in aError.h.
enum aErr : int;

// Wall-clock time in milliseconds since the epoch; 0 when the clock cannot be read.
// For time stamps. It jumps when the system time is set, so never measure with it.
uint64_t aTime_GetMSTicks();

// Milliseconds from an arbitrary fixed start that never goes backwards. Every interval
// (time-outs, heartbeats, rates) inside the library is measured with this clock.
uint64_t aTime_GetMonotonicMSTicks();

// Sleeps ms milliseconds; 0 returns at once. Always returns aErrNone.
aErr aTime_MSSleep(uint64_t ms);

// The same routine under the name older callers use.
aErr osMSSleep(uint64_t ms);
