/*
 * Routes acpMutex allocation through the library allocator, with new answering null on failure.
 */
#include "acpMutex.h"

#include "aMemoryInternal.h"

acpMutex::acpMutex() = default;

acpMutex::~acpMutex() = default;

void* acpMutex::operator new(size_t size) noexcept
{
    return aMemInternal_Alloc(size);
}

void acpMutex::operator delete(void* block) noexcept
{
    aMemInternal_Free(block);
}
