// Small measurements of this process that the framework's tests share: how long since a
// moment, how many descriptors and threads there are (a create that failed or a server that
// stopped must leave as many as before), and a thread with a small stack for walks that must
// not recurse.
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

// Entries in /proc/self/task, the threads of this process; -1 when it cannot be read.
int threadCount();

// The threads of this process before a test starts its own. A sanitizer's runtime starts a
// helper thread of its own with the first thread the process makes, which must not count
// against the code under test, so one thread is made and joined first.
int baselineThreadCount();

// Runs work on a thread of its own with a stack of stackBytes and waits for it: a walk that
// recursed along thousands of nodes overflows 64 KiB for certain, where the main thread's
// 8 MiB might let it pass. A thread that cannot be made is a test failure.
void onSmallStack(const std::function<void()>& work, size_t stackBytes = 64 * 1024);

}  // namespace testkit::fw

#endif
