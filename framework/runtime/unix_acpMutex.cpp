#include "unix_acpMutex.h"

unix_acpMutex::unix_acpMutex(const char* /*name*/) : mMutex()
{
    // Default attributes cannot fail to apply on the systems the library runs on.
    (void)pthread_mutex_init(&mMutex, nullptr);
}

unix_acpMutex::~unix_acpMutex()
{
    (void)pthread_mutex_destroy(&mMutex);
}

void unix_acpMutex::lock()
{
    (void)pthread_mutex_lock(&mMutex);
}

void unix_acpMutex::unlock()
{
    (void)pthread_mutex_unlock(&mMutex);
}
