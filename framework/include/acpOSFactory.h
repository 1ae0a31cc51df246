// Makes the platform's threads and mutexes. The caller owns and deletes what it gets.
#ifndef aMORVELLAN2_ACPOSFACTORY_H
#define aMORVELLAN2_ACPOSFACTORY_H

#include "aMorvellan2Export.h"
#include "acpMutex.h"
#include "acpThread.h"

class aMV2_API acpOSFactory {
public:
    // A new thread object, not started. No memory throws acpException(aErrMemory).
    static acpThread* thread(const char* name, bool pool);
    // A new mutex. No memory throws acpException(aErrMemory).
    static acpMutex* mutex(const char* name);
};

#endif
