// The library's own way to read a file it must not wait on (not for hosts).
#ifndef aMORVELLAN2_ASTREAMFILEINTERNAL_H
#define aMORVELLAN2_ASTREAMFILEINTERNAL_H

#include <sys/stat.h>

#include "aErr.h"
#include "aFileArea.h"
#include "aStream.h"

// As aStream_CreateFileInput, but only over a regular file, opened without waiting: a FIFO,
// a device or a directory is refused with aErrMode. *info receives the file's status.
bool aStreamFileInternal_CreateRegularInput(void* ref, const char* name, aFileArea area, aStream* stream,
                                            struct stat* info, aErr* err);

#endif
