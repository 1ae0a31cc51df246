// What the library's own writers need of file output streams beyond the stream calls.
#ifndef aMORVELLAN2_ASTREAMFILEINTERNAL_H
#define aMORVELLAN2_ASTREAMFILEINTERNAL_H

#include "aStream.h"

// Writes out the bytes a file output stream has gathered and hands them to the system, for
// a writer whose every line must be in the file when it returns (a log read after a crash).
// aErrParam for a stream that is no file output; else the first failure of either step.
aErr aStreamFileInternal_Flush(aStream stream);

#endif
