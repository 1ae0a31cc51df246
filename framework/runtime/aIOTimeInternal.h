// The one clock of the library's time-outs. The tick count hosts see (aIO_GetMSTicks) is time
// of day and restarts every 10,000 s, so a deadline on it may never come or come at once;
// elapsed time is measured on this clock instead.
#ifndef aMORVELLAN2_AIOTIMEINTERNAL_H
#define aMORVELLAN2_AIOTIMEINTERNAL_H

#include <stdint.h>

// Milliseconds since an arbitrary start; never goes back, unaffected by setting the clock.
uint64_t aIOInternal_MonotonicMS();

#endif
