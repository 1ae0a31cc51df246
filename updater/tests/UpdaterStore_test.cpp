/*
 * Exercises UpdaterStore and the UpdaterStoreItem values it hands out against real directories
 * inside a TempDir. A store opens on a root directory and creates it when missing. AddDevice and
 * FindDevice yield an item that names one device's eight-hex-digit directory and carries its
 * .settings; that item then lists local builds, writes files, reads BIRD files and checks names. A
 * write goes through a temporary file that stays locked until it replaces the target or is
 * abandoned, and writing into a directory also clears temporaries left there by ended processes.
 * Helpers build a minimal zlib-compressed BIRD file and turn exceptions into their messages, and a
 * LogCapture collects the store's debug log so tests can search it.
 */
#include "UpdaterStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileContents.h"
#include "FileSizeLimit.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempDir.h"

using testkit::listDirectory;
using testkit::readFile;
using testkit::TempDir;

namespace {

// create_directories returns false when the path already existed, so this also fails on an
// existing path; an ASSERT here returns only from the helper, and the calling test carries on.
void makeDirectory(const std::string& path)
{
    ASSERT_TRUE(std::filesystem::create_directories(path)) << path;
}

// Big-endian four bytes: be32(64) gives 00 00 00 40.
std::string be32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// Pads with spaces or cuts to exactly 16 characters: "1.2.3" becomes 1.2.3 followed by 11 spaces.
std::string field16(const std::string& text)
{
    return (text + std::string(16, ' ')).substr(0, 16);
}

// A BIRD file holding one descriptor block for the given build.
std::string birdFile(unsigned build)
{
    // Four 16-character fields, 64 bytes in all; the first holds the build number that GetBuild
    // returns in ReadBirdFileLoadsOnlyAFileWithABirdHeader.
    const std::string descriptor =
        field16(std::to_string(build)) + field16("1.2.3") + field16("00001234") + field16("MODEL");
    // The be32(64) in the middle equals the descriptor's 64 bytes.
    const std::string inflated = be32(1) + std::string(1, '\x04') + be32(64) + descriptor + be32(0);
    // compressBound sizes a buffer large enough for any input, and compress writes the real length
    // back into size for the resize below.
    uLongf size = compressBound(inflated.size());
    std::string compressed(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                       reinterpret_cast<const Bytef*>(inflated.data()), inflated.size()),
              Z_OK);
    compressed.resize(size);
    // A six-byte header precedes the compressed data; the ReadBirdFile test sets its last byte to
    // 0 and expects the file to be rejected.
    return std::string("bird\x01\x01", 6) + compressed;
}

// Returns what() of a thrown std::runtime_error, or "(nothing thrown)" so that a missing throw
// fails the comparison with a readable value; other exception types pass through and fail the
// test.
template <class Call>
std::string thrownMessage(Call call)
{
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

class UpdaterStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without timestamps, log lines can be searched as exact text.
        Log::timestamped = false;
        // root names a directory that does not exist yet; a test creates it by constructing an
        // UpdaterStore on it.
        root = dir.file("store");
    }

    void TearDown() override
    {
    }

    std::string logged() { return m_log.text(); }

    TempDir dir;
    std::string root;

private:
    // Captures the DEBUG_Updater log for the fixture's lifetime; logged() reads it.
    updatertest::LogCapture m_log{Log::DEBUG_Updater};
};

TEST_F(UpdaterStoreTest, RootIsMadeWhenMissingAndRefusedWhenItCannotBeADirectory)
{
    // The file holds x, checked at the end to show that refusing it left it untouched.
    const std::string file = dir.write("plain", "x");
    makeDirectory(dir.file("existing"));
    struct Case {
        const char* name;
        std::string path;
        std::string error; // empty: the store opens
    };
    const Case cases[] = {
        {"missing with missing parents", dir.file("a/b/c"), ""},
        {"existing directory", dir.file("existing"), ""},
        {"regular file", file, "UpdaterStore: " + file + " exists and is a file"},
        // The cause in words: the message reaches the user.
        {"below a regular file", file + "/sub", "UpdaterStore: Could not create directory " + file + "/sub (File exists)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty error means construction must succeed and leave a directory at the path;
        // otherwise the thrown text must match exactly.
        if (c.error.empty()) {
            UpdaterStore store(c.path.c_str());
            EXPECT_STREQ(store.BasePath(), c.path.c_str());
            EXPECT_TRUE(std::filesystem::is_directory(c.path));
        } else {
            EXPECT_EQ(thrownMessage([&] { UpdaterStore store(c.path.c_str()); }), c.error);
        }
    }
    EXPECT_EQ(readFile(file), "x");
    // One line comes from the directory that was created, the other from the one that already
    // existed.
    EXPECT_NE(logged().find("UpdaterStore: Created directory [" + dir.file("a/b/c") + "].\n"), std::string::npos);
    EXPECT_NE(logged().find("UpdaterStore: [" + dir.file("existing") + "] already exists.\n"), std::string::npos);
}

TEST_F(UpdaterStoreTest, AddDeviceMakesTheSerialDirectoryWithItsSettings)
{
    UpdaterStore store(root.c_str());
    // Serials become eight uppercase hex digits, so 0x1234 names the directory 00001234.
    UpdaterStoreItem item = store.AddDevice(0x1234u);
    EXPECT_EQ(item.path, root);
    EXPECT_EQ(item.name, "00001234");
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_TRUE(std::filesystem::is_directory(root + "/00001234"));
    // A new device gets a CREATED_TIME entry, and its settings file sits in the device directory.
    EXPECT_NE(item.settings["CREATED_TIME"], nullptr);
    EXPECT_EQ(item.settings.Path(), root + "/00001234/.settings");
    // Adding a device leaves exactly these two entries and nothing else.
    EXPECT_EQ(listDirectory(root + "/00001234"), (std::vector<std::string>{".settings", ".settings.lock"}));

    UpdaterStoreItem high = store.AddDevice(0xABCDEF01u);
    EXPECT_EQ(high.name, "ABCDEF01");
}

TEST_F(UpdaterStoreTest, AddDeviceOfAKnownDeviceKeepsItsDirectoryAndSettings)
{
    // The device directory, settings and a build are made beforehand to show that AddDevice reuses
    // them rather than resetting them.
    makeDirectory(root + "/00001234");
    const std::string settings = "LATEST_DOWNLOAD=12.bird\nUPDATED_TIME=then\n";
    std::ofstream(root + "/00001234/.settings") << settings;
    std::ofstream(root + "/00001234/12.bird") << "firmware";

    UpdaterStore store(root.c_str());
    UpdaterStoreItem item = store.AddDevice(0x1234u);
    EXPECT_EQ(item.settings.GetInt("LATEST_DOWNLOAD", 0), 12);
    // Loaded settings are not dirty, and the file keeps its exact bytes.
    EXPECT_FALSE(item.settings.IsDirty());
    EXPECT_EQ(readFile(root + "/00001234/.settings"), settings);
    EXPECT_EQ(readFile(root + "/00001234/12.bird"), "firmware");
}

TEST_F(UpdaterStoreTest, AddDeviceOverAFileThrows)
{
    UpdaterStore store(root.c_str());
    // A regular file where the device directory belongs makes AddDevice throw, with the path in
    // the message.
    std::ofstream(root + "/00001234") << "not a directory";
    EXPECT_EQ(thrownMessage([&] { store.AddDevice(0x1234u); }),
              "UpdaterStore: " + root + "/00001234 exists and is a file");
}

TEST_F(UpdaterStoreTest, FindDeviceMatchesTheEntryNameExactly)
{
    struct Case {
        const char* name;
        std::string root;               // relative to the test directory
        std::vector<std::string> dirs;  // device directories to make under the root
        bool found;
    };
    // These cases separate the entry name from the rest of the path: 1100001234FF and 000012345
    // contain 00001234 but are not that entry, and a root called 00001234-store must not count as
    // the device.
    const Case cases[] = {
        {"device present", "store", {"00001234", "00005678"}, true},
        {"name only contains the serial", "store", {"1100001234FF", "000012345"}, false},
        {"root path contains the serial", "00001234-store", {"00005678"}, false},
        {"root path contains the serial, device present", "00001234-store", {"00001234"}, true},
        {"empty store", "store", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own TempDir, so directories from one case cannot make another case
        // find a device.
        TempDir caseDir;
        const std::string base = caseDir.file(c.root);
        makeDirectory(base);
        for (const std::string& d : c.dirs) {
            makeDirectory(base + "/" + d);
        }
        UpdaterStore store(base.c_str());
        UpdaterStoreItem item;
        // The out-parameter form and the null form must agree.
        EXPECT_EQ(store.FindDevice(0x1234u, &item), c.found);
        EXPECT_EQ(store.FindDevice(0x1234u, nullptr), c.found);
        if (c.found) {
            EXPECT_EQ(item.path, base);
            EXPECT_EQ(item.name, "00001234");
            EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
            EXPECT_EQ(item.settings.Path(), base + "/00001234/.settings");
        } else {
            // When nothing is found, the item is left unset.
            EXPECT_FALSE(item.IsValid());
            EXPECT_EQ(item.type, STORE_ITEM_NOT_SET);
        }
    }
    UpdaterStore store(root.c_str());
    // The string overload must not treat the directory's own . and .. entries as devices.
    EXPECT_FALSE(store.FindDevice(".", nullptr));
    EXPECT_FALSE(store.FindDevice("..", nullptr));
    // The Found and Not Found lines come from different cases, both logged into the one capture.
    EXPECT_NE(logged().find("UpdaterStore: FindDevice Not Found 00001234.\n"), std::string::npos);
    EXPECT_NE(logged().find("UpdaterStore: FindDevice Found 00001234.\n"), std::string::npos);
}

TEST_F(UpdaterStoreTest, FindDeviceLoadsTheFoundDevicesSettings)
{
    makeDirectory(root + "/00001234");
    std::ofstream(root + "/00001234/.settings") << "LATEST_TRANSFER=/home/me/fw.bird\n";
    UpdaterStore store(root.c_str());
    UpdaterStoreItem item;
    // The stale entry must be dropped, not merged, when FindDevice loads the file.
    item.settings.Add("stale", 1);
    ASSERT_TRUE(store.FindDevice(0x1234u, &item));
    EXPECT_STREQ(item.settings["LATEST_TRANSFER"], "/home/me/fw.bird");
    EXPECT_EQ(item.settings["stale"], nullptr);
}

TEST_F(UpdaterStoreTest, LocalBuildsAreTheVisibleEntriesOfTheDeviceDirectory)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234u);
    const std::string deviceDir = root + "/00001234";
    std::ofstream(deviceDir + "/12.bird") << "a";
    std::ofstream(deviceDir + "/13.bird") << "b";
    // Hidden entries, including the store's own settings files, are left out, while a subdirectory
    // counts as a build of type DIRECTORY.
    std::ofstream(deviceDir + "/.hidden") << "c";
    makeDirectory(deviceDir + "/sub");

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x1234u, items));
    std::vector<std::pair<std::string, int>> found;
    for (const UpdaterStoreItem& item : items) {
        EXPECT_EQ(item.path, deviceDir);
        found.emplace_back(item.name, item.type);
    }
    // Sorting first means the check does not depend on listing order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, int>>{
                         {"12.bird", STORE_ITEM_FILE}, {"13.bird", STORE_ITEM_FILE}, {"sub", STORE_ITEM_DIRECTORY}}));

    std::vector<UpdaterStoreItem> none;
    // An unknown serial is not an error: the call succeeds with an empty list.
    EXPECT_TRUE(store.FindLocalBuilds(0x5678u, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(UpdaterStoreTest, WriteFileReplacesTheStoredFileWhole)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234u);
    const std::string target = root + "/00001234/12.bird";
    // Nine bytes that begin with a zero byte, so the explicit length is needed to keep them all.
    const std::string first("\x00\x01\x02 first", 9);
    EXPECT_EQ(device.WriteFile("12.bird", reinterpret_cast<const unsigned char*>(first.data()), first.size()),
              aErrNone);
    EXPECT_EQ(readFile(target), first);

    const std::string second = "second, longer than the first";
    EXPECT_EQ(device.WriteFile("12.bird", reinterpret_cast<const unsigned char*>(second.data()), second.size()),
              aErrNone);
    EXPECT_EQ(readFile(target), second);
    // No temporary file is left beside the result.
    EXPECT_EQ(listDirectory(root + "/00001234"), (std::vector<std::string>{".settings", ".settings.lock", "12.bird"}));
}

TEST_F(UpdaterStoreTest, FailedWriteLeavesNoTruncatedFile)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234u);
    const std::string deviceDir = root + "/00001234";
    std::ofstream(deviceDir + "/12.bird") << "old firmware";
    const std::string big(64 * 1024, 'f');
    const auto* bytes = reinterpret_cast<const unsigned char*>(big.data());

    {
        // Within this scope the file-size limit is 4096 bytes, far under the 64 KiB written, so
        // both writes fail part way through.
        testkit::FileSizeLimit limit(4096);
        int error = 0;
        EXPECT_EQ(device.WriteFile("12.bird", bytes, big.size(), &error), aErrIO);
        // The optional out-parameter receives the system's cause, here EFBIG.
        EXPECT_EQ(error, EFBIG);
        // A failed write to a new name must not leave a partial 13.bird behind.
        EXPECT_EQ(device.WriteFile("13.bird", bytes, big.size()), aErrIO);
    }
    // A failed replacement leaves the old file as it was.
    EXPECT_EQ(readFile(deviceDir + "/12.bird"), "old firmware");
    EXPECT_EQ(listDirectory(deviceDir), (std::vector<std::string>{".settings", ".settings.lock", "12.bird"}));

    // An item naming a device directory that was never made, and a default-constructed one.
    UpdaterStoreItem missing(root.c_str(), "00005678", STORE_ITEM_DIRECTORY);
    UpdaterStoreItem unset;
    // The process id in the name keeps it from matching any real file; the checks below look for
    // it at / and in the device directory.
    const std::string fileName = "updater-store-test-" + std::to_string(::getpid()) + ".bird";
    struct Case {
        const char* name;
        UpdaterStoreItem* item;
        const unsigned char* bytes;
        int error; // the system's cause, 0 for none
    };
    // Each case must return aErrNotFound and set error to the listed cause, 0 where there is none;
    // error starts at -1, so a call that left it alone would show.
    const Case cases[] = {
        {"no bytes", &device, nullptr, 0},
        {"device directory missing", &missing, bytes, ENOENT},
        {"unset item", &unset, bytes, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int error = -1;
        EXPECT_EQ(c.item->WriteFile(fileName.c_str(), c.bytes, 3, &error), aErrNotFound);
        EXPECT_EQ(error, c.error);
    }
    // An unset item has no path, so its write must not land at the filesystem root.
    EXPECT_FALSE(std::filesystem::exists("/" + fileName));
    EXPECT_FALSE(std::filesystem::exists(deviceDir + "/" + fileName));
}

// The id of a process that has just ended (and been reaped).
pid_t endedProcess()
{
    // The child exits at once, and waitpid reaps it, so the returned id no longer belongs to a
    // running process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return child;
}

TEST_F(UpdaterStoreTest, TemporaryFilesOfEndedRunsGoWhenTheirDirectoryIsNextWritten)
{
    // Ids of an ended process, of this process's parent and of this process, used in the leftover
    // names below.
    const std::string dead = std::to_string(endedProcess());
    const std::string alive = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    struct Leftover {
        std::string name;
        bool removed;
        bool locked = false; // held as a writer holds its temporary file
    };
    const std::vector<Leftover> leftovers = {
        {".5001.bird.tmp." + dead + ".0", true},
        {"..settings.tmp." + dead + ".17", true},
        // a live writer in another PID namespace (a container sharing the store): its process
        // is not seen from here, its lock is
        {".5001.bird.tmp." + dead + ".1", false, true},
        {"..settings.tmp." + dead + ".18", false, true},
        {".notes." + dead + ".3", false}, // the user's own file: no temporary tag
        {".5001.bird.tmp." + alive + ".0", false}, // another run still writing
        {".5001.bird.tmp." + self + ".99", false},
        {".5001.bird.tmp.1.0", false},            // a process we may not even signal
        {"5001.bird.tmp." + dead + ".0", false},  // not hidden: not one of ours
        {".5001.bird.tmp." + dead + ".x", false},
        {".5001.bird.tmp." + dead, false},
        {".tmp." + dead + ".0", false},
        {".5001.bird.tmp.0.0", false},
    };
    // Both kinds of write must trigger the clean-up: a file write and a settings save.
    struct Writer {
        const char* what;
        std::function<bool(UpdaterStoreItem&)> write;
    };
    const std::vector<Writer> writers = {
        {"a firmware file",
         [](UpdaterStoreItem& item) {
             return item.WriteFile("12.bird", reinterpret_cast<const unsigned char*>("x"), 1) == aErrNone;
         }},
        {"the settings",
         [](UpdaterStoreItem& item) {
             return item.settings.Add("LATEST_DOWNLOAD", "12.bird") && item.settings.Save();
         }},
    };
    UpdaterStore store(root.c_str());
    // Each writer gets a fresh device, 0x101 and then 0x102, so the first pass cannot affect the
    // second.
    unsigned serial = 0x100;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        UpdaterStoreItem device = store.AddDevice(++serial);
        const std::string deviceDir = device.path + "/" + device.name;
        std::vector<int> held;
        for (const Leftover& l : leftovers) {
            std::ofstream(deviceDir + "/" + l.name) << "half written";
            if (l.locked) {
                // A second open holding an exclusive flock stands for a live writer; the
                // descriptors stay open until the write is done.
                const int fd = ::open((deviceDir + "/" + l.name).c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0) << l.name;
                held.push_back(fd);
                ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << l.name;
            }
        }
        // A directory, a FIFO and a symlink named like leftovers must all survive the clean-up.
        makeDirectory(deviceDir + "/.12.bird.tmp." + dead + ".3"); // named like one, but no file
        ASSERT_EQ(::mkfifo((deviceDir + "/.12.bird.tmp." + dead + ".4").c_str(), 0600), 0);
        // A link named like one: neither it nor the file it points at is removed.
        const std::string victim = dir.write("victim" + std::to_string(serial), "the user's file");
        std::filesystem::create_symlink(victim, deviceDir + "/.12.bird.tmp." + dead + ".5");
        // The clean-up happens as part of this write, so every check follows it.
        ASSERT_TRUE(w.write(device));
        for (const int fd : held) {
            ::close(fd);
        }
        for (const Leftover& l : leftovers) {
            EXPECT_EQ(std::filesystem::exists(deviceDir + "/" + l.name), !l.removed) << l.name;
        }
        EXPECT_TRUE(std::filesystem::is_directory(deviceDir + "/.12.bird.tmp." + dead + ".3"));
        EXPECT_TRUE(std::filesystem::is_fifo(deviceDir + "/.12.bird.tmp." + dead + ".4"));
        EXPECT_TRUE(std::filesystem::is_symlink(deviceDir + "/.12.bird.tmp." + dead + ".5"));
        // The symlink's target keeps its contents.
        EXPECT_EQ(readFile(victim), "the user's file");
    }
}

TEST_F(UpdaterStoreTest, AWriterHoldsItsTemporaryFileLockedUntilItIsInPlace)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234u);
    const std::string deviceDir = root + "/00001234";
    // The writer's temporary file starts with .12.bird.tmp., this process's id and a dot.
    const std::string prefix = ".12.bird.tmp." + std::to_string(::getpid()) + ".";
    // Whether anyone else could lock the writer's temporary file: all a clean-up has to go by
    // where this process's id is not seen (another PID namespace).
    auto lockableByOthers = [&]() {
        for (const std::string& name : listDirectory(deviceDir)) {
            if (name.rfind(prefix, 0) == 0) {
                const int fd = ::open((deviceDir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                // flock locks belong to the open file description, so this fresh open conflicts
                // with the writer's lock even within the same process.
                const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                if (fd >= 0) {
                    ::close(fd);
                }
                return taken ? "lockable" : "held";
            }
        }
        return "no temporary file";
    };
    // Runs once committing the replacement and once abandoning it.
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        {
            FileReplacer out(deviceDir + "/12.bird");
            ASSERT_TRUE(out.Open());
            EXPECT_STREQ(lockableByOthers(), "held");
            ASSERT_TRUE(out.Write("new firmware"));
            EXPECT_STREQ(lockableByOthers(), "held");
            if (commit) {
                ASSERT_TRUE(out.Commit());
            }
        }
        // After the scope ends, the temporary file is gone whether or not Commit ran.
        EXPECT_STREQ(lockableByOthers(), "no temporary file");
    }
    // Only the committed pass changed the file; the abandoned pass left its content in place.
    EXPECT_EQ(readFile(deviceDir + "/12.bird"), "new firmware");
}

TEST_F(UpdaterStoreTest, ReadBirdFileLoadsOnlyAFileWithABirdHeader)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234u);
    const std::string deviceDir = root + "/00001234";
    // A valid file whose descriptor holds build 12.
    const std::string good = birdFile(12);
    std::ofstream(deviceDir + "/12.bird", std::ios::binary) << good;

    BirdFile bird = device.ReadBirdFile("12.bird");
    EXPECT_EQ(bird.GetBuild(), 12u);
    EXPECT_EQ(bird.Path(), deviceDir + "/12.bird");

    std::ofstream(deviceDir + "/text.bird") << "not a bird file at all";
    // The explicit length of 6 keeps the zero header byte; without it the string would stop before
    // that byte.
    std::ofstream(deviceDir + "/zeroversion.bird", std::ios::binary) << std::string("bird\x01\x00", 6) + good.substr(6);
    std::ofstream(deviceDir + "/broken.bird", std::ios::binary) << std::string("bird\x01\x01", 6) + "no zlib here";
    struct Case {
        const char* file;
        std::string error;
    };
    // A missing file, a text file and a zero header byte fail the header check and name the path;
    // a good header over data that is not zlib fails when the data is loaded.
    const Case cases[] = {
        {"13.bird", "Invalid bird " + deviceDir + "/13.bird"},
        {"text.bird", "Invalid bird " + deviceDir + "/text.bird"},
        {"zeroversion.bird", "Invalid bird " + deviceDir + "/zeroversion.bird"},
        {"broken.bird", "Failed to load bird data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(thrownMessage([&] { device.ReadBirdFile(c.file); }), c.error);
    }
}

TEST_F(UpdaterStoreTest, FileExistsWantsTheWholeName)
{
    UpdaterStore store(root.c_str());
    UpdaterStoreItem device = store.AddDevice(0x1234u);
    std::ofstream(root + "/00001234/12.bird") << "x";
    struct Case {
        const char* text;
        bool exists;
    };
    // The name must match a directory entry whole: 2.bird and 12.bir are parts of 12.bird, and .
    // and .. do not count as files.
    const Case cases[] = {
        {"12.bird", true}, {"2.bird", false}, {"12.bir", false}, {".settings", true}, {".", false}, {"..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(device.FileExists(c.text), c.exists);
    }
}

} // namespace
