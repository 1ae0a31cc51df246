#pragma once

#include <cstdint>

#include "aStream.h"
#include "mvlusb.h"

// The context of a USB stream (aStream_CreateUSB, declared in aStream.h).
constexpr uint16_t aSTREAMUSB_CHECK = 0xDEAD;

struct aStreamUSBContext {
    uint32_t serial;
    mvlusb_device* device;
    uint16_t check; // aSTREAMUSB_CHECK while the context is alive
};
