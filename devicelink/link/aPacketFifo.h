#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// Thread-safe packet queues named by 64-bit identifiers (0 = none). Every packet put is
// copied; every packet handed out is a new copy owned by the caller. A FIFO may be
// destroyed while other threads still hold its identifier: their calls then fail cleanly.

// Selects a packet; runs with the FIFO's lock held and must not call FIFO functions.
typedef bool (*aPacketPredicate)(const aPacket* packet, void* ref);

constexpr size_t aPACKETFIFO_MAX_PACKETS = 1000;

uint64_t aPacketFifo_Create();
aErr aPacketFifo_Destroy(uint64_t* id);
size_t aPacketFifo_GetLength(uint64_t id);
aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);
aPacket* aPacketFifo_Get(uint64_t id);
aPacket* aPacketFifo_Await(uint64_t id, uint64_t ms);
aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketPredicate predicate, void* ref);
aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketPredicate predicate, void* ref, uint64_t ms);
// AwaitFirst as one part of a longer wait: tests only packets whose serial number is at
// least *nextToTest (0 at the wait's start: all of them), and moves *nextToTest past each
// packet it tests, so that the parts together test each packet once. ms 0 scans once.
aPacket* aPacketFifo_AwaitFirstAfter(uint64_t id, aPacketPredicate predicate, void* ref, uint64_t ms,
                                     uint64_t* nextToTest);
size_t aPacketFifo_DrainPackets(uint64_t id, aPacketPredicate predicate, void* ref);
// Waits up to ms milliseconds until the FIFO holds a packet, taking none; true when it
// does, false on time-out or for a FIFO not (or no longer) there.
bool aPacketFifo_AwaitAny(uint64_t id, uint64_t ms);
