/*
 * Tests the aDirectory helpers. They join path pieces into a bounded buffer; check, create, list
 * and delete directories on a scratch tree from testkit::TempDir; and read the working directory,
 * this program's path and the home directory. Joining is driven by a table of cases that one
 * parameterised test runs, watching the bytes past the stated size for stray writes. The
 * home-directory tests replace aDirectory_testOnlyGetpwuid with stubs and change HOME, and their
 * TearDown restores both, so the tests do not depend on the order they run in.
 */
#include "aDirectory.h"
#include "aError.h"

#include "LabelName.h"
#include "TempDir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- Building paths -------------------------------------------------------------------

// Calls aDirectory_BuildPath with up to eleven further pieces; the unused ones are null,
// so the list ends at the first of them.
aErr sBuild(char* dst, size_t size, const char* first, const std::vector<const char*>& further)
{
    // A row never passes more than ten further pieces, so p[10] stays null along with every slot
    // the row leaves unused.
    std::array<const char*, 11> p{};
    for (size_t i = 0; i < further.size() && i < p.size(); ++i) {
        p[i] = further[i];
    }
    // The explicit trailing null ends the list even when all eleven slots hold pieces.
    return aDirectory_BuildPath(dst, size, first, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                p[10], static_cast<const char*>(nullptr));
}

// One row of the join table. size is the byte count handed to the function, while the buffer
// itself is always 80 bytes. result is the expected error code, and path is the text expected in
// the buffer afterwards, which includes the partial text an overrun leaves behind.
struct BuildCase {
    const char* label;
    size_t size;
    const char* first;
    std::vector<const char*> further;
    aErr result;
    const char* path;
};

// How the size rule works: with size 9, "abc/" uses 4 bytes and leaves 5. "def" (3 characters plus
// terminator) fits, but "defg" (4 plus terminator) would fill all 5 and is refused, leaving
// "abc/". The first piece follows the same rule: "abc" needs size 5, not 4. Likewise with size 12,
// "ab/cd/" leaves 6 bytes and "efghij" needs 7.
const BuildCase kBuilds[] = {
    {"two pieces", 64, "a", {"b"}, aErrNone, "a/b"},
    {"first ends with separator", 64, "a/", {"b"}, aErrNone, "a/b"},
    {"piece starts with separator", 64, "a", {"/b"}, aErrNone, "a/b"},
    {"absolute", 64, "/", {"etc", "passwd"}, aErrNone, "/etc/passwd"},
    {"first alone", 64, "abc", {}, aErrNone, "abc"},
    {"empty first stays relative", 64, "", {"b", "c"}, aErrNone, "b/c"},
    {"ten pieces in all", 64, "0", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, aErrNone, "0/1/2/3/4/5/6/7/8/9"},
    {"eleven pieces", 64, "0", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, aErrParam, ""},
    {"piece fits with room to spare", 9, "abc", {"def"}, aErrNone, "abc/def"},
    // The piece may not take the last byte before the terminator.
    {"piece needs exactly the room left", 9, "abc", {"defg"}, aErrOverrun, "abc/"},
    {"first needs exactly the room", 4, "abc", {}, aErrOverrun, ""},
    {"first fits", 5, "abc", {}, aErrNone, "abc"},
    {"second piece overruns", 12, "ab", {"cd", "efghij"}, aErrOverrun, "ab/cd/"},
    {"null first", 64, nullptr, {"b"}, aErrParam, ""},
};

// gtest finds this PrintTo by argument-dependent lookup when it prints a parameter, so a failing
// row is shown by its label instead of as raw bytes.
void PrintTo(const BuildCase& c, std::ostream* os)
{
    *os << c.label;
}

class BuildPathTest : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildPathTest, Joins)
{
    const BuildCase& c = GetParam();
    char buf[80];
    // Every one of the 80 bytes starts as 'x', so a changed byte at or past c.size shows a write
    // beyond the stated size; the loop below checks each of them.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sBuild(buf, c.size, c.first, c.further), c.result);
    // Checked on errors too: a refused call still leaves a terminated string, either empty or
    // holding the part that fitted.
    EXPECT_STREQ(buf, c.path);
    for (size_t i = c.size; i < sizeof buf; ++i) {
        ASSERT_EQ(buf[i], 'x') << "wrote past the buffer at " << i;
    }
}

// Each row of kBuilds becomes its own test instance under the aDirectory prefix.
INSTANTIATE_TEST_SUITE_P(aDirectory, BuildPathTest, testing::ValuesIn(kBuilds), testkit::LabelName());

TEST(aDirectoryBuildPath, TinyBuffersAreRefusedWithoutOverflow)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    // With size 0 not even a terminator fits, so the call is refused and the first byte stays 'x'.
    EXPECT_EQ(aDirectory_BuildPath(buf, 0, "a", "b", static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_EQ(buf[0], 'x');
    // With size 1 the buffer is emptied (it holds only the terminator) and the call is still
    // refused, because no piece can fit beside that terminator.
    EXPECT_EQ(aDirectory_BuildPath(buf, 1, "a", static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    // A null destination is refused whatever size is given.
    EXPECT_EQ(aDirectory_BuildPath(nullptr, 16, "a", static_cast<const char*>(nullptr)), aErrParam);
}

TEST(aDirectoryBuildPath, PiecesInsideTheDestinationAreRefused)
{
    // Pieces that point into dst are refused with aErrParam. This covers the first piece, a later
    // piece, and pointers into the middle of dst. The first case also shows that dst is emptied on
    // this refusal.
    char buf[32] = "abc/def";
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, buf, "x", static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_STREQ(buf, "");

    std::strcpy(buf, "abc/def");
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "root", buf, static_cast<const char*>(nullptr)), aErrParam);
    std::strcpy(buf, "abc/def");
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "root", buf + 4, static_cast<const char*>(nullptr)), aErrParam);
    std::strcpy(buf, "abc/def");
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, buf + 4, static_cast<const char*>(nullptr)), aErrParam);
}

TEST(aDirectoryBuildPath, JoinPathTakesTwoPieces)
{
    char buf[32];
    EXPECT_EQ(aDirectory_JoinPath(buf, sizeof buf, "dir", "file"), aErrNone);
    EXPECT_STREQ(buf, "dir/file");
    // A null second piece ends the list, so the first piece is copied unchanged, trailing
    // separator included.
    EXPECT_EQ(aDirectory_JoinPath(buf, sizeof buf, "dir/", nullptr), aErrNone);
    EXPECT_STREQ(buf, "dir/");
    // "dir/file" is 8 characters and needs a ninth byte for the terminator, so 8 bytes are too
    // few.
    EXPECT_EQ(aDirectory_JoinPath(buf, 8, "dir", "file"), aErrOverrun);
    EXPECT_STREQ(aDIR_PATH_SEP, "/");
}

// ---- The file system ------------------------------------------------------------------

class aDirectoryTest : public testing::Test {
protected:
    // Creates the whole chain with std::filesystem, independently of the code under test, and
    // returns the full path inside the temporary directory.
    std::string mkdirs(const std::string& relative)
    {
        const std::string path = tmp.file(relative);
        fs::create_directories(path);
        return path;
    }

    testkit::TempDir tmp;
};

// Exists follows links, so a link to a directory counts; a plain file, a missing path and null do
// not.
TEST_F(aDirectoryTest, ExistsOnlyForDirectories)
{
    const std::string file = tmp.write("file", "x");
    fs::create_directory_symlink(tmp.path(), tmp.file("link"));
    EXPECT_TRUE(aDirectory_Exists(tmp.path().c_str()));
    EXPECT_TRUE(aDirectory_Exists(tmp.file("link").c_str()));
    EXPECT_FALSE(aDirectory_Exists(file.c_str()));
    EXPECT_FALSE(aDirectory_Exists(tmp.file("missing").c_str()));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST_F(aDirectoryTest, EnsureCreatesMissingParents)
{
    // The umask can only be read by setting it, so it is set and put straight back. Its value is
    // needed because the created directories get 0750 minus the mask's bits; for example 0750 &
    // ~0027 is 0750 and 0750 & ~0077 is 0700.
    const mode_t mask = umask(022);
    umask(mask);
    // x exists beforehand, so the first case only has to create y and z beneath it.
    mkdirs("x");
    // Cases run in order. The second repeats the first and must succeed on a path that already
    // exists. The trailing-separator and doubled-separator cases check that the clean path is
    // created.
    const struct {
        const char* relative;
        const char* created;
    } cases[] = {
        {"x/y/z", "x/y/z"},
        {"x/y/z", "x/y/z"},  // already there
        {"a/b/", "a/b"},
        {"c//d///e", "c/d/e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(aDirectory_Ensure(tmp.file(c.relative).c_str(), 0750), aErrNone);
        EXPECT_TRUE(fs::is_directory(tmp.file(c.created)));
    }
    struct stat st {};
    ASSERT_EQ(stat(tmp.file("x/y").c_str(), &st), 0);
    // The mode is checked on x/y, an intermediate parent, so parents as well as the last directory
    // get the mode that was asked for.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
}

TEST_F(aDirectoryTest, EnsureFailsWhereSomethingElseIsInTheWay)
{
    const std::string file = tmp.write("file", "x");
    fs::create_symlink(tmp.file("nowhere"), tmp.file("dangling"));
    // In every case a file, a dangling link or the empty path stands where a directory is wanted,
    // and each gives aErrPermission; only null gives aErrParam.
    const struct {
        const char* label;
        std::string path;
    } cases[] = {
        {"the path is a file", file},
        {"a parent is a file", file + "/sub/dir"},
        {"the path is a dangling link", tmp.file("dangling")},
        {"the path is empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(aDirectory_Ensure(c.path.c_str(), 0755), aErrPermission);
    }
    // The file that was in the way is still a regular file, not replaced by a directory.
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
}

// What sCollect gathers: each entry's size and isDirectory keyed by path, the number of callback
// calls, and the call number at which the callback asks to stop. The default of -1 never equals a
// count, so by default it never stops.
struct Listing {
    std::map<std::string, std::pair<int32_t, int32_t>> entries;  // path -> size, isDirectory
    int calls = 0;
    int stopAfter = -1;
};

// Returns false on the call whose count equals stopAfter, which tells aDirectory_List to end the
// walk. A path seen twice overwrites its entry, so entries counts distinct paths while calls
// counts every call.
bool sCollect(const aDirectoryListData* data, void* ref)
{
    auto* listing = static_cast<Listing*>(ref);
    listing->entries[data->path] = {data->size, data->isDirectory};
    return ++listing->calls != listing->stopAfter;
}

TEST_F(aDirectoryTest, ListReportsEveryEntry)
{
    tmp.write("file", "12345");
    mkdirs("sub");
    fs::create_symlink(tmp.file("nowhere"), tmp.file("dangling"));
    {
        // Past 4 GiB the size wraps to its low 32 bits; sparse, so nothing is written.
        std::filesystem::resize_file(tmp.write("huge", ""), (uint64_t{1} << 32) + 7);
    }
    // Expected entries are file, huge, sub, "." and "..", each keyed by the directory path joined
    // with the entry name.
    Listing listing;
    EXPECT_EQ(aDirectory_List(tmp.path().c_str(), sCollect, &listing), aErrNone);
    ASSERT_EQ(listing.entries.size(), 5u);  // the dangling link cannot be examined
    EXPECT_EQ(listing.entries[tmp.file("file")], std::make_pair(5, 0));
    EXPECT_EQ(listing.entries[tmp.file("huge")], std::make_pair(7, 0));
    EXPECT_EQ(listing.entries[tmp.file("sub")].second, 1);
    // "." and ".." are reported along with the real entries, both as directories.
    EXPECT_EQ(listing.entries[tmp.file(".")].second, 1);
    EXPECT_EQ(listing.entries[tmp.file("..")].second, 1);
}

TEST_F(aDirectoryTest, ListStopsWhenTheCallbackSaysSo)
{
    tmp.write("a", "");
    tmp.write("b", "");
    Listing listing;
    // The second call returns false. The directory holds at least four entries (a, b, "." and
    // ".."), so calls staying at 2 shows the walk ended right there.
    listing.stopAfter = 2;
    // Stopping early through the callback still counts as success.
    EXPECT_EQ(aDirectory_List(tmp.path().c_str(), sCollect, &listing), aErrNone);
    EXPECT_EQ(listing.calls, 2);

    // A missing path and a plain file both give aErrNotFound.
    EXPECT_EQ(aDirectory_List(tmp.file("missing").c_str(), sCollect, &listing), aErrNotFound);
    EXPECT_EQ(aDirectory_List(tmp.write("file", "").c_str(), sCollect, &listing), aErrNotFound);
    EXPECT_EQ(aDirectory_List(nullptr, sCollect, &listing), aErrParam);
    // A null callback is refused before any listing.
    EXPECT_EQ(aDirectory_List(tmp.path().c_str(), nullptr, &listing), aErrParam);
}

TEST_F(aDirectoryTest, DeleteRemovesOnlyEmptyDirectories)
{
    const std::string empty = mkdirs("empty");
    const std::string full = mkdirs("full");
    tmp.write("full/file", "x");
    // Rows run in order and rely on it: the "missing" row reuses the path that the "empty" row has
    // just removed. A directory that is not empty, or is missing, gives the generic aErrUnknown.
    const struct {
        const char* label;
        const char* path;
        aErr result;
    } cases[] = {
        {"empty", empty.c_str(), aErrNone},
        {"not empty", full.c_str(), aErrUnknown},
        {"missing", empty.c_str(), aErrUnknown},
        {"null", nullptr, aErrParam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(aDirectory_Delete(c.path), c.result);
    }
    // The refused delete left the non-empty directory's content in place.
    EXPECT_TRUE(fs::exists(tmp.file("full/file")));
}

TEST_F(aDirectoryTest, DeleteTreeRemovesEverythingBelow)
{
    const std::string root = mkdirs("tree/a/b/c");
    tmp.write("tree/top", "1");
    tmp.write("tree/a/mid", "2");
    tmp.write("tree/a/b/c/deep", "3");
    mkdirs("tree/empty");
    // A dangling link inside the tree cannot be followed, but it must still be removed.
    fs::create_symlink(tmp.file("nowhere"), tmp.file("tree/a/dangling"));
    EXPECT_EQ(aDirectory_DeleteTree(tmp.file("tree").c_str()), aErrNone);
    // symlink_status is used so that even a leftover link named tree counts as existing; plain
    // exists would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("tree"))));
}

// Links inside the tree are removed as links: what they point at lives outside the tree
// and must survive.
TEST_F(aDirectoryTest, DeleteTreeNeverFollowsLinks)
{
    mkdirs("outside/keep");
    tmp.write("outside/keep/precious", "x");
    tmp.write("outside/file", "y");
    mkdirs("tree");
    fs::create_directory_symlink(tmp.file("outside/keep"), tmp.file("tree/dirlink"));
    fs::create_symlink(tmp.file("outside/file"), tmp.file("tree/filelink"));
    fs::create_directory_symlink(tmp.file("outside"), tmp.file("treelink"));

    // Given a link to a directory as the root, DeleteTree answers aErrNotFound and leaves the link
    // itself where it is.
    EXPECT_EQ(aDirectory_DeleteTree(tmp.file("treelink").c_str()), aErrNotFound);
    EXPECT_TRUE(fs::is_symlink(tmp.file("treelink")));

    EXPECT_EQ(aDirectory_DeleteTree(tmp.file("tree").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file("tree"))));
    // Both link targets outside the tree survive, so each link was removed as a link.
    EXPECT_TRUE(fs::exists(tmp.file("outside/keep/precious")));
    EXPECT_TRUE(fs::exists(tmp.file("outside/file")));
}

TEST_F(aDirectoryTest, DeleteTreeRefusesWhatItCannotOpen)
{
    const std::string file = tmp.write("file", "x");
    EXPECT_EQ(aDirectory_DeleteTree(tmp.file("missing").c_str()), aErrNotFound);
    // A plain file as the root is refused like a missing path, and the file is not deleted.
    EXPECT_EQ(aDirectory_DeleteTree(file.c_str()), aErrNotFound);
    EXPECT_EQ(aDirectory_DeleteTree(nullptr), aErrParam);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(aDirectoryTest, CWDFitsOrFails)
{
    const std::string cwd = fs::current_path().string();
    // Exactly the path's length plus one for the terminator, the smallest size that fits.
    std::vector<char> buf(cwd.size() + 1, 'x');
    EXPECT_EQ(aDirectory_CWD(buf.data(), buf.size()), aErrNone);
    EXPECT_EQ(std::string(buf.data()), cwd);
    // One byte short leaves no room for the terminator and gives aErrParam.
    EXPECT_EQ(aDirectory_CWD(buf.data(), cwd.size()), aErrParam);
    EXPECT_EQ(aDirectory_CWD(nullptr, 4096), aErrParam);
    EXPECT_EQ(aDirectory_CWD(buf.data(), 0), aErrParam);
}

TEST_F(aDirectoryTest, ExecutableFilePathNamesThisProgram)
{
    char buf[4096];
    ASSERT_EQ(aDirectory_ExecutableFilePath(buf, sizeof buf), aErrNone);
    const std::string path = buf;
    // The expected file name is that of this test's own binary.
    EXPECT_EQ(fs::path(path).filename(), "devicelink_aDirectory_test");
    EXPECT_TRUE(fs::is_regular_file(path));
    // Exactly the characters, with no room for the terminator, is too small.
    EXPECT_EQ(aDirectory_ExecutableFilePath(buf, path.size()), aErrRead);
    // Unlike aDirectory_CWD, a buffer one byte too small gives aErrRead rather than aErrParam; the
    // one extra byte for the terminator makes it fit.
    EXPECT_EQ(aDirectory_ExecutableFilePath(buf, path.size() + 1), aErrNone);
    EXPECT_EQ(buf, path);
    EXPECT_EQ(aDirectory_ExecutableFilePath(nullptr, 16), aErrParam);
}

// ---- Home directory -------------------------------------------------------------------

int sNoEntry(uid_t, struct passwd*, char*, size_t, struct passwd** result)
{
    *result = nullptr;
    // A null result with a return of 0 is how getpwuid_r reports that the user has no entry, as
    // opposed to a failed lookup.
    return 0;
}

// Stub for a failed lookup, which returns an error code with a null result. The cases below expect
// HOME to be used then as well.
int sLookupFails(uid_t, struct passwd*, char*, size_t, struct passwd** result)
{
    *result = nullptr;
    return EIO;
}

// Tests change HOME and the lookup hook. SetUp records HOME or its absence, and TearDown puts it
// back and points the hook at the real getpwuid_r again.
class HomeDirectoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* home = std::getenv("HOME")) {
            savedHome = home;
        }
    }
    void TearDown() override
    {
        aDirectory_testOnlyGetpwuid = &getpwuid_r;
        if (savedHome) {
            setenv("HOME", savedHome->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

    // An empty optional means HOME was unset, so TearDown unsets it rather than setting it to
    // empty text.
    std::optional<std::string> savedHome;
};

TEST_F(HomeDirectoryTest, UserDatabaseComesFirst)
{
    const struct passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string expected = entry->pw_dir;
    // HOME is set to another path, so the expected text can only have come from the user database
    // entry.
    setenv("HOME", "/not/from/the/database", 1);
    char buf[512];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, sizeof buf), aErrNone);
    EXPECT_EQ(buf, expected);
}

TEST_F(HomeDirectoryTest, WithoutAnEntryHOMEIsUsed)
{
    // A failed lookup is treated like a missing entry, and HOME is used. An unset or empty HOME
    // then gives aErrNotFound with the buffer emptied.
    const struct {
        const char* label;
        decltype(aDirectory_testOnlyGetpwuid) lookup;
        const char* home;  // null: unset
        aErr result;
        const char* text;
    } cases[] = {
        {"no entry, HOME set", sNoEntry, "/home/someone", aErrNone, "/home/someone"},
        {"lookup fails, HOME set", sLookupFails, "/srv/user", aErrNone, "/srv/user"},
        {"no entry, HOME unset", sNoEntry, nullptr, aErrNotFound, ""},
        {"no entry, HOME empty", sNoEntry, "", aErrNotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        aDirectory_testOnlyGetpwuid = c.lookup;
        if (c.home != nullptr) {
            setenv("HOME", c.home, 1);
        } else {
            unsetenv("HOME");
        }
        char buf[64];
        // Filled with 'x' so that a missing terminator would show up in EXPECT_STREQ.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(aDirectory_GetHomeDirectory(buf, sizeof buf), c.result);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(HomeDirectoryTest, StaysInsideItsBuffer)
{
    aDirectory_testOnlyGetpwuid = sNoEntry;
    setenv("HOME", "/home/someone", 1);  // 13 characters
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    // 13 characters plus the terminator fill exactly 14 bytes, so the text fits.
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, 14), aErrNone);
    EXPECT_STREQ(buf, "/home/someone");
    std::memset(buf, 'x', sizeof buf);
    // With 13 bytes the text is cut to 12 characters and terminated, and the call reports
    // aErrOverrun; byte 13 is never written.
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, 13), aErrOverrun);
    EXPECT_STREQ(buf, "/home/someon");
    EXPECT_EQ(buf[13], 'x');
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, 0), aErrParam);
    EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 32), aErrParam);
}

}  // namespace
