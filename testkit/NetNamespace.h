// A private network namespace for tests that need a network of their own: a thread that
// left the process's network namespace and runs tasks there. Sockets made by those tasks
// (and interface lists read by them) belong to the private network, whatever thread
// later uses them. Needs root (CAP_SYS_ADMIN); ok() tells whether it could be made.
//
// Keep ZeroMQ out of these tasks: its I/O threads are made at the first socket and would
// stay in the namespace that made them.
#ifndef TESTKIT_NETNAMESPACE_H
#define TESTKIT_NETNAMESPACE_H

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testkit {

class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return mError.empty(); }
    // Why the namespace could not be made.
    const std::string& error() const { return mError; }
    // The thread's id, by which `ip ... netns <id>` names the namespace.
    pid_t threadId() const { return mTid; }

    // Runs task on the namespace's thread and waits for it.
    void run(const std::function<void()>& task);
    // Runs a shell command inside the namespace; true when it exits with 0.
    bool shell(const std::string& command);

private:
    void loop();

    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReady = false;
    bool mStop = false;
    const std::function<void()>* mTask = nullptr;
    bool mTaskDone = false;
    std::string mError;
    pid_t mTid = 0;
};

// Links two namespaces with a veth pair, gives each end its address (dotted text, /24)
// and brings both ends and both loopback interfaces up. True when it all worked.
bool linkByVeth(NetNamespace& a, const std::string& addressA, NetNamespace& b, const std::string& addressB);

} // namespace testkit

#endif
