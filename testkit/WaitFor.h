// Polls a condition every millisecond, for tests that wait on another thread.
#ifndef TESTKIT_WAITFOR_H
#define TESTKIT_WAITFOR_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "aTime.h"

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

// The same on the steady clock, giving the condition one last look at the deadline so a
// change that lands during the final sleep still counts.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testkit

#endif
