// Separating a command line into options (set in a settings file) and plain arguments, and
// the "-config" option that loads a settings file first.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AreaTree.h"
#include "LibRef.h"
#include "SettingText.h"
#include "aSettingFile.h"
#include "acpList.h"
#include "acpString.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::LibRef;
using testkit::fw::settingText;

// Index of the tree's working directory: "start.cfg" is written there, and aSettingFile_Create
// finds it by that relative name.
constexpr unsigned kCurrent = 3;

// A command line of the program "prog" and what separating it gave.
struct Separated {
    // Stays -1 only if the result is never filled in; separate always overwrites it with what
    // aArguments_Separate returns.
    int count = -1;
    std::vector<std::string> plain;
};

// "prog" goes first because aArguments_Separate never looks at argv[0]. The pointers borrow from
// the strings in arguments, so the vector must not outlive them.
std::vector<const char*> argvOf(const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv{"prog"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return argv;
}

// With withList false a null list is passed, so only the returned count and the settings show the
// result, and plain stays empty.
Separated separate(void* ref, aSettingFile settings, const std::vector<std::string>& arguments, bool withList = true)
{
    std::vector<const char*> argv = argvOf(arguments);
    acpList<acpString> list;
    Separated result;
    // The return value counts the plain arguments, which the tests compare with the size of the
    // expected list.
    result.count = aArguments_Separate(ref, settings, withList ? &list : nullptr, static_cast<int>(argv.size()),
                                       argv.data());
    acpListIterator<acpString> each(list);
    while (const acpString* argument = each.next()) {
        result.plain.emplace_back(argument->text());
    }
    return result;
}

// Settings read from a file of the working directory of a fresh tree ("start.cfg", which
// holds "start 1" unless the test writes it otherwise).
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.write(kCurrent, "start.cfg", "start 1\n");
        // These calls return false on success and true on failure, with the code in the last
        // argument; the same holds for every aSettingFile_ and aArguments_ call here.
        ASSERT_FALSE(aSettingFile_Create(ref, "start.cfg", &settings, nullptr));
    }
    void TearDown() override { EXPECT_FALSE(aSettingFile_Destroy(ref, settings, nullptr)); }

    // Gives std::nullopt when the key is absent, so absence and an empty value ("") can be told
    // apart.
    std::optional<std::string> get(const std::string& key) { return settingText(ref, settings, key); }

    AreaTree tree;
    LibRef ref;
    aSettingFile settings = nullptr;
};

struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> plain;
    // key, then its value; null: the key must be absent.
    std::vector<std::pair<std::string, const char*>> keys;
};

using aArguments_Separate_Options = Fixture;

TEST_F(aArguments_Separate_Options, SetsKeysAndCountsPlainArguments)
{
    // A 48-character key is one too long to be stored; a 164-character value is one past the
    // longest value kept (163, as the config test's limit also shows).
    const std::string key48(48, 'k');
    const std::string value164(164, 'v');
    const Case cases[] = {
        {"flag, option with value, plain", {"-v", "-baud", "115200", "file.txt"}, {"file.txt"},
         {{"v", "true"}, {"baud", "115200"}}},
        {"a one-letter option is always a flag", {"-x", "5"}, {"5"}, {{"x", "true"}}},
        {"an option before another option is a flag", {"-name", "-v"}, {}, {{"name", "true"}, {"v", "true"}}},
        {"an option at the end is a flag", {"a", "-name"}, {"a"}, {{"name", "true"}}},
        {"a value that looks like an option is one", {"-offset", "-5"}, {}, {{"offset", "true"}, {"5", "true"}}},
        {"quotes around values and plain arguments go", {"-name", "\"a b\"", "\"c\""}, {"c"}, {{"name", "a b"}}},
        {"two quotes give the empty text", {"-name", "\"\"", "\"\""}, {""}, {{"name", ""}}},
        {"a lone quote is kept", {"-name", "\"", "\""}, {"\""}, {{"name", "\""}}},
        {"a quote at one end only is kept", {"-name", "\"ab", "cd\""}, {"cd\""}, {{"name", "\"ab"}}},
        {"a bare '-' sets the empty key", {"-"}, {}, {{"", "true"}}},
        {"an empty argument is plain", {""}, {""}, {}},
        {"later options replace earlier ones", {"-name", "a", "-name", "b"}, {}, {{"name", "b"}}},
        {"a key of 48 characters is not set, its value still taken", {"-" + key48, "value", "p"}, {"p"},
         {{key48, nullptr}, {key48.substr(0, 47), nullptr}}},
        {"a value of 164 characters is not set", {"-long", value164}, {}, {{"long", nullptr}}},
        {"the file's own keys stay", {"-other", "2"}, {}, {{"start", "1"}, {"other", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reloads "start.cfg", so keys set by an earlier case cannot make a later one
        // pass; only "start 1" is there at the start.
        aSettingFile_Destroy(ref, settings, nullptr);
        ASSERT_FALSE(aSettingFile_Create(ref, "start.cfg", &settings, nullptr));
        const Separated result = separate(ref, settings, c.arguments);
        EXPECT_EQ(result.count, static_cast<int>(c.plain.size()));
        EXPECT_EQ(result.plain, c.plain);
        // A null value means the key must be missing. The 48-character case checks the
        // 47-character prefix too, so the long key is not stored cut short.
        for (const auto& [key, value] : c.keys) {
            if (value == nullptr) {
                EXPECT_EQ(get(key), std::nullopt) << "key '" << key << "'";
            } else {
                EXPECT_EQ(get(key), std::string(value)) << "key '" << key << "'";
            }
        }
    }
}

// "-baud" still takes "9600" as its value without settings, which is why the count is 2 ("a" and
// b), not 3.
TEST_F(aArguments_Separate_Options, WorksWithoutSettingsOrListAndIgnoresTheProgramName)
{
    // No settings: the options are only passed over.
    Separated result = separate(ref, nullptr, {"-v", "-baud", "9600", "a", "\"b\""});
    EXPECT_EQ(result.count, 2);
    EXPECT_EQ(result.plain, (std::vector<std::string>{"a", "b"}));
    // No list: only counted.
    result = separate(ref, settings, {"a", "-key", "vv", "b"}, false);
    // The list is null, yet the count is 2 ("a", "b") and the option "-key vv" is still set.
    EXPECT_EQ(result.count, 2);
    EXPECT_EQ(get("key"), "vv");

    // argv[0] is never looked at, and fewer than two arguments do nothing.
    const char* onlyProgram[] = {"-config"};
    EXPECT_EQ(aArguments_Separate(ref, settings, nullptr, 1, onlyProgram), 0);
    EXPECT_EQ(aArguments_Separate(ref, settings, nullptr, 0, nullptr), 0);
    const char* optionAsProgram[] = {"-p", "x"};
    // "-p" sits in argv[0] and is skipped, so "x" is the one plain argument and no key "p"
    // appears.
    EXPECT_EQ(aArguments_Separate(ref, settings, nullptr, 2, optionAsProgram), 1);
    EXPECT_EQ(get("p"), std::nullopt);
    EXPECT_EQ(get("start"), "1");
}

// A null reference and a block of junk are both refused as references; a zeroed block passed as
// settings must come back unchanged, and the real settings gain no key.
TEST_F(aArguments_Separate_Options, BadReferenceOrSettingsCountNothingAndSetNothing)
{
    unsigned junk[4] = {0x1234, 0, 0, 0};
    std::vector<unsigned char> notSettings(1024, 0);
    for (void* badRef : {static_cast<void*>(nullptr), static_cast<void*>(junk)}) {
        Separated result = separate(badRef, settings, {"-k", "v", "plain"});
        EXPECT_EQ(result.count, 0);
        EXPECT_TRUE(result.plain.empty());
    }
    Separated result = separate(ref, notSettings.data(), {"-k", "v", "plain"});
    EXPECT_EQ(result.count, 0);
    EXPECT_TRUE(result.plain.empty());
    // Every byte of the fake settings block must still be zero.
    EXPECT_EQ(notSettings, std::vector<unsigned char>(1024, 0));
    EXPECT_EQ(get("k"), std::nullopt);
}

using aArguments_Separate_Config = Fixture;

// "-config" is acted on before every other option wherever it stands, so the file's "name
// fromfile" is then replaced by "-name dev". Loading drops both the keys read from "start.cfg" and
// the key set by hand.
TEST_F(aArguments_Separate_Config, LoadsTheNamedFileFirstInPlaceOfEverything)
{
    tree.write(kCurrent, "other.cfg", "a 1\nname fromfile\n");
    tree.write(kCurrent, "third.cfg", "c 3\n");
    ASSERT_FALSE(aSettingFile_SetKey(ref, settings, "set", "before", nullptr));

    // The file is read before any option is set, wherever "-config" stands.
    Separated result = separate(ref, settings, {"-name", "dev", "plain", "-config", "\"other.cfg\""});
    EXPECT_EQ(result.count, 1);
    EXPECT_EQ(result.plain, std::vector<std::string>{"plain"});
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("name"), "dev");
    // The key "config" keeps the name with its quotes removed.
    EXPECT_EQ(get("config"), "other.cfg");
    EXPECT_EQ(get("start"), std::nullopt);
    EXPECT_EQ(get("set"), std::nullopt);

    // Each "-config" replaces what the one before loaded.
    separate(ref, settings, {"-config", "other.cfg", "-config", "third.cfg"});
    EXPECT_EQ(get("a"), std::nullopt);
    EXPECT_EQ(get("c"), "3");
    EXPECT_EQ(get("config"), "third.cfg");
}

// In each case the settings end up empty except for "config", the start key and the key set before
// included.
TEST_F(aArguments_Separate_Config, WithoutALoadableNameEmptiesTheSettings)
{
    // The names are read in the working directory: an absolute name, a missing file and a
    // name too long for the file layer all load nothing.
    const std::string absolute = tree.write(kCurrent, "abs.cfg", "abs 1\n");
    ASSERT_EQ(absolute.front(), '/');
    const std::string tooLong(300, 'n');
    const std::vector<std::vector<std::string>> lines = {
        {"-config"},
        {"-config", "-v"},
        {"-config", "missing.cfg"},
        {"-config", absolute},
        {"-config", tooLong},
    };
    for (const std::vector<std::string>& arguments : lines) {
        SCOPED_TRACE(arguments.back());
        ASSERT_FALSE(aSettingFile_SetKey(ref, settings, "set", "before", nullptr));
        const Separated result = separate(ref, settings, arguments);
        EXPECT_EQ(result.count, 0);
        EXPECT_EQ(get("start"), std::nullopt);
        EXPECT_EQ(get("set"), std::nullopt);
        EXPECT_EQ(get("abs"), std::nullopt);
        // With no value after it ("-config" alone or followed by "-v") the option is a flag,
        // "true"; otherwise its value is the name given.
        std::optional<std::string> config = arguments.size() == 1 || arguments[1] == "-v" ? "true" : arguments[1];
        // Values over 163 characters are not stored, so the 300-character name leaves no "config"
        // key at all.
        if (config->size() > 163) {
            config.reset();
        }
        EXPECT_EQ(get("config"), config);
    }
}

// Without settings nothing is loaded: "-config" just takes "other.cfg" as its value, leaving "x"
// as the one plain argument.
TEST_F(aArguments_Separate_Config, IsAnOrdinaryOptionWithoutSettings)
{
    tree.write(kCurrent, "other.cfg", "a 1\n");
    const Separated result = separate(ref, nullptr, {"-config", "other.cfg", "x"});
    EXPECT_EQ(result.count, 1);
    EXPECT_EQ(result.plain, std::vector<std::string>{"x"});
}

}  // namespace
