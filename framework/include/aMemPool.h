// A pool of fixed-size items for records that are made and dropped often. Items come out of
// chunks that the pool allocates as needed and keeps until it is destroyed; a freed item is
// the next one handed out. Each item is aligned to 16 bytes. No locking: a pool shared
// between threads is guarded by its user's own mutex.
#ifndef aMORVELLAN2_AMEMPOOL_H
#define aMORVELLAN2_AMEMPOOL_H

#include <stddef.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

typedef struct aMemPool aMemPool;

// An empty pool (no chunk yet) for items of itemSize bytes, itemsPerChunk to a chunk.
// aErrParam for a bad reference, a zero size or count, a size and count whose chunk would not
// fit in memory, or a null out; aErrMemory when the record cannot be allocated.
aMV2_API bool aMemPool_Create(void* ref, size_t itemSize, size_t itemsPerChunk, aMemPool** pool, aErr* err);
// Hands out one item. Only the pool is tested (null: aErrParam), not the reference.
// aErrMemory when a new chunk cannot be allocated; the pool is then as it was.
aMV2_API bool aMemPool_Alloc(void* ref, aMemPool* pool, void** item, aErr* err);
// Gives an item back. aErrParam for a bad reference, a null pool or a null item. The item is
// not checked against the pool: it must be one this pool handed out.
aMV2_API bool aMemPool_Free(void* ref, aMemPool* pool, void* item, aErr* err);
// Frees every chunk and the pool, whether items are still out or not.
aMV2_API bool aMemPool_Destroy(void* ref, aMemPool* pool, aErr* err);

#endif
