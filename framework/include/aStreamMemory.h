// A stream over a block of the caller's memory. Reads and writes share one position that
// starts at the block's start; both end with aErrEOF at the block's end. The block stays the
// caller's and must outlive the stream; destroying the stream frees only its own record.
#ifndef aMORVELLAN2_ASTREAMMEMORY_H
#define aMORVELLAN2_ASTREAMMEMORY_H

#include <stddef.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// A stream over size bytes at block (size 0 makes a stream that is at its end at once).
// Writes go byte by byte: a write longer than the room left stores what fits and answers
// aErrEOF. aErrParam for a bad reference, a null block or a null out.
aMV2_API bool aStream_CreateMemory(void* ref, unsigned char* block, size_t size, aStream* stream, aErr* err);

#endif
