// The preprocessor: object-like and function-like macros (with the bounds on recursion,
// depth and size), "#define" reports, conditionals and the other directives.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ErrorRecorder.h"
#include "LibRef.h"
#include "TokenizerRun.h"
#include "aStreamMemory.h"
#include "aTokenizer.h"

namespace {

using testkit::fw::ErrorRecorder;
using testkit::fw::LibRef;
using tokenizer_test::joined;
using tokenizer_test::Options;
using tokenizer_test::TokenRun;
using tokenizer_test::tokenize;

using Report = ErrorRecorder::Report;

struct MacroCase {
    const char* name;
    std::string text;
    std::string tokens;
    std::vector<Report> reports = {};
    std::string places = ""; // line:column/flags of each token, when given
};

void check(void* ref, const MacroCase& c, const Options& options = Options())
{
    SCOPED_TRACE(c.name);
    const TokenRun run = tokenize(ref, c.text, options);
    EXPECT_EQ(joined(run.tokens), c.tokens);
    EXPECT_EQ(run.errors.reports(), c.reports) << run.errors.text();
    if (!c.places.empty()) {
        EXPECT_EQ(joined(run.places), c.places);
    }
    EXPECT_EQ(run.end, aErrEOF);
}

// Expansion: copies stand where the use stood (its line, column and flags, bit 0 only on the
// first), arguments are expanded first, bodies again, and marks of the body never get out.
TEST(TokenizerMacros, Expansion)
{
    const MacroCase cases[] = {
        {"function-like", "#define SQ(a) a*a\nSQ(3)", "i:3 s:* i:3", {}, "2:1/1 2:1/0 2:1/0"},
        {"object-like drops the body's flags", "#define N 0x10 3.\nx N", "id:x i:16 f:3", {}, "2:1/1 2:3/1 2:3/0"},
        {"body expanded again", "#define A B+1\n#define B 2\nA", "i:2 s:+ i:1"},
        {"arguments expanded first", "#define N 5\n#define F(a) a a\nF(N)", "i:5 i:5"},
        {"function-like body expanded again", "#define N 5\n#define F(a) a N\nF(1)", "i:1 i:5"},
        {"nested parentheses and commas", "#define F(a,b) b a\nF((1,2),3)", "i:3 s:( i:1 s:, i:2 s:)"},
        {"empty arguments", "#define F(a,b) [a|b]\nF(,)", "s:[ s:| s:]"},
        {"no parameters", "#define F() x\nF() y", "id:x id:y"},
        {"marked first token is no parameter", "#define G(a) 7 a\nG(1)", "i:7 i:1"},
        {"empty body", "#define E\nx E y", "id:x id:y"},
        {"function-like without body is empty", "#define F(a)\nF x", "id:x"},
        {"macro used inside a nested call", "#define I(a) a\n#define J(a) I(a)\nJ(4)", "i:4"},
        {"defined after its use on a line", "X #define X 1\nX", "id:X i:1"},
        {"a body defined after its use on a line", "#define A B\nA #define B 2\nA", "id:B i:2"},
        {"arguments end at a directive", "#define F(a) a\nF(1 #ifndef U 2)\n#endif", "i:2 s:)",
         {{5, 2, 1, 1, "test.c", ""}}},
        {"a directive after a use", "#define F(a) [a]\nF(1) #pragma x\nF(2)", "s:[ i:1 s:] s:[ i:2 s:]"},
        {"strings are copied", "#define S \"" + std::string(40, 's') + "\" \"t\"\nS S",
         "str:" + std::string(40, 's') + " str:t str:" + std::string(40, 's') + " str:t"},
        {"documentation in a body", "#define D /*! word */ x\nD", "doc:word id:x"},
    };
    LibRef ref;
    for (const MacroCase& c : cases) {
        check(ref, c);
    }
}

// A macro is not expanded inside its own expansion: its name passes as an identifier, so
// direct and indirect recursion end.
TEST(TokenizerMacros, RecursionEnds)
{
    const MacroCase cases[] = {
        {"direct", "#define A A+1\nA", "id:A s:+ i:1"},
        {"indirect", "#define A B\n#define B A\nA B", "id:A id:B"},
        {"through arguments", "#define F(a) a F\nF(F(1))", "i:1 id:F id:F"},
        {"in a longer cycle", "#define A [B]\n#define B (C)\n#define C A\nA", "s:[ s:( id:A s:) s:]"},
    };
    LibRef ref;
    for (const MacroCase& c : cases) {
        check(ref, c);
    }
}

// Problems with a use: reported, and the use gives what the rules say.
TEST(TokenizerMacros, UseReports)
{
    const MacroCase cases[] = {
        {"function-like without ( and a parameter missing", "#define F(a) a+1\nF x", "id:x",
         {{5, 2, 1, 1, "test.c", ""}, {5, 2, 1, 1, "test.c", ""}}},
        {"function-like without ( and no parameter used", "#define F(a) 1\nF x", "i:1 id:x",
         {{5, 2, 1, 1, "test.c", ""}}},
        {"; in the arguments abandons the use", "#define F(a) a\nF(1;2) z", "i:2 s:) id:z",
         {{7, 2, 4, 1, "test.c", ""}}},
        {"abandoned use releases long strings", "#define F(a) a\nF(\"" + std::string(40, 'x') + "\" /*! d */ ; 2)",
         "i:2 s:)", {{7, 2, 55, 1, "test.c", ""}}},
        {"arguments end with the line", "#define F(a) a\nF(1 (\nz", "id:z", {{5, 2, 1, 1, "test.c", ""}}},
        {"arguments end at a directive", "#define F(a) a\nF(1 #pragma\nz", "id:z", {{5, 2, 1, 1, "test.c", ""}}},
        {"parameter without argument ends the expansion", "#define F(a,b) a b a\nF(1)", "i:1",
         {{5, 2, 1, 1, "test.c", ""}}},
    };
    LibRef ref;
    for (const MacroCase& c : cases) {
        check(ref, c);
    }
}

// "#define" itself: bad names drop the line, a bad parameter list defines an empty macro,
// a second definition is reported and the first body kept, operands are never expanded.
TEST(TokenizerMacros, DefineDirective)
{
    const MacroCase cases[] = {
        {"duplicate keeps the first body", "#define A 1\n#define A 2\nA", "i:1", {{4, 2, 9, 2, "test.c", "A"}}},
        {"operand not expanded", "#define A B\n#define A C\nA", "id:B", {{4, 2, 9, 2, "test.c", "A"}}},
        {"no name drops the line", "#define 1 x\n#define\ny", "id:y"},
        {"bad parameter list", "#define F(a b) x\nF y", "id:y",
         {{5, 1, 9, 1, "test.c", ""}, {5, 1, 9, 2, "test.c", "F"}}},
        {"parameter list cut by the line", "#define G(a,\nG z", "id:z", {{5, 1, 9, 2, "test.c", "G"}}},
        {"blank before ( makes the body", "#define P (a) a\nP", "s:( id:a s:) id:a"},
        {"while skipping", "#ifdef U\n#define A 1\n#endif\nA", "id:A"},
    };
    LibRef ref;
    for (const MacroCase& c : cases) {
        check(ref, c);
    }
}

// Macros given through aTokenizer_Define: object-like bodies whose tokens carry no source of
// their own, so every expansion is placed (and named) where it is used.
TEST(TokenizerMacros, DefinedByTheHost)
{
    LibRef ref;
    Options options;
    options.name = "host.c";
    options.defines = {{"SUM", "1 + 0x2"}, {"EMPTY", ""}, {"LONG", "\"" + std::string(50, 'q') + "\""}};
    const TokenRun run = tokenize(ref, "a\n  SUM EMPTY LONG", options);
    EXPECT_EQ(joined(run.tokens), "id:a i:1 s:+ i:2 str:" + std::string(50, 'q'));
    EXPECT_EQ(joined(run.places), "1:1/0 2:3/1 2:3/0 2:3/0 2:13/1");
    EXPECT_EQ(joined(run.sources), "host.c host.c host.c host.c host.c");
    EXPECT_TRUE(run.errors.reports().empty()) << run.errors.text();
}

// A line is expanded with the macros defined when it is read: one the host defines after
// taking a token of the line applies from the next line on.
TEST(TokenizerMacros, DefinedByTheHostInTheMiddleOfALine)
{
    LibRef ref;
    std::string text = "a B c\nB\n";
    aStream stream = nullptr;
    ASSERT_FALSE(
        aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    aTokenizer tokenizer = nullptr;
    ASSERT_FALSE(aTokenizer_Create(ref, stream, "host.c", aFileAreaUser, nullptr, nullptr, &tokenizer, nullptr));
    std::vector<std::string> tokens;
    aToken* token = nullptr;
    aErr code = aErrNone;
    while (!aTokenizer_Next(ref, tokenizer, &token, &code)) {
        tokens.push_back(tokenizer_test::describe(token));
        aTokenizer_Dispose(ref, tokenizer, token, nullptr);
        if (tokens.size() == 1) {
            EXPECT_FALSE(aTokenizer_Define(ref, tokenizer, "B", "x", nullptr));
        }
    }
    EXPECT_EQ(code, aErrEOF);
    EXPECT_EQ(joined(tokens), "id:a id:B id:c id:x");
    aTokenizer_Destroy(ref, tokenizer, nullptr);
}

// Expansions nest at most 64 deep and one use in the text makes at most 4,194,304 tokens;
// beyond either the use is reported (code 5, severity 2) and yields nothing, and the rest of
// the text goes on.
TEST(TokenizerMacros, ExpansionBounds)
{
    LibRef ref;
    auto chain = [](int count) {
        std::string text;
        for (int i = 0; i + 1 < count; ++i) {
            text += "#define M" + std::to_string(i) + " M" + std::to_string(i + 1) + "\n";
        }
        return text + "#define M" + std::to_string(count - 1) + " end\n";
    };
    check(ref, {"64 deep", chain(64) + "M0 x", "id:end id:x"});
    check(ref, {"65 deep", chain(65) + "a M0 x", "id:a id:x", {{5, 66, 3, 2, "test.c", "M0"}}});

    // Each use of A9 makes 1,398,100 copies of empty macros and no token, a use of A10 four
    // times as many. Every use has a budget of its own: A9 fits each time, however often it
    // was used before; A10 does not, and the uses after it fit again. The comment first lets
    // the text make that many tokens in all (64 for each byte read).
    std::string text = "// " + std::string(192 * 1024, '-') + "\n#define E\n#define A0 E E E E\n";
    for (int i = 1; i <= 10; ++i) {
        const std::string below = "A" + std::to_string(i - 1);
        text += "#define A" + std::to_string(i) + " " + below + " " + below + " " + below + " " + below + "\n";
    }
    text += "A9\nA9\nA9 A9 x\nA10 y\nA9 z\n";
    check(ref, {"budget", text, "id:x id:y id:z", {{5, 17, 1, 2, "test.c", "A10"}}});
}

// M0 is 8 tokens and each next level 8 uses of the one before: a use of Mk makes 8^(k+1)
// tokens, and the copies of the levels between add up to P(k) = 8 + 8 P(k-1) made in all.
std::string sLevels(int top)
{
    std::string text = "#define M0 x x x x x x x x\n";
    for (int k = 1; k <= top; ++k) {
        const std::string below = " M" + std::to_string(k - 1);
        text += "#define M" + std::to_string(k);
        for (int i = 0; i < 8; ++i) {
            text += below;
        }
        text += "\n";
    }
    return text;
}

constexpr uint64_t sMade(int k)
{
    return k == 0 ? 8 : 8 + 8 * sMade(k - 1);
}
constexpr uint64_t kMadeM6 = sMade(6); // 2,396,744

// "//" and dashes up to a line of length bytes, line end included.
std::string sPadding(size_t length)
{
    return "//" + std::string(length - 3, '-') + "\n";
}

std::string sBoundDetail(const char* name, uint64_t made, size_t bytes)
{
    return std::string(name) + ": expansion refused, macros made " + std::to_string(made) +
           " tokens in all, the most for " + std::to_string(bytes) + " bytes read (4194304, or 64 a byte when more)";
}

// All expansions of a tokenizer together make at most 4,194,304 tokens, or 64 for each byte
// read so far when that is more: the use that would pass it is refused whole (reported with
// code 14, what it made dropped) and its source ends there. What came before stays; a text
// within either bound reads whole, however its uses add up.
TEST(TokenizerMacros, AllExpansionsTogetherMakeAtMost4194304Tokens)
{
    const std::string levels = sLevels(6);
    // Made exactly 4,194,304: M6 and six M5 (3,670,016 tokens) and M0 (8).
    const std::string full = "M6 M5 M5 M5 M5 M5 M5 M0 y";
    static_assert(sMade(6) + 6 * sMade(5) + sMade(0) == aTOKENIZER_EXPANSIONFLOOR);
    const std::string atFloor = levels + full + "\nz\n";
    const std::string pastFloor = levels + full + " M0 w\nnever\n";
    const std::string secondM6 = levels + "a M6 y M6 w\nnever\n";
    const MacroCase cases[] = {
        {"exactly the floor", atFloor, "id:x*3670024 id:y id:z"},
        {"one token past the floor", pastFloor, "id:x*3670024 id:y",
         {{aTOKENIZER_ERR_EXPANSIONBOUND, 8, 27, 2, "test.c",
           sBoundDetail("M0", aTOKENIZER_EXPANSIONFLOOR, levels.size() + full.size() + 6)}}},
        {"a use passing the bound is refused whole", secondM6, "id:a id:x*2097152 id:y",
         {{aTOKENIZER_ERR_EXPANSIONBOUND, 8, 8, 2, "test.c",
           sBoundDetail("M6", aTOKENIZER_EXPANSIONFLOOR, levels.size() + 12)}}},
    };
    LibRef ref;
    Options options;
    options.runs = true;
    for (const MacroCase& c : cases) {
        check(ref, c, options);
    }
}

// Past 4,194,304 tokens the bytes read so far decide: 64 tokens for each, counted up to the
// end of the line being expanded.
TEST(TokenizerMacros, AllExpansionsTogetherMakeAtMost64TokensPerByteRead)
{
    const std::string levels = sLevels(6);
    // Two uses of M6 make 4,793,488 tokens: 74,899 bytes allow it, one byte fewer does not.
    const size_t allowing = (2 * kMadeM6 + 63) / 64;
    const std::string twoM6 = "M6 M6 y\n";
    const std::string padded = levels + sPadding(allowing - levels.size() - twoM6.size()) + twoM6 + "z\n";
    const std::string short1 = levels + sPadding(allowing - 1 - levels.size() - twoM6.size()) + twoM6 + "z\n";
    const std::string paddedAfter = levels + twoM6 + sPadding(allowing) + "z\n";
    const MacroCase cases[] = {
        {"64 a byte read", padded, "id:x*4194304 id:y id:z"},
        {"a byte fewer", short1, "id:x*2097152",
         {{aTOKENIZER_ERR_EXPANSIONBOUND, 9, 4, 2, "test.c",
           sBoundDetail("M6", (allowing - 1) * 64, allowing - 1)}}},
        {"bytes not read yet do not count", paddedAfter, "id:x*2097152",
         {{aTOKENIZER_ERR_EXPANSIONBOUND, 8, 4, 2, "test.c",
           sBoundDetail("M6", aTOKENIZER_EXPANSIONFLOOR, levels.size() + twoM6.size())}}},
    };
    LibRef ref;
    Options options;
    options.runs = true;
    for (const MacroCase& c : cases) {
        check(ref, c, options);
    }
}

// A line cut by the bound ends its source also while the host defines a macro (which first
// finishes the line): the definition is made, and the tokens before the cut stay.
TEST(TokenizerMacros, TheHostDefinesWhileTheBoundCutsTheLine)
{
    LibRef ref;
    std::string text = sLevels(6) + "M6 M6 y\nnever\n";
    aStream stream = nullptr;
    ASSERT_FALSE(
        aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    ErrorRecorder errors;
    aTokenizer tokenizer = nullptr;
    ASSERT_FALSE(
        aTokenizer_Create(ref, stream, "host.c", aFileAreaUser, errors.proc(), errors.context(), &tokenizer, nullptr));
    size_t taken = 0;
    aToken* token = nullptr;
    aErr code = aErrNone;
    while (!aTokenizer_Next(ref, tokenizer, &token, &code)) {
        EXPECT_STREQ(token->v.identifier, "x");
        aTokenizer_Dispose(ref, tokenizer, token, nullptr);
        if (++taken == 1) {
            aErr defined = aErrUnknown;
            aTokenizer_Define(ref, tokenizer, "B", "x", &defined);
            EXPECT_EQ(defined, aErrNone);
        }
    }
    EXPECT_EQ(code, aErrEOF);
    EXPECT_EQ(taken, size_t{2097152});
    EXPECT_EQ(errors.codes(), std::vector<uint32_t>{aTOKENIZER_ERR_EXPANSIONBOUND}) << errors.text();
    aTokenizer_Destroy(ref, tokenizer, nullptr);
}

// Each use has a budget of its own, so one line may make far more tokens than one use: past
// a million tokens its uses are expanded in order as the caller takes their tokens, not all
// when the line is read. The report of a use near the line's end (a function-like macro
// without "(") comes only once most tokens before it are taken, and a directive after the
// uses acts only once all of them are out.
TEST(TokenizerMacros, ALineOfLargeExpansionsIsExpandedAsItIsTaken)
{
    LibRef ref;
    std::string text = "#define F(a) a\n#define B0 x\n";
    for (int i = 1; i <= 17; ++i) {
        const std::string below = "B" + std::to_string(i - 1);
        text += "#define B" + std::to_string(i) + " " + below + " " + below + "\n";
    }
    constexpr size_t kUses = 9;
    constexpr size_t kPerUse = size_t{1} << 17;
    for (size_t i = 0; i < kUses; ++i) {
        text += "B17 ";
    }
    text += "F #define B17 again\nend\n";
    aStream stream = nullptr;
    ASSERT_FALSE(
        aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    struct Taken {
        size_t tokens = 0;
        size_t atUseReport = SIZE_MAX;
        size_t atDefineReport = SIZE_MAX;
    } taken;
    aTokenizer tokenizer = nullptr;
    ASSERT_FALSE(aTokenizer_Create(
        ref, stream, "wide.c", aFileAreaUser,
        [](uint32_t code, uint32_t, uint32_t, uint32_t, const char* const*, void* context) {
            auto* t = static_cast<Taken*>(context);
            (code == 5 ? t->atUseReport : t->atDefineReport) = t->tokens;
            return aErrNone;
        },
        &taken, &tokenizer, nullptr));
    aToken* token = nullptr;
    aErr code = aErrNone;
    std::string last;
    while (!aTokenizer_Next(ref, tokenizer, &token, &code)) {
        ++taken.tokens;
        last = tokenizer_test::describe(token);
        aTokenizer_Dispose(ref, tokenizer, token, nullptr);
    }
    aTokenizer_Destroy(ref, tokenizer, nullptr);
    EXPECT_EQ(code, aErrEOF);
    EXPECT_EQ(taken.tokens, kUses * kPerUse + 1);
    EXPECT_EQ(last, "id:end");
    EXPECT_GE(taken.atUseReport, (size_t{1} << 20) - kPerUse);
    EXPECT_LE(taken.atUseReport, kUses * kPerUse);
    EXPECT_EQ(taken.atDefineReport, kUses * kPerUse);
}

// Conditionals: "#ifdef" and "#ifndef" skip up to their "#endif", nesting inside skipped text
// as well; the directives that do something are ignored while skipping, unknown ones are not.
TEST(TokenizerDirectives, Conditionals)
{
    const MacroCase cases[] = {
        {"ifdef of an undefined name", "#ifdef U\na\n#endif\nb", "id:b"},
        {"ifndef of an undefined name", "#ifndef U\na\n#endif\nb", "id:a id:b"},
        {"ifdef of a defined name", "#define D\n#ifdef D\na\n#endif", "id:a"},
        {"nested in skipped text", "#define D\n#ifndef D\na\n#ifdef D\nb\n#endif\nc\n#endif\nd", "id:d"},
        {"nested both false", "#ifdef U\n#ifdef V\na\n#endif\nb\n#endif\nc", "id:c"},
        {"stray endif drops its line", "#endif x\ny", "id:y"},
        {"rest of a conditional's line is scanned", "#ifndef U x\n#endif y", "id:x id:y"},
        {"operand must be a name", "#ifdef\nx\n#ifdef 1 y\nz", "id:x id:z"},
        {"operand is not expanded", "#define N M\n#ifdef N\na\n#endif\n#ifdef M\nb\n#endif", "id:a"},
        {"mid-line", "a #ifdef U b\nc\n#endif d", "id:a id:d"},
        {"skipped include", "#ifdef U\n#include \"missing.h\"\n#endif\nz", "id:z"},
        {"skipped long string", "#ifdef U\n\"" + std::string(60, 'l') + "\" /*! doc */\n#endif\nz", "id:z"},
        {"unknown directive in skipped text", "#ifdef U\n#else\n#endif", "", {{11, 2, 1, 2, "test.c", "else"}}},
        {"pragma drops the line", "#pragma once x\ny", "id:y"},
        {"unknown directive drops the line", "#if 1 x\ny", "id:y", {{11, 1, 1, 2, "test.c", "if"}}},
    };
    LibRef ref;
    for (const MacroCase& c : cases) {
        check(ref, c);
    }
}

}  // namespace
