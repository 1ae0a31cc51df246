// A chip's 128-bit identifier, read from its boot loader.
#ifndef UPDATER_FINGERPRINT_H
#define UPDATER_FINGERPRINT_H

#include <cstdint>

struct Fingerprint {
    uint32_t word[4] = {0, 0, 0, 0};
};

// Stands for "no device given" on the fingerprint and recovery roads.
inline constexpr uint32_t kNoDeviceSerial = 0xBADFBFBE;

#endif
