#pragma once

#include <cstddef>
#include <cstdint>

namespace testkit {

// What sits behind a fake USB device's bulk endpoints (the emulated device, or a test's
// own script). Called from the library's pump threads: implementations are thread-safe.
class FakeUsbPipe {
public:
    virtual ~FakeUsbPipe() = default;
    // The host wrote these bytes to the bulk OUT endpoint.
    virtual void hostWrote(const uint8_t* data, size_t n) = 0;
    // The host reads the bulk IN endpoint: fill at most max bytes, waiting at most
    // timeoutMs for the first one; returns the count (0 = time-out).
    virtual size_t hostRead(uint8_t* buf, size_t max, int timeoutMs) = 0;
};

} // namespace testkit
