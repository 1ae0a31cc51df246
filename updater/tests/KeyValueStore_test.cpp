/*
 * Tests the key-value settings store against real files in a temporary directory. The tests cover
 * line parsing, the typed getters and adders, saving with time stamps, failures, the lock file
 * beside the settings, and merging with other writers. The fixture forces the zone to UTC and
 * swaps the store's clock for steppingClock, so every stamp is known text and gClockReadings
 * counts how often the store read the time. A LogCapture on the attributes package lets tests
 * compare the exact diagnostic lines. testOnlyClock and testOnlyLockTimeout are process-wide, so
 * whatever changes them puts them back before the test ends.
 */
#include "KeyValueStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DownloadSupport.h"
#include "FileContents.h"
#include "FileSizeLimit.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempDir.h"

using testkit::listDirectory;
using testkit::readFile;
using testkit::TempDir;
using updatertest::settingsOf;

namespace {

constexpr time_t kStart = 1700000000; // Tue Nov 14 22:13:20 2023 UTC
// The stamp text the store writes for kStart under TZ=UTC, which is the first clock reading;
// kNextText is the second reading, one second later.
const char* const kStartText = "Tue Nov 14 22:13:20 2023";
const char* const kNextText = "Tue Nov 14 22:13:21 2023";

// Every reading of the clock moves it on by a second, so two stamps taken from two
// readings always differ.
int gClockReadings = 0;
time_t steppingClock()
{
    // Post-increment: the first reading returns kStart and the second kStart + 1, so kStartText or
    // kNextText in a file shows which reading made that stamp.
    return kStart + gClockReadings++;
}

class KeyValueStoreTest : public ::testing::Test {
protected:
    // TZ is saved before it is forced to UTC, so TearDown can restore or unset it exactly as
    // found; tzset makes the change reach later time conversions.
    void SetUp() override
    {
        const char* zone = getenv("TZ");
        m_hadZone = zone != nullptr;
        m_savedZone = zone ? zone : "";
        setenv("TZ", "UTC", 1);
        tzset();
        // Reset for each test, so counts start at zero and the store's first stamp is always
        // kStartText.
        gClockReadings = 0;
        KeyValueStore::testOnlyClock = steppingClock;
        // Lines carry no time prefix, so logged() can be compared as exact strings.
        Log::timestamped = false;
    }

    void TearDown() override
    {
        // Cleared so that code running after this fixture reads the real clock again.
        KeyValueStore::testOnlyClock = nullptr;
        if (m_hadZone)
            setenv("TZ", m_savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Everything the attributes package has logged since this fixture was built, including lines
    // from earlier steps of the same test; tests that need only new lines take a substr from a
    // saved size.
    std::string logged() { return m_log.text(); }

    // A store loaded from a file of the given content, and clean.
    KeyValueStore loaded(const std::string& content, const std::string& name = "settings")
    {
        // The constructor loads the file. The check below holds every helper-built store to the
        // rule that reading an existing file is never a change.
        KeyValueStore store(dir.write(name, content).c_str());
        EXPECT_FALSE(store.IsDirty());
        return store;
    }

    TempDir dir;

private:
    // Built for each test and destroyed after TearDown, which leaves the log with no output and
    // every package off.
    updatertest::LogCapture m_log{Log::DEBUG_Attributes};
    bool m_hadZone = false;
    std::string m_savedZone;
};

// With no file at the path, Load still succeeds. It writes both stamps from a single clock
// reading, leaves the store clean and logs the failed open with errno 2, ENOENT.
TEST_F(KeyValueStoreTest, LoadingAMissingFileCreatesItWithOneTimeInBothStamps)
{
    const std::string path = dir.file(".settings");
    KeyValueStore store;
    EXPECT_TRUE(store.Load(path.c_str()));

    EXPECT_EQ(readFile(path), std::string("CREATED_TIME=") + kStartText + "\nUPDATED_TIME=" + kStartText + "\n");
    EXPECT_EQ(gClockReadings, 1);
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.Path(), path);
    EXPECT_EQ(logged(), "Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n");

    // Loading the created file again changes nothing.
    KeyValueStore again(path.c_str());
    EXPECT_STREQ(again["CREATED_TIME"], kStartText);
    EXPECT_STREQ(again["UPDATED_TIME"], kStartText);
}

TEST_F(KeyValueStoreTest, LinesAreSplitAtTheFirstEqualsSignAndTrimmedOnce)
{
    struct Expect {
        const char* key;
        const char* value; // null: the key must be absent
    };
    struct Case {
        const char* name;
        std::string content;
        std::vector<Expect> expected;
    };
    // Worked rules: in "KEY  =  text  \n" the key keeps one trailing blank ("KEY ") and the value
    // loses only the line end. Without a line end the value loses one blank instead. Lines under
    // three characters, comment lines and blank lines add no entry.
    const Case cases[] = {
        // One trailing whitespace character goes: for the value that is normally the line end.
        {"blanks around key and value, line end", "KEY  =  text  \n", {{"KEY ", "text  "}}},
        {"blanks around key and value, no line end", "KEY  =  text  ", {{"KEY ", "text "}}},
        {"leading blanks of the key are skipped", "   lead=x\n", {{"lead", "x"}}},
        {"all blanks after the equals sign are skipped", "k=\t  v\n", {{"k", "v"}}},
        {"one letter and equals sign: empty value", "K=\n", {{"K", ""}}},
        {"shorter than three characters", "K\n", {{"K", nullptr}}},
        {"comment line", "#A=1\nB=2\n", {{"#A", nullptr}, {"A", nullptr}, {"B", "2"}}},
        {"last line without a line end keeps its last character", "a=1\nlast=end", {{"a", "1"}, {"last", "end"}}},
        {"only the first equals sign splits", "a=b=c\n", {{"a", "b=c"}}},
        {"a later line wins", "dup=1\ndup=2\n", {{"dup", "2"}}},
        {"blank lines are ignored", "\n   \n\t\t\t\nx=1\n", {{"", nullptr}, {"x", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the same file and builds a new store, so no entry carries over from
        // an earlier case.
        KeyValueStore store = loaded(c.content);
        for (const Expect& e : c.expected) {
            SCOPED_TRACE(e.key);
            if (e.value == nullptr) {
                EXPECT_EQ(store[e.key], nullptr);
            } else {
                // ASSERT ends the case before a null pointer would be turned into a std::string.
                ASSERT_NE(store[e.key], nullptr);
                EXPECT_EQ(std::string(store[e.key]), e.value);
            }
        }
    }
}

// A second Load merges into the entries already in memory. Keys from the file overwrite, other
// entries such as the added c stay, and the store becomes clean with its path moved to the new
// file.
TEST_F(KeyValueStoreTest, LoadAddsToEntriesAlreadyPresent)
{
    KeyValueStore store = loaded("a=1\nb=2\n", "first");
    store.Add("c", 3);
    EXPECT_TRUE(store.Load(dir.write("second", "b=20\n").c_str()));
    EXPECT_STREQ(store["a"], "1");
    EXPECT_STREQ(store["b"], "20");
    EXPECT_STREQ(store["c"], "3");
    // Load clears the dirty mark set by Add, even though c is in neither file.
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.Path(), dir.file("second"));
}

TEST_F(KeyValueStoreTest, OverlongLineKeepsItsHeadAndLaterLinesSurviveASave)
{
    const std::string longValue(3000, 'v');
    // A line keeps its first 2047 characters, so a 3000-character value keeps 2047 - 5 = 2042
    // after "long=". The rest of that line is thrown away and is not read as further lines.
    const std::string head = std::string(2047 - 5, 'v'); // "long=" takes 5 of the 2047
    struct Case {
        const char* name;
        std::string content;
        const char* after; // expected value of "after", or null when absent
    };
    const Case cases[] = {
        {"in the middle", "before=1\nlong=" + longValue + "\nafter=2\n", "2"},
        {"at the end without a line end", "before=1\nlong=" + longValue, nullptr},
        {"several buffers long", "before=1\nlong=" + longValue + longValue + longValue + "\nafter=2\n", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("settings", c.content);
        KeyValueStore store(path.c_str());
        EXPECT_STREQ(store["before"], "1");
        ASSERT_NE(store["long"], nullptr);
        EXPECT_EQ(std::string(store["long"]), head);
        // In the case without a line end, the long line is the last one, so there is no "after"
        // entry to find.
        if (c.after) {
            EXPECT_STREQ(store["after"], c.after);
        } else {
            EXPECT_EQ(store["after"], nullptr);
        }

        // Add makes the store dirty so Save really rewrites the file; the reread checks that the
        // cut line did not swallow or corrupt its neighbours.
        store.Add("more", 1);
        ASSERT_TRUE(store.Save());
        KeyValueStore reread(path.c_str());
        EXPECT_STREQ(reread["before"], "1");
        if (c.after) {
            EXPECT_STREQ(reread["after"], c.after);
        }
    }
}

TEST_F(KeyValueStoreTest, LineFillingTheBufferExactlyAtTheEndIsKeptWhole)
{
    // 2 + 2045 = 2047 characters with no line end fill the buffer exactly; because the last line
    // keeps its last character, nothing is cut.
    const std::string value(2047 - 2, 'x');
    KeyValueStore store = loaded("a=1\nk=" + value);
    ASSERT_NE(store["k"], nullptr);
    EXPECT_EQ(std::string(store["k"]), value);
    EXPECT_STREQ(store["a"], "1");
}

TEST_F(KeyValueStoreTest, TypedGettersConvertOrFallBackToTheDefault)
{
    // Traced through the rows below: "12.bird" gives 12 from GetInt and 0x12 from GetHex, because
    // both stop at the first character that is not a digit. "huge" saturates GetInt at INT_MAX,
    // while GetHex gives 0x99999999. "hex" stops GetInt at the x, yet GetDouble reads it as 31. In
    // every row GetBOOL is true exactly when GetInt gives a nonzero value.
    KeyValueStore store = loaded("empty=\nnumber=42\nfile=12.bird\npath=/home/me/fw.bird\nhuge=99999999999\n"
                                 "negative=-7\nhex=0x1F\nbarehex=ff\nzero=0\ntwo=2\nreal=2.5\n");
    struct Case {
        const char* key;
        int asInt;
        unsigned asHex;
        bool asBool;
        double asDouble;
    };
    // Defaults passed below: 7, 0xABCD, true, 9.5.
    const Case cases[] = {
        {"absent", 7, 0xABCD, true, 9.5},
        {"empty", 7, 0xABCD, true, 9.5},
        {"number", 42, 0x42, true, 42.0},
        // Download and transfer records hold file names and are read with atoi.
        {"file", 12, 0x12, true, 12.0},
        {"path", 0, 0, false, 0.0},
        {"huge", INT_MAX, 0x99999999u, true, 99999999999.0},
        {"negative", -7, 0xFFFFFFF9u, true, -7.0},
        {"hex", 0, 0x1F, false, 31.0},
        {"barehex", 0, 0xFF, false, 0.0},
        {"zero", 0, 0, false, 0.0},
        {"two", 2, 2, true, 2.0},
        {"real", 2, 2, true, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.GetInt(c.key, 7), c.asInt);
        EXPECT_EQ(store.GetHex(c.key, 0xABCD), c.asHex);
        EXPECT_EQ(store.GetBOOL(c.key, true), c.asBool);
        EXPECT_DOUBLE_EQ(store.GetDouble(c.key, 9.5), c.asDouble);
    }
    // GetString works unlike the typed getters: it never inserts an absent key, and a null default
    // comes back as an empty string.
    EXPECT_EQ(store.GetString("number", "d"), "42");
    EXPECT_EQ(store.GetString("nothing", "d"), "d");
    EXPECT_EQ(store.GetString("nothing", nullptr), "");
    EXPECT_EQ(store["nothing"], nullptr) << "GetString must not insert";
}

TEST_F(KeyValueStoreTest, GetterOfAnAbsentKeyInsertsItEmptyWithoutMarkingAChange)
{
    const std::string path = dir.write("settings", "a=1\n");
    KeyValueStore store(path.c_str());
    // The typed getter inserts "KEY" with empty text but leaves the store clean, so the insert
    // alone never causes a write.
    EXPECT_EQ(store.GetInt("KEY", 7), 7);
    EXPECT_STREQ(store["KEY"], "");
    EXPECT_FALSE(store.IsDirty());

    store.Add("a", 2);
    ASSERT_TRUE(store.Save());
    // KEY= reaches the file only because changing a triggered a save. Keys come out in byte order,
    // so uppercase names come before lowercase ones.
    EXPECT_EQ(readFile(path), std::string("KEY=\nUPDATED_TIME=") + kStartText + "\na=2\n");
}

TEST_F(KeyValueStoreTest, AddersStoreTheirTextAndMarkOnlyRealChanges)
{
    KeyValueStore store = loaded("same=5\n");
    // Add reports that the key was accepted even when the text is unchanged; only a real change
    // sets the dirty mark.
    EXPECT_TRUE(store.Add("same", 5));
    EXPECT_FALSE(store.IsDirty()) << "storing the value already held is no change";

    struct Case {
        const char* name;
        std::function<bool(KeyValueStore&)> add;
        std::string text;
    };
    // The expected texts show each format: a double as printf %f with six decimals, hex as 0x plus
    // eight uppercase digits, and a null C string as empty text.
    const Case cases[] = {
        {"int", [](KeyValueStore& s) { return s.Add("k", -12); }, "-12"},
        {"double", [](KeyValueStore& s) { return s.Add("k", 1.5); }, "1.500000"},
        {"text", [](KeyValueStore& s) { return s.Add("k", "12.bird"); }, "12.bird"},
        {"null text", [](KeyValueStore& s) { return s.Add("k", static_cast<const char*>(nullptr)); }, ""},
        {"string", [](KeyValueStore& s) { return s.Add("k", std::string("/path/fw.bird")); }, "/path/fw.bird"},
        {"hex", [](KeyValueStore& s) { return s.AddHex("k", 255); }, "0x000000FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from k=initial, so every adder really changes the value and must mark
        // the store dirty.
        KeyValueStore fresh = loaded("k=initial\n");
        EXPECT_TRUE(c.add(fresh));
        EXPECT_TRUE(fresh.IsDirty());
        ASSERT_NE(fresh["k"], nullptr);
        EXPECT_EQ(std::string(fresh["k"]), c.text);
    }

    KeyValueStore numbers;
    numbers.AddHex("h", 255);
    EXPECT_EQ(numbers.GetHex("h", 0), 255u);

    // "%f" of the largest doubles runs to over 300 characters.
    for (double extreme : {DBL_MAX, -DBL_MAX}) {
        EXPECT_TRUE(numbers.Add("d", extreme));
        // The stored text must hold %f of DBL_MAX whole; only then does GetDouble give the extreme
        // back exactly.
        const std::string text = numbers["d"];
        EXPECT_GT(text.size(), 300u);
        EXPECT_EQ(text.substr(text.size() - 7), ".000000");
        EXPECT_EQ(numbers.GetDouble("d", 0), extreme);
    }
}

TEST_F(KeyValueStoreTest, AddersRefuseTextThatWouldChangeTheFileLayout)
{
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"equals sign in the key", "a=b", "v"},
        {"line end in the key", "a\nb", "v"},
        {"carriage return in the key", "a\rb", "v"},
        {"line end in the value", "k", "one\nINJECTED=1"},
        {"carriage return in the value", "k", "one\rtwo"},
        {"no key", nullptr, "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("settings", "k=old\n");
        KeyValueStore store(path.c_str());
        // Both the C-string and std::string overloads must refuse. A refused Add keeps the old
        // value and never marks the store dirty.
        EXPECT_FALSE(store.Add(c.key, c.value));
        EXPECT_FALSE(store.Add(c.key, std::string(c.value)));
        EXPECT_FALSE(store.IsDirty());
        EXPECT_STREQ(store["k"], "old");
        // If a value with a line end were stored, the next load would read the text after it as a
        // separate key.
        EXPECT_EQ(store["INJECTED"], nullptr);
    }
    KeyValueStore store;
    // The numeric adders check the key by the same rules.
    EXPECT_FALSE(store.Add("a=b", 1));
    EXPECT_FALSE(store.Add("a\n", 1.0));
    EXPECT_FALSE(store.AddHex("a\n", 1));
    EXPECT_FALSE(store.IsDirty());
}

TEST_F(KeyValueStoreTest, AddingAnotherStoreCopiesItsEntriesOver)
{
    KeyValueStore store = loaded("a=1\nb=2\n", "mine");
    KeyValueStore empty;
    // Adding an empty store succeeds but changes nothing, so the store stays clean.
    EXPECT_TRUE(store.Add(empty));
    EXPECT_FALSE(store.IsDirty());

    KeyValueStore other = loaded("b=20\nc=30\n", "other");
    // Entries of the other store overwrite entries with the same name; keys found only in this
    // store stay.
    EXPECT_TRUE(store.Add(other));
    EXPECT_TRUE(store.IsDirty());
    EXPECT_STREQ(store["a"], "1");
    EXPECT_STREQ(store["b"], "20");
    EXPECT_STREQ(store["c"], "30");

    // The copy takes the dirty mark, the path and the entries. Clearing the original afterwards
    // leaves the copy's entries untouched.
    KeyValueStore copy(store);
    EXPECT_TRUE(copy.IsDirty());
    EXPECT_EQ(copy.Path(), store.Path());
    EXPECT_TRUE(store.Clear());
    EXPECT_EQ(store["a"], nullptr);
    EXPECT_STREQ(copy["a"], "1");
}

TEST_F(KeyValueStoreTest, SaveWritesKeyOrderAndStampsOnlyAChangedStore)
{
    const std::string path = dir.write("settings", "b=2\nUPDATED_TIME=earlier\n");
    KeyValueStore store(path.c_str());

    // An unchanged store still rewrites the file in key order, but it keeps the old UPDATED_TIME
    // and never reads the clock.
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(readFile(path), "UPDATED_TIME=earlier\nb=2\n") << "an unchanged store keeps its stamp";
    EXPECT_EQ(gClockReadings, 0);

    store.Add("a", "x");
    store.Add("B", "y");
    ASSERT_TRUE(store.Save());
    // After changes, UPDATED_TIME takes the first clock reading. B sorts before UPDATED_TIME, and
    // both sort before the lowercase keys.
    EXPECT_EQ(readFile(path), std::string("B=y\nUPDATED_TIME=") + kStartText + "\na=x\nb=2\n");
    EXPECT_FALSE(store.IsDirty());

    store.Add("a", "z");
    const std::string other = dir.file("other");
    // Saving under another name also moves Path there. This second changed save reads the clock
    // again, which gives kNextText.
    ASSERT_TRUE(store.Save(other.c_str()));
    EXPECT_EQ(store.Path(), other);
    EXPECT_EQ(readFile(other), std::string("B=y\nUPDATED_TIME=") + kNextText + "\na=z\nb=2\n");
    // Each saved path leaves its hidden lock file beside it.
    EXPECT_EQ(listDirectory(dir.path()),
              (std::vector<std::string>{".other.lock", ".settings.lock", "other", "settings"}));
}

TEST_F(KeyValueStoreTest, SaveWithoutAnyPathUsesTheDefaultName)
{
    // The working directory is process-wide, so it is restored before the checks below, none of
    // which can then leave the process in the temporary directory.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Loading needs a name: an empty one creates no default file.
    const bool loadedEmpty = KeyValueStore().Load("");
    const bool createdByLoad = std::filesystem::exists(dir.file(".settings"));
    KeyValueStore store;
    store.Add("a", 1);
    // No load or constructor gave this store a path, so Save falls back to .settings in the
    // working directory and logs that it did so.
    const bool saved = store.Save();
    ASSERT_EQ(chdir(previous), 0);

    EXPECT_FALSE(loadedEmpty);
    EXPECT_FALSE(createdByLoad);
    EXPECT_TRUE(saved);
    EXPECT_EQ(store.Path(), ".settings");
    EXPECT_EQ(readFile(dir.file(".settings")), std::string("UPDATED_TIME=") + kStartText + "\na=1\n");
    EXPECT_EQ(logged(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
}

TEST_F(KeyValueStoreTest, FailedSaveKeepsTheOldFileAndTheStoreDirty)
{
    const std::string old = "a=1\n" + std::string(100, '#') + "\n";
    const std::string path = dir.write("settings", old);
    KeyValueStore store(path.c_str());
    // The 4000 added characters push the new content past the 1024-byte limit set below, while the
    // old file fits under it.
    store.Add("big", std::string(4000, 'x'));
    {
        // The limit lasts only for this block, so the later Save runs without it.
        testkit::FileSizeLimit limit(1024);
        EXPECT_FALSE(store.Save());
    }
    // A failed write must leave the original bytes and no extra file in the directory.
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(listDirectory(dir.path()), (std::vector<std::string>{".settings.lock", "settings"}))
        << "temporary file left behind";
    EXPECT_TRUE(store.IsDirty());
    // The errno of the failed write stays on the store; it is EFBIG, the 27 in the log line.
    EXPECT_EQ(store.Error(), EFBIG);
    EXPECT_EQ(store.ErrorText(), "File too large");
    EXPECT_EQ(logged(), "Attibutes: Error - cannot write attributes file: '" + path + "' (27)\n");

    // Once there is room the same store saves.
    EXPECT_TRUE(store.Save());
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.Error(), 0);
    EXPECT_STREQ(KeyValueStore(path.c_str())["a"], "1");
}

TEST_F(KeyValueStoreTest, SaveToAPlaceThatCannotHoldTheFileFails)
{
    const std::string file = dir.write("plain", "x");
    ::mkdir(dir.file("directory").c_str(), 0755);
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"directory missing", dir.file("missing/settings"), ENOENT},
        {"parent is a file", file + "/settings", ENOTDIR},
        {"target is a directory", dir.file("directory"), EISDIR},
    };
    // Each case fails at the open for writing. The error kept on the store, its text and the
    // logged number all match that errno, and nothing lands in the plain file or the directory.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = logged().size();
        KeyValueStore store;
        store.Add("a", 1);
        EXPECT_FALSE(store.Save(c.path.c_str()));
        EXPECT_TRUE(store.IsDirty());
        EXPECT_EQ(store.Error(), c.error);
        EXPECT_EQ(store.ErrorText(), std::strerror(c.error));
        EXPECT_EQ(logged().substr(before), "Attibutes: Error - cannot open attributes file for writting: '" + c.path +
                                               "' (" + std::to_string(c.error) + ")\n");
    }
    EXPECT_EQ(readFile(file), "x");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("directory")));
}

TEST_F(KeyValueStoreTest, LoadLeavesAnythingItCannotReadInPlace)
{
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string directory = dir.file("directory");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string file = dir.write("plain", "x");

    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"a pipe, which would block the open", fifo},
        {"a directory", directory},
        {"a path through a file", file + "/settings"},
    };
    // Unlike a missing file, each of these fails and creates nothing: no stamps are set and the
    // clock is never read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyValueStore store;
        EXPECT_FALSE(store.Load(c.path.c_str()));
        EXPECT_EQ(store["CREATED_TIME"], nullptr);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    EXPECT_EQ(readFile(file), "x");
    EXPECT_EQ(gClockReadings, 0);
}

TEST_F(KeyValueStoreTest, MissingFileThatCannotBeCreatedLeavesTheStoreDirty)
{
    const std::string path = dir.file("missing/.settings");
    // The file cannot be created, so the entries stamped by Load stay in memory as an unsaved
    // change.
    KeyValueStore store(path.c_str());
    EXPECT_TRUE(store.IsDirty());
    EXPECT_STREQ(store["CREATED_TIME"], kStartText);

    // Created once the directory exists, with the stamps of the first reading.
    ASSERT_EQ(mkdir(dir.file("missing").c_str(), 0755), 0);
    ASSERT_TRUE(store.Save());
    // CREATED_TIME keeps the first reading, while UPDATED_TIME comes from the second one, taken by
    // this Save.
    EXPECT_EQ(readFile(path), std::string("CREATED_TIME=") + kStartText + "\nUPDATED_TIME=" + kNextText + "\n");
}

TEST_F(KeyValueStoreTest, ReplacementKeepsTheFilePermissions)
{
    const std::string path = dir.write("settings", "a=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    KeyValueStore store(path.c_str());
    store.Add("a", 2);
    ASSERT_TRUE(store.Save());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The replaced file keeps mode 0640 instead of taking the mode of a newly created file.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(KeyValueStoreTest, LockFileIsAHiddenNameBesideTheSettings)
{
    struct Case {
        const char* path;
        const char* lock;
    };
    const Case cases[] = {
        {"/store/40F5849A/.settings", "/store/40F5849A/.settings.lock"},
        {"/store/40F5849A/settings", "/store/40F5849A/.settings.lock"},
        {".settings", ".settings.lock"},
        {"dir/fw.cfg", "dir/.fw.cfg.lock"},
    };
    for (const Case& c : cases) {
        // The lock is named after the file's last component: one leading dot is added unless the
        // name already starts with one, then .lock follows. It stays in the same directory.
        EXPECT_EQ(KeyValueStore::LockPath(c.path), c.lock) << c.path;
    }
}

TEST_F(KeyValueStoreTest, SaveAppliesOnlyItsOwnChangesOverWhatTheFileHoldsNow)
{
    const std::string path = dir.write("settings", "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\nshared=old\n");
    // Two runs read the same file, then save one after the other.
    KeyValueStore first(path.c_str());
    KeyValueStore second(path.c_str());
    // The entry this getter inserts is not a change, yet PROBE= still reaches the file, because
    // Save writes all of the store's entries.
    EXPECT_EQ(second.GetInt("PROBE", 3), 3); // a getter's empty entry is no change

    first.Add("LATEST_DOWNLOAD", "6.bird");
    first.Add("shared", "first");
    ASSERT_TRUE(first.Save());

    second.Add("LATEST_TRANSFER", "5.bird");
    second.Add("LATEST_DOWNLOAD", "5.bird"); // the value it read, yet set by this run: it stands
    // second reapplies only its own changes, LATEST_TRANSFER and LATEST_DOWNLOAD, over the file as
    // first left it. shared, which second never touched, keeps first's value. UPDATED_TIME is the
    // second clock reading.
    ASSERT_TRUE(second.Save());

    EXPECT_EQ(readFile(path), std::string("CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\nLATEST_TRANSFER=5.bird\n") +
                                  "PROBE=\nUPDATED_TIME=" + kNextText + "\nshared=first\n");
    // The saved store now holds what the file holds.
    EXPECT_STREQ(second["shared"], "first");

    // Saving again without changes of its own takes up the other run's later ones.
    first.Add("shared", "again");
    ASSERT_TRUE(first.Save());
    ASSERT_TRUE(second.Save());
    EXPECT_EQ(settingsOf(path)["shared"], "again");
    EXPECT_EQ(settingsOf(path)["LATEST_TRANSFER"], "5.bird");

    // A cleared store starts over from nothing.
    second.Clear();
    second.Add("only", 1);
    ASSERT_TRUE(second.Save());
    EXPECT_EQ(readFile(path), std::string("UPDATED_TIME=") + "Tue Nov 14 22:13:23 2023" + "\nonly=1\n");
}

TEST_F(KeyValueStoreTest, SaveWaitsForTheLockAndGivesUpAfterTheTimeout)
{
    const std::string path = dir.write("settings", "a=1\n");
    const std::string lockPath = KeyValueStore::LockPath(path);
    // Shortened so the test waits 300 ms rather than LOCK_TIMEOUT; Restore puts it back even when
    // an ASSERT returns early.
    KeyValueStore::testOnlyLockTimeout = std::chrono::milliseconds(300);
    struct Restore {
        ~Restore() { KeyValueStore::testOnlyLockTimeout = KeyValueStore::LOCK_TIMEOUT; }
    } restore;

    // A separate open of the lock file: flock excludes it like another process.
    const int holder = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    KeyValueStore store(path.c_str());
    store.Add("a", 2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.Save());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(store.Error(), ETIMEDOUT);
    EXPECT_EQ(store.ErrorText(), "another process still held the lock " + lockPath + " after 300 ms");
    EXPECT_TRUE(store.IsDirty());
    EXPECT_EQ(readFile(path), "a=1\n");

    // Let go while the save waits: it goes on at once.
    KeyValueStore::testOnlyLockTimeout = std::chrono::milliseconds(5000);
    // Closing the only descriptor of that open releases the flock lock, 100 ms into a Save that
    // would wait up to 5 s.
    std::thread releaser([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(holder);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(store.Save());
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // Finishing under 2 s shows the save noticed the release rather than running out its timeout.
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_EQ(settingsOf(path)["a"], "2");
}

TEST_F(KeyValueStoreTest, ProcessesSavingAtOnceNeverLoseEachOthersKeys)
{
    KeyValueStore::testOnlyClock = nullptr; // each process reads its own clock
    const std::string path = dir.file(".settings");
    constexpr int kProcesses = 4;
    constexpr int kSaves = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child is a separate process with its own stores, so only the lock file orders their
        // saves.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each save a whole run: read, change one key of its own, save.
            int failures = 0;
            for (int n = 0; n < kSaves; ++n) {
                // A new store for each save rereads the file, so every save starts from what the
                // other children have written so far.
                KeyValueStore store(path.c_str());
                store.Add(("P" + std::to_string(p) + "_" + std::to_string(n)).c_str(), n);
                failures += store.Save() ? 0 : 1;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child exits with 1 if any of its 25 saves failed, for example through a lock timeout.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
    }
    const auto entries = settingsOf(path);
    for (int p = 0; p < kProcesses; ++p) {
        for (int n = 0; n < kSaves; ++n) {
            const std::string key = "P" + std::to_string(p) + "_" + std::to_string(n);
            // All 4 × 25 keys must be present; a save that overwrote a concurrent one without
            // merging would lose keys.
            EXPECT_EQ(entries.count(key), 1u) << key << " lost";
        }
    }
    EXPECT_EQ(entries.count("CREATED_TIME"), 1u);
}

} // namespace
