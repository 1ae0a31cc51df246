#include "acpOSFactory.h"

#include "acpExceptionInternal.h"
#include "unix_acpCommandLine.h"
#include "unix_acpMutex.h"
#include "unix_acpThread.h"

acpThread* acpOSFactory::thread(const char* name, bool pool)
{
    // The classes' own allocation answers null rather than throwing std::bad_alloc, which a
    // host catching acpException would not expect. A failure copying the name throws from
    // the constructor, and the object's memory is given back on the way out.
    acpThread* made = new unix_acpThread(name, pool);
    if (made == nullptr) {
        aExceptionInternal_Throw(aErrMemory, "allocating a thread");
    }
    return made;
}

acpMutex* acpOSFactory::mutex(const char* name)
{
    acpMutex* made = new unix_acpMutex(name);
    if (made == nullptr) {
        aExceptionInternal_Throw(aErrMemory, "allocating a mutex");
    }
    return made;
}

acpCommandLine* acpOSFactory::commandLine(bool plain)
{
    return new unix_acpCommandLine(plain);
}
