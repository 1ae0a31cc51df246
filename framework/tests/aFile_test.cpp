// Files named in file areas: the area paths, opening, reading, writing, seeking, deleting.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "AreaTree.h"
#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "aFile.h"
#include "acpException.h"
#include "acpString.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;

namespace fs = std::filesystem;

// 128 characters, one more than the longest name the file areas accept.
const std::string kLongName(128, 'n');

// Casts any number to an area, so values with no enumerator, such as 0xFFFFFFFF, reach the
// functions too.
aFileArea area(unsigned value)
{
    return static_cast<aFileArea>(value);
}

// An open file handle closed at the end of the test.
struct OpenFile {
    // aFile_Open returns true on failure, so failed holds that result as is, and the call writes
    // err.
    OpenFile(void* ref, const char* name, unsigned long mode, aFileArea where) : ref(ref)
    {
        failed = aFile_Open(ref, name, mode, where, &file, &err);
    }
    // Closing here flushes written data, which is why tests read a file only after the OpenFile's
    // block has ended.
    ~OpenFile()
    {
        if (file != nullptr) {
            aFile_Close(ref, file, nullptr);
        }
    }
    // Not copyable, so one handle is never closed twice.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    void* ref;
    aFileRef file = nullptr;
    // aErrUnknown and true stand until aFile_Open writes over them.
    aErr err = aErrUnknown;
    bool failed = true;
};

TEST(unix_aFileFullPath, BuildsEachAreasPath)
{
    // Areas 0 to 10 each get their own directory, and 3 is "./". Area 11 takes the name as given.
    // Area 12 and the out-of-range 0xFFFFFFFF both get an empty directory name between the
    // slashes.
    const struct {
        uint32_t area;
        const char* expected;
    } cases[] = {
        {0, "../aUser/x.txt"},        {1, "../aSystem/x.txt"},     {2, "../aObject/x.txt"},
        {3, "./x.txt"},               {4, "../aTest/x.txt"},       {5, "../aInclude/x.txt"},
        {6, "../aSource/x.txt"},      {7, "../aAsset/x.txt"},      {8, "../aPlugin/x.txt"},
        {9, "../aSymonym/x.txt"},     {10, "../aDocumentation/x.txt"}, {11, "x.txt"},
        {12, "..//x.txt"},            {0xFFFFFFFF, "..//x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        // The string starts with other text, so a path appended to it instead of replacing it
        // would fail the check.
        acpString path("old text");
        unix_aFileFullPath(path, "x.txt", area(c.area));
        EXPECT_STREQ(path.text(), c.expected);
    }
}

// The name is read from the same string the path is written into; a null name gives only the
// area's prefix.
TEST(unix_aFileFullPath, TakesANameFromTheResultItself)
{
    acpString path("name");
    unix_aFileFullPath(path, path.text(), aFileAreaUser);
    EXPECT_STREQ(path.text(), "../aUser/name");
    unix_aFileFullPath(path, nullptr, aFileAreaCurrent);
    EXPECT_STREQ(path.text(), "./");
}

TEST(aFileAreas, EveryAreaWritesBesideTheWorkingDirectory)
{
    LibRef ref;
    AreaTree tree;
    // Area 11 is missing from the list because it is the as-given area, tried after the loop.
    for (uint32_t value : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u}) {
        SCOPED_TRACE(value);
        {
            // The handle lives only in this block, so it is closed and its bytes flushed before
            // tree.read looks at the file.
            OpenFile out(ref, "f.bin", aFileModeWriteOnly, area(value));
            ASSERT_FALSE(out.failed) << testkit::fw::errName(out.err);
            size_t count = 0;
            EXPECT_FALSE(aFile_Write(ref, out.file, "abc", 3, &count, nullptr));
            EXPECT_EQ(count, 3u);
        }
        EXPECT_EQ(tree.read(value, "f.bin"), "abc");
        aErr err = aErrUnknown;
        // False means success here too: the file exists, and the delete that follows removes it.
        EXPECT_FALSE(aFile_Exists(ref, "f.bin", area(value), &err));
        EXPECT_FALSE(aFile_Delete(ref, "f.bin", area(value), &err));
        EXPECT_FALSE(fs::exists(tree.path(value, "f.bin")));
    }
    // The as-given area takes relative names from the working directory, absolute ones as they are.
    const std::string absolute = tree.root() + "/abs.bin";
    // A relative name and an absolute one, both in the as-given area.
    for (const std::string& name : {std::string("rel.bin"), absolute}) {
        OpenFile out(ref, name.c_str(), aFileModeWriteOnly, aFileAreaPath);
        ASSERT_FALSE(out.failed) << testkit::fw::errName(out.err);
    }
    EXPECT_TRUE(fs::exists(tree.work() + "/rel.bin"));
    EXPECT_TRUE(fs::exists(absolute));
}

TEST(aFileAreas, NamesOver127CharactersAreRefusedOutsideTheAsGivenArea)
{
    LibRef ref;
    AreaTree tree;
    // The longest accepted name, one shorter than kLongName.
    const std::string longest(127, 'n');
    aErr err = aErrNone;

    // Exists also returns true on failure: the too-long name fails with aErrFileNameLength, which
    // is not the same as a missing file.
    EXPECT_TRUE(aFile_Exists(ref, kLongName.c_str(), aFileAreaUser, &err));
    EXPECT_EQ(err, aErrFileNameLength);
    {
        OpenFile file(ref, kLongName.c_str(), aFileModeWriteOnly, aFileAreaUser);
        EXPECT_TRUE(file.failed);
        EXPECT_EQ(file.err, aErrFileNameLength);
        EXPECT_EQ(file.file, nullptr);
    }
    // 127 is still a name; 128 in the as-given area is only looked for.
    EXPECT_TRUE(aFile_Exists(ref, longest.c_str(), aFileAreaUser, &err));
    EXPECT_EQ(err, aErrNotFound);
    EXPECT_TRUE(aFile_Exists(ref, kLongName.c_str(), aFileAreaPath, &err));
    EXPECT_EQ(err, aErrNotFound);
    // In the as-given area the 128-character name is no error, and the file is created.
    OpenFile asGiven(ref, kLongName.c_str(), aFileModeWriteOnly, aFileAreaPath);
    EXPECT_FALSE(asGiven.failed) << testkit::fw::errName(asGiven.err);
}

TEST(aFile_Exists, TellsFilesFromDirectoriesAndMissingOnes)
{
    LibRef ref;
    AreaTree tree;
    // Area 0 gets a file, a directory and a link to the file. Each row gives the code Exists
    // reports, and the result is true exactly when that code is not aErrNone.
    tree.write(0, "file", "x");
    fs::create_directory(tree.path(0, "dir"));
    fs::create_symlink(tree.path(0, "file"), tree.path(0, "link"));
    const struct {
        const char* name;
        aErr expected;
    } cases[] = {{"file", aErrNone}, {"link", aErrNone}, {"dir", aErrMode}, {"missing", aErrNotFound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aErr err = aErrUnknown;
        EXPECT_EQ(aFile_Exists(ref, c.name, aFileAreaUser, &err), c.expected != aErrNone);
        EXPECT_EQ(err, c.expected);
    }
}

TEST(aFile_Open, FailuresNameTheirCauseAndReturnNoHandle)
{
    LibRef ref;
    AreaTree tree;
    int marker = 0;
    // The handle starts out pointing at a local, so the test sees aFile_Open set it to null on
    // failure.
    aFileRef file = &marker;
    aErr err = aErrNone;
    EXPECT_TRUE(aFile_Open(ref, "missing", aFileModeReadOnly, aFileAreaUser, &file, &err));
    EXPECT_EQ(err, aErrNotFound);
    EXPECT_EQ(file, nullptr);

    file = &marker;
    // Writing into a directory that does not exist fails as I/O, not as not-found.
    EXPECT_TRUE(aFile_Open(ref, "no/such/dir", aFileModeWriteOnly, aFileAreaUser, &file, &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_EQ(file, nullptr);

    // A directory is no file to read or write, however it is named.
    fs::create_directory(tree.path(0, "dir"));
    fs::create_symlink(tree.path(0, "dir"), tree.path(0, "link"));
    // "." names the area directory itself, and the link is followed to a directory too.
    for (const char* name : {"dir", "link", "."}) {
        for (const unsigned long mode : {aFileModeReadOnly, aFileModeWriteOnly}) {
            SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
            file = &marker;
            err = aErrUnknown;
            EXPECT_TRUE(aFile_Open(ref, name, mode, aFileAreaUser, &file, &err));
            EXPECT_EQ(err, aErrMode);
            EXPECT_EQ(file, nullptr);
        }
    }
    // The same refusal for an absolute directory name in the as-given area.
    EXPECT_TRUE(aFile_Open(ref, tree.root().c_str(), aFileModeReadOnly, aFileAreaPath, &file, &err));
    EXPECT_EQ(err, aErrMode);

    // A null name, or a null place for the handle, is a parameter error.
    EXPECT_TRUE(aFile_Open(ref, nullptr, aFileModeReadOnly, aFileAreaUser, &file, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aFile_Open(ref, "x", aFileModeReadOnly, aFileAreaUser, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aFile_Open, EveryFailedAllocationIsReportedOrThrownAndLeavesNothing)
{
    LibRef ref;
    AreaTree tree;
    tree.write(0, "in", "data");
    // Walk the allocations of an open one by one: each failure is either the string's
    // exception or aErrMemory with no handle; the first pass without a failure opens.
    bool reported = false;
    // Each pass makes a different single allocation of the open fail, moving on as skip rises; 64
    // passes bound the walk.
    for (unsigned long skip = 0; skip < 64; ++skip) {
        SCOPED_TRACE(skip);
        aFileRef file = nullptr;
        aErr err = aErrUnknown;
        bool failed = false;
        bool threw = false;
        {
            // The failing allocator is active only inside this block, so the checks after it
            // allocate normally.
            FailAllocations fail(skip, 1);
            try {
                failed = aFile_Open(ref, "in", aFileModeReadOnly, aFileAreaUser, &file, &err);
            } catch (const acpException& e) {
                // The string class reports a failed allocation by throwing; the exception carries
                // the memory code, and there is no handle to check.
                threw = true;
                EXPECT_EQ(e.code, aErrMemory);
            }
        }
        if (threw) {
            continue;
        }
        // The first pass in which nothing failed opened the file; by then at least one failure
        // must have come back as aErrMemory.
        if (!failed) {
            EXPECT_TRUE(reported) << "the handle's own allocation was never failed";
            EXPECT_FALSE(aFile_Close(ref, file, nullptr));
            return;
        }
        EXPECT_EQ(err, aErrMemory);
        EXPECT_EQ(file, nullptr);
        reported = true;
    }
    ADD_FAILURE() << "the open never succeeded";
}

TEST(aFile_ReadWrite, RoundTripAndEndOfFile)
{
    LibRef ref;
    AreaTree tree;
    {
        // Area 3 puts the file in the current directory.
        OpenFile out(ref, "data", aFileModeWriteOnly, aFileAreaCurrent);
        ASSERT_FALSE(out.failed);
        // The starting value of 99 shows the count is written rather than left alone.
        size_t count = 99;
        aErr err = aErrUnknown;
        EXPECT_FALSE(aFile_Write(ref, out.file, "hello", 5, &count, &err));
        EXPECT_EQ(count, 5u);
        // A zero-byte write succeeds and counts 0.
        EXPECT_FALSE(aFile_Write(ref, out.file, "", 0, &count, &err));
        EXPECT_EQ(count, 0u);
        // The count pointer may be null.
        EXPECT_FALSE(aFile_Write(ref, out.file, " world", 6, nullptr, &err));
        // Reading a write handle is the wrong kind of use.
        char byte = 0;
        EXPECT_TRUE(aFile_Read(ref, out.file, &byte, 1, nullptr, &err));
        EXPECT_EQ(err, aErrMode);
    }
    // Both writes are there once the block has closed the handle.
    EXPECT_EQ(tree.read(3, "data"), "hello world");

    OpenFile in(ref, "data", aFileModeReadOnly, aFileAreaCurrent);
    ASSERT_FALSE(in.failed);
    // Zeroed, so the 11 bytes read form a terminated C string for EXPECT_STREQ.
    char buffer[32] = {};
    size_t count = 0;
    aErr err = aErrUnknown;
    EXPECT_FALSE(aFile_Read(ref, in.file, buffer, sizeof buffer, &count, &err));
    EXPECT_EQ(count, 11u);
    EXPECT_STREQ(buffer, "hello world");
    // At the end: 0 bytes is no failure, 1 byte is the end of the file.
    EXPECT_FALSE(aFile_Read(ref, in.file, buffer, 0, &count, &err));
    EXPECT_EQ(err, aErrNone);
    // The failed read sets the count back to 0.
    count = 99;
    EXPECT_TRUE(aFile_Read(ref, in.file, buffer, 1, &count, &err));
    EXPECT_EQ(err, aErrEOF);
    EXPECT_EQ(count, 0u);
    // A read handle refuses a write with the same mode code.
    EXPECT_TRUE(aFile_Write(ref, in.file, "x", 1, nullptr, &err));
    EXPECT_EQ(err, aErrMode);
}

TEST(aFile_ReadWrite, AHandleOfAnotherModeHasNoFile)
{
    LibRef ref;
    AreaTree tree;
    // 7 is neither of the two modes used elsewhere. The open still gives a handle but creates no
    // file, and read, write and size all refuse the handle with aErrMode.
    OpenFile other(ref, "never", 7, aFileAreaUser);
    ASSERT_FALSE(other.failed);
    ASSERT_NE(other.file, nullptr);
    EXPECT_FALSE(fs::exists(tree.path(0, "never")));
    char byte = 0;
    size_t size = 0;
    aErr err = aErrNone;
    EXPECT_TRUE(aFile_Read(ref, other.file, &byte, 1, nullptr, &err));
    EXPECT_EQ(err, aErrMode);
    EXPECT_TRUE(aFile_Write(ref, other.file, &byte, 1, nullptr, &err));
    EXPECT_EQ(err, aErrMode);
    EXPECT_TRUE(aFile_GetSize(ref, other.file, &size, &err));
    EXPECT_EQ(err, aErrMode);
}

TEST(aFile_Close, ReportsDataThatCouldNotBeWrittenOut)
{
    LibRef ref;
    // The device can be opened for writing but has no room for any byte.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    aFileRef file = nullptr;
    aErr err = aErrUnknown;
    // An absolute name, so it is opened in the as-given area.
    ASSERT_FALSE(aFile_Open(ref, "/dev/full", aFileModeWriteOnly, aFileAreaPath, &file, &err));
    // Buffered: the write itself succeeds, the device refuses the bytes when they go out.
    EXPECT_FALSE(aFile_Write(ref, file, "abc", 3, nullptr, &err));
    EXPECT_TRUE(aFile_Close(ref, file, &err));
    EXPECT_EQ(err, aErrIO);
}

class aFile_SeekTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both files go in area 0; only ten is opened here, and empty is opened in the size test.
        tree.write(0, "ten", "0123456789");
        tree.write(0, "empty", "");
        // An ASSERT in SetUp stops the test before its body runs.
        ASSERT_FALSE(aFile_Open(ref, "ten", aFileModeReadOnly, aFileAreaUser, &file, nullptr));
    }
    void TearDown() override
    {
        if (file != nullptr) {
            aFile_Close(ref, file, nullptr);
        }
    }
    // The byte at the position, without moving (read, then seek one back).
    char next()
    {
        char byte = 0;
        // A failed read means the position was at the end, shown as '\0'; there is then nothing to
        // seek back over.
        if (aFile_Read(ref, file, &byte, 1, nullptr, nullptr)) {
            return '\0';
        }
        // Origin 0 counts from the current position, so -1 undoes the read.
        EXPECT_FALSE(aFile_Seek(ref, file, -1, 0, nullptr));
        return byte;
    }

    LibRef ref;
    AreaTree tree;
    aFileRef file = nullptr;
};

TEST_F(aFile_SeekTest, TargetsWithinTheFileMoveTheRestAreRefused)
{
    // Origin 1 counts from the start, 0 from the current position and 2 from the end; a refused
    // target leaves the position unchanged. Traced: 4 from start gives 4, then +3 gives 7, then -7
    // gives 0. 10 from start is the end; 11 and -1 are refused. 5 back from the end gives 5. From
    // there -6 and +6 are refused, as are LONG_MAX and LONG_MIN, and +5 reaches the end at 10.
    const struct {
        long offset;
        int origin;
        aErr expected;
        char after;  // byte at the position afterwards ('\0': at the end)
    } steps[] = {
        {4, 1, aErrNone, '4'},     {3, 0, aErrNone, '7'},       {-7, 0, aErrNone, '0'},
        {10, 1, aErrNone, '\0'},   {11, 1, aErrEOF, '\0'},      {-1, 1, aErrEOF, '\0'},
        {-5, 2, aErrNone, '5'},    {-6, 0, aErrEOF, '5'},       {LONG_MAX, 0, aErrEOF, '5'},
        {LONG_MIN, 0, aErrEOF, '5'}, {6, 0, aErrEOF, '5'},     {5, 0, aErrNone, '\0'},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.offset << " from origin " << step.origin);
        aErr err = aErrUnknown;
        // Seek returns true on failure, so the expected result follows from the expected code.
        EXPECT_EQ(aFile_Seek(ref, file, step.offset, step.origin, &err), step.expected != aErrNone);
        EXPECT_EQ(err, step.expected);
        EXPECT_EQ(next(), step.after);
    }
}

TEST_F(aFile_SeekTest, SizeKeepsThePositionAndAnEmptyFileCannotBeSought)
{
    ASSERT_FALSE(aFile_Seek(ref, file, 6, 1, nullptr));
    size_t size = 0;
    aErr err = aErrUnknown;
    // Taking the size leaves the position at 6, as next() then shows.
    EXPECT_FALSE(aFile_GetSize(ref, file, &size, &err));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(next(), '6');

    aFileRef empty = nullptr;
    ASSERT_FALSE(aFile_Open(ref, "empty", aFileModeReadOnly, aFileAreaUser, &empty, nullptr));
    EXPECT_FALSE(aFile_GetSize(ref, empty, &size, &err));
    EXPECT_EQ(size, 0u);
    // Even target 0 from the start of an empty file is refused, with aErrIO.
    EXPECT_TRUE(aFile_Seek(ref, empty, 0, 1, &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_FALSE(aFile_Close(ref, empty, nullptr));
}

TEST(aFile_Delete, RemovesFilesOnly)
{
    LibRef ref;
    AreaTree tree;
    tree.write(1, "gone", "x");
    fs::create_directory(tree.path(1, "dir"));
    aErr err = aErrUnknown;
    EXPECT_FALSE(aFile_Delete(ref, "gone", aFileAreaSystem, &err));
    EXPECT_FALSE(fs::exists(tree.path(1, "gone")));
    // The second delete of the same name finds nothing.
    EXPECT_TRUE(aFile_Delete(ref, "gone", aFileAreaSystem, &err));
    EXPECT_EQ(err, aErrNotFound);
    // A directory is not removed; the call fails as I/O and the directory stays.
    EXPECT_TRUE(aFile_Delete(ref, "dir", aFileAreaSystem, &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_TRUE(fs::is_directory(tree.path(1, "dir")));
}

TEST(aFileConvention, BadReferencesHandlesAndPointersAreRefused)
{
    LibRef ref;
    AreaTree tree;
    tree.write(0, "f", "abc");
    aFileRef file = nullptr;
    ASSERT_FALSE(aFile_Open(ref, "f", aFileModeReadOnly, aFileAreaUser, &file, nullptr));
    // Same shape as a handle, wrong check word: lives on the stack, so freeing it would show.
    struct {
        void* stream = nullptr;
        uint32_t mode = 0;
        uint32_t check = 0xFEEE;
    } forged;
    // A reference that is not the library's, for the rows below.
    uint32_t badRef = 0xF11F;
    char byte = 0;
    size_t size = 0;
    // Each row ignores the arguments it does not need, so one loop can call them all alike.
    // Captureless lambdas convert to the function pointers the table holds.
    const struct {
        const char* what;
        bool (*call)(void* ref, aFileRef file, aFileRef forged, char* byte, size_t* size, aErr* err);
    } calls[] = {
        {"Exists null ref", [](void*, aFileRef, aFileRef, char*, size_t*, aErr* e) { return aFile_Exists(nullptr, "f", aFileAreaUser, e); }},
        {"Exists null name", [](void* r, aFileRef, aFileRef, char*, size_t*, aErr* e) { return aFile_Exists(r, nullptr, aFileAreaUser, e); }},
        {"Delete null name", [](void* r, aFileRef, aFileRef, char*, size_t*, aErr* e) { return aFile_Delete(r, nullptr, aFileAreaUser, e); }},
        {"Read forged", [](void* r, aFileRef, aFileRef g, char* b, size_t*, aErr* e) { return aFile_Read(r, g, b, 1, nullptr, e); }},
        {"Read null handle", [](void* r, aFileRef, aFileRef, char* b, size_t*, aErr* e) { return aFile_Read(r, nullptr, b, 1, nullptr, e); }},
        {"Read null buffer", [](void* r, aFileRef f, aFileRef, char*, size_t*, aErr* e) { return aFile_Read(r, f, nullptr, 1, nullptr, e); }},
        {"Write forged", [](void* r, aFileRef, aFileRef g, char* b, size_t*, aErr* e) { return aFile_Write(r, g, b, 1, nullptr, e); }},
        {"Seek forged", [](void* r, aFileRef, aFileRef g, char*, size_t*, aErr* e) { return aFile_Seek(r, g, 0, 1, e); }},
        {"GetSize null size", [](void* r, aFileRef f, aFileRef, char*, size_t*, aErr* e) { return aFile_GetSize(r, f, nullptr, e); }},
        {"GetSize forged", [](void* r, aFileRef, aFileRef g, char*, size_t* s, aErr* e) { return aFile_GetSize(r, g, s, e); }},
        {"Close forged", [](void* r, aFileRef, aFileRef g, char*, size_t*, aErr* e) { return aFile_Close(r, g, e); }},
        {"Close null", [](void* r, aFileRef, aFileRef, char*, size_t*, aErr* e) { return aFile_Close(r, nullptr, e); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        aErr err = aErrNone;
        // Every row fails with aErrParam.
        EXPECT_TRUE(c.call(ref, file, &forged, &byte, &size, &err));
        EXPECT_EQ(err, aErrParam);
        // The result alone still tells the failure.
        EXPECT_TRUE(c.call(ref, file, &forged, &byte, &size, nullptr));
    }
    // A wrong reference with a good handle: the handle stays usable.
    aErr err = aErrNone;
    EXPECT_TRUE(aFile_Read(&badRef, file, &byte, 1, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    // Closing with the wrong reference fails and leaves the handle open: the next read still gets
    // 'a', the first byte of "abc".
    EXPECT_TRUE(aFile_Close(&badRef, file, &err));
    EXPECT_FALSE(aFile_Read(ref, file, &byte, 1, nullptr, &err));
    EXPECT_EQ(byte, 'a');
    // The real reference does close it.
    EXPECT_FALSE(aFile_Close(ref, file, &err));
}

}  // namespace
