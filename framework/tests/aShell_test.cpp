// The command shell: splitting a command, running real commands and copying their output,
// results, and stopping a shell whose command does not stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "LibRef.h"
#include "TempDir.h"
#include "aShell.h"
#include "aShellInternal.h"
#include "aStream.h"
#include "acpShell.h"

namespace {

using testkit::fw::LibRef;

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

}  // namespace
