// File helpers the library's own streams use (not for hosts).
#ifndef aMORVELLAN2_AFILEINTERNAL_H
#define aMORVELLAN2_AFILEINTERNAL_H

#include "aFile.h"

// Hands what the file holds back for writing to the system, so that a crash of the process
// right after loses none of it. aErrParam for a file that is not open, aErrWrite when the
// system refuses the bytes.
aErr aFileInternal_Flush(aFileRef file);

#endif
