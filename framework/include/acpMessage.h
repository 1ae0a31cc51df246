// A message posted to a library thread (acpThread::sendMessage). The receiving thread owns it
// from the send on, calls process() on its own thread, then deletes it.
#ifndef aMORVELLAN2_ACPMESSAGE_H
#define aMORVELLAN2_ACPMESSAGE_H

#include <pthread.h>

#include "aMorvellan2Export.h"

class acpThread;

class aMV2_API acpMessage {
public:
    acpMessage();
    // A message sent synchronously releases its waiting sender here, whether it was
    // processed or not.
    virtual ~acpMessage();

    virtual void process() = 0;

    acpMessage(const acpMessage&) = delete;
    acpMessage& operator=(const acpMessage&) = delete;

private:
    friend class acpThread;
    friend class unix_acpThread;

    // Set by a synchronous send, null otherwise.
    acpThread* mThread;
    pthread_cond_t* mReplyCondition;
    // The waiting sender's own completion flag, guarded by the receiving thread's reply
    // mutex. The sender clears it when it gives up waiting, so a late deletion touches
    // nothing of a send that has returned.
    bool* mReplied;
};

#endif
