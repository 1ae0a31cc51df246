#pragma once

// A thread started by aThread_Create and joined by aThread_Destroy.
struct aThread;

// The function a thread runs; its result is not kept.
typedef void* (*aThreadFunction)(void* arg);

// Starts fn(arg) on a new thread. Returns the handle, or null when fn is null, memory
// runs out or the thread cannot be started.
aThread* aThread_Create(aThreadFunction fn, void* arg);

// Waits for the thread's function to return, frees the handle and clears *thread.
// Returns 0, or a non-zero platform error number when the join fails (for instance
// EDEADLK when a thread destroys its own handle; the handle is freed all the same and
// the thread runs on detached). EINVAL for a null thread or *thread.
int aThread_Destroy(aThread** thread);

// Gives up the processor for a few microseconds.
void aThread_Yield();
