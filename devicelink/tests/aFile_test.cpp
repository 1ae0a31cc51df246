/*
 * Exercises the aFile wrapper against real files in a per-test temporary directory: opening in
 * each mode and with bad input, reading, writing, formatted output, line reading, seeking, sizing,
 * existence checks and deletion. Handles come from aFile_Open and are released with aFile_Close,
 * which takes the handle's address and clears it, and each test closes what it opens. Results are
 * compared with exact aErr values, so the tests also fix which error each misuse, range violation
 * or I/O failure maps to.
 */
#include "aError.h"
#include "aFile.h"

#include "FileContents.h"
#include "LabelName.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using testkit::readFile;

// Fixture that owns a temporary directory the tests write into; pathOfLength builds long paths
// inside it.
class aFileTest : public testing::Test {
protected:
    // A path of exactly length characters that can be created: long names under nested
    // directories, since one name may hold at most 255.
    std::string pathOfLength(size_t length)
    {
        std::string path = tmp.path();
        // Each pass adds a slash and 199 characters, 200 in all, and creates that directory so the
        // final path can be created. It stops once at most 201 characters remain, so the last name
        // is at most 200. For a 20-character base and length 1024 there are five passes up to
        // 1020, then "/fff" brings the path to 1024.
        while (length - path.size() > 201) {
            path += "/" + std::string(199, 'd');
            std::filesystem::create_directory(path);
        }
        // Only the directories exist; the final name is returned without being created, so the
        // open under test decides whether it appears.
        path += "/" + std::string(length - path.size() - 1, 'f');
        return path;
    }

    testkit::TempDir tmp;
};

TEST_F(aFileTest, OpenRefusesBadPathsAndModes)
{
    // One character over the 1024 accepted below; the check after the loop shows the refused open
    // created nothing.
    const std::string tooLong = pathOfLength(1025);
    // Treats an existing regular file as a directory, which the open must refuse.
    const std::string underFile = tmp.write("plain", "x") + "/child";
    const std::string existing = tmp.write("existing", "x");
    const struct {
        const char* label;
        const char* path;
        int32_t mode;
    } cases[] = {
        {"null path", nullptr, aFILE_MODE_READ},
        {"empty path", "", aFILE_MODE_WRITE},
        {"1025 characters", tooLong.c_str(), aFILE_MODE_WRITE},
        {"mode 3", existing.c_str(), 3},
        {"mode -1", existing.c_str(), -1},
        {"missing file for reading", "/nonexistent/file", aFILE_MODE_READ},
        {"under a regular file", underFile.c_str(), aFILE_MODE_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // aFile_Open reports each of these refusals as a null handle.
        EXPECT_EQ(aFile_Open(c.path, c.mode), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(tooLong));
}

TEST_F(aFileTest, OpenAccepts1024Characters)
{
    const std::string path = pathOfLength(1024);
    ASSERT_EQ(path.size(), 1024u);
    aFile file = aFile_Open(path.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    // The full 1024-character path works end to end: it is created by the open, seen by
    // aFile_Exists and removed by aFile_Delete.
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
}

TEST_F(aFileTest, WriteThenReadBack)
{
    const std::string path = tmp.file("data");
    aFile out = aFile_Open(path.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(out, nullptr);
    // Seeded with 99 so the test proves aFile_Write stores the byte count instead of leaving it
    // alone.
    size_t count = 99;
    EXPECT_EQ(aFile_Write(out, "hello ", 6, &count), aErrNone);
    EXPECT_EQ(count, 6u);
    // Formats to "world 42", which is 8 bytes, so the file ends at 6 + 8 = 14 bytes.
    EXPECT_EQ(aFile_Printf(out, "%s %d", "world", 42), aErrNone);
    // A zero-length write succeeds and reports 0 bytes.
    EXPECT_EQ(aFile_Write(out, "", 0, &count), aErrNone);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Close(&out), aErrNone);
    // aFile_Close clears the caller's handle after closing.
    EXPECT_EQ(out, nullptr);

    aFile in = aFile_Open(path.c_str(), aFILE_MODE_READ);
    ASSERT_NE(in, nullptr);
    char buf[32] = {};
    // A read with a buffer larger than the data still returns aErrNone with the 14 bytes that
    // exist. Only a read that gets nothing reports aErrEOF, and its count is 0.
    EXPECT_EQ(aFile_Read(in, buf, sizeof buf, &count), aErrNone);
    EXPECT_EQ(count, 14u);
    EXPECT_EQ(std::string(buf, count), "hello world 42");
    EXPECT_EQ(aFile_Read(in, buf, sizeof buf, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    // A zero-byte read succeeds and accepts a null count pointer.
    EXPECT_EQ(aFile_Read(in, buf, 0, nullptr), aErrNone);
    EXPECT_EQ(aFile_Close(&in), aErrNone);
}

TEST_F(aFileTest, WriteModeTruncates)
{
    // Write mode empties an existing file: the 12 old bytes are gone and only the 3 new ones
    // remain.
    const std::string path = tmp.write("old", "old contents");
    aFile file = aFile_Open(path.c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(aFile_Write(file, "new", 3, nullptr), aErrNone);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(readFile(path), "new");
}

TEST_F(aFileTest, AppendModeWritesAtTheEndAndReads)
{
    const std::string path = tmp.write("log", "abc");
    aFile file = aFile_Open(path.c_str(), aFILE_MODE_APPEND);
    ASSERT_NE(file, nullptr);
    long position = -1;
    // Append mode starts positioned at the end, which is 3 for "abc".
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(aFile_Write(file, "def", 3, nullptr), aErrNone);
    // Append mode can also read after seeking back; whence 0 counts from the start of the file.
    EXPECT_EQ(aFile_Seek(file, 0, 0), aErrNone);
    char buf[8] = {};
    size_t count = 0;
    EXPECT_EQ(aFile_Read(file, buf, sizeof buf, &count), aErrNone);
    EXPECT_EQ(std::string(buf, count), "abcdef");
    // Writes land at the end even right after reading from the start.
    EXPECT_EQ(aFile_Seek(file, 1, 0), aErrNone);
    EXPECT_EQ(aFile_Read(file, buf, 1, &count), aErrNone);
    EXPECT_EQ(aFile_Printf(file, "%c", 'g'), aErrNone);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    // The 'g' lands after "f" and does not overwrite offset 2, where the read left the position.
    EXPECT_EQ(readFile(path), "abcdefg");
}

TEST_F(aFileTest, EachOperationChecksTheMode)
{
    const std::string path = tmp.write("modes", "line\n");
    aFile reader = aFile_Open(path.c_str(), aFILE_MODE_READ);
    aFile writer = aFile_Open(tmp.file("other").c_str(), aFILE_MODE_WRITE);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    char buf[16];
    size_t count = 0;
    // Read mode allows only reading and write mode only writing. Each wrong-mode call returns
    // aErrMode, and that includes aFile_SetUnbuffered on a reader.
    EXPECT_EQ(aFile_Read(writer, buf, sizeof buf, &count), aErrMode);
    EXPECT_EQ(aFile_ReadLine(writer, buf, sizeof buf, &count), aErrMode);
    EXPECT_EQ(aFile_Write(reader, "x", 1, &count), aErrMode);
    EXPECT_EQ(aFile_Printf(reader, "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(reader), aErrMode);
    // Positioning works in every mode.
    size_t size = 0;
    EXPECT_EQ(aFile_GetSize(reader, &size), aErrNone);
    // "line\n" is 5 bytes; the writer's file was just created empty.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(aFile_GetSize(writer, &size), aErrNone);
    EXPECT_EQ(size, 0u);
    // Whence 2 counts from the end, here 0 bytes from the end of an empty file.
    EXPECT_EQ(aFile_Seek(writer, 0, 2), aErrNone);
    EXPECT_EQ(aFile_Close(&reader), aErrNone);
    EXPECT_EQ(aFile_Close(&writer), aErrNone);
}

TEST_F(aFileTest, NullAndForeignHandlesAreRefused)
{
    // A record that did not come from aFile_Open, with a check value the library must not accept,
    // so every call below must refuse it with aErrParam.
    aFileRecord foreign{nullptr, aFILE_MODE_WRITE, 0xBEEF};
    const std::string path = tmp.write("x", "0123456789");
    aFile good = aFile_Open(path.c_str(), aFILE_MODE_APPEND);
    ASSERT_NE(good, nullptr);
    char buf[8];
    size_t count = 0;
    size_t size = 0;
    long position = 0;
    // The same eight calls are tried on a null handle and on the foreign record, and each must
    // give aErrParam.
    for (aFile file : {static_cast<aFile>(nullptr), &foreign}) {
        SCOPED_TRACE(file == nullptr ? "null" : "foreign");
        EXPECT_EQ(aFile_Read(file, buf, sizeof buf, &count), aErrParam);
        EXPECT_EQ(aFile_Write(file, "x", 1, &count), aErrParam);
        EXPECT_EQ(aFile_ReadLine(file, buf, sizeof buf, &count), aErrParam);
        EXPECT_EQ(aFile_Printf(file, "x"), aErrParam);
        EXPECT_EQ(aFile_Seek(file, 0, 0), aErrParam);
        EXPECT_EQ(aFile_GetSize(file, &size), aErrParam);
        EXPECT_EQ(aFile_GetPosition(file, &position), aErrParam);
        EXPECT_EQ(aFile_SetUnbuffered(file), aErrParam);
    }
    // A live handle with missing buffers.
    EXPECT_EQ(aFile_Read(good, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(aFile_Write(good, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(aFile_ReadLine(good, nullptr, 8, &count), aErrParam);
    EXPECT_EQ(aFile_GetSize(good, nullptr), aErrParam);

    // A record that is not ours is neither closed nor freed, but the caller's pointer is cleared.
    aFile handle = &foreign;
    EXPECT_EQ(aFile_Close(&handle), aErrParam);
    EXPECT_EQ(handle, nullptr);
    // The check field still holds its value, so the record was left as it was.
    EXPECT_EQ(foreign.check, 0xBEEFu);
    aFile none = nullptr;
    // Closing an already null handle, or passing no handle address at all, is a parameter error.
    EXPECT_EQ(aFile_Close(&none), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    EXPECT_EQ(aFile_Close(&good), aErrNone);
}

// One parameterised ReadLine scenario: the file content, the buffer size passed to aFile_ReadLine,
// and up to four expected calls.
struct LineCase {
    const char* label;
    const char* content;
    size_t bufSize;
    // Each call's result and text, in order.
    struct Step {
        aErr result;
        const char* text;
    } steps[4];
};

// Unused trailing steps are zero-initialised, so their null text ends the loop in ReadsLineByLine.
// A buffer of 5 holds at most 4 characters plus the terminator. A line that fills it without its
// newline reports aErrOverrun, even when it is the last line, and the rest of the line comes on
// the next call.
const LineCase kLines[] = {
    {"line longer than the buffer", "abcdefg\n", 5,
     {{aErrOverrun, "abcd"}, {aErrNone, "efg\n"}, {aErrEOF, ""}}},
    {"line with its newline just fits", "abc\nxy", 5, {{aErrNone, "abc\n"}, {aErrNone, "xy"}, {aErrEOF, ""}}},
    {"last line exactly fills the buffer", "abcd", 5, {{aErrOverrun, "abcd"}, {aErrEOF, ""}}},
    {"empty lines", "\n\n", 2, {{aErrNone, "\n"}, {aErrNone, "\n"}, {aErrEOF, ""}}},
    {"empty file", "", 16, {{aErrEOF, ""}}},
};

// Lets gtest print a case by its label instead of its raw bytes in failure messages.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.label;
}

class ReadLineTest : public aFileTest, public testing::WithParamInterface<LineCase> {};

TEST_P(ReadLineTest, ReadsLineByLine)
{
    const LineCase& c = GetParam();
    aFile file = aFile_Open(tmp.write("lines", c.content).c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    for (const auto& step : c.steps) {
        // The first step with no text marks the end of this case's calls.
        if (step.text == nullptr) {
            break;
        }
        char buf[64];
        // Filled with 'x' so that a write at buf[bufSize], one past the size the call was given,
        // shows up in the check below.
        std::memset(buf, 'x', sizeof buf);
        size_t length = 99;
        EXPECT_EQ(aFile_ReadLine(file, buf, c.bufSize, &length), step.result);
        EXPECT_STREQ(buf, step.text);
        // The reported length counts the stored characters, newline included, but not the
        // terminator.
        EXPECT_EQ(length, std::strlen(step.text));
        EXPECT_EQ(buf[c.bufSize], 'x') << "wrote past the buffer";
    }
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

INSTANTIATE_TEST_SUITE_P(aFile, ReadLineTest, testing::ValuesIn(kLines), testkit::LabelName());

TEST_F(aFileTest, ReadLineRefusesABufferWithoutRoomForText)
{
    aFile file = aFile_Open(tmp.write("lines", "abc\n").c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    char buf[1] = {'x'};
    size_t length = 99;
    // A size of 1 leaves no room for text beside the terminator, so it is refused; the buffer is
    // still emptied and the length set to 0. A size of 0 is refused as well.
    EXPECT_EQ(aFile_ReadLine(file, buf, 1, &length), aErrParam);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(aFile_ReadLine(file, buf, 0, &length), aErrParam);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST_F(aFileTest, ReadLineReportsAReadError)
{
    // Reading a directory opened as a file fails at the first read.
    aFile file = aFile_Open(tmp.path().c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    char buf[16];
    size_t length = 99;
    // Opening a directory succeeds, and the failure shows up only at the read as aErrIO. The
    // buffer is emptied and the length set to 0.
    EXPECT_EQ(aFile_ReadLine(file, buf, sizeof buf, &length), aErrIO);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST_F(aFileTest, SeekStaysWithinTheFile)
{
    struct SeekCase {
        long start;
        long offset;
        int whence;
        aErr result;
        long position;
    };
    // Each case first seeks to 5 in the 10-byte file. Whence 0 counts from the start, 1 from the
    // current position and 2 from the end, and an unknown whence such as 7 acts like 0. Targets
    // from 0 to 10 inclusive succeed. Anything else, for example 5 - 6 = -1 from the current
    // position, gives aErrRange and leaves the position at 5, and so do LONG_MAX from the end and
    // LONG_MIN from the current position.
    const SeekCase cases[] = {
        {5, 0, 0, aErrNone, 0},          {5, 10, 0, aErrNone, 10},       {5, 11, 0, aErrRange, 5},
        {5, -1, 0, aErrRange, 5},         {5, 3, 7, aErrNone, 3},          {5, 0, 2, aErrNone, 10},
        {5, 1, 2, aErrRange, 5},          {5, -10, 2, aErrNone, 0},        {5, -11, 2, aErrRange, 5},
        {5, 2, 1, aErrNone, 7},           {5, 5, 1, aErrNone, 10},         {5, -6, 1, aErrRange, 5},
        {5, LONG_MAX, 2, aErrRange, 5},   {5, LONG_MIN, 1, aErrRange, 5},
    };
    aFile file = aFile_Open(tmp.write("ten", "0123456789").c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " whence " << c.whence);
        ASSERT_EQ(aFile_Seek(file, c.start, 0), aErrNone);
        EXPECT_EQ(aFile_Seek(file, c.offset, c.whence), c.result);
        long position = -1;
        EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
        EXPECT_EQ(position, c.position);
    }
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

TEST_F(aFileTest, SizeKeepsThePositionAndPositionZeroIsReported)
{
    aFile file = aFile_Open(tmp.write("ten", "0123456789").c_str(), aFILE_MODE_READ);
    ASSERT_NE(file, nullptr);
    long position = -1;
    EXPECT_EQ(aFile_GetPosition(file, &position), aErrNone);
    EXPECT_EQ(position, 0);
    // A null result pointer is accepted here, unlike with aFile_GetSize.
    EXPECT_EQ(aFile_GetPosition(file, nullptr), aErrNone);
    ASSERT_EQ(aFile_Seek(file, 4, 0), aErrNone);
    size_t size = 0;
    // Getting the size does not move the position, so the next read still returns the byte at
    // offset 4.
    EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    char ch = 0;
    EXPECT_EQ(aFile_Read(file, &ch, 1, nullptr), aErrNone);
    EXPECT_EQ(ch, '4');
    EXPECT_EQ(aFile_Close(&file), aErrNone);
}

// /dev/full takes any open but fails every write that reaches it.
TEST_F(aFileTest, WriteFailuresAreReported)
{
    aFile buffered = aFile_Open("/dev/full", aFILE_MODE_WRITE);
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(aFile_Write(buffered, "data", 4, nullptr), aErrNone);  // still in the buffer
    // The buffered bytes fail when the close flushes them, so the error comes from aFile_Close as
    // aErrIO; the handle is cleared anyway.
    EXPECT_EQ(aFile_Close(&buffered), aErrIO);
    EXPECT_EQ(buffered, nullptr);

    aFile direct = aFile_Open("/dev/full", aFILE_MODE_WRITE);
    ASSERT_NE(direct, nullptr);
    // Unbuffered, each write reaches the device at once and fails in the call itself, reporting 0
    // bytes. The later close then has nothing pending and succeeds.
    EXPECT_EQ(aFile_SetUnbuffered(direct), aErrNone);
    size_t count = 99;
    EXPECT_EQ(aFile_Write(direct, "data", 4, &count), aErrIO);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Printf(direct, "%d", 12345), aErrIO);
    EXPECT_EQ(aFile_Close(&direct), aErrNone);
}

TEST_F(aFileTest, ExistsOnlyForNonDirectories)
{
    const std::string file = tmp.write("file", "x");
    const std::string tooLong = pathOfLength(1025);
    const struct {
        const char* path;
        bool exists;
    } cases[] = {
        {file.c_str(), true},
        {"/dev/null", true},
        {tmp.path().c_str(), false},
        {"/nonexistent", false},
        {tooLong.c_str(), false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aFile_Exists(c.path), c.exists) << (c.path ? c.path : "(null)");
    }
}

TEST_F(aFileTest, DeleteResults)
{
    const std::string file = tmp.write("victim", "x");
    // A relative name of 1025 characters, which must be refused for its length instead of reported
    // as not found.
    const std::string tooLong(1025, 'a');
    const std::string underFile = file + "/child";
    const std::string subdir = tmp.file("subdir");
    std::filesystem::create_directory(subdir);
    const struct {
        const char* label;
        const char* path;
        aErr result;
    } cases[] = {
        {"null", nullptr, aErrParam},
        {"1025 characters", tooLong.c_str(), aErrFileNameLength},
        {"under a regular file", underFile.c_str(), aErrIO},
        {"a directory", subdir.c_str(), aErrIO},
        {"existing file", file.c_str(), aErrNone},
        {"already deleted", file.c_str(), aErrNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(aFile_Delete(c.path), c.result);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::is_directory(subdir));
}

}  // namespace
