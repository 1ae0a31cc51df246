// Serial numbers of this process's own emulated devices and peers, where another program may
// see them: on a network (discovery answers, sharing servers found by serial number) that can
// hold a user's real devices and the devices of a second run of the suite on this machine.
// A fixed number would be answered for by those too, and a test would take their device for
// its own (or flash it).
//
// The numbers start at a random base drawn once per process, in 0x10000000..0x1FFFFEFF, below
// the serial numbers the suite's fixtures use by default (0x40F5849A and the like) and never 0
// (no device); index picks one of the 256 after the base, so a test can have several that are
// all its own.
#ifndef TESTKIT_OWNSERIAL_H
#define TESTKIT_OWNSERIAL_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace testkit {

inline uint32_t ownSerial(uint8_t index = 0)
{
    static const uint32_t base = [] {
        std::random_device random;
        return 0x10000000u + static_cast<uint32_t>(random() % 0x0FFFFF00u);
    }();
    return base + index;
}

// As the program and the emulator tool take it on their command lines: eight hex digits.
inline std::string serialText(uint32_t serial)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

} // namespace testkit

#endif
