// What the thread classes share inside the library, and the one seam their tests need.
#ifndef aMORVELLAN2_ACPTHREADINTERNAL_H
#define aMORVELLAN2_ACPTHREADINTERNAL_H

#include <pthread.h>

// A thread object whose thread would not stop: it is never given back, and its queue and
// name are left as they are, since the thread may still use them.
void aThreadInternal_Keep(const void* object) noexcept;
bool aThreadInternal_IsKept(const void* object) noexcept;

// How unix_acpThread::start creates its thread: pthread_create unless a test puts a failing
// stand-in here (creation failures cannot be provoked for real without starving the process).
using aThreadInternal_CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern aThreadInternal_CreateFunction aThreadInternal_Create;

#endif
