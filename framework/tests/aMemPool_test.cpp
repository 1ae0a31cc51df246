// The fixed-size block pool: hand-out order, reuse, chunks, alignment and its errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "aMemPool.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;

class aMemPoolTest : public ::testing::Test {
protected:
    void make(size_t itemSize, size_t perChunk)
    {
        aErr err = aErrUnknown;
        ASSERT_FALSE(aMemPool_Create(ref, itemSize, perChunk, &pool, &err));
        ASSERT_EQ(err, aErrNone);
    }
    void* alloc()
    {
        void* item = nullptr;
        aErr err = aErrUnknown;
        EXPECT_FALSE(aMemPool_Alloc(ref, pool, &item, &err));
        EXPECT_EQ(err, aErrNone);
        return item;
    }
    void TearDown() override
    {
        if (pool != nullptr) {
            EXPECT_FALSE(aMemPool_Destroy(ref, pool, nullptr));
        }
    }

    LibRef ref;
    aMemPool* pool = nullptr;
};

TEST_F(aMemPoolTest, HandsOutAChunkInDescendingOrderThenTakesAnother)
{
    make(10, 4);
    std::vector<char*> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(static_cast<char*>(alloc()));
    }
    for (int i = 1; i < 4; ++i) {
        EXPECT_LT(items[i], items[i - 1]);
        // Slots of 10 + 8 bytes are rounded up to 32.
        EXPECT_EQ(items[i - 1] - items[i], 32);
    }
    // The fifth comes from a second chunk, outside the first one's slots.
    EXPECT_TRUE(items[4] > items[0] || items[4] < items[3]);
    for (char* item : items) {
        std::memset(item, 0x5A, 10);
    }
}

// Slots were item size + 8 bytes: items of odd sizes sat on odd addresses.
TEST_F(aMemPoolTest, EveryItemIsAlignedTo16Bytes)
{
    for (size_t size : {1u, 3u, 8u, 13u, 24u, 100u}) {
        make(size, 5);
        for (int i = 0; i < 12; ++i) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(alloc());
            EXPECT_EQ(at % 16, 0u) << "item size " << size;
        }
        EXPECT_FALSE(aMemPool_Destroy(ref, pool, nullptr));
        pool = nullptr;
    }
}

TEST_F(aMemPoolTest, AFreedItemIsTheNextHandedOut)
{
    make(16, 3);
    void* a = alloc();
    void* b = alloc();
    aErr err = aErrUnknown;
    EXPECT_FALSE(aMemPool_Free(ref, pool, a, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(alloc(), a);
    EXPECT_FALSE(aMemPool_Free(ref, pool, b, nullptr));
    EXPECT_FALSE(aMemPool_Free(ref, pool, a, nullptr));
    EXPECT_EQ(alloc(), a);
    EXPECT_EQ(alloc(), b);
}

TEST_F(aMemPoolTest, ManyItemsAreDistinctAndDestroyFreesThemAll)
{
    make(24, 7);
    std::set<void*> seen;
    for (int i = 0; i < 100; ++i) {
        void* item = alloc();
        EXPECT_TRUE(seen.insert(item).second);
        std::memset(item, i, 24);
    }
    // Destroyed with every item still out: ASan's leak check watches the chunks.
}

TEST_F(aMemPoolTest, AFailedChunkLeavesThePoolAsItWas)
{
    make(8, 2);
    void* first = alloc();
    void* second = alloc();
    void* item = &item;
    {
        FailAllocations fail(0, 1);
        aErr err = aErrUnknown;
        EXPECT_TRUE(aMemPool_Alloc(ref, pool, &item, &err));
        EXPECT_EQ(err, aErrMemory);
        EXPECT_EQ(item, &item);
    }
    EXPECT_FALSE(aMemPool_Free(ref, pool, second, nullptr));
    EXPECT_EQ(alloc(), second);
    EXPECT_NE(alloc(), first);
}

TEST_F(aMemPoolTest, RefusesBadArguments)
{
    aMemPool* made = nullptr;
    const struct {
        void* ref;
        size_t size;
        size_t count;
        aMemPool** out;
    } bad[] = {
        {nullptr, 8, 4, &made},
        {ref, 0, 4, &made},
        {ref, 8, 0, &made},
        {ref, 8, 4, nullptr},
        // A chunk of size x count that does not fit in memory at all.
        {ref, SIZE_MAX - 4, 1, &made},
        {ref, SIZE_MAX / 4, 8, &made},
        {ref, 1024, SIZE_MAX / 512, &made},
    };
    for (const auto& c : bad) {
        aErr err = aErrUnknown;
        EXPECT_TRUE(aMemPool_Create(c.ref, c.size, c.count, c.out, &err)) << c.size << " x " << c.count;
        EXPECT_EQ(err, aErrParam);
        EXPECT_EQ(made, nullptr);
    }
    {
        FailAllocations fail(0, 1);
        aErr err = aErrUnknown;
        EXPECT_TRUE(aMemPool_Create(ref, 8, 4, &made, &err));
        EXPECT_EQ(err, aErrMemory);
    }

    make(8, 4);
    void* item = nullptr;
    aErr err = aErrUnknown;
    EXPECT_TRUE(aMemPool_Alloc(ref, nullptr, &item, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aMemPool_Alloc(ref, pool, nullptr, nullptr));
    // Allocation does not look at the reference.
    EXPECT_FALSE(aMemPool_Alloc(nullptr, pool, &item, nullptr));
    EXPECT_TRUE(aMemPool_Free(nullptr, pool, item, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aMemPool_Free(ref, nullptr, item, &err));
    EXPECT_EQ(err, aErrParam);
    // Freeing null used to put a slot before the pool's memory on the free list.
    EXPECT_TRUE(aMemPool_Free(ref, pool, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    void* next = alloc();
    EXPECT_NE(next, nullptr);
    EXPECT_NE(next, item);
    EXPECT_TRUE(aMemPool_Destroy(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aMemPool_Destroy(nullptr, pool, nullptr));
}

}  // namespace
