// What the library's own writers need of file output streams beyond the stream calls.
#ifndef aMORVELLAN2_ASTREAMFILEINTERNAL_H
#define aMORVELLAN2_ASTREAMFILEINTERNAL_H

#include "aStream.h"

// Writes out the bytes a file output stream has gathered and hands them to the system, for
// a writer whose every line must be in the file when it returns (a log read after a crash).
// aErrParam for a stream that is no file output; else the first failure of either step.
aErr aStreamFileInternal_Flush(aStream stream);

// The bytes a file input stream has read ahead and not yet delivered, for a reader that
// takes them a block at a time rather than through one get each; false (and nothing
// stored) for a stream that is no file input. The bytes stay valid until the next get.
bool aStreamFileInternal_Ahead(aStream stream, const unsigned char** bytes, size_t* count);
// Takes n of those bytes as read; n must not exceed the count Ahead gave.
void aStreamFileInternal_Skip(aStream stream, size_t n);

#endif
