// The tokenizer's scanner and entry points: numbers, strings, escapes, comments, line ends,
// flags and columns, the calling convention, failing streams, allocation failures, hostile
// input, and acpStringIO::concatToken.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ErrName.h"
#include "ErrorRecorder.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "TokenizerRun.h"
#include "aStreamBuffer.h"
#include "aStreamMemory.h"
#include "aTokenizer.h"
#include "aTokenizerInternal.h"
#include "acpStringIO.h"

namespace {

using testkit::fw::ErrorRecorder;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;
using tokenizer_test::joined;
using tokenizer_test::Options;
using tokenizer_test::TokenRun;
using tokenizer_test::tokenize;

using Report = ErrorRecorder::Report;

struct ScanCase {
    const char* name;
    std::string text;
    std::string tokens;
};

// What the scanner makes of a text, case by case.
TEST(TokenizerScan, TokenTable)
{
    const ScanCase cases[] = {
        // numbers
        {"hex assignment", "x = 0x1F;", "id:x s:= i:31 s:;"},
        {"hex either case", "0xaBcD 0xFFFFFFFF", "i:43981 i:4294967295"},
        {"hex wraps", "0x123456789", "i:591751049"},
        {"upper X is no prefix", "0X1", "i:0 id:X1"},
        {"0x without digits resumes after the x", "0xg 0x", "id:g"},
        {"binary", "0b101 0b", "i:5"},
        {"binary stops at 2", "0b12", "i:1 i:2"},
        {"leading zero splits", "017", "i:0 i:17"},
        {"decimal wraps", "4294967296 4294967297", "i:0 i:1"},
        {"float", "1.5", "f:1.5"},
        {"trailing point", "3.", "f:3"},
        {"leading point", ".5 .", "f:0.5 s:."},
        {"zero point", "0.25", "f:0.25"},
        {"exponent", "1.5e2 2.5E-1", "f:150 f:0.25"},
        {"plus sign ends the number", "1.5e+3", "f:1.5 s:+ i:3"},
        {"bare e is eaten", "1.5e 1.5ex", "f:1.5 f:1.5 id:x"},
        {"no exponent after an integer", "1e5", "i:1 id:e5"},
        {"dotted run", "1.2.3", "i:1 s:. i:2 s:. i:3"},
        {"dotted run then float", "1.2.3 4.5", "i:1 s:. i:2 s:. i:3 f:4.5"},
        {"zero-led dotted run", "0.1.2", "i:0 s:. i:1 s:. i:2"},
        // A dotted run splits up to its first character that is neither a digit nor a dot.
        {"run ending in a dot, then a float", "version 1.2.3. ratio 0.5",
         "id:version i:1 s:. i:2 s:. i:3 s:. id:ratio f:0.5"},
        {"short run ending in a dot", "1.2. 3.5 .5", "i:1 s:. i:2 s:. f:3.5 f:0.5"},
        {"run ending in two dots", "1..;2.5", "i:1 s:. s:. s:; f:2.5"},
        {"next line after a run", "1.2.3.\n0.5", "i:1 s:. i:2 s:. i:3 s:. f:0.5"},
        {"next line after a dropped run", "#define 1.2.3.\n0.5", "f:0.5"},
        {"quoted character", "'A' 'AB'", "i:65 s:' id:AB"},
        {"quoted blank", "' '", "i:32"},
        {"quoted escape", "'\\t'", "i:9"},
        // identifiers and specials
        {"identifier", "_a1 b_2", "id:_a1 id:b_2"},
        {"47 characters", std::string(47, 'a') + " z", "id:" + std::string(47, 'a') + " id:z"},
        {"48 characters end the line", std::string(48, 'a') + " z\ny", "id:y"},
        {"specials", "( ) { } [ ] ; , + - * ! ~ ^ @ ? : = < > | & % \\ $", "s:( s:) s:{ s:} s:[ s:] s:; s:, "
                                                                           "s:+ s:- s:* s:! s:~ s:^ s:@ s:? s:: "
                                                                           "s:= s:< s:> s:| s:& s:% s:\\ s:$"},
        {"high bytes are specials", "a\xC3\xA9", "id:a s:\xC3 s:\xA9"},
        {"grave accent ends the line", "a ` b\nc", "id:a id:c"},
        {"control byte ends the line", std::string("a \x01 b\nc"), "id:a id:c"},
        {"hash without name", "# x #1", "id:x i:1"},
        {"directive name", "#pragma anything", ""},
        // strings
        {"string", "\"hello world\"", "str:hello world"},
        {"string escapes", "\"q\\\"b\\\\t\\a\\r\"", "str:q\"b\\t\a\r"},
        {"reader escapes in strings", "\"a\\tb\\nc\"", "str:a\tb\nc"},
        {"doubled backslash stays a backslash", "\"C:\\\\new\"", "str:C:\\new"},
        {"unterminated string", "\"abc\nx", "id:x"},
        {"40 characters", "\"" + std::string(40, 'x') + "\"", "str:" + std::string(40, 'x')},
        // comments and line ends
        {"line comment", "a // b c\nd", "id:a id:d"},
        {"block comment", "a /* b */ c", "id:a id:c"},
        {"block comment across lines", "a /* b\nc\n*/ d", "id:a id:d"},
        {"CR LF", "a\r\nb\rc\n\rd", "id:a id:b id:c id:d"},
        {"backslash joins lines", "ab\\\ncd", "id:abcd"},
        {"reader newline outside strings", "a\\nb", "id:a nl id:b"},
        {"reader tab is a blank", "a\\tb", "id:a id:b"},
        {"doubled backslash outside strings", "\\\\n", "s:\\ s:\\ id:n"},
    };
    LibRef ref;
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenRun run = tokenize(ref, c.text);
        EXPECT_EQ(joined(run.tokens), c.tokens);
        EXPECT_EQ(run.end, aErrEOF);
    }
}

struct PlaceCase {
    const char* name;
    std::string text;
    std::string tokens;
    std::string places; // line:column/flags of each token
};

// Lines, columns and flags: bit 0 for blanks before a token and for the first token of
// every line after the first, bit 1 for "3.", bit 2 for hexadecimal.
TEST(TokenizerScan, FlagsColumnsAndLines)
{
    const PlaceCase cases[] = {
        {"blanks", "a  b\tc+d", "id:a id:b id:c s:+ id:d", "1:1/0 1:4/1 1:6/1 1:7/0 1:8/0"},
        {"line starts", "a\n b\nc", "id:a id:b id:c", "1:1/0 2:2/1 3:1/1"},
        {"number flags", "0x10 3. 3.5", "i:16 f:3 f:3.5", "1:1/4 1:6/3 1:9/1"},
        {"empty lines count", "\n\n\r\n\rx", "id:x", "5:1/1"},
        {"comment before a token", "/* c */x", "id:x", "1:8/0"},
        {"joined line keeps counting", "a\\\nb\nc", "id:ab id:c", "1:1/0 3:1/1"},
        {"lines after a block comment", "a /*\n\n*/ b\nc", "id:a id:b id:c", "1:1/0 3:4/1 4:1/1"},
        {"CR then a byte", "a\rb", "id:a id:b", "1:1/0 2:1/1"},
    };
    LibRef ref;
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenRun run = tokenize(ref, c.text);
        EXPECT_EQ(joined(run.tokens), c.tokens);
        EXPECT_EQ(joined(run.places), c.places);
    }
}

struct ReportCase {
    const char* name;
    std::string text;
    std::string tokens;
    std::vector<Report> reports;
};

// Scanning problems reach the error procedure with their code, place, severity, file name and
// detail text, and the offending token goes.
TEST(TokenizerScan, Reports)
{
    const ReportCase cases[] = {
        {"unknown escape", "a \"x\\qy\" b", "id:a id:b", {{10, 1, 3, 2, "test.c", "q"}}},
        {"every unknown escape", "\"\\q\\w\"", "", {{10, 1, 1, 2, "test.c", "q"}, {10, 1, 1, 2, "test.c", "w"}}},
        {"input ends inside a comment", "a\n/* open\n", "id:a", {{1, 2, 1, 1, "test.c", ""}}},
        {"documentation without a word", "/*! \n */x", "id:x", {{12, 1, 1, 1, "test.c", ""}}},
        {"unknown directive", "#else\nx", "id:x", {{11, 1, 1, 2, "test.c", "else"}}},
    };
    LibRef ref;
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenRun run = tokenize(ref, c.text);
        EXPECT_EQ(joined(run.tokens), c.tokens);
        EXPECT_EQ(run.errors.reports(), c.reports) << run.errors.text();
    }
}

// A documentation comment: its first word, its whole text, and the line of the comment's
// start less one plus the line breaks before the word.
TEST(TokenizerScan, DocumentationComments)
{
    LibRef ref;
    std::string text = "x\n/*! first word\n more */ y\n/*!\n\n  late */";
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    aTokenizer t = nullptr;
    ASSERT_FALSE(aTokenizer_Create(ref, stream, "doc.h", aFileAreaUser, nullptr, nullptr, &t, nullptr));
    struct Want {
        std::string word;
        std::string text;
        uint32_t line;
    };
    const Want wants[] = {{"first", " first word\n more ", 1}, {"late", "\n\n  late ", 5}};
    std::vector<std::string> seen;
    size_t doc = 0;
    aToken* token = nullptr;
    while (!aTokenizer_Next(ref, t, &token, nullptr)) {
        seen.push_back(tokenizer_test::describe(token));
        if (token->kind == aTOKEN_DOCUMENTATION && doc < 2) {
            const Want& w = wants[doc++];
            EXPECT_EQ(token->v.documentation->word, w.word);
            size_t count = 0;
            unsigned char* data = nullptr;
            ASSERT_FALSE(aStreamBuffer_Get(ref, token->v.documentation->text, &count, &data, nullptr));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), w.text);
            EXPECT_EQ(token->line, w.line);
            aTokenInfo info{};
            ASSERT_FALSE(aToken_GetInfo(ref, token, &info, nullptr));
            EXPECT_STREQ(info.kindName, "reference documentation info");
        }
        aTokenizer_Dispose(ref, t, token, nullptr);
    }
    EXPECT_EQ(joined(seen), "id:x doc:first id:y doc:late");
    EXPECT_FALSE(aTokenizer_Destroy(ref, t, nullptr));
}

// Floats as the scanner computes them: single-precision digits, the exponent in double.
TEST(TokenizerScan, FloatValues)
{
    struct Case {
        const char* text;
        float value;
    };
    const Case cases[] = {
        {"0.1", 0.1f},        {"12.75", 12.75f},     {"1.0e-2", 0.01f},   {"1.0e38", 1.0e38f},
        {"1.0e39", HUGE_VALF}, {"1.0e-50", 0.0f},     {"0.0e999999999", 0.0f},
        {"1.0e999999999", HUGE_VALF}, {"1.0e-999999999", 0.0f}, {"1.0e99999999999999999999", HUGE_VALF},
        // Exponent digits saturate rather than wrap round to 1.
        {"1.0e4294967297", HUGE_VALF}, {"1.0e-4294967297", 0.0f},
    };
    LibRef ref;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        aStream stream = nullptr;
        ASSERT_FALSE(
            aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
        aTokenizer t = nullptr;
        ASSERT_FALSE(aTokenizer_Create(ref, stream, "f", aFileAreaUser, nullptr, nullptr, &t, nullptr));
        aToken* token = nullptr;
        ASSERT_FALSE(aTokenizer_Next(ref, t, &token, nullptr));
        EXPECT_EQ(token->kind, static_cast<uint32_t>(aTOKEN_FLOAT));
        EXPECT_FLOAT_EQ(token->v.floatValue, c.value);
        aTokenizer_Dispose(ref, t, token, nullptr);
        aErr code = aErrNone;
        EXPECT_TRUE(aTokenizer_Next(ref, t, &token, &code));
        EXPECT_EQ(code, aErrEOF);
        aTokenizer_Destroy(ref, t, nullptr);
    }
}

// Hostile numbers and lines cost time in proportion to their bytes: an exponent of a billion
// returns at once, and a line of megabytes (one string, one run of tokens, one comment) is
// read without quadratic copying.
TEST(TokenizerScan, HostileSizesStayLinear)
{
    LibRef ref;
    const auto start = std::chrono::steady_clock::now();
    std::string exponents;
    for (int i = 0; i < 20; ++i) {
        exponents += "1.0e999999999 1.0e-999999999 ";
    }
    const TokenRun numbers = tokenize(ref, exponents);
    EXPECT_EQ(numbers.tokens.size(), 40u);

    // Lines of up to 4 MiB are read; a longer one ends its source.
    const size_t big = (4u << 20) - 64;
    const TokenRun longString = tokenize(ref, "\"" + std::string(big, 's') + "\" x");
    ASSERT_EQ(longString.tokens.size(), 2u);
    EXPECT_EQ(longString.tokens[0].size(), 4 + big);

    std::string manyTokens;
    manyTokens.reserve(big);
    while (manyTokens.size() < big) {
        manyTokens += "ab 12 + ";
    }
    const TokenRun line = tokenize(ref, manyTokens);
    EXPECT_EQ(line.tokens.size(), 3 * (big / 8));

    const TokenRun comment = tokenize(ref, "/*! word " + std::string(big, 'c') + " */ z");
    EXPECT_EQ(joined(comment.tokens), "doc:word id:z");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 20.0);
}

// The calling convention: bad arguments give aErrParam and leave the out-values alone.
TEST(TokenizerApi, BadArguments)
{
    LibRef ref;
    std::string text = "a";
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    aTokenizer t = nullptr;
    aErr code = aErrNone;
    const std::string longName(127, 'n');
    EXPECT_TRUE(aTokenizer_Create(nullptr, stream, "s", aFileAreaUser, nullptr, nullptr, &t, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Create(ref, nullptr, "s", aFileAreaUser, nullptr, nullptr, &t, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Create(ref, stream, nullptr, aFileAreaUser, nullptr, nullptr, &t, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Create(ref, stream, longName.c_str(), aFileAreaUser, nullptr, nullptr, &t, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Create(ref, stream, "s", aFileAreaUser, nullptr, nullptr, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_EQ(t, nullptr);
    // A refused create leaves the stream to its owner; a name of 126 characters is accepted.
    ASSERT_FALSE(aTokenizer_Create(ref, stream, longName.substr(1).c_str(), aFileAreaUser, nullptr, nullptr, &t, &code));

    aToken* token = nullptr;
    EXPECT_TRUE(aTokenizer_Next(nullptr, t, &token, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Next(ref, nullptr, &token, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Next(ref, t, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_PushBack(ref, t, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Dispose(ref, t, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aTokenizer_Destroy(nullptr, t, &code));
    EXPECT_EQ(code, aErrParam);
    aTokenInfo info{};
    EXPECT_TRUE(aToken_GetInfo(ref, nullptr, &info, &code));
    EXPECT_EQ(code, aErrParam);

    struct DefineCase {
        const char* name;
        const char* value;
        aErr code;
    };
    const DefineCase defines[] = {
        {nullptr, "1", aErrParam}, {"", "1", aErrParam}, {"N", nullptr, aErrParam}, {"N", "1", aErrNone},
        {"N", "2", aErrDuplicate}, {"E", "", aErrNone},  {"E", "", aErrDuplicate},
    };
    for (const DefineCase& d : defines) {
        SCOPED_TRACE(d.name != nullptr ? d.name : "(null)");
        aTokenizer_Define(ref, t, d.name, d.value, &code);
        EXPECT_EQ(code, d.code);
    }
    EXPECT_FALSE(aTokenizer_Destroy(ref, t, &code));
}

// Next hands tokens out in order, PushBack makes a token the next one again, and after the
// end every call answers aErrEOF; GetInfo names each kind.
TEST(TokenizerApi, NextPushBackAndInfo)
{
    LibRef ref;
    std::string text = "a 1 2.5 + \"s\" \\n";
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    aTokenizer t = nullptr;
    ASSERT_FALSE(aTokenizer_Create(ref, stream, "info.c", aFileAreaUser, nullptr, nullptr, &t, nullptr));
    aToken* first = nullptr;
    ASSERT_FALSE(aTokenizer_Next(ref, t, &first, nullptr));
    ASSERT_FALSE(aTokenizer_PushBack(ref, t, first, nullptr));
    const char* const names[] = {"identifier", "integer", "float", "special character", "string", "newline"};
    for (const char* name : names) {
        aToken* token = nullptr;
        ASSERT_FALSE(aTokenizer_Next(ref, t, &token, nullptr));
        aTokenInfo info{};
        info.reserved = &info;
        ASSERT_FALSE(aToken_GetInfo(ref, token, &info, nullptr));
        EXPECT_STREQ(info.kindName, name);
        EXPECT_STREQ(info.sourceName, "info.c");
        EXPECT_EQ(info.reserved, nullptr);
        EXPECT_EQ(info.line, 1u);
        EXPECT_EQ(info.column, token->column);
        aTokenizer_Dispose(ref, t, token, nullptr);
    }
    for (int i = 0; i < 3; ++i) {
        aToken* token = nullptr;
        aErr code = aErrNone;
        EXPECT_TRUE(aTokenizer_Next(ref, t, &token, &code));
        EXPECT_EQ(code, aErrEOF);
    }
    aToken odd{};
    odd.kind = 99;
    aTokenInfo info{};
    ASSERT_FALSE(aToken_GetInfo(ref, &odd, &info, nullptr));
    EXPECT_STREQ(info.kindName, "invalid");
    EXPECT_STREQ(info.sourceName, "");
    EXPECT_FALSE(aTokenizer_Destroy(ref, t, nullptr));
}

// A source that fails at a line's start ends as its end does, and a failure inside a line ends
// the line: the reader does not go round on a stream that keeps answering aErrNotReady or
// aErrIO (here a thousand times before its end) making empty lines.
TEST(TokenizerStreams, FailingSourcesEnd)
{
    struct Case {
        const char* name;
        const char* bytes;
        aErr failure;
        const char* tokens;
    };
    const Case cases[] = {
        {"not ready at once", "", aErrNotReady, ""},
        {"not ready after a line", "a b\n", aErrNotReady, "id:a id:b"},
        {"not ready inside a line", "a b", aErrNotReady, "id:a id:b"},
        {"I/O error after a line", "a\r\n", aErrIO, "id:a"},
        {"I/O error inside a line", "a \"open", aErrIO, "id:a"},
    };
    LibRef ref;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* scripted = new ScriptedFwStream(ref);
        scripted->bytes(c.bytes);
        for (int i = 0; i < 1000; ++i) {
            scripted->code(c.failure);
        }
        TokenRun run;
        tokenizer_test::runStream(ref, scripted->stream(), Options(), run);
        EXPECT_EQ(joined(run.tokens), c.tokens);
        EXPECT_EQ(run.end, aErrEOF);
        // The tokenizer destroyed the stream with itself.
        EXPECT_TRUE(scripted->destroyed());
        EXPECT_LT(scripted->getCalls(), 20u);
        delete scripted;
    }
}

// Allocation failures at every step of a run give aErrMemory (or a shorter run), never a
// crash or a leak, and a create that fails still releases the stream it was given.
TEST(TokenizerStreams, AllocationFailures)
{
    LibRef ref;
    {
        ScriptedFwStream scripted(ref);
        aTokenizer t = nullptr;
        aErr code = aErrNone;
        {
            FailAllocations fail(0, 1);
            EXPECT_TRUE(aTokenizer_Create(ref, scripted.stream(), "s", aFileAreaUser, nullptr, nullptr, &t, &code));
        }
        EXPECT_EQ(code, aErrMemory);
        EXPECT_TRUE(scripted.destroyed());
    }
    const std::string text = "#define F(a,b) a b \"" + std::string(40, 'l') + "\"\n"
                             "#define G 1.5 /*! doc */\nF(G, x) /*! word text */ \"short\" 'c' 1.2.3\n";
    const TokenRun clean = tokenize(ref, text);
    ASSERT_EQ(clean.end, aErrEOF);
    bool sawMemory = false;
    for (unsigned long skip = 0; skip < 200; ++skip) {
        SCOPED_TRACE(skip);
        std::string copy = text;
        aStream stream = nullptr;
        ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(copy.data()), copy.size(), &stream,
                                          nullptr));
        TokenRun run;
        aTokenizer t = nullptr;
        aErr code = aErrNone;
        {
            FailAllocations fail(skip, 1);
            if (aTokenizer_Create(ref, stream, "m", aFileAreaUser, nullptr, nullptr, &t, &code)) {
                EXPECT_EQ(code, aErrMemory);
                sawMemory = true;
                continue;
            }
            for (;;) {
                aToken* token = nullptr;
                if (aTokenizer_Next(ref, t, &token, &code)) {
                    break;
                }
                run.tokens.push_back(tokenizer_test::describe(token));
                aTokenizer_Dispose(ref, t, token, nullptr);
            }
        }
        if (code == aErrMemory) {
            sawMemory = true;
        } else {
            EXPECT_EQ(code, aErrEOF);
        }
        aTokenizer_Destroy(ref, t, nullptr);
    }
    EXPECT_TRUE(sawMemory);
}

// The token lists the XML reader keeps tokens in: copies own their text (a long string gets a
// buffer of its own, so the copy outlives the original), taking from an empty list is
// aErrNotFound, and an error goes to a stream as "error(line:column):" and the message.
TEST(TokenizerLists, CopiesAndErrorOutput)
{
    LibRef ref;
    const std::string longText(45, 'L');
    std::string text = "a \"" + longText + "\" \"short\" /*! word rest */";
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    aTokenizer t = nullptr;
    ASSERT_FALSE(aTokenizer_Create(ref, stream, "l", aFileAreaUser, nullptr, nullptr, &t, nullptr));
    aTokenList* list = nullptr;
    aTokenList* copies = nullptr;
    ASSERT_EQ(aTokenList_Create(t, &list), aErrNone);
    ASSERT_EQ(aTokenList_Create(t, &copies), aErrNone);
    aToken* token = nullptr;
    while (!aTokenizer_Next(ref, t, &token, nullptr)) {
        ASSERT_EQ(aTokenList_Add(list, token), aErrNone);
    }
    ASSERT_EQ(aTokenList_AddListCopy(copies, list), aErrNone);
    aToken* placed = nullptr;
    ASSERT_EQ(aTokenList_AddCopy(copies, list->first, 7, 9, &placed), aErrNone);
    EXPECT_EQ(tokenizer_test::place(placed), "7:9/0");
    ASSERT_EQ(aTokenList_Destroy(list), aErrNone);
    std::vector<std::string> seen;
    while (aTokenList_GetFirst(copies, &token) == aErrNone) {
        seen.push_back(tokenizer_test::describe(token));
        if (token->kind == aTOKEN_DOCUMENTATION) {
            unsigned char* data = nullptr;
            ASSERT_FALSE(aStreamBuffer_Get(ref, token->v.documentation->text, nullptr, &data, nullptr));
            EXPECT_STREQ(reinterpret_cast<char*>(data), " word rest ");
        }
        aTokenizer_Dispose(ref, t, token, nullptr);
    }
    EXPECT_EQ(joined(seen), "id:a str:" + longText + " str:short doc:word id:a");
    EXPECT_EQ(aTokenList_GetFirst(copies, &token), aErrNotFound);
    EXPECT_EQ(aTokenList_Destroy(copies), aErrNone);
    EXPECT_FALSE(aTokenizer_Destroy(ref, t, nullptr));

    aStream out = nullptr;
    ASSERT_FALSE(aStreamBuffer_Create(ref, 16, &out, nullptr));
    EXPECT_EQ(aTokenizerInternal_OutputError(out, 12, 5, "expected \"=\" equal token"), aErrNone);
    size_t count = 0;
    unsigned char* data = nullptr;
    ASSERT_FALSE(aStreamBuffer_Get(ref, out, &count, &data, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "error(12:5):\nexpected \"=\" equal token\n");
    aStream_Destroy(ref, out, nullptr);
}

// concatToken writes tokens back as text: a SPACE where blanks came before (not at the start),
// hexadecimal as written, "3." for a float without fraction digits, strings in quotes.
TEST(TokenizerConcat, TokensAsText)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"x = 0x1F;", "x = 0x1F;"},
        {"  lead", "lead"},
        {"f(1,2)", "f(1,2)"},
        {"3. + 2.5", "3. + 2.5"},
        {"4294967295 0xffffffff", "-1 0xFFFFFFFF"},
        {"\"quoted text\" 'A'", "\"quoted text\" 65"},
        // The documentation token adds only the SPACE before it.
        {"a /*! doc */ b", "a  b"},
        {"3.e2 2.50 -7.", "300. 2.5 -7."},
    };
    LibRef ref;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        aStream stream = nullptr;
        ASSERT_FALSE(
            aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
        aTokenizer t = nullptr;
        ASSERT_FALSE(aTokenizer_Create(ref, stream, "c", aFileAreaUser, nullptr, nullptr, &t, nullptr));
        unsigned char none = 0;
        aStream empty = nullptr;
        ASSERT_FALSE(aStream_CreateMemory(ref, &none, 0, &empty, nullptr));
        acpStringIO out(empty);
        aStream_Destroy(ref, empty, nullptr);
        aToken* token = nullptr;
        while (!aTokenizer_Next(ref, t, &token, nullptr)) {
            out.concatToken(token);
            aTokenizer_Dispose(ref, t, token, nullptr);
        }
        EXPECT_STREQ(out.text(), c.expected);
        aTokenizer_Destroy(ref, t, nullptr);
    }
}

}  // namespace
