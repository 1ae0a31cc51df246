// The base64 filter: its text against another encoder's, line breaks and padding, a reader
// over text that arrives in pieces, and the codes of the inner stream.
#include <gtest/gtest.h>

#include <string>

#include "ErrName.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStream.h"
#include "aStreamBase64.h"

namespace {

using testkit::fw::errName;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

const unsigned char* bytesOf(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

aStream makeFilter(void* ref, aStream inner, unsigned direction)
{
    aStream filter = nullptr;
    aErr err = aErrNone;
    if (aStream_CreateBase64Filter(ref, inner, direction, &filter, &err)) {
        ADD_FAILURE() << "aStream_CreateBase64Filter: " << errName(err);
    }
    return filter;
}

// What a writing filter puts into its inner stream for data, destroy included.
std::string encode(void* ref, const std::string& data)
{
    ScriptedFwStream inner(ref);
    aStream writer = makeFilter(ref, inner, 1);
    aErr err = aErrNone;
    EXPECT_FALSE(aStream_Write(ref, writer, bytesOf(data), data.size(), &err)) << errName(err);
    EXPECT_FALSE(aStream_Destroy(ref, writer, &err)) << errName(err);
    return inner.received();
}

// Everything a reading filter delivers over the text; the code that ended it goes to end.
std::string decode(void* ref, const std::string& text, aErr& end)
{
    ScriptedFwStream inner(ref);
    inner.bytes(text);
    aStream reader = makeFilter(ref, inner, 0);
    std::string got;
    unsigned char byte = 0;
    while (!aStream_Read(ref, reader, &byte, 1, &end)) {
        got += static_cast<char>(byte);
    }
    EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
    return got;
}

std::string allBytes(size_t n)
{
    std::string data;
    for (size_t i = 0; i < n; i++) {
        data += static_cast<char>(i);
    }
    return data;
}

// bytes 0 to 199 as coreutils' `base64 -w76` and Python's base64.encodebytes write them, with
// each line's LF made CR LF; the last line has no line end, since 200 is no multiple of 57.
const char kTwoHundredBytes[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
    "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx\r\n"
    "cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq\r\n"
    "q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsc=";

TEST(aStreamBase64, TheWriterPadsTheLastGroupAndBreaksLinesAfterEvery76thCharacter)
{
    LibRef ref;
    const std::string line57 = allBytes(57);
    const std::string chars76 = encode(ref, line57).substr(0, 76);
    const struct {
        std::string data;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"Many", "TWFueQ=="},
        // 57 bytes make a full line: its break is written at once, not by the destroy.
        {line57, chars76 + "\r\n"},
        {line57 + "M", chars76 + "\r\nTQ=="},
        {line57 + line57, chars76 + "\r\n" + chars76 + "\r\n"},
        // The 76th character is the destroy's "=": the output ends without a break.
        {allBytes(56), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc="},
        {allBytes(200), kTwoHundredBytes},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(ref, c.data), c.expected) << c.data.size() << " bytes";
    }
    EXPECT_EQ(chars76, std::string(kTwoHundredBytes, 76));
}

TEST(aStreamBase64, AWriterStopsTheGroupAtTheFirstFailedPut)
{
    LibRef ref;
    ScriptedFwStream inner(ref);
    inner.failPutAt(2, aErrWrite);
    aStream writer = makeFilter(ref, inner, 1);
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_Write(ref, writer, bytesOf("Man"), 3, &err));
    EXPECT_EQ(err, aErrWrite);
    EXPECT_EQ(inner.received(), "T");
    // The failed group is gone; the next one is whole.
    EXPECT_FALSE(aStream_Write(ref, writer, bytesOf("Man"), 3, &err)) << errName(err);
    EXPECT_EQ(inner.received(), "TTWFu");
    EXPECT_FALSE(aStream_Destroy(ref, writer, &err));
    // A put failing in the destroy's group is its answer.
    ScriptedFwStream last(ref);
    last.failPutAt(3, aErrConnection);
    writer = makeFilter(ref, last, 1);
    EXPECT_FALSE(aStream_Write(ref, writer, bytesOf("M"), 1, &err));
    EXPECT_TRUE(aStream_Destroy(ref, writer, &err));
    EXPECT_EQ(err, aErrConnection);
    EXPECT_EQ(last.received(), "TQ");
}

TEST(aStreamBase64, TheReaderSkipsWhatIsNoBase64AndEndsAtThePadding)
{
    LibRef ref;
    const struct {
        const char* what;
        std::string text;
        std::string expected;
        aErr end;
    } cases[] = {
        {"another encoder's lines", kTwoHundredBytes, allBytes(200), aErrEOF},
        {"LF line ends and blanks", "TW Fu\nTW\tE=\n", "ManMa", aErrEOF},
        {"bytes with the top bit set", "\xc3TW\xa9" "Fu", "Man", aErrEOF},
        {"padding of two", "TQ==", "M", aErrEOF},
        {"text after the padding is not read", "TQ==TWFu", "M", aErrEOF},
        {"a leading '=' is skipped", "=TWFu", "Man", aErrEOF},
        {"the end between groups", "TWFu", "Man", aErrEOF},
        // A last group without its padding: 2 characters carry a byte, 3 carry two.
        {"two characters at the end", "TWFuTW", "ManM", aErrEOF},
        {"three characters at the end", "QUJDREU", "ABCDE", aErrEOF},
        {"two characters then a line end", "QUJDRA\r\n", "ABCD", aErrEOF},
        {"one '=' of two", "QUJDRA=", "ABCD", aErrEOF},
        {"a short group alone", "TQ", "M", aErrEOF},
        // One character is less than a byte.
        {"one character at the end", "TWFuT", "Man", aErrIO},
        {"one character alone", "T\n", "", aErrIO},
        {"'=' after one character", "TWFuT=", "Man", aErrIO},
        {"'==' after one character", "T==", "", aErrIO},
        {"'=' after one character, more after it", "TWFuT=WFu", "Man", aErrIO},
        // Padding ends its group: only more padding may follow it there, else the group would
        // decode into bits that were never encoded.
        {"a character after one '='", "aG=V", "", aErrIO},
        {"a character after '=' in a later group", "aGVsbA=Vs", "hel", aErrIO},
        {"a character after '=' past a line break", "aG=\r\nV", "", aErrIO},
        {"'=' again after the character", "aG=V=", "", aErrIO},
        {"two '='", "aG==", "h", aErrEOF},
        {"one '='", "aG=", "h", aErrEOF},
        {"no '='", "aG", "h", aErrEOF},
        {"one '=' then a line break", "aG=\r\n", "h", aErrEOF},
        {"one '=' of three characters", "aGV=", "he", aErrEOF},
        {"full groups then a padded one", "aGVsbA==", "hell", aErrEOF},
        {"padded groups one after another", "aGk=aGk=", "hi", aErrEOF},
    };
    for (const auto& c : cases) {
        aErr end = aErrNone;
        EXPECT_EQ(decode(ref, c.text, end), c.expected) << c.what;
        EXPECT_EQ(end, c.end) << c.what << ": " << errName(end);
    }
    // The end stays the end; an inner failure comes through as it is.
    ScriptedFwStream inner(ref);
    inner.bytes("TQ==TWFu");
    aStream reader = makeFilter(ref, inner, 0);
    unsigned char byte = 0;
    aErr err = aErrNone;
    EXPECT_FALSE(aStream_Read(ref, reader, &byte, 1, &err));
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(aStream_Read(ref, reader, &byte, 1, &err));
        EXPECT_EQ(err, aErrEOF);
    }
    aStream_Destroy(ref, reader, nullptr);
    ScriptedFwStream failing(ref);
    failing.bytes("TW").code(aErrConnection);
    reader = makeFilter(ref, failing, 0);
    EXPECT_TRUE(aStream_Read(ref, reader, &byte, 1, &err));
    EXPECT_EQ(err, aErrConnection);
    aStream_Destroy(ref, reader, nullptr);
}

TEST(aStreamBase64, AReaderKeepsAPartialGroupAcrossNotReady)
{
    LibRef ref;
    const std::string text = kTwoHundredBytes;
    // A pause after every character, so every group is cut at every place.
    ScriptedFwStream inner(ref);
    for (char c : text) {
        inner.bytes(std::string(1, c)).code(aErrNotReady);
    }
    aStream reader = makeFilter(ref, inner, 0);
    std::string got;
    unsigned char block[5];
    aErr err = aErrNone;
    for (size_t calls = 0; calls < 2 * text.size() + 100; calls++) {
        if (!aStream_Read(ref, reader, block, sizeof block, &err)) {
            got.append(reinterpret_cast<char*>(block), sizeof block);
        } else if (err != aErrNotReady) {
            break;
        }
    }
    EXPECT_EQ(err, aErrEOF);
    got.append(reinterpret_cast<char*>(block), 200 - got.size());
    EXPECT_EQ(got, allBytes(200));
    aStream_Destroy(ref, reader, nullptr);
}

TEST(aStreamBase64, WhatTheWriterWritesTheReaderReadsBackWithOrWithoutPadding)
{
    LibRef ref;
    for (size_t n = 0; n <= 180; n++) {
        std::string data;
        for (size_t i = 0; i < n; i++) {
            data += static_cast<char>(i * 97 + n);
        }
        const std::string text = encode(ref, data);
        aErr end = aErrNone;
        EXPECT_EQ(decode(ref, text, end), data) << n;
        EXPECT_EQ(end, aErrEOF) << n;
        // As many encoders write it: the padding left off.
        const std::string bare = text.substr(0, text.find('='));
        EXPECT_EQ(decode(ref, bare, end), data) << n;
        EXPECT_EQ(end, aErrEOF) << n;
    }
}

}  // namespace
