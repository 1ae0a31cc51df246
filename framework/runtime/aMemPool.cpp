#include "aMemPool.h"

#include <cstdint>

#include "aIOInternal.h"
#include "aMemoryInternal.h"

// A slot is an 8-byte link word followed by the caller's item. A chunk is an 8-byte link to
// the next chunk followed by its slots.
struct aMemPool {
    size_t slotSize;
    size_t itemsPerChunk;
    size_t chunkSize;
    void* chunks;    // most recent chunk first
    void* freeList;  // slots not handed out, linked through their link words
};

namespace {

constexpr size_t kLink = 8;
// Slots are a whole number of 16-byte units: the allocator hands out 16-byte aligned chunks,
// and the 8-byte chunk link plus the 8-byte slot link put every item on a 16-byte boundary.
constexpr size_t kSlotAlign = 16;

void*& sLinkOf(void* block)
{
    return *static_cast<void**>(block);
}

}  // namespace

bool aMemPool_Create(void* ref, size_t itemSize, size_t itemsPerChunk, aMemPool** pool, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || itemSize == 0 || itemsPerChunk == 0 || pool == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // A size and count whose chunk does not fit in size_t would make a chunk far too small
    // for the slots carved out of it.
    if (itemSize > SIZE_MAX - kLink - kSlotAlign) {
        return aIOInternal_Report(err, aErrParam);
    }
    const size_t slotSize = (itemSize + kLink + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
    if (itemsPerChunk > (SIZE_MAX - kLink) / slotSize) {
        return aIOInternal_Report(err, aErrParam);
    }
    aMemPool* made = static_cast<aMemPool*>(aMemInternal_Alloc(sizeof(aMemPool)));
    if (made == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    made->slotSize = slotSize;
    made->itemsPerChunk = itemsPerChunk;
    made->chunkSize = slotSize * itemsPerChunk + kLink;
    made->chunks = nullptr;
    made->freeList = nullptr;
    *pool = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aMemPool_Alloc(void* /*ref*/, aMemPool* pool, void** item, aErr* err)
{
    // The reference is not looked at: allocation is the hot path of the records built on it.
    if (pool == nullptr || item == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (pool->freeList == nullptr) {
        char* chunk = static_cast<char*>(aMemInternal_Alloc(pool->chunkSize));
        if (chunk == nullptr) {
            return aIOInternal_Report(err, aErrMemory);
        }
        sLinkOf(chunk) = pool->chunks;
        pool->chunks = chunk;
        // Pushed in ascending order, so the highest slot is handed out first.
        char* slot = chunk + kLink;
        for (size_t i = 0; i < pool->itemsPerChunk; ++i, slot += pool->slotSize) {
            sLinkOf(slot) = pool->freeList;
            pool->freeList = slot;
        }
    }
    char* slot = static_cast<char*>(pool->freeList);
    pool->freeList = sLinkOf(slot);
    *item = slot + kLink;
    return aIOInternal_Report(err, aErrNone);
}

bool aMemPool_Free(void* ref, aMemPool* pool, void* item, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || pool == nullptr || item == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    void* slot = static_cast<char*>(item) - kLink;
    sLinkOf(slot) = pool->freeList;
    pool->freeList = slot;
    return aIOInternal_Report(err, aErrNone);
}

bool aMemPool_Destroy(void* ref, aMemPool* pool, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || pool == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    void* chunk = pool->chunks;
    while (chunk != nullptr) {
        void* next = sLinkOf(chunk);
        aMemInternal_Free(chunk);
        chunk = next;
    }
    aMemInternal_Free(pool);
    return aIOInternal_Report(err, aErrNone);
}
