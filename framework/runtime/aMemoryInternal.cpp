#include "aMemoryInternal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Allocations still to succeed before the planned failures, and how many fail then.
std::atomic<unsigned long> sSkip{0};
std::atomic<unsigned long> sFailures{0};

bool sFailureDue()
{
    if (sFailures.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    unsigned long skip = sSkip.load(std::memory_order_relaxed);
    while (skip > 0) {
        if (sSkip.compare_exchange_weak(skip, skip - 1, std::memory_order_relaxed)) {
            return false;
        }
    }
    unsigned long left = sFailures.load(std::memory_order_relaxed);
    while (left > 0) {
        if (sFailures.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void* aMemInternal_Alloc(size_t size) noexcept
{
    if (sFailureDue()) {
        return nullptr;
    }
    // malloc(0) may answer null, which callers would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

void aMemInternal_Free(void* block) noexcept
{
    std::free(block);
}

char* aMemInternal_CopyText(const char* text) noexcept
{
    if (text == nullptr) {
        text = "";
    }
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(aMemInternal_Alloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

void aMemInternal_PlanFailures(unsigned long skip, unsigned long count) noexcept
{
    // Failures off first, so no allocation sees the new skip with the old count.
    sFailures.store(0, std::memory_order_relaxed);
    sSkip.store(skip, std::memory_order_relaxed);
    sFailures.store(count, std::memory_order_relaxed);
}
