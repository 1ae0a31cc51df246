// The millisecond sleep of the library. It is the device link library's routine, compiled
// in: one sleep for both, so both handle signals and huge requests the same way.
#ifndef aMORVELLAN2_AOSSLEEP_H
#define aMORVELLAN2_AOSSLEEP_H

#include <stdint.h>

// Sleeps ms milliseconds in full (a signal does not cut it short); 0 returns at once.
void aOSInternal_MSSleep(uint64_t ms);

#endif
