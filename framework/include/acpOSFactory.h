// Makes the platform's threads, mutexes and line editors. The caller owns and deletes what it gets.
#ifndef aMORVELLAN2_ACPOSFACTORY_H
#define aMORVELLAN2_ACPOSFACTORY_H

#include "aMorvellan2Export.h"
#include "acpCommandLine.h"
#include "acpMutex.h"
#include "acpThread.h"

class aMV2_API acpOSFactory {
public:
    // A new thread object, not started. No memory throws acpException(aErrMemory).
    static acpThread* thread(const char* name, bool pool);
    // A new mutex. No memory throws acpException(aErrMemory).
    static acpMutex* mutex(const char* name);
    // A new line editor on the standard input and output (plain: no escape sequences).
    // No memory throws acpException(aErrMemory).
    static acpCommandLine* commandLine(bool plain);
};

#endif
