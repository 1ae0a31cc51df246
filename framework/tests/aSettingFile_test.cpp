// Settings files: the line format (blanks, comments, line ends, long lines and keys,
// duplicates), the typed getters, setting keys in memory, and the argument checks.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "AreaTree.h"
#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "SettingText.h"
#include "aSettingFile.h"
#include "acpException.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::settingText;

constexpr unsigned kCurrent = 3;

// Settings read from a file of the given content in the working directory of a fresh tree.
class Loaded {
public:
    explicit Loaded(const std::string& content, const char* name = "test.cfg")
    {
        tree.write(kCurrent, name, content);
        aErr code = aErrUnknown;
        EXPECT_FALSE(aSettingFile_Create(ref, name, &settings, &code));
        EXPECT_EQ(code, aErrNone);
    }
    ~Loaded()
    {
        if (settings != nullptr) {
            EXPECT_FALSE(aSettingFile_Destroy(ref, settings, nullptr));
        }
    }

    // The value of key, or nullopt when the key is absent.
    std::optional<std::string> get(const std::string& key) { return settingText(ref, settings, key); }

    AreaTree tree;
    LibRef ref;
    aSettingFile settings = nullptr;
};

struct FormatCase {
    const char* what;
    std::string content;
    // key, then the value it must have; a null value: the key must be absent.
    std::vector<std::pair<std::string, const char*>> expected;
};

TEST(aSettingFile_Create, ReadsTheLineFormat)
{
    const std::string x200(200, 'x');
    const std::string value163 = x200.substr(0, 163);
    // Trimmed first, then cut: four trailing blanks after 160 characters all go.
    const std::string y160(160, 'y');
    const FormatCase cases[] = {
        {"blanks around key, '=' and value", "  speed = 9600  \n", {{"speed", "9600"}}},
        {"a comment", "#  speed = 9600\n  \t# baud 1\n", {{"speed", nullptr}, {"#", nullptr}}},
        {"TAB between key and value", "a\tb\n", {{"a", "b"}}},
        {"runs of '=' and blanks, blanks inside the value kept", "a== \t=b c \t \n", {{"a", "b c"}}},
        {"'=' right after the key", "a=b=c\n", {{"a", "b=c"}}},
        {"a key without a value", "alone\nblank =  \t\nnext 1\n",
         {{"alone", nullptr}, {"blank", nullptr}, {"next", "1"}}},
        {"empty and blank lines", "\n\n \t \na 1\n", {{"a", "1"}}},
        {"LF, CR LF, lone CR and a last line without its end", "a 1\nb 2\r\nc 3\rd 4",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"a lone CR at the very end", "a 1\r", {{"a", "1"}}},
        {"CR CR LF: an empty line between", "a 1\r\r\nb 2\n", {{"a", "1"}, {"b", "2"}}},
        {"the first line of a key wins", "port 1\nport 2\n  port=3\n", {{"port", "1"}}},
        {"a value cut to 163 characters", "v " + x200 + "\n", {{"v", value163.c_str()}}},
        {"trailing blanks go before the cut", "v " + y160 + "    \n", {{"v", y160.c_str()}}},
        {"NUL ends the key and the line", std::string("ab\0 c\nd e\0f\n", 12), {{"ab", nullptr}, {"d", "e"}}},
        {"a line that is only a key before '='", "=v\n", {{"", "v"}}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded(c.content);
        for (const auto& [key, value] : c.expected) {
            if (value == nullptr) {
                EXPECT_EQ(loaded.get(key), std::nullopt) << "key '" << key << "'";
            } else {
                EXPECT_EQ(loaded.get(key), std::string(value)) << "key '" << key << "'";
            }
        }
    }
}

// Only the first 255 characters of a line are read; the rest of that line is passed over,
// never read as a line of its own.
TEST(aSettingFile_Create, SkipsTheRestOfALongLine)
{
    // The 256th character is a blank, so a reader that started a new line after 255
    // characters would find the setting "evil 1" there.
    const std::string commentTail = "#" + std::string(254, 'c') + " evil 1";
    const std::string valueTail = "long " + std::string(250, 'v') + " worse 2";
    const std::string exact255 = "k " + std::string(253, 'w');
    const std::string exact256 = "#" + std::string(255, 'd');
    Loaded loaded(commentTail + "\n" + valueTail + "\r\n" + exact255 + "\nafter255 1\n" + exact256 +
                  "\rafter256 2\n" + commentTail + "\r" + "last 3");
    EXPECT_EQ(loaded.get("evil"), std::nullopt);
    EXPECT_EQ(loaded.get("worse"), std::nullopt);
    EXPECT_EQ(loaded.get("long"), std::string(163, 'v'));
    EXPECT_EQ(loaded.get("k"), std::string(163, 'w'));
    EXPECT_EQ(loaded.get("after255"), "1");
    EXPECT_EQ(loaded.get("after256"), "2");
    EXPECT_EQ(loaded.get("last"), "3");
}

TEST(aSettingFile_Create, FiftyThousandKeysInOrderLoadQuickly)
{
    // Keys a tool wrote out sorted went each to the end of one long chain: 36 s for these.
    // About a megabyte, so lines also straddle the reader's blocks; some end in CR LF.
    constexpr int kKeys = 50000;
    std::string content;
    char line[64];
    for (int i = 0; i < kKeys; i++) {
        std::snprintf(line, sizeof line, "key_%06d value %d%s", i, i * 3, i % 7 == 0 ? "\r\n" : "\n");
        content += line;
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<Loaded> loaded;
    loaded.emplace(content);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    char key[16];
    for (int i = 0; i < kKeys; i += 997) {
        std::snprintf(key, sizeof key, "key_%06d", i);
        EXPECT_EQ(loaded->get(key), "value " + std::to_string(i * 3)) << key;
    }
    EXPECT_EQ(loaded->get("key_049999"), "value 149997");
    // A small part of a second here; the bound leaves room for a loaded machine and sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// A key of 48 characters or more would be cut by the key table and could merge with another
// key: its line is left out, and SetKey refuses it.
TEST(aSettingFile_Keys, OfFortyEightCharactersOrMoreAreRefused)
{
    const std::string key47(47, 'k');
    const std::string key48 = key47 + "X";
    Loaded loaded(key48 + " long\n" + key47 + "a short\n" + "b 1\n");
    EXPECT_EQ(loaded.get(key48), std::nullopt);
    EXPECT_EQ(loaded.get(key47), std::nullopt);
    EXPECT_EQ(loaded.get("b"), "1");

    aErr code = aErrUnknown;
    EXPECT_TRUE(aSettingFile_SetKey(loaded.ref, loaded.settings, key48.c_str(), "v", &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(loaded.get(key47), std::nullopt);
    EXPECT_FALSE(aSettingFile_SetKey(loaded.ref, loaded.settings, key47.c_str(), "v", &code));
    EXPECT_EQ(loaded.get(key47), "v");
}

TEST(aSettingFile_Create, MissingFileGivesEmptySettingsAndEveryDefault)
{
    AreaTree tree;
    LibRef ref;
    aSettingFile settings = nullptr;
    aErr code = aErrUnknown;
    ASSERT_FALSE(aSettingFile_Create(ref, "no-such.cfg", &settings, &code));
    EXPECT_EQ(code, aErrNone);

    int i = 0;
    unsigned long ul = 0;
    float f = 0;
    char* s = nullptr;
    unsigned int address = 0;
    bool b = false;
    EXPECT_FALSE(aSettingFile_GetInt(ref, settings, "k", &i, -7, &code));
    EXPECT_EQ(i, -7);
    EXPECT_FALSE(aSettingFile_GetULong(ref, settings, "k", &ul, 99UL, &code));
    EXPECT_EQ(ul, 99UL);
    EXPECT_FALSE(aSettingFile_GetFloat(ref, settings, "k", &f, 2.5f, &code));
    EXPECT_EQ(f, 2.5f);
    EXPECT_FALSE(aSettingFile_GetString(ref, settings, "k", &s, "dflt", &code));
    EXPECT_STREQ(s, "dflt");
    EXPECT_FALSE(aSettingFile_GetIP4Address(ref, settings, "k", &address, 0x0A000001u, &code));
    EXPECT_EQ(address, 0x0A000001u);
    EXPECT_FALSE(aSettingFile_GetBool(ref, settings, "k", &b, true, &code));
    EXPECT_TRUE(b);
    EXPECT_FALSE(aSettingFile_Destroy(ref, settings, &code));
    EXPECT_EQ(code, aErrNone);
}

TEST(aSettingFile_Getters, ConvertTheStoredText)
{
    Loaded loaded(
        "hex 0xFFFFFFFF\nid 0x8000ABCD\ndec 12\nneg -5\nbad 12z\nmin -2147483648\n"
        "wide 5000000000\nover 2147483648\nhexwide 0x100000000\n"
        "ul 4000000000\nulneg -1\nulbad x1\nulmax 18446744073709551615\nulpast 18446744073709551616\n"
        "ulhex 0x1F\nulhexmax 0xFFFFFFFFFFFFFFFF\nulhexpast 0x10000000000000000\nulunit 12 MB\n"
        "ulplus +5\nulx 0x\nultail 12z\nulhexbad 0xG\n"
        "f 1.5\nfbad 1.5.2\n"
        "ip 192.168.1.2\nipbad 300.1.1.1\n"
        "yes true\nno false\nother yes\ncapital True\n");
    void* ref = loaded.ref;
    aSettingFile s = loaded.settings;
    aErr code = aErrUnknown;

    struct IntCase {
        const char* key;
        aErr code;
        int value;
    };
    const IntCase ints[] = {
        {"hex", aErrNone, -1},
        // The bit pattern of a serial number written as "0x%08X" comes back whole.
        {"id", aErrNone, static_cast<int>(0x8000ABCDu)},
        {"dec", aErrNone, 12},
        {"neg", aErrNone, -5},
        {"bad", aErrParam, 77},
        {"min", aErrNone, INT32_MIN},
        // Past an int: refused, never wrapped.
        {"wide", aErrParam, 77},
        {"over", aErrParam, 77},
        {"hexwide", aErrParam, 77},
    };
    for (const IntCase& c : ints) {
        int value = 77;
        EXPECT_EQ(aSettingFile_GetInt(ref, s, c.key, &value, 0, &code), c.code != aErrNone) << c.key;
        EXPECT_EQ(code, c.code) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }

    struct ULongCase {
        const char* key;
        aErr code;
        unsigned long value;
    };
    const ULongCase ulongs[] = {
        {"ul", aErrNone, 4000000000UL},
        {"ulmax", aErrNone, ULONG_MAX},
        {"ulhex", aErrNone, 31},
        {"ulhexmax", aErrNone, ULONG_MAX},
        {"ulx", aErrNone, 0},
        // A sign, trailing text or a value past an unsigned long: refused, never read in part.
        {"ulneg", aErrParam, 5},
        {"ulplus", aErrParam, 5},
        {"ulbad", aErrParam, 5},
        {"ulpast", aErrParam, 5},
        {"ulhexpast", aErrParam, 5},
        {"ulunit", aErrParam, 5},
        {"ultail", aErrParam, 5},
        {"ulhexbad", aErrParam, 5},
    };
    for (const ULongCase& c : ulongs) {
        unsigned long ul = 5;
        EXPECT_EQ(aSettingFile_GetULong(ref, s, c.key, &ul, 0, &code), c.code != aErrNone) << c.key;
        EXPECT_EQ(code, c.code) << c.key;
        EXPECT_EQ(ul, c.value) << c.key;
    }

    float f = 3;
    EXPECT_FALSE(aSettingFile_GetFloat(ref, s, "f", &f, 0, &code));
    EXPECT_EQ(f, 1.5f);
    f = 3;
    EXPECT_TRUE(aSettingFile_GetFloat(ref, s, "fbad", &f, 0, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(f, 3.0f);

    unsigned int address = 9;
    EXPECT_FALSE(aSettingFile_GetIP4Address(ref, s, "ip", &address, 0, &code));
    EXPECT_EQ(address, 0xC0A80102u);
    address = 9;
    EXPECT_TRUE(aSettingFile_GetIP4Address(ref, s, "ipbad", &address, 0, &code));
    EXPECT_EQ(code, aErrParse);
    EXPECT_EQ(address, 9u);

    struct BoolCase {
        const char* key;
        bool fallback;
        bool value;
    };
    const BoolCase bools[] = {
        {"yes", false, true}, {"no", true, false}, {"other", true, true}, {"other", false, false},
        {"capital", false, false},
    };
    for (const BoolCase& c : bools) {
        bool value = !c.value;
        EXPECT_FALSE(aSettingFile_GetBool(ref, s, c.key, &value, c.fallback, &code)) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

TEST(aSettingFile_SetKey, AddsAndReplacesInMemoryWithinTheValueLimit)
{
    Loaded loaded("a 1\n");
    void* ref = loaded.ref;
    aErr code = aErrUnknown;
    EXPECT_FALSE(aSettingFile_SetKey(ref, loaded.settings, "a", "2", &code));
    EXPECT_EQ(code, aErrNone);
    EXPECT_EQ(code, aErrNone);
    EXPECT_FALSE(aSettingFile_SetKey(ref, loaded.settings, "b", "", &code));
    EXPECT_EQ(loaded.get("a"), "2");
    EXPECT_EQ(loaded.get("b"), "");

    const std::string longest(163, 'l');
    EXPECT_FALSE(aSettingFile_SetKey(ref, loaded.settings, "a", longest.c_str(), &code));
    EXPECT_EQ(loaded.get("a"), longest);
    EXPECT_TRUE(aSettingFile_SetKey(ref, loaded.settings, "a", (longest + "m").c_str(), &code));
    EXPECT_EQ(code, aErrRange);
    EXPECT_EQ(loaded.get("a"), longest);

    // Out of memory: keys are added until a chunk of values or key nodes is full; the key
    // that finds no room is not set, and everything set before stays.
    int added = 0;
    {
        FailAllocations fail(0, 1000);
        while (added < 100 && !aSettingFile_SetKey(ref, loaded.settings, ("k" + std::to_string(added)).c_str(),
                                                   "x", &code)) {
            added++;
        }
        EXPECT_EQ(code, aErrMemory);
        // Replacing takes a new block too: without one the old value stays.
        EXPECT_TRUE(aSettingFile_SetKey(ref, loaded.settings, "a", "3", &code));
        EXPECT_EQ(code, aErrMemory);
    }
    EXPECT_LT(added, 100);
    EXPECT_EQ(loaded.get("k" + std::to_string(added)), std::nullopt);
    for (int i = 0; i < added; i++) {
        EXPECT_EQ(loaded.get("k" + std::to_string(i)), "x");
    }
    EXPECT_EQ(loaded.get("a"), longest);

    // The file itself is never written.
    EXPECT_EQ(loaded.tree.read(kCurrent, "test.cfg"), "a 1\n");
}

TEST(aSettingFile_Create, ReportsEveryFailedAllocationAndLeavesNothingBehind)
{
    // Enough lines for several chunks of value blocks and of key nodes.
    std::string content;
    for (int i = 0; i < 40; i++) {
        content += "key" + std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    AreaTree tree;
    tree.write(kCurrent, "test.cfg", content);
    LibRef ref;
    bool succeeded = false;
    for (unsigned long skip = 0; skip < 200 && !succeeded; skip++) {
        SCOPED_TRACE(skip);
        aSettingFile settings = nullptr;
        aErr code = aErrUnknown;
        bool failed = false;
        bool thrown = false;
        {
            FailAllocations fail(skip, 1);
            try {
                failed = aSettingFile_Create(ref, "test.cfg", &settings, &code);
            } catch (const acpException& e) {
                // The file layer's path strings report their memory by throwing.
                EXPECT_EQ(e.code, aErrMemory);
                thrown = true;
            }
        }
        if (thrown) {
            EXPECT_EQ(settings, nullptr);
            continue;
        }
        if (failed) {
            EXPECT_EQ(code, aErrMemory);
            EXPECT_EQ(settings, nullptr);
            continue;
        }
        // A failure that falls on opening the file reads as a missing file: no settings at
        // all. Any other success holds every line.
        char* first = nullptr;
        char* last = nullptr;
        EXPECT_FALSE(aSettingFile_GetString(ref, settings, "key0", &first, "", &code));
        EXPECT_FALSE(aSettingFile_GetString(ref, settings, "key39", &last, "", &code));
        succeeded = std::strcmp(last, "39") == 0;
        EXPECT_STREQ(first, succeeded ? "0" : "");
        EXPECT_FALSE(aSettingFile_Destroy(ref, settings, &code));
    }
    EXPECT_TRUE(succeeded);
}

TEST(aSettingFile_Calls, RefuseBadArgumentsWithoutWritingThrough)
{
    Loaded loaded("a 1\n");
    void* ref = loaded.ref;
    aSettingFile s = loaded.settings;
    aErr code = aErrUnknown;
    aSettingFile made = nullptr;
    unsigned junk[4] = {0x1234, 0, 0, 0};
    // A record the size of a settings file that is no settings file.
    std::vector<unsigned char> notSettings(1024, 0);

    EXPECT_TRUE(aSettingFile_Create(nullptr, "x", &made, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aSettingFile_Create(junk, "x", &made, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aSettingFile_Create(ref, nullptr, &made, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aSettingFile_Create(ref, "x", nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(made, nullptr);

    struct Target {
        const char* what;
        void* ref;
        aSettingFile settings;
        const char* key;
        bool nullOut;
    };
    const Target targets[] = {
        {"null reference", nullptr, s, "a", false},
        {"bad reference", junk, s, "a", false},
        {"null settings", ref, nullptr, "a", false},
        {"no settings file", ref, notSettings.data(), "a", false},
        {"null key", ref, s, nullptr, false},
        {"null out", ref, s, "a", true},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        int i = 3;
        unsigned long ul = 3;
        float f = 3;
        char* text = nullptr;
        unsigned int address = 3;
        bool b = false;
        code = aErrUnknown;
        EXPECT_TRUE(aSettingFile_GetInt(t.ref, t.settings, t.key, t.nullOut ? nullptr : &i, 0, &code));
        EXPECT_EQ(code, aErrParam);
        code = aErrUnknown;
        EXPECT_TRUE(aSettingFile_GetULong(t.ref, t.settings, t.key, t.nullOut ? nullptr : &ul, 0, &code));
        EXPECT_EQ(code, aErrParam);
        code = aErrUnknown;
        EXPECT_TRUE(aSettingFile_GetFloat(t.ref, t.settings, t.key, t.nullOut ? nullptr : &f, 0, &code));
        EXPECT_EQ(code, aErrParam);
        code = aErrUnknown;
        EXPECT_TRUE(aSettingFile_GetString(t.ref, t.settings, t.key, t.nullOut ? nullptr : &text, "d", &code));
        EXPECT_EQ(code, aErrParam);
        code = aErrUnknown;
        EXPECT_TRUE(aSettingFile_GetIP4Address(t.ref, t.settings, t.key, t.nullOut ? nullptr : &address, 0, &code));
        EXPECT_EQ(code, aErrParam);
        code = aErrUnknown;
        EXPECT_TRUE(aSettingFile_GetBool(t.ref, t.settings, t.key, t.nullOut ? nullptr : &b, true, &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_EQ(i, 3);
        EXPECT_EQ(ul, 3UL);
        EXPECT_EQ(f, 3.0f);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(address, 3u);
        EXPECT_FALSE(b);
        if (!t.nullOut) {
            code = aErrUnknown;
            EXPECT_TRUE(aSettingFile_SetKey(t.ref, t.settings, t.key, "v", &code));
            EXPECT_EQ(code, aErrParam);
        }
    }
    EXPECT_TRUE(aSettingFile_SetKey(ref, s, "a", nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(loaded.get("a"), "1");

    EXPECT_TRUE(aSettingFile_Destroy(ref, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aSettingFile_Destroy(junk, s, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aSettingFile_Destroy(ref, notSettings.data(), &code));
    EXPECT_EQ(code, aErrParam);
}

}  // namespace
