// Small measurements of this process that the framework's tests share: how long since a
// moment, how many descriptors are open (a create that failed must leave as many as before),
// and a thread with a small stack for walks that must not recurse.
#ifndef TESTKIT_FW_PROCESSPROBES_H
#define TESTKIT_FW_PROCESSPROBES_H

#include <chrono>
#include <cstddef>
#include <functional>

namespace testkit::fw {

// Milliseconds on the steady clock since start.
long msSince(std::chrono::steady_clock::time_point start);

// Entries in /proc/self/fd; -1 when it cannot be read.
int openDescriptorCount();

// Runs work on a thread of its own with a stack of stackBytes and waits for it: a walk that
// recursed along thousands of nodes overflows 64 KiB for certain, where the main thread's
// 8 MiB might let it pass. A thread that cannot be made is a test failure.
void onSmallStack(const std::function<void()>& work, size_t stackBytes = 64 * 1024);

}  // namespace testkit::fw

#endif
