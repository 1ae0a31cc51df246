/*
 * Tests a named mutex wrapper: names up to 255 characters are accepted and longer ones refused,
 * and null mutexes are refused. It also checks the ownership rules: the lock is not recursive,
 * only the owner unlocks, and destroying a held mutex reports busy yet frees it. Last, it checks
 * mutual exclusion across threads. The fixture creates one mutex per test and destroys it at
 * teardown unless the test already freed it.
 */
#include "aError.h"
#include "aMutex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Unlocking a mutex one does not hold and destroying a locked one are cases under test
// here; ThreadSanitizer would report them as misuse. Data races are still reported.
extern "C" const char* __tsan_default_options()
{
    // Turns off ThreadSanitizer's reports for those two kinds of misuse only.
    return "report_mutex_bugs=0:report_destroy_locked=0";
}

namespace {

class aMutexTest : public testing::Test {
protected:
    // The mutex is created in the member initializer. SetUp fails the test if that creation
    // returned null.
    void SetUp() override { ASSERT_NE(mutex, nullptr); }
    void TearDown() override
    {
        // A test that destroys the mutex itself leaves the pointer null, because Destroy clears
        // it.
        if (mutex != nullptr) {
            EXPECT_EQ(aMutex_Destroy(&mutex), aErrNone);
        }
    }

    // Runs fn on another thread and returns its result.
    template <typename Fn>
    aErr onOtherThread(Fn fn)
    {
        aErr result = aErrUnknown;
        // The thread is joined at once, so the references to result and fn that it captures stay
        // valid.
        std::thread([&] { result = fn(); }).join();
        return result;
    }

    aMutex* mutex = aMutex_Create("test");
};

TEST(aMutex, NameUpTo255Characters)
{
    struct NameCase {
        const char* label;
        std::string name;
        bool made;
    };
    // 255 characters is the longest accepted name. At 256 and above, Create returns null.
    const NameCase cases[] = {
        {"empty", "", true},
        {"short", "link table", true},
        {"255", std::string(255, 'n'), true},
        {"256", std::string(256, 'n'), false},
        {"long", std::string(5000, 'n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        aMutex* m = aMutex_Create(c.name.c_str());
        EXPECT_EQ(m != nullptr, c.made);
        if (m != nullptr) {
            // The identifier must give back exactly the name passed in.
            EXPECT_EQ(aMutex_Identifier(m), c.name);
            EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
            EXPECT_EQ(m, nullptr);
        }
    }
}

TEST(aMutex, NullNameIsEmpty)
{
    // A null name is accepted and stored as the empty name.
    aMutex* m = aMutex_Create(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(aMutex_Identifier(m), "");
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
}

TEST(aMutex, NullMutexIsRefused)
{
    aMutex* none = nullptr;
    EXPECT_EQ(aMutex_Lock(none), aErrParam);
    EXPECT_EQ(aMutex_TryLock(none), aErrParam);
    EXPECT_EQ(aMutex_Unlock(none), aErrParam);
    EXPECT_EQ(aMutex_Destroy(&none), aErrParam);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
    // The identifier of a null mutex is "" rather than a null pointer.
    EXPECT_STREQ(aMutex_Identifier(none), "");
}

TEST_F(aMutexTest, RelockByTheOwnerIsADuplicate)
{
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // Neither refused call adds a hold, so a single unlock frees the mutex.
    EXPECT_EQ(aMutex_Lock(mutex), aErrDuplicate);
    EXPECT_EQ(aMutex_TryLock(mutex), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    // Held once, released once: now free.
    EXPECT_EQ(aMutex_Unlock(mutex), aErrPermission);
}

TEST_F(aMutexTest, OnlyTheOwnerUnlocks)
{
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // Another thread may neither release nor take a mutex the caller holds.
    EXPECT_EQ(onOtherThread([&] { return aMutex_Unlock(mutex); }), aErrPermission);
    EXPECT_EQ(onOtherThread([&] { return aMutex_TryLock(mutex); }), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(mutex), aErrNone);
    // Once the owner has unlocked, another thread can take and release the mutex. The lambda
    // returns the TryLock error if the take failed, otherwise the Unlock result.
    EXPECT_EQ(onOtherThread([&] {
                  const aErr locked = aMutex_TryLock(mutex);
                  return locked == aErrNone ? aMutex_Unlock(mutex) : locked;
              }),
              aErrNone);
}

TEST_F(aMutexTest, DestroyWhileLockedIsBusyButStillFrees)
{
    ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
    // Destroy reports aErrBusy but still frees the mutex and nulls the pointer, so TearDown skips
    // it.
    EXPECT_EQ(aMutex_Destroy(&mutex), aErrBusy);
    EXPECT_EQ(mutex, nullptr);
}

TEST_F(aMutexTest, KeepsCountersConsistentAcrossThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // ASSERT_EQ here only returns from the thread's lambda, not from the test.
                ASSERT_EQ(aMutex_Lock(mutex), aErrNone);
                ++counter;
                ASSERT_EQ(aMutex_Unlock(mutex), aErrNone);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // counter is a plain long, so any lost update shows as a total below 8 × 2000 = 16000.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
