// A zlib filter: a stream that decompresses what it reads from another stream, or
// compresses what is written to it into another stream (zlib format: header, deflate data,
// checksum). The filter never owns the inner stream: destroying a writing filter finishes the
// compressed data into the inner stream, which must still be open then; the caller destroys
// the inner stream afterwards.
#ifndef aMORVELLAN2_ASTREAMZLIB_H
#define aMORVELLAN2_ASTREAMZLIB_H

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// direction 0: a reading filter whose get delivers the decompressed bytes of inner's get;
// aErrEOF only after the last byte of a complete compressed stream (its checksum read and
// right), aErrNotReady when inner is not ready, aErrIO from the first corrupt byte on (bytes
// decompressed before it are delivered first), after inner failed with any code but aErrEOF
// and aErrNotReady, and when inner ends before the compressed stream does (cut, empty or
// without its checksum).
// direction 1: a writing filter that compresses at the default level and writes the output
// to inner in blocks of 16384 bytes; destroying it writes the rest and the trailer. After a
// failed write into inner, later writes answer aErrIO and the destroy writes nothing more.
// aErrParam for a null ref or out, a direction above 1 or a bad inner stream; aErrMode for a
// reader over a stream without get or a writer over one without put; aErrMemory; aErrIO when
// zlib cannot start. *filter is set only on success.
aMV2_API bool aStream_CreateZLibFilter(void* ref, aStream inner, unsigned int direction, aStream* filter,
                                       aErr* err);

#endif
