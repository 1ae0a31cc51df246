// A plain, non-recursive mutex. Made by acpOSFactory::mutex; the caller deletes it.
#ifndef aMORVELLAN2_ACPMUTEX_H
#define aMORVELLAN2_ACPMUTEX_H

#include <stddef.h>

#include "aMorvellan2Export.h"

class aMV2_API acpMutex {
public:
    acpMutex();
    virtual ~acpMutex();

    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Through the library's allocator; null when it fails (the factory turns that into an
    // acpException).
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    acpMutex(const acpMutex&) = delete;
    acpMutex& operator=(const acpMutex&) = delete;
};

#endif
