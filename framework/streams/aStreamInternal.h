// The stream record and the library's own stream helpers (not for hosts).
#ifndef aMORVELLAN2_ASTREAMINTERNAL_H
#define aMORVELLAN2_ASTREAMINTERNAL_H

#include <stdint.h>

#include "aStream.h"

constexpr uint32_t aStreamInternal_kCheck = 0x4321;

struct aStreamRecord {
    void* reference;
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    void* context;
    // Ring of given-back bytes: allocated on first use with 128 bytes, grown by 128 or by
    // its own size when that is more.
    unsigned char* pushData;
    uint32_t pushCount;
    uint32_t pushCapacity;
    uint32_t pushFirst;  // oldest byte, the next one read
    uint32_t pushLast;   // where the next given-back byte goes
    uint32_t check;
};

// True for a non-null record with the stream check word.
inline bool aStreamInternal_IsValid(const aStream stream)
{
    return stream != nullptr && stream->check == aStreamInternal_kCheck;
}

// Gives a byte back behind those already given back: the bytes come again in the order they
// were given back. aErrMemory (ring unchanged) when the ring cannot grow.
aErr aStreamBufferChar(aStream stream, unsigned char byte);

// Gives back a byte a reader looked ahead at: it is the very next byte read, before any
// byte already in the ring (it came out of the ring, or after everything in it).
// aErrMemory (ring unchanged) when the ring cannot grow.
aErr aStreamInternal_Unread(aStream stream, unsigned char byte);

// Switches what a buffer or pipe answers when it is empty (aErrEOF, aErrNotReady...), under
// its lock, so a reader on another thread sees either code and nothing torn. aErrParam for a
// stream that is no buffer or pipe.
aErr aStreamBufferInternal_SetEmptyCode(aStream stream, aErr code);

#endif
