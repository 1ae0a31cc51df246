#include "aError.h"
#include "aFile.h"
#include "aLogger.h"
#include "aTime.h"

#include "FileContents.h"
#include "TempDir.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using testkit::readFile;
using testkit::waitFor;

// What the callback does to its own logger on its first call.
enum class SelfCall { None, Enable, Disable, Destroy };

// The callback has no context pointer, so it reports through this one record; each
// test starts it afresh.
struct CallbackState {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> source{0};
    std::atomic<aLogger*> self{nullptr};
    std::atomic<SelfCall> selfCall{SelfCall::None};
    std::atomic<int> selfResult{-1};
    std::mutex mutex;
    std::set<std::thread::id> threads;
};
CallbackState* gState = nullptr;

void tick(aFile file, uint32_t source)
{
    CallbackState& state = *gState;
    if (state.calls.load() == 0) {
        aLogger* self = state.self.load();
        switch (state.selfCall.load()) {
        case SelfCall::None: break;
        case SelfCall::Enable: state.selfResult = aLogger_Enable(self); break;
        case SelfCall::Disable: state.selfResult = aLogger_Disable(self); break;
        case SelfCall::Destroy:
            state.selfResult = aLogger_Destroy(&self);
            EXPECT_EQ(self, state.self.load()); // the caller's pointer is kept
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.threads.insert(std::this_thread::get_id());
    }
    state.source = source;
    aFile_Printf(file, "tick %u\n", source);
    state.calls++;
    aTime_MSSleep(1); // a drain callback paces itself
}

class aLoggerTest : public testing::Test {
protected:
    void SetUp() override { gState = &state; }
    void TearDown() override
    {
        EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
        gState = nullptr;
    }

    // True when the callback is still being called a while from now.
    bool keepsRunning()
    {
        const int before = state.calls.load();
        return waitFor([&] { return state.calls.load() >= before + 3; });
    }

    testkit::TempDir dir;
    CallbackState state;
    aLogger* logger = nullptr;
};

TEST_F(aLoggerTest, CreateNeedsAFileAndACallback)
{
    const std::string notADirectory = dir.write("plain", "x");
    struct Case {
        const char* label;
        std::string path;
        aLoggerCallback callback;
    };
    const Case cases[] = {
        {"missing directory", dir.file("missing/log.txt"), tick},
        {"file in the way", notADirectory + "/log.txt", tick},
        {"empty path", "", tick},
        {"no callback", dir.file("log.txt"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(aLogger_Create(1, c.callback, c.path.c_str()), nullptr);
    }
    EXPECT_EQ(aLogger_Create(1, tick, nullptr), nullptr);
    EXPECT_FALSE(aFile_Exists(dir.file("log.txt").c_str()));
}

TEST_F(aLoggerTest, CallsBackUntilDisabledAndAppendsUnbuffered)
{
    const std::string path = dir.write("log.txt", "earlier\n");
    logger = aLogger_Create(77, tick, path.c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone); // not running yet
    aTime_MSSleep(10);
    EXPECT_EQ(state.calls.load(), 0);

    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_TRUE(waitFor([&] { return state.calls.load() >= 3; }));
    EXPECT_EQ(state.source.load(), 77u);
    // Visible on disk while the worker runs: nothing waits in a buffer.
    const std::string seen = readFile(path);
    EXPECT_EQ(seen.rfind("earlier\ntick 77\ntick 77\n", 0), 0u) << seen;

    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    const int stoppedAt = state.calls.load();
    aTime_MSSleep(20);
    EXPECT_EQ(state.calls.load(), stoppedAt);
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);

    // It starts again, on one worker however often it is enabled.
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.threads.clear();
    }
    EXPECT_TRUE(keepsRunning());
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        EXPECT_EQ(state.threads.size(), 1u);
    }

    // Destroying a running logger stops it first.
    ASSERT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    const int destroyedAt = state.calls.load();
    aTime_MSSleep(20);
    EXPECT_EQ(state.calls.load(), destroyedAt);
}

// From inside its callback the worker cannot stop, restart or free its own logger:
// each such call leaves it running, and a later call from outside still works.
TEST_F(aLoggerTest, CallsFromItsOwnCallback)
{
    struct Case {
        const char* label;
        SelfCall call;
        aErr result;
    };
    const Case cases[] = {
        {"enable", SelfCall::Enable, aErrNone},
        {"disable", SelfCall::Disable, aErrNone},
        {"destroy", SelfCall::Destroy, aErrBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        state.calls = 0;
        state.selfResult = -1;
        state.selfCall = c.call;
        logger = aLogger_Create(5, tick, dir.file("log.txt").c_str());
        ASSERT_NE(logger, nullptr);
        state.self = logger;
        ASSERT_EQ(aLogger_Enable(logger), aErrNone);
        ASSERT_TRUE(waitFor([&] { return state.calls.load() >= 1; }));
        EXPECT_EQ(state.selfResult.load(), c.result);
        EXPECT_TRUE(keepsRunning());
        ASSERT_EQ(aLogger_Destroy(&logger), aErrNone);
        EXPECT_EQ(logger, nullptr);
    }
}

TEST_F(aLoggerTest, InvalidLoggers)
{
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Destroy(nullptr), aErrNone);
    aLogger* none = nullptr;
    EXPECT_EQ(aLogger_Destroy(&none), aErrNone);

    // Never enabled: destroy only closes the file.
    logger = aLogger_Create(1, tick, dir.file("log.txt").c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(state.calls.load(), 0);
}

}  // namespace
