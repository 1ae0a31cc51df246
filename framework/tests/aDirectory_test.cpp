// Directories in file areas: existence, creating paths, listing and deleting trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "AreaTree.h"
#include "ErrName.h"
#include "LibRef.h"
#include "aDirectory.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::LibRef;

namespace fs = std::filesystem;

using Listing = std::vector<std::pair<std::string, uint64_t>>;

// Listing callback that appends each name and size to the Listing passed as data; returning
// aErrNone lets the listing go on.
aErr record(const char* name, uint64_t size, void* data)
{
    static_cast<Listing*>(data)->emplace_back(name, size);
    return aErrNone;
}

// The result is true on failure, so true means "not an existing directory". The empty name is the
// area directory itself and counts as existing; 128 characters is too long for a name within an
// area.
TEST(aDirectory_Exists, TellsDirectoriesFromFilesAndMissingOnes)
{
    LibRef ref;
    AreaTree tree;
    tree.write(2, "file", "x");
    fs::create_directory(tree.path(2, "dir"));
    const std::string tooLong(128, 'd');
    const struct {
        const char* name;
        aErr expected;
    } cases[] = {{"dir", aErrNone}, {"", aErrNone}, {"file", aErrMode}, {"missing", aErrNotFound},
                 {tooLong.c_str(), aErrFileNameLength}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aErr err = aErrUnknown;
        EXPECT_EQ(aDirectory_Exists(ref, aFileAreaObject, c.name, &err), c.expected != aErrNone);
        EXPECT_EQ(err, c.expected);
    }
    aErr err = aErrUnknown;
    // In the as-given area the same 128-character name gets no length error; the lookup runs and
    // finds nothing.
    EXPECT_TRUE(aDirectory_Exists(ref, aFileAreaPath, tooLong.c_str(), &err));
    EXPECT_EQ(err, aErrNotFound);
    EXPECT_TRUE(aDirectory_Exists(ref, aFileAreaObject, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

// Leading, trailing and doubled slashes are all taken inside the user area (tree index 0).
// Repeating a path already made ("a/b") still succeeds.
TEST(aDirectory_Ensure, CreatesEachComponentInsideTheArea)
{
    LibRef ref;
    AreaTree tree;
    for (const char* path : {"a/b/c", "/a/b/c", "a/b/c/", "a//d", "a/b"}) {
        SCOPED_TRACE(path);
        aErr err = aErrUnknown;
        EXPECT_FALSE(aDirectory_Ensure(ref, aFileAreaUser, path, &err));
        EXPECT_EQ(err, aErrNone);
    }
    EXPECT_TRUE(fs::is_directory(tree.path(0, "a/b/c")));
    EXPECT_TRUE(fs::is_directory(tree.path(0, "a/d")));
    // Nothing escaped to the root of the tree.
    EXPECT_FALSE(fs::exists(tree.root() + "/a"));
}

// The system area's directory (index 1) is removed first. Ensure then fails with aErrIO instead of
// making it.
TEST(aDirectory_Ensure, TheAreaDirectoryItselfIsNotCreated)
{
    LibRef ref;
    AreaTree tree;
    fs::remove(tree.path(1));
    aErr err = aErrUnknown;
    EXPECT_TRUE(aDirectory_Ensure(ref, aFileAreaSystem, "x", &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_FALSE(fs::exists(tree.path(1)));
}

// A file anywhere along the path, middle or last, gives aErrIO.
TEST(aDirectory_Ensure, AComponentThatIsNoDirectoryFails)
{
    LibRef ref;
    AreaTree tree;
    tree.write(0, "a/file", "x");
    aErr err = aErrUnknown;
    EXPECT_TRUE(aDirectory_Ensure(ref, aFileAreaUser, "a/file/c", &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_TRUE(aDirectory_Ensure(ref, aFileAreaUser, "a/file", &err));
    EXPECT_EQ(err, aErrIO);
    // A link to a directory is a directory to walk through.
    fs::create_directory_symlink(tree.path(1), tree.path(0, "a/linked"));
    // The link leads from the user area into the system area, so "sub" is made inside the system
    // area's directory.
    EXPECT_FALSE(aDirectory_Ensure(ref, aFileAreaUser, "a/linked/sub", &err));
    EXPECT_TRUE(fs::is_directory(tree.path(1, "sub")));
}

// In the as-given area a relative path is taken from the working directory, ".." included, and an
// absolute path is used as it is.
TEST(aDirectory_Ensure, AsGivenPathsStayRelativeUnlessTheyBeginAtTheRoot)
{
    LibRef ref;
    AreaTree tree;
    const std::string absolute = tree.root() + "/abs/x";
    const struct {
        std::string path;
        std::string made;
    } cases[] = {
        {"rel-ensure/x", tree.work() + "/rel-ensure/x"},
        {"../aUser/up/y", tree.path(0, "up/y")},
        {absolute, absolute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        aErr err = aErrUnknown;
        EXPECT_FALSE(aDirectory_Ensure(ref, aFileAreaPath, c.path.c_str(), &err));
        EXPECT_EQ(err, aErrNone);
        EXPECT_TRUE(fs::is_directory(c.made));
    }
    // The relative path must not have been made at the filesystem root.
    EXPECT_FALSE(fs::exists("/rel-ensure"));
}

// The filter is a case-sensitive suffix that must follow a nonempty stem: "b.TXT", ".txt" and
// "c.txt.bak" are dropped, while "d.txt.txt" passes.
TEST(aDirectory_List, FiltersOnTheExactExtension)
{
    LibRef ref;
    AreaTree tree;
    for (const char* name : {"a.txt", "b.TXT", ".txt", "c.txt.bak", "d.txt.txt", "txt", "e.tx"}) {
        tree.write(4, std::string("list/") + name, "12345");
    }
    Listing listing;
    aErr err = aErrUnknown;
    EXPECT_FALSE(aDirectory_List(ref, aFileAreaTest, "list", ".txt", record, &listing, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(listing, (Listing{{"a.txt", 5}, {"d.txt.txt", 5}}));
}

TEST(aDirectory_List, ListsEveryEntryInByteOrderWithItsOwnSize)
{
    LibRef ref;
    AreaTree tree;
    tree.write(0, "b", "");
    tree.write(0, "B", "12");
    tree.write(0, "_", "123");
    tree.write(0, "a", std::string(1000, 'x'));
    fs::create_directory(tree.path(0, "sub"));
    // A link's own size: the length of its target's path, not the target's content.
    const std::string target = tree.path(0, "a");
    fs::create_symlink(target, tree.path(0, "link"));

    Listing listing;
    aErr err = aErrUnknown;
    // A null path lists the area directory, and the empty filter passes every entry, the
    // subdirectory and the link included.
    EXPECT_FALSE(aDirectory_List(ref, aFileAreaUser, nullptr, "", record, &listing, &err));
    ASSERT_EQ(listing.size(), 6u);
    // Byte order: 'B' (0x42) < '_' (0x5F) < 'a' < 'b', so case does not group names.
    const std::vector<std::string> order = {"B", "_", "a", "b", "link", "sub"};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(listing[i].first, order[i]);
    }
    EXPECT_EQ(listing[0].second, 2u);
    EXPECT_EQ(listing[2].second, 1000u);
    EXPECT_EQ(listing[4].second, target.size());

    // The same directory named as given.
    Listing asGiven;
    // Naming the same directory in the as-given area must give the same entries, sizes and order.
    EXPECT_FALSE(aDirectory_List(ref, aFileAreaPath, tree.path(0).c_str(), "", record, &asGiven, &err));
    EXPECT_EQ(asGiven, listing);
}

TEST(aDirectory_List, TheCallbacksCodeEndsTheListing)
{
    LibRef ref;
    AreaTree tree;
    for (const char* name : {"1", "2", "3"}) {
        tree.write(3, std::string("d/") + name, "");
    }
    int calls = 0;
    aErr err = aErrUnknown;
    // The callback returns aErrCancel on its second call; that code ends the listing, becomes the
    // error, and no third call follows.
    EXPECT_TRUE(aDirectory_List(
        ref, aFileAreaCurrent, "d", "",
        [](const char*, uint64_t, void* data) { return ++*static_cast<int*>(data) == 2 ? aErrCancel : aErrNone; },
        &calls, &err));
    EXPECT_EQ(err, aErrCancel);
    EXPECT_EQ(calls, 2);
}

TEST(aDirectory_List, AnEntryGoneBeforeItIsExaminedIsLeftOut)
{
    LibRef ref;
    AreaTree tree;
    for (const char* name : {"a", "b", "c"}) {
        tree.write(0, std::string("d/") + name, "");
    }
    // The callback for "a" removes "b", which the scan has already seen.
    struct Seen {
        Listing listing;
        std::string later;
    } seen{{}, tree.path(0, "d/b")};
    aErr err = aErrUnknown;
    // Names are read first and examined afterwards. The callback for "a" deletes "b", and "b" is
    // then skipped with no error.
    EXPECT_FALSE(aDirectory_List(
        ref, aFileAreaUser, "d", "",
        [](const char* name, uint64_t size, void* data) {
            auto* s = static_cast<Seen*>(data);
            s->listing.emplace_back(name, size);
            fs::remove(s->later);
            return aErrNone;
        },
        &seen, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(seen.listing, (Listing{{"a", 0}, {"c", 0}}));

    // The directory's own descriptor, open while it is read, is gone when it is examined.
    Listing descriptors;
    // The first entry is "0" (descriptors 0, 1 and 2 are open), and the listing succeeds even
    // though the descriptor used for reading is gone when its entry is examined.
    EXPECT_FALSE(aDirectory_List(ref, aFileAreaPath, "/proc/self/fd", "", record, &descriptors, &err));
    EXPECT_EQ(err, aErrNone);
    ASSERT_GE(descriptors.size(), 3u);
    EXPECT_EQ(descriptors[0].first, "0");
}

TEST(aDirectory_List, AMissingDirectoryListsNothingAndBadArgumentsAreRefused)
{
    LibRef ref;
    AreaTree tree;
    Listing listing;
    aErr err = aErrUnknown;
    // A missing directory is not an error: it lists nothing and succeeds.
    EXPECT_FALSE(aDirectory_List(ref, aFileAreaUser, "missing", "", record, &listing, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_TRUE(listing.empty());

    const struct {
        const char* what;
        aFileArea area;
        const char* path;
        const char* filter;
        aDirectoryListProc proc;
    } bad[] = {
        {"null filter", aFileAreaUser, nullptr, nullptr, record},
        {"null callback", aFileAreaUser, nullptr, "", nullptr},
        {"as given without a path", aFileAreaPath, nullptr, "", record},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(aDirectory_List(ref, c.area, c.path, c.filter, c.proc, &listing, &err));
        EXPECT_EQ(err, aErrParam);
    }
    // A null reference is refused with aErrParam, like the bad arguments above.
    EXPECT_TRUE(aDirectory_List(nullptr, aFileAreaUser, nullptr, "", record, &listing, &err));
    EXPECT_EQ(err, aErrParam);
}

// The deleted tree holds files, nested directories and an empty directory; the area directory
// itself must remain afterwards.
TEST(aDirectory_Delete, RemovesTheWholeTree)
{
    LibRef ref;
    AreaTree tree;
    tree.write(0, "t/f1", "x");
    tree.write(0, "t/a/f2", "x");
    tree.write(0, "t/a/b/c/f3", "x");
    fs::create_directory(tree.path(0, "t/empty"));
    aErr err = aErrUnknown;
    EXPECT_FALSE(aDirectory_Delete(ref, aFileAreaUser, "t", &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_FALSE(fs::exists(tree.path(0, "t")));
    EXPECT_TRUE(fs::is_directory(tree.path(0)));

    // Deleting what is gone, or a plain file, gives aErrNotFound, and the file stays.
    EXPECT_TRUE(aDirectory_Delete(ref, aFileAreaUser, "t", &err));
    EXPECT_EQ(err, aErrNotFound);
    tree.write(0, "plain", "x");
    EXPECT_TRUE(aDirectory_Delete(ref, aFileAreaUser, "plain", &err));
    EXPECT_EQ(err, aErrNotFound);
    EXPECT_TRUE(fs::exists(tree.path(0, "plain")));
}

// The as-given area is refused outright with aErrParam, so the directory named is kept.
TEST(aDirectory_Delete, TheAsGivenAreaIsRefused)
{
    LibRef ref;
    AreaTree tree;
    fs::create_directory(tree.work() + "/keep");
    aErr err = aErrUnknown;
    EXPECT_TRUE(aDirectory_Delete(ref, aFileAreaPath, "keep", &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(fs::is_directory(tree.work() + "/keep"));
}

TEST(aDirectory_Delete, ANameOfTheAreaItselfOrAboveItIsRefused)
{
    LibRef ref;
    AreaTree tree;
    tree.write(0, "a/keep", "x");
    tree.write(1, "other", "x");
    // Every name here resolves to the user area itself or to something above it, other areas
    // included; none may be deleted.
    for (const char* name : {"", "/", ".", "./", "//", "./.", "a/..", "a/../", "..", "../aUser", "a/../..",
                             "../aSystem"}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        aErr err = aErrUnknown;
        EXPECT_TRUE(aDirectory_Delete(ref, aFileAreaUser, name, &err));
        EXPECT_EQ(err, aErrParam);
    }
    EXPECT_TRUE(fs::exists(tree.path(0, "a/keep")));
    EXPECT_TRUE(fs::exists(tree.path(1, "other")));

    // A name that reaches below the area by way of "." and ".." is one of its directories.
    aErr err = aErrUnknown;
    // "./a/../a/" resolves to "a" below the area, so it is deleted.
    EXPECT_FALSE(aDirectory_Delete(ref, aFileAreaUser, "./a/../a/", &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_FALSE(fs::exists(tree.path(0, "a")));
    EXPECT_TRUE(fs::is_directory(tree.path(0)));
}

// Links inside the tree are removed as links and never entered, so the files they point to
// survive; a dangling link is removed too.
TEST(aDirectory_Delete, LinksAreRemovedAndNeverFollowed)
{
    LibRef ref;
    AreaTree tree;
    // Outside the doomed tree: a directory with content, and a file.
    tree.write(1, "outside/precious", "keep me");
    tree.write(1, "lone", "keep me too");
    tree.write(0, "t/f", "x");
    fs::create_directory_symlink(tree.path(1, "outside"), tree.path(0, "t/dirlink"));
    fs::create_directory(tree.path(0, "t/sub"));
    fs::create_directory_symlink(tree.path(1, "outside"), tree.path(0, "t/sub/deeplink"));
    fs::create_symlink(tree.path(1, "lone"), tree.path(0, "t/filelink"));
    fs::create_symlink(tree.path(1, "nowhere"), tree.path(0, "t/dangling"));

    aErr err = aErrUnknown;
    EXPECT_FALSE(aDirectory_Delete(ref, aFileAreaUser, "t", &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.path(0, "t"))));
    EXPECT_EQ(tree.read(1, "outside/precious"), "keep me");
    EXPECT_EQ(tree.read(1, "lone"), "keep me too");

    // The directory named itself a link: not followed, nothing removed on either side.
    fs::create_directory_symlink(tree.path(1, "outside"), tree.path(0, "toplink"));
    // A top-level name that is a link counts as no directory: aErrNotFound, and the link stays.
    EXPECT_TRUE(aDirectory_Delete(ref, aFileAreaUser, "toplink", &err));
    EXPECT_EQ(err, aErrNotFound);
    EXPECT_TRUE(fs::is_symlink(tree.path(0, "toplink")));
    EXPECT_EQ(tree.read(1, "outside/precious"), "keep me");
}

TEST(aDirectory_Delete, ADirectoryThatRemainsIsReported)
{
    LibRef ref;
    AreaTree tree;
    // Twelve nested levels make the walk keep more descriptors open than the lowered limit allows.
    std::string deep = "t";
    for (int i = 0; i < 12; ++i) {
        deep += "/d";
    }
    tree.write(0, deep + "/f", "x");

    // Running as root, permissions cannot hold an entry in place; running out of descriptors
    // part way down can. In a child, since the limit is process-wide.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // dup returns the lowest free descriptor, so probe is the count already in use. With probe
        // 3 the limit is 7, so only descriptors 3 to 6 can be opened.
        const int probe = ::dup(0);
        ::close(probe);
        rlimit limit{static_cast<rlim_t>(probe + 4), static_cast<rlim_t>(probe + 4)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        aErr err = aErrUnknown;
        // Exit code 0 means failure with aErrIO; any other result exits with 1 plus the code, so
        // the parent can print it.
        const bool failed = aDirectory_Delete(ref, aFileAreaUser, "t", &err);
        ::_exit(failed && err == aErrIO ? 0 : 1 + static_cast<int>(err));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "code in the child: " << WEXITSTATUS(status) - 1;
    // The tree that could not be fully deleted is still there.
    EXPECT_TRUE(fs::is_directory(tree.path(0, "t")));
}

TEST(aDirectory_CWD, CopiesTheWorkingDirectoryWhenItFits)
{
    LibRef ref;
    AreaTree tree;
    char buffer[4096] = {};
    aErr err = aErrUnknown;
    EXPECT_FALSE(aDirectory_CWD(ref, buffer, sizeof buffer, &err));
    // Compared canonically, since the working directory's path may contain links.
    EXPECT_EQ(fs::path(buffer), fs::canonical(tree.work()));

    char small[4] = {'k', 'e', 'e', 'p'};
    // Four bytes cannot hold the path; this gives aErrIO. A size of zero or a null buffer gives
    // aErrParam.
    EXPECT_TRUE(aDirectory_CWD(ref, small, sizeof small, &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_TRUE(aDirectory_CWD(ref, buffer, 0, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aDirectory_CWD(ref, nullptr, 10, &err));
    EXPECT_EQ(err, aErrParam);
}

}  // namespace
