// In-memory streams: a buffer (bytes written are read back in order; aErrEOF when empty) and
// a pipe (the same, but aErrNotReady when empty, for a reader waiting on a writer). Both
// lock their data around every operation, so one thread may write while another reads.
// They grow on demand and never shrink; aStream_Destroy frees everything.
#ifndef aMORVELLAN2_ASTREAMBUFFER_H
#define aMORVELLAN2_ASTREAMBUFFER_H

#include <stddef.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// An empty buffer stream that grows by at least growth bytes at a time, and by at least its
// own size. aErrRange for growth 0.
aMV2_API bool aStreamBuffer_Create(void* ref, size_t growth, aStream* stream, aErr* err);

// An empty pipe stream (growth 512).
aMV2_API bool aStream_CreatePipe(void* ref, aStream* stream, aErr* err);

// Looks at the buffered bytes without taking them: their count and a pointer to the oldest
// (null before anything was ever buffered), each only when asked for. The bytes are in
// order from the pointer on; it is valid until the next put or write. aErrParam for a
// stream that is no buffer or pipe.
aMV2_API bool aStreamBuffer_Get(void* ref, aStream stream, size_t* count, unsigned char** data, aErr* err);

// Hands every buffered byte, oldest first, to the target (one block to its write when it
// has one, else byte by byte to its put) and empties the buffer; a null target only
// empties it. On an error from the target the buffer keeps all its bytes and the error is
// returned. aErrMode for a target with neither put nor write; aErrParam for a target that
// is the buffer itself.
aMV2_API bool aStreamBuffer_Flush(void* ref, aStream stream, aStream target, aErr* err);

#endif
