// The URL filter: its five escapes both ways and back again, escapes it does not know, and
// escapes cut by a pause or the end of the inner stream.
#include <gtest/gtest.h>

#include <string>

#include "ErrName.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStream.h"
#include "aStreamURL.h"

namespace {

using testkit::fw::errName;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

aStream makeFilter(void* ref, aStream inner, unsigned direction)
{
    aStream filter = nullptr;
    aErr err = aErrNone;
    if (aStream_CreateURLFilter(ref, inner, direction, &filter, &err)) {
        ADD_FAILURE() << "aStream_CreateURLFilter: " << errName(err);
    }
    return filter;
}

// Each get of a reading filter over the scripted inner stream, as text: the byte, or the
// code's name in brackets; stops after the first aErrEOF.
std::string readEach(void* ref, ScriptedFwStream& inner, size_t limit = 100)
{
    aStream reader = makeFilter(ref, inner, 0);
    std::string got;
    for (size_t i = 0; i < limit; i++) {
        unsigned char byte = 0;
        aErr err = aErrNone;
        if (!aStream_Read(ref, reader, &byte, 1, &err)) {
            got += static_cast<char>(byte);
            continue;
        }
        got += std::string("[") + errName(err) + "]";
        if (err == aErrEOF) {
            break;
        }
    }
    EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
    return got;
}

TEST(aStreamURL, TheWriterEscapesTheFiveCharactersAndNothingElse)
{
    LibRef ref;
    const struct {
        std::string data;
        std::string expected;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"},
        {"\"+", "%22%2B"},
        // "%" starts every escape, so it is escaped too.
        {"50%2F off, 100%", "50%252F%20off,%20100%25"},
        // Other reserved characters and bytes above 127 pass as they are.
        {"?&=#\xff", "?&=#\xff"},
        {std::string("\0\n", 2), std::string("\0\n", 2)},
    };
    for (const auto& c : cases) {
        ScriptedFwStream inner(ref);
        aStream writer = makeFilter(ref, inner, 1);
        aErr err = aErrNone;
        EXPECT_FALSE(aStream_Write(ref, writer, reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(),
                                   &err))
            << errName(err);
        EXPECT_FALSE(aStream_Destroy(ref, writer, &err));
        EXPECT_EQ(inner.received(), c.expected);
    }
}

TEST(aStreamURL, AWriterStopsAnEscapeAtTheFirstFailedPut)
{
    LibRef ref;
    ScriptedFwStream inner(ref);
    inner.failPutAt(3, aErrWrite);
    aStream writer = makeFilter(ref, inner, 1);
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_Write(ref, writer, reinterpret_cast<const unsigned char*>("a/b"), 3, &err));
    EXPECT_EQ(err, aErrWrite);
    EXPECT_EQ(inner.received(), "a%");
    EXPECT_EQ(inner.putCalls(), 3u);
    aStream_Destroy(ref, writer, nullptr);
}

TEST(aStreamURL, TheReaderUndoesTheFiveEscapesAndRefusesOthers)
{
    LibRef ref;
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"the five", "a%20b%22c%2Bd%2Fe%25f", "a b\"c+d/e%f"},
        {"plain bytes", "abc+ /\xff", "abc+ /\xff"},
        // The pair is read whole before it is judged; the reader goes on after it.
        {"lower-case hex", "%2fx", "[aErrIO]x"},
        {"another escape", "%41x", "[aErrIO]x"},
        {"another second character", "%21x", "[aErrIO]x"},
        {"the end after the percent sign", "a%", "a[aErrIO]"},
        {"the end inside the pair", "a%2", "a[aErrIO]"},
    };
    for (const auto& c : cases) {
        ScriptedFwStream inner(ref);
        inner.bytes(c.text);
        const std::string got = readEach(ref, inner, c.text.size() + 1);
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what;
    }
    // Escapes and plain bytes, then the end, then the end again.
    ScriptedFwStream inner(ref);
    inner.bytes("%20z");
    EXPECT_EQ(readEach(ref, inner), " z[aErrEOF]");
    // Other codes of the inner stream come through as they are.
    ScriptedFwStream failing(ref);
    failing.bytes("%2").code(aErrConnection).bytes("0").code(aErrEOF);
    EXPECT_EQ(readEach(ref, failing), "[aErrConnection] [aErrEOF]");
}

TEST(aStreamURL, WhatTheWriterWritesTheReaderReadsBack)
{
    LibRef ref;
    std::string everyByte;
    for (int c = 0; c < 256; c++) {
        everyByte += static_cast<char>(c);
    }
    const std::string texts[] = {"50%2F off, 100%", "%%25%", "%20", everyByte};
    for (const std::string& text : texts) {
        ScriptedFwStream written(ref);
        aStream writer = makeFilter(ref, written, 1);
        EXPECT_FALSE(aStream_Write(ref, writer, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                   nullptr));
        EXPECT_FALSE(aStream_Destroy(ref, writer, nullptr));
        ScriptedFwStream inner(ref);
        inner.bytes(written.received());
        EXPECT_EQ(readEach(ref, inner, text.size() + 1), text + "[aErrEOF]") << testing::PrintToString(text);
    }
}

TEST(aStreamURL, AReaderKeepsAPartialEscapeAcrossNotReady)
{
    LibRef ref;
    ScriptedFwStream inner(ref);
    inner.bytes("a%").code(aErrNotReady).bytes("2").code(aErrNotReady).bytes("F%2").code(aErrNotReady).bytes(
        "0b");
    EXPECT_EQ(readEach(ref, inner), "a[aErrNotReady][aErrNotReady]/[aErrNotReady] b[aErrEOF]");
}

}  // namespace
