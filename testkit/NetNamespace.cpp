/*
 * Keeps one thread in a private network namespace and runs work there on request. The constructor
 * blocks until that thread has tried unshare and recorded its thread id and any error. run hands
 * the thread a pointer to a task and waits until the thread marks it done. shell and linkByVeth
 * use run to configure interfaces inside namespaces. The destructor sets mStop, wakes the thread
 * and joins it.
 */
#include "NetNamespace.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ProcessRunner.h"

namespace testkit {

NetNamespace::NetNamespace()
{
    mThread = std::thread([this] { loop(); });
    std::unique_lock<std::mutex> lock(mMutex);
    // Waiting here means mError and mTid are set before the constructor returns.
    mChanged.wait(lock, [this] { return mReady; });
}

NetNamespace::~NetNamespace()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
}

void NetNamespace::loop()
{
    std::string error;
    // Only this thread moves: a network namespace is a per-thread property.
    if (::unshare(CLONE_NEWNET) != 0) {
        error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mError = error;
    // Recorded so linkByVeth can name this thread's namespace to ip as the netns target.
    mTid = static_cast<pid_t>(::syscall(SYS_gettid));
    mReady = true;
    mChanged.notify_all();
    for (;;) {
        mChanged.wait(lock, [this] { return mStop || (mTask != nullptr && !mTaskDone); });
        if (mStop) {
            return;
        }
        const std::function<void()>* task = mTask;
        // The task runs without the lock held, so the mutex stays free while it works.
        lock.unlock();
        (*task)();
        lock.lock();
        mTaskDone = true;
        mChanged.notify_all();
    }
}

void NetNamespace::run(const std::function<void()>& task)
{
    if (!ok()) {
        return;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    // Pointing at the caller's function is sound because run waits until the task has finished.
    mTask = &task;
    mTaskDone = false;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mTaskDone; });
    mTask = nullptr;
}

bool NetNamespace::shell(const std::string& command)
{
    bool succeeded = false;
    // The child is forked from the namespace's thread and so runs in its namespace.
    run([&] { succeeded = runProcess({"/bin/sh", "-c", command}).exitCode == 0; });
    return succeeded;
}

bool linkByVeth(NetNamespace& a, const std::string& addressA, NetNamespace& b, const std::string& addressB)
{
    if (!a.ok() || !b.ok()) {
        return false;
    }
    // vethB is created straight inside b's namespace. b is configured only if every step in a
    // succeeded.
    return a.shell("ip link set lo up && ip link add vethA type veth peer name vethB netns " +
                   std::to_string(b.threadId()) + " && ip addr add " + addressA +
                   "/24 dev vethA && ip link set vethA up") &&
           b.shell("ip link set lo up && ip addr add " + addressB + "/24 dev vethB && ip link set vethB up");
}

} // namespace testkit
