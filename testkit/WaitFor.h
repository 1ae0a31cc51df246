// Polls a condition every millisecond, for tests that wait on another thread.
#ifndef TESTKIT_WAITFOR_H
#define TESTKIT_WAITFOR_H

#include <cstdint>
#include <functional>

#include "aTime.h"
// waitUntil, the same on the steady clock, lives where the framework's tests can reach it.
#include "base/WaitUntil.h"

namespace testkit {

// True as soon as cond holds; false when it still does not after limit ms.
inline bool waitFor(const std::function<bool()>& cond, uint64_t limit = 5000)
{
    const uint64_t end = aTime_GetMonotonicMSTicks() + limit;
    while (!cond()) {
        if (aTime_GetMonotonicMSTicks() >= end) {
            return false;
        }
        aTime_MSSleep(1);
    }
    return true;
}

} // namespace testkit

#endif
