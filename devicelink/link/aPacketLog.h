#pragma once

#include <cstdint>

#include "aError.h"

// A ring of traffic records [direction][length][bytes] that a link's pumps append to and
// a reader drains. The newest records are kept; a writer never waits.
constexpr uint8_t aPACKETLOG_TO_DEVICE = 1;
constexpr uint8_t aPACKETLOG_FROM_DEVICE = 2;
constexpr uint32_t aPACKETLOG_DEFAULT_SIZE = 0x10000;
constexpr uint32_t aPACKETLOG_MAX_SIZE = 0x4000000;

struct aPacketLog {
    bool enabled;
    uint8_t* ring;
    uint32_t size;
    uint32_t read;  // start of the oldest record
    uint32_t write; // where the next record goes; read == write means empty
};

aPacketLog* aPacketLog_Create(uint32_t size);
// aErrRange for a record longer than 255 bytes; aErrOverrun when 2 + length does not fit the ring.
aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
// *length is buf's capacity on entry and the record's length on return.
aErr aPacketLog_Get(aPacketLog* log, int* direction, uint32_t* length, uint8_t* buf);
aErr aPacketLog_Destroy(aPacketLog** log);
