// What the library's own readers and writers need of file streams beyond the stream calls
// (not for hosts).
#ifndef aMORVELLAN2_ASTREAMFILEINTERNAL_H
#define aMORVELLAN2_ASTREAMFILEINTERNAL_H

#include <sys/stat.h>

#include <cstddef>

#include "aErr.h"
#include "aFileArea.h"
#include "aStream.h"

// As aStream_CreateFileInput, but only over a regular file, opened without waiting: a FIFO,
// a device or a directory is refused with aErrMode. *info receives the file's status.
bool aStreamFileInternal_CreateRegularInput(void* ref, const char* name, aFileArea area, aStream* stream,
                                            struct stat* info, aErr* err);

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
