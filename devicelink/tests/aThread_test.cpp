/*
 * Checks the thread wrapper's create and destroy pair: destroying a handle waits for its function
 * to return, sets the caller's pointer to null and gives 0, and missing arguments are refused.
 * Counters are atomics because the started functions write them while the test thread reads them.
 * A thread that destroys its own handle must get EDEADLK back and still have its pointer cleared.
 */
#include "aThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "Sanitized.h"

namespace {

struct Work {
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
};

void* sSlowWork(void* arg)
{
    auto* work = static_cast<Work*>(arg);
    // The sleep keeps the function running when Destroy is called, so a Destroy that returned
    // without waiting would leave done false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work->runs.fetch_add(1);
    work->done.store(true);
    return nullptr;
}

TEST(aThread, DestroyWaitsForTheFunctionAndClearsTheHandle)
{
    Work work;
    aThread* thread = aThread_Create(sSlowWork, &work);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(aThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(work.done.load());
    EXPECT_EQ(work.runs.load(), 1);
}

TEST(aThread, ManyThreadsRunAtOnce)
{
    constexpr int kThreads = 16;
    Work work;
    aThread* threads[kThreads];
    // All sixteen handles exist before the first Destroy, so their functions overlap; runs
    // reaching 16 shows none was lost.
    for (auto& thread : threads) {
        thread = aThread_Create(sSlowWork, &work);
        ASSERT_NE(thread, nullptr);
    }
    for (auto& thread : threads) {
        EXPECT_EQ(aThread_Destroy(&thread), 0);
        EXPECT_EQ(thread, nullptr);
    }
    EXPECT_EQ(work.runs.load(), kThreads);
}

TEST(aThread, RefusesMissingArguments)
{
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
    aThread* none = nullptr;
    EXPECT_NE(aThread_Destroy(&none), 0);
    EXPECT_NE(aThread_Destroy(nullptr), 0);
}

// A thread that destroys its own handle cannot join itself: it must get an error back
// instead of hanging or ending the process.
struct SelfDestroy {
    std::promise<aThread*> handle;
    std::atomic<int> result{0};
    std::atomic<bool> cleared{false};
};

void* sDestroySelf(void* arg)
{
    auto* self = static_cast<SelfDestroy*>(arg);
    // The handle exists only once Create has returned, so the new thread blocks on the promise
    // until the test hands it over.
    aThread* handle = self->handle.get_future().get();
    self->result.store(aThread_Destroy(&handle));
    self->cleared.store(handle == nullptr);
    return nullptr;
}

TEST(aThread, DestroyFromTheThreadItselfFails)
{
#ifdef TESTKIT_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer's runtime aborts when a thread detaches itself";
#endif
    SelfDestroy self;
    aThread* thread = aThread_Create(sDestroySelf, &self);
    ASSERT_NE(thread, nullptr);
    self.handle.set_value(thread);
    // Polled with a ten-second limit, so a Destroy that hung fails the expectations below instead
    // of stalling the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!self.cleared.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(self.cleared.load());
    EXPECT_EQ(self.result.load(), EDEADLK);
}

}  // namespace
