#pragma once

#include "aError.h"

// A named, non-recursive mutex. It checks its owner: locking it again from the thread
// that holds it gives aErrDuplicate, and unlocking it from a thread that does not hold
// it gives aErrPermission, instead of a hang or silent corruption.
struct aMutex;

// Makes a mutex named name (null gives an empty name). Returns null when the name has
// 256 characters or more, memory runs out or the mutex cannot be set up.
aMutex* aMutex_Create(const char* name);

// The mutex's name; an empty text for a null mutex.
const char* aMutex_Identifier(const aMutex* mutex);

// aErrNone, aErrParam (null or invalid mutex), aErrDuplicate (the caller already
// holds it) or aErrUnknown.
aErr aMutex_Lock(aMutex* mutex);

// aErrNone, aErrParam, aErrBusy (held, by this thread or another) or aErrUnknown.
aErr aMutex_TryLock(aMutex* mutex);

// aErrNone, aErrParam, aErrPermission (the caller does not hold it) or aErrUnknown.
aErr aMutex_Unlock(aMutex* mutex);

// Frees the mutex and clears *mutex, even when the platform refuses to destroy it.
// aErrNone, aErrParam (null), aErrBusy (still locked), aErrResource or aErrUnknown.
aErr aMutex_Destroy(aMutex** mutex);
