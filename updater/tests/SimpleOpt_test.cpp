// The option parser, driven with the Updater's own option rows.
#include "SimpleOpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// A copy of the program's option rows, in the program's order, so abbreviation and tie results
// are checked against the table they will really meet.
const CSimpleOpt::SOption kUpdaterOptions[] = {
    {1, "-B", SO_NONE},     {1, "-D", SO_NONE},     {1, "-G", SO_NONE},
    {1, "-I", SO_NONE},     {1, "-U", SO_NONE},     {1, "-OVERRIDE", SO_NONE},
    {1, "-N", SO_NONE},     {1, "-Y", SO_NONE},     {1, "-C", SO_NONE},
    {0, "-h", SO_NONE},     {0, "-H", SO_NONE},     {2, "-n", SO_NONE},
    {2, "-X", SO_REQ_SEP},  {2, "-Z", SO_REQ_SEP},  {2, "-i", SO_REQ_SEP},
    {2, "-b", SO_REQ_SEP},  {2, "-d", SO_REQ_SEP},  {2, "-t", SO_REQ_SEP},
    {2, "-f", SO_REQ_SEP},  {2, "-r", SO_REQ_SEP},  {2, "-s", SO_REQ_SEP},
    {2, "-o", SO_REQ_SEP},  {2, "-e", SO_REQ_SEP},  {2, "-l", SO_REQ_SEP},
    {2, "-k", SO_REQ_SEP},  {2, "-u", SO_REQ_SEP},  {0, "--help", SO_NONE},
    SO_END_OF_OPTIONS,
};

// "-" is a prefix of both texts; only the hyphen count tells them apart.
const SOption kHyphenRows[] = {{7, "--help", SO_NONE}, {8, "-x", SO_NONE}, SO_END_OF_OPTIONS};

// "-ab" is an exact text that is also a prefix of a row listed before it.
const SOption kPrefixRows[] = {
    {1, "-abc", SO_NONE}, {2, "-abd", SO_NONE}, {3, "-ab", SO_REQ_SEP}, SO_END_OF_OPTIONS};

struct Step {
    ESOError error;
    int id;
    std::string text;                // the table's text, or the word as typed after an error
    std::optional<std::string> arg;  // nullopt: OptionArg() is null
};

Step Ok(int id, std::string text, std::optional<std::string> arg = std::nullopt) {
    return {SO_SUCCESS, id, std::move(text), std::move(arg)};
}
Step Err(ESOError error, std::string word) { return {error, -1, std::move(word), std::nullopt}; }

struct Case {
    std::string name;
    std::vector<std::string> words;  // after the program path
    std::vector<Step> steps;
    std::vector<std::string> files;
    const SOption* table = kUpdaterOptions;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Words alternating "fileN" and "-B" up to `count` words in all; the data then sits behind.
Case Interleaved(std::string name, int count) {
    Case c{std::move(name), {}, {}, {}};
    for (int i = 1; i < count; ++i) {
        if (i % 2 == 1) {
            c.words.push_back("file" + std::to_string(i));
            c.files.push_back(c.words.back());
        } else {
            c.words.push_back("-B");
            c.steps.push_back(Ok(1, "-B"));
        }
    }
    return c;
}

// Nothing but data words, `count` words in all, so one run as long as the command line allows
// is moved in one go.
Case DataRun(std::string name, int count) {
    Case c{std::move(name), {}, {}, {}};
    for (int i = 1; i < count; ++i) {
        c.words.push_back("w" + std::to_string(i));
        c.files.push_back(c.words.back());
    }
    return c;
}

std::vector<Case> Cases() {
    const std::string longTail(100000, 'x');
    std::vector<Case> cases = {
        {"NoWords", {}, {}, {}},
        {"ExactTexts",
         {"-B", "-OVERRIDE", "-n", "-N", "-h", "-H", "--help"},
         {Ok(1, "-B"), Ok(1, "-OVERRIDE"), Ok(2, "-n"), Ok(1, "-N"), Ok(0, "-h"), Ok(0, "-H"),
          Ok(0, "--help")},
         {}},
        {"UniqueAbbreviationsGiveTheTableText",
         {"-OVER", "-O", "--he", "--"},
         {Ok(1, "-OVERRIDE"), Ok(1, "-OVERRIDE"), Ok(0, "--help"), Ok(0, "--help")},
         {}},
        {"LoneHyphenIsAmbiguous", {"-", "-=x"}, {Err(SO_OPT_MULTIPLE, "-"), Err(SO_OPT_MULTIPLE, "-=x")}, {}},
        {"UnknownWords",
         {"-Q", "-o1", "-d40F5849A", "-OVERRIDEX", "---help", "--helpme", "-overRIDE", "-T", "--B"},
         {Err(SO_OPT_INVALID, "-Q"), Err(SO_OPT_INVALID, "-o1"), Err(SO_OPT_INVALID, "-d40F5849A"),
          Err(SO_OPT_INVALID, "-OVERRIDEX"), Err(SO_OPT_INVALID, "---help"),
          Err(SO_OPT_INVALID, "--helpme"), Err(SO_OPT_INVALID, "-overRIDE"), Err(SO_OPT_INVALID, "-T"),
          Err(SO_OPT_INVALID, "--B")},
         {}},
        {"HyphenCountMustAgree",
         {"-", "--", "-x", "---"},
         {Ok(8, "-x"), Ok(7, "--help"), Ok(8, "-x"), Err(SO_OPT_INVALID, "---")},
         {},
         kHyphenRows},
        {"ExactTextBeatsLongerRows",
         {"-ab", "v", "-abc", "-a", "-abd=1"},
         {Ok(3, "-ab", "v"), Ok(1, "-abc"), Err(SO_OPT_MULTIPLE, "-a"), Err(SO_ARG_INVALID, "-abd=1")},
         {},
         kPrefixRows},
        {"InlineArguments",
         {"-d=40F5849A", "-u=http://h/a=b", "-t=", "-OVER=1", "-B=", "-b=7", "tail"},
         {Ok(2, "-d", "40F5849A"), Ok(2, "-u", "http://h/a=b"), Ok(2, "-t", ""),
          Err(SO_ARG_INVALID, "-OVER=1"), Err(SO_ARG_INVALID, "-B="), Ok(2, "-b", "7")},
         {"tail"}},
        {"SeparateArguments",
         {"-d", "40F5849A", "-t", "", "-s", "=", "-X", "0x10"},
         {Ok(2, "-d", "40F5849A"), Ok(2, "-t", ""), Ok(2, "-s", "="), Ok(2, "-X", "0x10")},
         {}},
        {"MissingArgumentAtEnd", {"-B", "-d"}, {Ok(1, "-B"), Err(SO_ARG_MISSING, "-d")}, {}},
        {"HyphenLedArgumentIsReadNext",
         {"-d", "-U", "-X", "-1", "-s", "-", "-b", "--help"},
         {Err(SO_ARG_INVALID_DATA, "-d"), Ok(1, "-U"), Err(SO_ARG_INVALID_DATA, "-X"),
          Err(SO_OPT_INVALID, "-1"), Err(SO_ARG_INVALID_DATA, "-s"), Err(SO_OPT_MULTIPLE, "-"),
          Err(SO_ARG_INVALID_DATA, "-b"), Ok(0, "--help")},
         {}},
        {"DataWordsMoveBehindInOrder",
         {"first", "-D", "", "=", "-d", "1234", "mid", "x=y", "-Q", "last"},
         {Ok(1, "-D"), Ok(2, "-d", "1234"), Err(SO_OPT_INVALID, "-Q")},
         {"first", "", "=", "mid", "x=y", "last"}},
        {"OnlyDataWords", {"a", "b", "c"}, {}, {"a", "b", "c"}},
        {"ArgumentIsOnlyTheNextWord", {"-d", "-B", "data"}, {Err(SO_ARG_INVALID_DATA, "-d"), Ok(1, "-B")}, {"data"}},
        {"VeryLongWords",
         {"-OVERRIDE" + longTail, "-d=" + longTail, "-" + longTail, longTail},
         {Err(SO_OPT_INVALID, "-OVERRIDE" + longTail), Ok(2, "-d", longTail),
          Err(SO_OPT_INVALID, "-" + longTail)},
         {longTail}},
    };
    // The reordering buffer is fixed up to 50 words and allocated beyond; cross that line both
    // ways, with scattered data words and with one run as long as the command line allows.
    cases.push_back(Interleaved("Interleaved50Words", 50));
    cases.push_back(Interleaved("Interleaved51Words", 51));
    cases.push_back(Interleaved("Interleaved120Words", 120));
    cases.push_back(DataRun("DataRun50Words", 50));
    cases.push_back(DataRun("DataRun51Words", 51));
    cases.push_back(DataRun("DataRun200Words", 200));
    return cases;
}

class SimpleOptCase : public ::testing::TestWithParam<Case> {};

TEST_P(SimpleOptCase, ParsesAndReorders) {
    const Case& c = GetParam();
    std::vector<std::string> storage{"Updater"};
    storage.insert(storage.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::vector<char*> original = argv;
    const int argc = static_cast<int>(storage.size());

    CSimpleOpt opt(argc, argv.data(), c.table);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& want = c.steps[i];
        ASSERT_TRUE(opt.Next());
        EXPECT_EQ(opt.LastError(), want.error);
        EXPECT_EQ(opt.OptionId(), want.id);
        ASSERT_NE(opt.OptionText(), nullptr);
        EXPECT_EQ(std::string(opt.OptionText()), want.text);
        if (want.arg) {
            ASSERT_NE(opt.OptionArg(), nullptr);
            EXPECT_EQ(std::string(opt.OptionArg()), *want.arg);
        } else {
            EXPECT_EQ(opt.OptionArg(), nullptr);
        }
    }
    EXPECT_FALSE(opt.Next());
    EXPECT_FALSE(opt.Next());

    // The data words sit at the tail of argv in command-line order; no word is lost or doubled.
    ASSERT_EQ(opt.FileCount(), static_cast<int>(c.files.size()));
    if (!c.files.empty()) {
        ASSERT_EQ(opt.Files(), argv.data() + argc - opt.FileCount());
        EXPECT_EQ(std::vector<std::string>(opt.Files(), opt.Files() + opt.FileCount()), c.files);
    }
    EXPECT_EQ(argv[0], original[0]);
    EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
    EXPECT_TRUE(std::is_permutation(argv.begin(), argv.end(), original.begin()));
}

INSTANTIATE_TEST_SUITE_P(Words, SimpleOptCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// Command lines a caller can hand over without any option words to read.
TEST(SimpleOptDegenerate, EmptyOrMissingArgvReadsNothing) {
    char* nullProgram[] = {nullptr, nullptr};
    std::string b = "-B";
    char* nullProgramThenOption[] = {nullptr, b.data(), nullptr};

    CSimpleOpt noArgv(0, nullptr, kUpdaterOptions);
    EXPECT_FALSE(noArgv.Next());
    EXPECT_EQ(noArgv.FileCount(), 0);
    CSimpleOpt negative(-3, nullProgram, kUpdaterOptions);
    EXPECT_FALSE(negative.Next());
    CSimpleOpt programOnly(1, nullProgram, kUpdaterOptions);
    EXPECT_FALSE(programOnly.Next());

    CSimpleOpt unnamedProgram(2, nullProgramThenOption, kUpdaterOptions);
    ASSERT_TRUE(unnamedProgram.Next());
    EXPECT_EQ(unnamedProgram.OptionId(), 1);
    EXPECT_FALSE(unnamedProgram.Next());
}

}  // namespace
