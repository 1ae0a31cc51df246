// What runs on a library thread. A host derives from it, puts its loop in run() and hands the
// object to acpThread::start; the thread never owns or deletes it.
#ifndef aMORVELLAN2_ACPRUNABLE_H
#define aMORVELLAN2_ACPRUNABLE_H

#include "aMorvellan2Export.h"

class aMV2_API acpRunable {
public:
    acpRunable();
    virtual ~acpRunable();

    // The thread's work. A typical loop handles every queued message, then yields, until the
    // thread's isDone() says to stop. Any exception escaping it ends the thread quietly.
    virtual int run() = 0;
};

#endif
