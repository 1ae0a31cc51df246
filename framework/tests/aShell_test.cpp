// The command shell: splitting a command, running real commands and copying their output,
// results, stopping a shell whose command does not stop (promptly, reaping the command, or
// keeping the shell for a thread that will not stop), a thread that cannot be made, and the
// descriptors a command inherits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "LibRef.h"
#include "LimitFor.h"
#include "OutputCapture.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "aFile.h"
#include "aShell.h"
#include "aShellInternal.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamFile.h"
#include "acpShell.h"
#include "acpThread.h"
#include "acpThreadInternal.h"

namespace {

using testkit::fw::LibRef;
using testkit::fw::LimitFor;

std::vector<std::string> split(const char* command)
{
    std::string copy(command);
    const size_t count = aShellInternal_Split(copy.data(), nullptr);
    std::vector<char*> params(count + 1, nullptr);
    EXPECT_EQ(aShellInternal_Split(copy.data(), params.data()), count);
    return std::vector<std::string>(params.begin(), params.begin() + static_cast<long>(count));
}

TEST(aShell, SplitsCommands)
{
    struct Case {
        const char* command;
        std::vector<std::string> params;
    };
    const Case cases[] = {
        {"ls -l \"/tmp/a b\";echo x", {"ls", "-l", "\"/tmp/a b\"", "echo", "x"}},
        {"  a\t\tb\n c  ", {"a", "b", "c"}},
        {"say \"x;y\"", {"say", "\"x", "y\""}},
        {"\"\" a", {"\"\"", "a"}},
        {"a\"b c\"d e", {"a\"b c\"d", "e"}},
        {"", {}},
        {" ;\t\n ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(split(c.command), c.params);
    }
}

TEST(aShell, NamesTheProgram)
{
    acpString path;
    aShellInternal_ProgramPath("ls", path);
    EXPECT_STREQ(path.text(), "./ls");
    aShellInternal_ProgramPath("/bin/ls", path);
    EXPECT_STREQ(path.text(), "/bin/ls");

    testkit::TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("tool.app", 0700), 0);
    aShellInternal_ProgramPath("tool", path);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(std::string(path.text()), std::string(here) + "/tool.app/Contents/MacOS/tool");
    ASSERT_EQ(chdir(saved), 0);
}

// Reads a stream until its end; the command's own time limits bound the wait.
std::string readToEnd(void* ref, aStream stream)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        unsigned char byte;
        aErr err = aErrNone;
        if (!aStream_Read(ref, stream, &byte, 1, &err)) {
            text += static_cast<char>(byte);
            continue;
        }
        if (err == aErrEOF) {
            return text;
        }
        EXPECT_EQ(err, aErrNotReady) << testkit::fw::errName(err);
        if (err != aErrNotReady || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no end of the stream";
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Ran {
    std::string out;
    std::string err;
    int result = -12345;
};

Ran run(void* ref, const std::string& command)
{
    Ran ran;
    aShell shell = nullptr;
    aErr err = aErrNone;
    EXPECT_FALSE(aShell_Create(ref, command.c_str(), &shell, &err)) << testkit::fw::errName(err);
    if (shell == nullptr) {
        return ran;
    }
    aStream out = nullptr;
    aStream errors = nullptr;
    EXPECT_FALSE(aShell_GetStream(ref, shell, 0, &out));
    EXPECT_FALSE(aShell_GetStream(ref, shell, 2, &errors));
    EXPECT_FALSE(aShell_Execute(ref, shell));
    ran.out = readToEnd(ref, out);
    ran.err = readToEnd(ref, errors);
    EXPECT_FALSE(aShell_Completion(ref, shell, &ran.result, &err)) << testkit::fw::errName(err);
    EXPECT_FALSE(aShell_Destroy(ref, shell, &err));
    return ran;
}

const std::string kChild = FW_SHELL_CHILD;

TEST(aShell, RunsCommands)
{
    LibRef ref;
    struct Case {
        const char* name;
        std::string command;
        const char* out;
        const char* err;
        int result;
    };
    const Case cases[] = {
        {"output and errors", kChild + " out one err two out three", "one\nthree\n", "two\n", 0},
        {"an exit code", kChild + " out x;exit 3", "x\n", "", 3},
        {"killed by a signal", kChild + " err bye signal 9", "", "bye\n", SIGKILL},
        {"quotes are passed on", kChild + " out \"a b\"", "\"a b\"\n", "", 0},
        {"a pause before the end", kChild + " sleep 50 out late", "late\n", "", 0},
        // An empty command runs nothing.
        {"nothing to run", " \t; ", "", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = run(ref, c.command);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.result, c.result);
    }
}

TEST(aShell, AProgramThatCannotRunSaysSo)
{
    LibRef ref;
    const Ran ran = run(ref, "/nonexistent/program arg");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "execution error (" + std::to_string(ENOENT) + "): \"/nonexistent/program\"\n");
    EXPECT_EQ(ran.result, 127);

    // Relative names are taken from the working directory, never from the command path.
    const Ran relative = run(ref, "true");
    EXPECT_EQ(relative.err, "execution error (" + std::to_string(ENOENT) + "): \"./true\"\n");
    EXPECT_EQ(relative.result, 127);
}

TEST(aShell, FunctionLayer)
{
    LibRef ref;
    aShell shell = nullptr;
    aErr err = aErrNone;
    EXPECT_TRUE(aShell_Create(nullptr, "x", &shell, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aShell_Create(ref, "x", nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    ASSERT_FALSE(aShell_Create(ref, (kChild + " exit 4").c_str(), &shell, &err));
    int result = 0;
    EXPECT_TRUE(aShell_Completion(ref, shell, &result, &err));
    EXPECT_EQ(err, aErrBusy) << "not started yet";

    aStream input = nullptr;
    aStream output = nullptr;
    aStream errors = nullptr;
    EXPECT_FALSE(aShell_GetStream(ref, shell, 1, &input));
    EXPECT_FALSE(aShell_GetStream(ref, shell, 0, &output));
    EXPECT_FALSE(aShell_GetStream(ref, shell, 2, &errors));
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    EXPECT_NE(errors, nullptr);
    EXPECT_NE(input, output);
    EXPECT_NE(output, errors);
    aStream untouched = input;
    EXPECT_FALSE(aShell_GetStream(ref, shell, 3, &untouched));
    EXPECT_EQ(untouched, input);
    EXPECT_TRUE(aShell_GetStream(nullptr, shell, 0, &untouched));
    EXPECT_TRUE(aShell_GetStream(ref, nullptr, 0, &untouched));
    EXPECT_TRUE(aShell_Execute(ref, nullptr));
    EXPECT_TRUE(aShell_Completion(ref, nullptr, &result, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aShell_Destroy(nullptr, shell, &err));
    EXPECT_EQ(err, aErrParam);

    EXPECT_FALSE(aShell_Execute(ref, shell));
    EXPECT_FALSE(aShell_Execute(ref, shell)) << "a second start does nothing";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (aShell_Completion(ref, shell, &result, &err) && err == aErrBusy &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(err, aErrNone) << testkit::fw::errName(err);
    EXPECT_EQ(result, 4);
    // The input stream is never the command's: nothing came out of it.
    unsigned char byte;
    EXPECT_TRUE(aStream_Read(ref, input, &byte, 1, &err));
    EXPECT_EQ(err, aErrNotReady) << testkit::fw::errName(err);
    EXPECT_FALSE(aShell_Destroy(ref, shell, &err));
}

TEST(aShell, StopsCopyingACommandThatNeverPauses)
{
    LibRef ref;
    for (const char* words : {" endless", " sleep 3000"}) {
        SCOPED_TRACE(words);
        aShell shell = nullptr;
        aErr err = aErrNone;
        ASSERT_FALSE(aShell_Create(ref, (kChild + words).c_str(), &shell, &err));
        ASSERT_FALSE(aShell_Execute(ref, shell));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int result = 0;
        EXPECT_TRUE(aShell_Completion(ref, shell, &result, &err));
        EXPECT_EQ(err, aErrBusy);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(aShell_Destroy(ref, shell, &err));
        // The thread stops within its rounds, long before the 5 s a thread is given.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(aShell, ReadersSeeNotReadyWhileTheCommandRuns)
{
    LibRef ref;
    aShell shell = nullptr;
    aErr err = aErrNone;
    ASSERT_FALSE(aShell_Create(ref, (kChild + " out first sleep 300 out second").c_str(), &shell, &err));
    aStream out = nullptr;
    ASSERT_FALSE(aShell_GetStream(ref, shell, 0, &out));
    unsigned char byte;
    EXPECT_TRUE(aStream_Read(ref, out, &byte, 1, &err));
    EXPECT_EQ(err, aErrNotReady) << "before the start";
    ASSERT_FALSE(aShell_Execute(ref, shell));
    EXPECT_EQ(readToEnd(ref, out), "first\nsecond\n");
    int result = -1;
    EXPECT_FALSE(aShell_Completion(ref, shell, &result, &err));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(aShell_Destroy(ref, shell, &err));
}

TEST(acpShell, RunsWithoutTheFunctionLayer)
{
    LibRef ref;
    acpShell shell(ref, acpString((kChild + " exit 7").c_str()));
    EXPECT_FALSE(shell.executed());
    EXPECT_TRUE(shell.isBusy());
    // Called directly, on this thread, it runs the command to its end.
    EXPECT_EQ(shell.osRun(), 7);
    EXPECT_EQ(acpShell(ref, acpString("")).osRun(), -1);
}

// What a test needs to see inside a shell and its thread.
struct ShellPeek : acpShell {
    static acpThread* thread(acpShell& shell) { return shell.*(&ShellPeek::mThread); }
    static aStream output(acpShell& shell) { return shell.*(&ShellPeek::mOutput); }
};
struct ThreadPeek : acpThread {
    static std::atomic<bool>& done(acpThread& thread) { return thread.*(&ThreadPeek::mDone); }
    static bool running(acpThread& thread) { return (thread.*(&ThreadPeek::mRunning)).load(); }
};

// A host that empties the command's output pipe into a sink of its own, which waits until the
// test lets it go. The pipe keeps its lock while it flushes, so meanwhile the shell's copy
// cannot write into it: the copy is held at its next write.
class PipeHold {
public:
    PipeHold(void* ref, aStream pipe) : mRef(ref)
    {
        aErr err = aErrNone;
        EXPECT_FALSE(aStream_Create(ref, nullptr, nullptr, sinkWrite, nullptr, this, &mSink, &err))
            << testkit::fw::errName(err);
        // An empty pipe is flushed without a write into the sink: again until there was one.
        mThread = std::thread([this, pipe] {
            while (!mEntered.load() && mHeld.load()) {
                (void)aStreamBuffer_Flush(mRef, pipe, mSink, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~PipeHold()
    {
        release();
        aStream_Destroy(mRef, mSink, nullptr);
    }
    PipeHold(const PipeHold&) = delete;
    PipeHold& operator=(const PipeHold&) = delete;

    // The pipe is held once this is true.
    bool holding() const { return mEntered.load() && mHeld.load(); }
    void release()
    {
        mHeld = false;
        if (mThread.joinable()) {
            mThread.join();
        }
    }

private:
    static aErr sinkWrite(const unsigned char*, size_t, void* context)
    {
        PipeHold* hold = static_cast<PipeHold*>(context);
        hold->mEntered = true;
        (void)testkit::waitUntil([hold] { return !hold->mHeld.load(); }, 20000);
        return aErrNone;
    }

    void* mRef;
    aStream mSink = nullptr;
    std::atomic<bool> mHeld{true};
    std::atomic<bool> mEntered{false};
    std::thread mThread;
};

// Asked to stop while its pipe is held up (by a host, or by a pipe grown so big that every
// write into it is slow), a shell finishes the write under way and copies nothing more: the
// shell is going away and nobody will read it.
TEST(acpShell, StopsAfterTheWriteUnderWay)
{
    LibRef ref;
    acpShell* shell = new acpShell(ref, acpString((kChild + " endless").c_str()));
    shell->execute();
    acpThread* thread = ShellPeek::thread(*shell);
    ASSERT_NE(thread, nullptr);
    aStream out = ShellPeek::output(*shell);
    PipeHold hold(ref, out);
    ASSERT_TRUE(testkit::waitUntil([&] { return hold.holding(); }, 10000));
    // What deleting the thread asks first.
    ThreadPeek::done(*thread) = true;
    hold.release();
    EXPECT_TRUE(testkit::waitUntil([&] { return !ThreadPeek::running(*thread); }, 10000));
    size_t copied = 0;
    EXPECT_FALSE(aStreamBuffer_Get(ref, out, &copied, nullptr, nullptr));
    // The command had filled its own pipe meanwhile: much more was there to copy.
    EXPECT_LE(copied, 4096u);
    delete shell;
}

// The children of this process: those that have ended and wait to be collected, and those
// still running whose command line holds marker.
struct Children {
    int zombies = 0;
    int marked = 0;
};

// The whole of a small /proc file; empty when it cannot be read (the process went meanwhile).
std::string procFile(const std::string& path)
{
    std::string text;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        return text;
    }
    char chunk[512];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    fclose(file);
    return text;
}

Children childrenOfThisProcess(const std::string& marker)
{
    Children found;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        ADD_FAILURE() << "no /proc";
        return found;
    }
    while (const dirent* entry = readdir(proc)) {
        if (atoi(entry->d_name) <= 0) {
            continue;
        }
        const std::string stat = procFile("/proc/" + std::string(entry->d_name) + "/stat");
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) {
            continue;
        }
        // After the command name in parentheses: the state, then the parent.
        std::istringstream rest(stat.substr(nameEnd + 1));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent != self) {
            continue;
        }
        if (state == 'Z') {
            ++found.zombies;
        } else if (procFile("/proc/" + std::string(entry->d_name) + "/cmdline").find(marker) != std::string::npos) {
            ++found.marked;
        }
    }
    closedir(proc);
    return found;
}

// Destroyed while their commands run, shells leave the commands to finish, and collect them
// when they do: none is left a zombie for the host's life.
TEST(aShell, ReapsTheCommandsOfShellsDestroyedWhileTheyRun)
{
    LibRef ref;
    // The command's arguments as /proc shows them, NUL between them.
    const std::string marker("sleep\0" "637", 9);
    std::vector<aShell> shells;
    for (int i = 0; i < 5; ++i) {
        aShell shell = nullptr;
        aErr err = aErrNone;
        ASSERT_FALSE(aShell_Create(ref, (kChild + " sleep 637").c_str(), &shell, &err));
        ASSERT_FALSE(aShell_Execute(ref, shell));
        shells.push_back(shell);
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return childrenOfThisProcess(marker).marked == 5; }, 10000));
    for (aShell shell : shells) {
        aErr err = aErrNone;
        EXPECT_FALSE(aShell_Destroy(ref, shell, &err));
    }
    EXPECT_TRUE(testkit::waitUntil(
        [&] {
            const Children now = childrenOfThisProcess(marker);
            return now.marked == 0 && now.zombies == 0;
        },
        10000));
}

// A shell whose thread does not stop within the thread's wait is kept with it: the thread goes
// on copying into pipes that still exist, and then ends. (The wait is cut to nothing here; the
// copy is held up by a host that holds the pipe.)
TEST(acpShell, AShellWhoseThreadWillNotStopIsKeptWithIt)
{
    LibRef ref;
    acpShell* shell = new acpShell(ref, acpString((kChild + " endless").c_str()));
    shell->execute();
    acpThread* thread = ShellPeek::thread(*shell);
    ASSERT_NE(thread, nullptr);
    {
        PipeHold hold(ref, ShellPeek::output(*shell));
        ASSERT_TRUE(testkit::waitUntil([&] { return hold.holding(); }, 10000));
        // Long enough for the copy to come to its next write and wait for the pipe there.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            LimitFor<unsigned long> noWait(aThreadInternal_StopWaitMS, 0);
            testkit::OutputCapture capture(testkit::OutputCapture::Separate);
            delete shell;
            EXPECT_EQ(capture.err(), "thread (shell) not stopping\n");
        }
        // The host's flush ends in the pipe, and the copy's write after it.
    }
    // The thread stops, leaves the command to meet its closed pipe, and ends; its thread
    // object is kept as well, so it may still be asked.
    EXPECT_TRUE(testkit::waitUntil([&] { return !ThreadPeek::running(*thread); }, 10000));
}

int refuseToCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

// The command never runs: its readers see the end at once rather than waiting for ever.
TEST(aShell, AThreadThatCannotBeMadeEndsThePipes)
{
    LibRef ref;
    aShell shell = nullptr;
    aErr err = aErrNone;
    ASSERT_FALSE(aShell_Create(ref, (kChild + " out never").c_str(), &shell, &err));
    {
        testkit::OutputCapture quiet(testkit::OutputCapture::Separate);
        aThreadInternal_Create = refuseToCreate;
        EXPECT_FALSE(aShell_Execute(ref, shell));
        aThreadInternal_Create = pthread_create;
    }
    for (int which : {0, 2}) {
        aStream stream = nullptr;
        ASSERT_FALSE(aShell_GetStream(ref, shell, which, &stream));
        unsigned char byte;
        EXPECT_TRUE(aStream_Read(ref, stream, &byte, 1, &err)) << which;
        EXPECT_EQ(err, aErrEOF) << which << " " << testkit::fw::errName(err);
    }
    int result = 0;
    EXPECT_FALSE(aShell_Completion(ref, shell, &result, &err)) << testkit::fw::errName(err);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(aShell_Destroy(ref, shell, &err));
}

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != own) {
            fds.insert(atoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

// The files the library opens and the pipes of another shell's running command are not handed
// down to a command.
TEST(aShell, CommandsInheritNoneOfTheLibrarysDescriptors)
{
    LibRef ref;
    testkit::TempDir dir;
    const std::string path = dir.file("held");
    std::ofstream(path) << "held open";
    const std::set<int> before = openDescriptors();

    aFileRef file = nullptr;
    aErr err = aErrNone;
    ASSERT_FALSE(aFile_Open(ref, path.c_str(), aFileModeReadOnly, aFileAreaPath, &file, &err))
        << testkit::fw::errName(err);
    aStream input = nullptr;
    ASSERT_FALSE(aStream_CreateFileInput(ref, path.c_str(), aFileAreaPath, &input, &err));
    aStream output = nullptr;
    ASSERT_FALSE(aStream_CreateFileOutput(ref, dir.file("written").c_str(), aFileAreaPath, &output, &err));
    aShell other = nullptr;
    ASSERT_FALSE(aShell_Create(ref, (kChild + " sleep 300").c_str(), &other, &err));
    ASSERT_FALSE(aShell_Execute(ref, other));
    std::set<int> library;
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            library.clear();
            for (int fd : openDescriptors()) {
                if (before.count(fd) == 0) {
                    library.insert(fd);
                }
            }
            // The file, two file streams and the other command's two pipe ends.
            return library.size() >= 5;
        },
        10000));

    const Ran ran = run(ref, kChild + " fds");
    std::istringstream listed(ran.out);
    int fd = 0;
    while (listed >> fd) {
        EXPECT_EQ(library.count(fd), 0u) << "descriptor " << fd << " was inherited";
    }
    EXPECT_EQ(ran.result, 0);

    EXPECT_FALSE(aShell_Destroy(ref, other, &err));
    EXPECT_FALSE(aStream_Destroy(ref, output, &err));
    EXPECT_FALSE(aStream_Destroy(ref, input, &err));
    EXPECT_FALSE(aFile_Close(ref, file, &err));
}

}  // namespace
