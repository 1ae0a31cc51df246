// A thread with a message queue. It runs one acpRunable; other threads post it messages,
// either fire-and-forget or waiting until their message has been handled. Made by
// acpOSFactory::thread; the owner deletes it, normally after the runnable has returned.
// Deleting it earlier asks the runnable to stop (isDone() turns true) and waits for it.
#ifndef aMORVELLAN2_ACPTHREAD_H
#define aMORVELLAN2_ACPTHREAD_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>

#include "aMorvellan2Export.h"
#include "acpList.h"
#include "acpMessage.h"
#include "acpRunable.h"
#include "acpString.h"

class aMV2_API acpThread {
public:
    // Not running, not done, no runnable, an empty queue and a copy of the name.
    explicit acpThread(const char* name);
    virtual ~acpThread();

    // The operations below that a platform class fills answer here as well, for a thread
    // whose platform part is gone: a thread kept running after its object gave up waiting
    // for it (see unix_acpThread) may go on with its message loop through this base. Then
    // start runs nothing, a sent message is deleted unprocessed, there is never a message,
    // yield only sleeps a little (at most 10 ms) and says the time ran out, and there is no
    // sender to release.

    // Runs the runnable on a new thread. Called once.
    virtual void start(acpRunable* runable);
    // The thread takes the message. A synchronous send (async false) returns once the
    // message has been processed and deleted, or deleted unprocessed, or after 5 s.
    virtual void sendMessage(acpMessage* message, bool async);
    // The oldest queued message, now the caller's, or null.
    virtual acpMessage* getMessage();
    // Waits up to ms milliseconds for a message: true when the time ran out, false at once
    // for 0 ms or a non-empty queue, false when woken.
    virtual bool yield(unsigned long ms);
    // Set to ask the runnable to stop, and set when the thread has ended.
    virtual bool isDone();
    // True on the thread that runs the runnable.
    virtual bool isThreadContext();
    // Releases the sender waiting for a synchronously sent message.
    virtual void sync(acpMessage* message);
    // Processes and deletes one queued message; false when there was none.
    virtual bool handleMessage();

    // Through the library's allocator; null when it fails (the factory turns that into an
    // acpException). A thread that would not stop is never given back, since it may still
    // use the object.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    acpThread(const acpThread&) = delete;
    acpThread& operator=(const acpThread&) = delete;

protected:
    // Read by one thread while the other writes them.
    std::atomic<bool> mRunning;
    std::atomic<bool> mDone;
    // All ones while there is none.
    std::atomic<pthread_t> mThreadId;
    std::atomic<pthread_t> mStarterId;
    acpRunable* mRunable;
    // The queue and the name are destroyed by hand: when a thread will not stop, its object
    // is left whole for it, so neither may be torn down behind its back.
    union {
        acpList<acpMessage> mQueue;
    };
    union {
        acpString mName;
    };
};

#endif
