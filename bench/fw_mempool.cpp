// The framework's block pool against malloc/free with the same sizes and the same pattern:
// batches (many items out, then all back) and LIFO pairs (one out, straight back).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "aIO.h"
#include "aMemPool.h"

namespace {

// Each benchmark below handles 1000 items of 48 bytes per iteration, so the malloc and pool sides
// get the same request sizes and counts; the third constant goes to aMemPool_Create right after
// the item size.
constexpr size_t kItemSize = 48;   // a packet-sized record
constexpr size_t kBatch = 1000;
constexpr size_t kPerChunk = 64;

// Holds one library reference and one pool for a whole benchmark. It is built before the timed
// loop, so creating and destroying the pool are not measured. The destructor undoes the steps in
// reverse order, the pool before the reference, and every error result is ignored.
struct Pool {
    void* ref = nullptr;
    aMemPool* pool = nullptr;
    Pool()
    {
        aIO_GetLibRef(&ref, nullptr);
        aMemPool_Create(ref, kItemSize, kPerChunk, &pool, nullptr);
    }
    ~Pool()
    {
        aMemPool_Destroy(ref, pool, nullptr);
        aIO_ReleaseLibRef(ref, nullptr);
    }
};

// All 1000 blocks are live at once before any is freed. The vector is sized outside the loop so
// its own allocation is not timed.
void BM_MallocBatch(benchmark::State& state)
{
    std::vector<void*> items(kBatch);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            items[i] = std::malloc(kItemSize);
            // Keeps the compiler from treating the allocation as dead and dropping the malloc/free
            // pair.
            benchmark::DoNotOptimize(items[i]);
        }
        for (size_t i = 0; i < kBatch; ++i) {
            std::free(items[i]);
        }
    }
    // Counted per block, not per batch, so the items rate compares single allocations on both
    // sides.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_PoolBatch(benchmark::State& state)
{
    Pool p;
    std::vector<void*> items(kBatch);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            aMemPool_Alloc(p.ref, p.pool, &items[i], nullptr);
            benchmark::DoNotOptimize(items[i]);
        }
        for (size_t i = 0; i < kBatch; ++i) {
            aMemPool_Free(p.ref, p.pool, items[i], nullptr);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// Only one block is live at a time, so each allocation can take back the block freed just before
// it.
void BM_MallocPairs(benchmark::State& state)
{
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            void* item = std::malloc(kItemSize);
            benchmark::DoNotOptimize(item);
            std::free(item);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_PoolPairs(benchmark::State& state)
{
    Pool p;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            void* item = nullptr;
            aMemPool_Alloc(p.ref, p.pool, &item, nullptr);
            benchmark::DoNotOptimize(item);
            aMemPool_Free(p.ref, p.pool, item, nullptr);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(BM_MallocBatch);
BENCHMARK(BM_PoolBatch);
BENCHMARK(BM_MallocPairs);
BENCHMARK(BM_PoolPairs);

}  // namespace

int main(int argc, char** argv)
{
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    // Pool time over malloc time for the same pattern; below 1 the pool is faster. Only a
    // non-negative ratio is printed.
    const double batch = reporter.ratio("BM_PoolBatch", "BM_MallocBatch");
    const double pairs = reporter.ratio("BM_PoolPairs", "BM_MallocPairs");
    if (batch >= 0) {
        std::printf("pool batches of %zu x %zu bytes against malloc/free: ratio %.2f (goal <= 0.5)\n", kBatch,
                    kItemSize, batch);
    }
    if (pairs >= 0) {
        std::printf("pool LIFO pairs of %zu bytes against malloc/free: ratio %.2f (goal <= 1.0)\n", kItemSize, pairs);
    }
    return 0;
}
