// What the thread classes share inside the library, and the one seam their tests need.
#ifndef aMORVELLAN2_ACPTHREADINTERNAL_H
#define aMORVELLAN2_ACPTHREADINTERNAL_H

#include <pthread.h>

#include <atomic>

// An object a thread that would not stop may still use (its thread object, the runnable that
// owned that thread): it is never given back, and a thread object's queue and name are left
// as they are.
void aThreadInternal_Keep(const void* object) noexcept;
bool aThreadInternal_IsKept(const void* object) noexcept;

// How unix_acpThread::start creates its thread: pthread_create unless a test puts a failing
// stand-in here (creation failures cannot be provoked for real without starving the process).
using aThreadInternal_CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern aThreadInternal_CreateFunction aThreadInternal_Create;

// How long deleting a thread object waits for its thread to end (5000 ms); tests shorten it
// to meet a thread that will not stop without waiting the whole time.
extern std::atomic<unsigned long> aThreadInternal_StopWaitMS;

#endif
