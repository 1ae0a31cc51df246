// A UDP discovery reply from an Ethernet device, arbitrary bytes from an arbitrary sender:
// whatever is accepted must make a sound TCP/IP record of the sender.

#include <cstddef>
#include <cstdint>

#include "aDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t sender = 0x0500000A; // 10.0.0.5 in network order
    linkSpec spec;
    if (!aDiscovery_ParseTCPIPReply(data, size, sender, &spec)) {
        if (size >= 16) {
            __builtin_trap(); // a whole reply must be taken
        }
        return 0;
    }
    if (size < 16 || spec.type != TCPIP || spec.address != sender || spec.module != spec.router ||
        spec.module < 0 || spec.module > 0xFF || spec.port < 0 || spec.port > 0xFFFF || spec.model < 0 ||
        spec.model > 0xFF || spec.serialNumber != spec.routerSerialNumber) {
        __builtin_trap();
    }
    linkSpec* copy = aLinkSpec_Copy(&spec);
    aLinkSpec_Destroy(&copy);
    return 0;
}
