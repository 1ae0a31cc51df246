// The library reference and the calling convention of the function layer.
//
// Every function of the function layer takes the library reference first and an aErr*
// last. The last argument may be null; when it is not, it receives the code (aErrNone on
// success). The result is true when the call failed. A null reference, or one that is not
// a live reference, gives aErrParam and the call does nothing else. On failure the
// caller's out-values are left as they were. Exceptions thrown by the library's classes
// during the work are not caught here: they reach the caller.
#ifndef aMORVELLAN2_AIO_H
#define aMORVELLAN2_AIO_H

#include "aErr.h"
#include "aMorvellan2Export.h"

// Makes a new, independent reference and stores it in *ref. aErrParam for a null ref,
// aErrMemory when the record cannot be allocated.
aMV2_API bool aIO_GetLibRef(void** ref, aErr* err);

// Marks a reference record as valid. aIO_GetLibRef calls it on every new record.
aMV2_API aErr aIOInternal_Initialize(void* record);

// Frees a reference. Everything made with it must be destroyed first; the reference must
// not be used afterwards.
aMV2_API bool aIO_ReleaseLibRef(void* ref, aErr* err);

// Stores the library version in its packed form: major in bits 28-31, minor in bits 24-27,
// patch in bits 0-23. Only null arguments are refused.
aMV2_API bool aIO_GetVersion(void* ref, unsigned long* version, aErr* err);

// Sleeps ms milliseconds; 0 returns at once.
aMV2_API bool aIO_MSSleep(void* ref, unsigned long ms, aErr* err);

#endif
