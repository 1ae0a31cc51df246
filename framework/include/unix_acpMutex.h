// acpMutex over one POSIX mutex with default attributes.
#ifndef aMORVELLAN2_UNIX_ACPMUTEX_H
#define aMORVELLAN2_UNIX_ACPMUTEX_H

#include <pthread.h>

#include "aMorvellan2Export.h"
#include "acpMutex.h"

class aMV2_API unix_acpMutex : public acpMutex {
public:
    // The name only helps a reader of the caller's code; it is not kept.
    explicit unix_acpMutex(const char* name);
    virtual ~unix_acpMutex();

    virtual void lock() override;
    virtual void unlock() override;

private:
    pthread_mutex_t mMutex;
};

#endif
