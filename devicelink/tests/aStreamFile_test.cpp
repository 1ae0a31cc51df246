/*
 * Tests the file-backed streams. An input stream is opened on a path, reads its bytes and reports
 * aErrEOF at the end. An output stream buffers writes and reports a storing failure when it is
 * destroyed. aStream_Flush copies one stream into the other, and failed creations return fixed
 * result codes. Each test places its files in the fixture's TempDir.
 */
#include "aError.h"
#include "aStream.h"

#include "FileContents.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testkit::readFile;

class aStreamFileTest : public testing::Test {
protected:
    testkit::TempDir tmp;
};

TEST_F(aStreamFileTest, InputReadsTheFileAndEndsWithEOF)
{
    aStream stream = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(tmp.write("two", "hi").c_str(), &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    char buf[4] = {'\xEE', '\xEE', '\xEE', '\xEE'};
    // Asking for 4 bytes from a 2-byte file still returns aErrEOF. The two bytes land in buf and
    // the rest keep their 0xEE fill, which shows exactly how far the read wrote.
    EXPECT_EQ(aStream_Read(stream, buf, 4), aErrEOF);
    EXPECT_EQ(std::string(buf, 4), "hi\xEE\xEE");
    EXPECT_EQ(aStream_Read(stream, buf, 1), aErrEOF);
    // A stream opened for one direction refuses the other with aErrMode, here a write on input and
    // below a read on output.
    EXPECT_EQ(aStream_Write(stream, "x", 1), aErrMode);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(aStreamFileTest, OutputWritesTheFileAndCloseReportsItsResult)
{
    const std::string path = tmp.file("out");
    aStream stream = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(aStream_Write(stream, "a", 1), aErrNone);
    EXPECT_EQ(aStream_Write(stream, "bcd", 3), aErrNone);
    char byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrMode);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(readFile(path), "abcd");

    // Buffered bytes that cannot be stored surface when the stream is destroyed.
    ASSERT_EQ(aStream_CreateFileOutput("/dev/full", &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(aStream_Write(stream, "lost", 4), aErrNone);
    // The write to /dev/full succeeds because the bytes are only buffered. Storing them fails at
    // Destroy, which returns aErrIO and still clears the handle.
    EXPECT_EQ(aStream_Destroy(&stream), aErrIO);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(aStreamFileTest, FlushCopiesOneFileIntoAnother)
{
    aStream source = nullptr;
    aStream destination = nullptr;
    const std::string target = tmp.file("copy");
    // The source holds an embedded NUL, so both it and the copy are compared as 3-byte strings,
    // not as C strings.
    ASSERT_EQ(aStream_CreateFileInput(tmp.write("three", std::string("a\0c", 3)).c_str(), &source), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput(target.c_str(), &destination), aErrNone);
    EXPECT_EQ(aStream_Flush(source, destination), aErrNone);
    EXPECT_EQ(aStream_Destroy(&source), aErrNone);
    EXPECT_EQ(aStream_Destroy(&destination), aErrNone);
    EXPECT_EQ(readFile(target), std::string("a\0c", 3));
}

TEST_F(aStreamFileTest, CreationFailures)
{
    const std::string underFile = tmp.write("plain", "x") + "/child";
    const std::string readable = tmp.write("readable", "x");
    // A non-null sentinel, the variable's own address, lets each case show that a failed creation
    // set the out pointer back to null.
    aStream stream = reinterpret_cast<aStream>(&stream);  // not null: must be cleared
    const struct {
        const char* label;
        bool input;
        const char* path;
        aStream* out;
        aErr result;
    } cases[] = {
        {"input, null path", true, nullptr, &stream, aErrResource},
        {"input, null out", true, readable.c_str(), nullptr, aErrResource},
        {"input, missing file", true, "/nonexistent/file", &stream, aErrResource},
        {"input, path under a file", true, underFile.c_str(), &stream, aErrResource},
        {"output, null path", false, nullptr, &stream, aErrResource},
        {"output, null out", false, readable.c_str(), nullptr, aErrResource},
        // A file that cannot be opened for writing is told by the null stream alone.
        {"output, path under a file", false, underFile.c_str(), &stream, aErrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset before every case, else a case that left null behind would hide a following case
        // that never cleared it.
        stream = reinterpret_cast<aStream>(&stream);
        const aErr result =
            c.input ? aStream_CreateFileInput(c.path, c.out) : aStream_CreateFileOutput(c.path, c.out);
        EXPECT_EQ(result, c.result);
        // A case with a null out pointer has nothing to clear, so only its result is checked.
        if (c.out != nullptr) {
            EXPECT_EQ(stream, nullptr);
        }
    }
}

}  // namespace
