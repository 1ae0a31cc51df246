// The TEA file streams' state and reply filters inside the library, for the tests and the
// fuzz target that drive them without a module.
#ifndef aMORVELLAN2_AVOSKTEAFILEINTERNAL_H
#define aMORVELLAN2_AVOSKTEAFILEINTERNAL_H

#include <stdint.h>

#include <atomic>

#include "aErr.h"
#include "aPacket.h"
#include "aVosk.h"

// Data packets a writer holds before it sends them in one write.
constexpr int32_t aTEAFileInternal_kBatch = 16;
// The command bytes of the TEA file exchange.
constexpr uint8_t aTEAFileInternal_kOpen = 0x05;
constexpr uint8_t aTEAFileInternal_kData = 0x06;
constexpr uint8_t aTEAFileInternal_kRead = 0x07;
constexpr uint8_t aTEAFileInternal_kClose = 0x08;
constexpr uint8_t aTEAFileInternal_kCheck = 0x09;
// The module's own messages during a transfer: "store error", "store media error".
constexpr uint8_t aTEAFileInternal_kStoreError = 34;
constexpr uint8_t aTEAFileInternal_kStoreMediaError = 35;

// One open TEA stream; the stream owns it and its delete frees it.
struct aTEAFileState {
    aVosk* link;
    // Noted by a reply filter or by a failed open; 0: none.
    int32_t error;
    // Byte 0: the command of the next data packet. Bytes 1..7: the data collected for it; when
    // reading, the received bytes in reverse order, so the next one out is at [buffered].
    uint8_t packet[8];
    aPacket* batch[aTEAFileInternal_kBatch];
    int32_t batchCount;
    int32_t buffered;
    uint8_t sum;
    uint32_t total;
    int32_t end;
    uint8_t address;
    uint8_t slot;
};

// The reply filters; ref is the state, where the open and check filters note a module's
// message. None compares the address.
int aTEAFileInternal_InitFilter(uint8_t address, uint8_t length, const uint8_t* data, void* ref);
int aTEAFileInternal_DataFilter(uint8_t address, uint8_t length, const uint8_t* data, void* ref);
int aTEAFileInternal_CheckSumFilter(uint8_t address, uint8_t length, const uint8_t* data, void* ref);

// How long each answer is awaited, in ms (2000); the fuzz target shortens it.
extern std::atomic<unsigned long> aTEAFileInternal_AnswerWaitMS;

#endif
