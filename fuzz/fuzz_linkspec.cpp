// A sharing server's answer to a multicast request or a beacon, arbitrary bytes: only a
// whole record is taken, and its serial-device path always ends inside the record.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    linkSpec spec;
    const bool taken = aDiscovery_ParseLinkSpec(data, size, &spec);
    if (taken != (size == sizeof(linkSpec))) {
        __builtin_trap();
    }
    if (!taken) {
        return 0;
    }
    // Read as a caller would read a serial link's path; the sanitizer sees any overrun.
    if (std::strlen(spec.path) >= sizeof spec.path ||
        std::memcmp(&spec, data, sizeof spec - 1) != 0) {
        __builtin_trap();
    }
    linkSpec* copy = aLinkSpec_Copy(&spec);
    aLinkSpec_Destroy(&copy);
    return 0;
}
