/*
 * Wraps a pthread error-checking mutex and a copy of its name in one heap object that callers only
 * see through a pointer. aMutex_Create builds and initialises it, and the lock calls turn pthread
 * error numbers into aErr codes. aMutex_Destroy frees it. The name is copied in, so the caller's
 * string need not outlive aMutex_Create.
 */
#include "aMutex.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {
constexpr size_t kMaxName = 255;  // characters, without the terminator
}

struct aMutex {
    pthread_mutex_t mutex;
    // Holds the name inline, so aMutex_Identifier needs no allocation and its text lives as long
    // as the mutex.
    char name[kMaxName + 1];
};

namespace {

// Owner checking is what makes a relock or a foreign unlock come back as an error.
bool sInitErrorCheck(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    // The attribute object is needed only during pthread_mutex_init and is destroyed whether or
    // not setup succeeded.
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    const bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                    pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

}  // namespace

aMutex* aMutex_Create(const char* name)
{
    // A 300-character name counts only to 256, which is above 255 and is refused; a null name
    // counts as 0.
    const size_t length = name != nullptr ? strnlen(name, kMaxName + 1) : 0;
    if (length > kMaxName) {
        return nullptr;
    }
    std::unique_ptr<aMutex> mutex(new (std::nothrow) aMutex);
    if (!mutex) {
        return nullptr;
    }
    // memcpy is skipped for a null name, but the terminator is always written, so the name is at
    // least empty.
    if (length > 0) {
        std::memcpy(mutex->name, name, length);
    }
    mutex->name[length] = '\0';
    // The pthread mutex was never initialised here, so the unique_ptr only needs to free the
    // memory.
    if (!sInitErrorCheck(&mutex->mutex)) {
        return nullptr;
    }
    return mutex.release();
}

const char* aMutex_Identifier(const aMutex* mutex)
{
    return mutex != nullptr ? mutex->name : "";
}

aErr aMutex_Lock(aMutex* mutex)
{
    if (mutex == nullptr) {
        return aErrParam;
    }
    switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: return aErrNone;
    // The error-checking type is what makes a relock by the owner come back as EDEADLK.
    case EDEADLK: return aErrDuplicate;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
    }
}

aErr aMutex_TryLock(aMutex* mutex)
{
    if (mutex == nullptr) {
        return aErrParam;
    }
    switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EBUSY: return aErrBusy;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
    }
}

aErr aMutex_Unlock(aMutex* mutex)
{
    if (mutex == nullptr) {
        return aErrParam;
    }
    switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return aErrNone;
    case EPERM: return aErrPermission;
    case EINVAL: return aErrParam;
    default: return aErrUnknown;
    }
}

aErr aMutex_Destroy(aMutex** mutex)
{
    if (mutex == nullptr || *mutex == nullptr) {
        return aErrParam;
    }
    // The unique_ptr frees the object on every path below, whatever pthread_mutex_destroy reports.
    std::unique_ptr<aMutex> owned(*mutex);
    *mutex = nullptr;
    switch (pthread_mutex_destroy(&owned->mutex)) {
    case 0: return aErrNone;
    case EBUSY: return aErrBusy;
    case EINVAL: return aErrParam;
    case EAGAIN: return aErrResource;
    default: return aErrUnknown;
    }
}
