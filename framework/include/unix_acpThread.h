// acpThread on POSIX threads. Time-outs are elapsed time on the monotonic clock.
#ifndef aMORVELLAN2_UNIX_ACPTHREAD_H
#define aMORVELLAN2_UNIX_ACPTHREAD_H

#include <pthread.h>

#include <atomic>

#include "aMorvellan2Export.h"
#include "acpThread.h"

class aMV2_API unix_acpThread : public acpThread {
public:
    // pool asks for a platform memory pool around run(); this platform has none.
    unix_acpThread(const char* name, bool pool);
    // Asks a running runnable to stop and waits up to 5 s for the thread to end; deletes
    // the queued messages, releasing their senders. A thread that does not end is reported
    // on the standard error stream, and its object's memory, queue and name are left to it
    // for good: its runnable may go on using the object, which is no longer a
    // unix_acpThread but answers as its base does (see acpThread.h).
    virtual ~unix_acpThread();

    virtual void start(acpRunable* runable) override;
    virtual void sendMessage(acpMessage* message, bool async) override;
    virtual acpMessage* getMessage() override;
    virtual bool yield(unsigned long ms) override;
    virtual bool isThreadContext() override;
    virtual void sync(acpMessage* message) override;

protected:
    friend struct unix_acpThreadInternal;

    // True once the mutexes and conditions below exist.
    bool mReady;
    bool mPool;
    pthread_mutex_t mQueueMutex;
    pthread_mutex_t mWakeMutex;
    pthread_cond_t mWakeCondition;
    pthread_mutex_t mReplyMutex;
    pthread_cond_t mReplyCondition;
    pthread_t mHandle;

    // Set by start before the thread exists; cleared again when it could not be made.
    std::atomic<bool> mStarted;
    // The thread's last touch of this object: the destructor may go on once it is set.
    std::atomic<bool> mFinished;
    // Synchronous senders inside sendMessage, guarded by the reply mutex; the reply mutex
    // and condition must outlive them.
    unsigned long mWaitingSenders;
};

#endif
