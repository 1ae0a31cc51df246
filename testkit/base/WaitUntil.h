// Waits on the steady clock for a condition that another thread makes true. Free of both
// libraries, so the framework's tests, which must not see devicelink's headers, share it too.
#ifndef TESTKIT_WAITUNTIL_H
#define TESTKIT_WAITUNTIL_H

#include <chrono>
#include <functional>
#include <thread>

namespace testkit {

// True as soon as condition holds, polling every millisecond; after timeoutMs, the
// condition's answer at the deadline, so a change that lands during the final sleep still
// counts.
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
