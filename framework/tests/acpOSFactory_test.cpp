// The platform factory and its mutex.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "acpException.h"
#include "acpOSFactory.h"
#include "unix_acpMutex.h"
#include "unix_acpThread.h"

namespace {

using testkit::fw::FailAllocations;

TEST(acpOSFactory, MakesPlatformObjects)
{
    // The factory returns a base pointer whose dynamic type is the unix implementation; a new
    // thread reports neither done nor being in its own context.
    std::unique_ptr<acpThread> thread(acpOSFactory::thread("shell", true));
    ASSERT_NE(dynamic_cast<unix_acpThread*>(thread.get()), nullptr);
    EXPECT_FALSE(thread->isDone());
    EXPECT_FALSE(thread->isThreadContext());

    std::unique_ptr<acpMutex> mutex(acpOSFactory::mutex("aStreamBuffer"));
    ASSERT_NE(dynamic_cast<unix_acpMutex*>(mutex.get()), nullptr);
}

TEST(acpOSFactory, TheMutexKeepsThreadsApart)
{
    // Four workers each add 20000 under the lock; the total reaches 80000 only if no increment is
    // lost. The count has no other synchronisation.
    std::unique_ptr<acpMutex> mutex(acpOSFactory::mutex("count"));
    unsigned long count = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                mutex->lock();
                ++count;
                mutex->unlock();
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(count, 80000ul);
}

// A host catches the library's exception, never std::bad_alloc, and nothing is left behind.
TEST(acpOSFactory, NoMemoryThrowsTheLibrarysException)
{
    // skip is the first argument passed to FailAllocations, what names the failing allocation in
    // failure messages, and message is the text the exception must carry.
    struct Case {
        const char* what;
        unsigned long skip;
        const char* message;
    };
    // Going by their names, skip 0 fails the allocation of the thread object and skip 1 the
    // allocation of its name string.
    const Case threadCases[] = {
        {"thread object", 0, "allocating a thread"},
        {"thread name", 1, "allocating a string"},
    };
    for (const Case& c : threadCases) {
        FailAllocations fail(c.skip, 1);
        try {
            // The delete frees the thread if no exception is thrown, so a failing case does not
            // leak.
            delete acpOSFactory::thread("vosk", false);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (acpException& e) {
            EXPECT_EQ(e.code, aErrMemory) << c.what;
            // ASSERT stops the case before a null message reaches the string comparison.
            ASSERT_NE(e.message, nullptr);
            EXPECT_STREQ(e.message, c.message) << c.what;
        }
    }

    // The mutex has a single allocation to fail, with its own message.
    FailAllocations fail(0, 1);
    try {
        delete acpOSFactory::mutex("aStreamBuffer");
        ADD_FAILURE() << "mutex: no exception";
    } catch (acpException& e) {
        EXPECT_EQ(e.code, aErrMemory);
        ASSERT_NE(e.message, nullptr);
        EXPECT_STREQ(e.message, "allocating a mutex");
    }
}

}  // namespace
