// The built program's -G against a device store whose settings file cannot be written, and
// against another process that holds the store's settings lock: the message naming the file
// and the cause, the exit code, and what the settings hold afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DownloadSupport.h"
#include "FileContents.h"
#include "FileSizeLimit.h"
#include "HttpFixture.h"
#include "KeyValueStore.h"
#include "ProcessRunner.h"
#include "TempDir.h"
#include "WaitFor.h"

namespace {

using namespace updatertest;
using testkit::HttpFixture;
using testkit::HttpReply;
namespace fs = std::filesystem;

// Holds the settings lock of a store the way another Updater run does while it saves.
class LockHolder {
public:
    explicit LockHolder(const std::string& lockPath)
        : m_fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            ADD_FAILURE() << "could not take " << lockPath;
        }
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void Release()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

class StoreSettingsProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(deviceDir());
        std::ofstream(settingsPath()) << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\n";
    }

    // The server's side of a download of build 66.
    void serveDownload()
    {
        server.enqueue(HttpReply::ok("ok"));
        server.enqueue(HttpReply::ok("ok\n66\n1.2.3"));
        server.enqueue(HttpReply::ok("ok\n66;1.2.3\n"));
        server.enqueue(HttpReply::ok("ok\n" + base64(firmwareOf("66")) + "\n"));
    }

    testkit::ProcessResult download()
    {
        return testkit::runProcess(
            {UPDATER_BINARY, "-G", "-d", "40F5849A", "-b", "66", "-i", dir.path(), "-u", server.url()});
    }

    std::string deviceDir() const { return dir.path() + "/updater/40F5849A"; }
    std::string settingsPath() const { return deviceDir() + "/.settings"; }

    testkit::TempDir dir;
    HttpFixture server;
};

TEST_F(StoreSettingsProgram, SettingsThatCannotBeWrittenFailTheDownloadAndNameTheCause)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        rlim_t fileSizeCap; // what the program may write into one file
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"settings path taken by a directory",
         [&] {
             fs::remove(settingsPath());
             fs::create_directory(settingsPath());
         },
         RLIM_INFINITY, "Is a directory"},
        // The firmware file fits, the settings file does not: the disk fills in between.
        {"no room for the settings",
         [&] {
             std::ofstream settings(settingsPath(), std::ios::app);
             for (int i = 0; i < 8; ++i) {
                 settings << "NOTE" << i << "=" << std::string(1000, 'n') << "\n";
             }
         },
         4096, "File too large"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange();
        serveDownload();
        testkit::ProcessResult r;
        {
            // Inherited by the program across fork and exec.
            testkit::FileSizeLimit cap(c.fileSizeCap);
            r = download();
        }
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_EQ(r.err, "Could not save settings to " + settingsPath() + " (" + c.cause + ")\n") << c.what;
        if (fs::is_regular_file(settingsPath())) {
            EXPECT_EQ(settingsOf(settingsPath()).at("LATEST_DOWNLOAD"), "5.bird") << c.what;
        }
        fs::remove_all(deviceDir());
    }
}

// Under "ulimit -f 0" the firmware write fails with EFBIG and says so; the process is never
// ended by the limit's signal with nothing said.
TEST_F(StoreSettingsProgram, AFileSizeLimitIsAnErrorNotASignal)
{
    serveDownload();
    const auto before = testkit::snapshot(dir.path());
    testkit::ProcessResult r;
    {
        testkit::FileSizeLimit cap(0); // inherited by the program, which starts with SIGXFSZ at its default
        r = download();
    }
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to write file " + deviceDir() + "/66.bird (File too large)\n");
    EXPECT_EQ(testkit::snapshot(dir.path()), before);
}

TEST_F(StoreSettingsProgram, RunWaitsForAnotherRunsLockAndKeepsWhatThatRunSaved)
{
    serveDownload();
    auto holder = std::make_unique<LockHolder>(KeyValueStore::LockPath(settingsPath()));
    std::future<testkit::ProcessResult> run = std::async(std::launch::async, [this] { return download(); });

    // The program has read the settings long before it stores the firmware; it saves them
    // right after. Meanwhile the lock holder saves a key of its own.
    ASSERT_TRUE(testkit::waitFor([&] { return fs::exists(deviceDir() + "/66.bird"); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(settingsPath() + ".new") << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\nLATEST_TRANSFER=5.bird\n";
    fs::rename(settingsPath() + ".new", settingsPath());
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "saved without waiting for the lock";
    holder->Release();

    const testkit::ProcessResult r = run.get();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const auto settings = settingsOf(settingsPath());
    EXPECT_EQ(settings.at("LATEST_TRANSFER"), "5.bird");
    EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "66.bird");
    EXPECT_EQ(settings.count("LAST_DOWNLOAD_DATE"), 1u);
    EXPECT_EQ(settings.at("CREATED_TIME"), "then");
}

TEST_F(StoreSettingsProgram, RunGivesUpWhenTheLockStaysTakenForTenSeconds)
{
    serveDownload();
    const std::string lock = KeyValueStore::LockPath(settingsPath());
    LockHolder holder(lock);
    const auto start = std::chrono::steady_clock::now();
    const testkit::ProcessResult r = download();
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Could not save settings to " + settingsPath() + " (another process still held the lock " + lock +
                         " after 10 s)\n");
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_EQ(settingsOf(settingsPath()).at("LATEST_DOWNLOAD"), "5.bird");
}

} // namespace
