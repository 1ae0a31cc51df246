// Number and address conversions, byte order helpers, text scanners and bounded copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ErrName.h"
#include "aUtil.h"

namespace {

// Checks aUtil_ParseInt on decimal, signed, hexadecimal and malformed text. A hexadecimal value is
// read as a 32-bit pattern, so "0xFFFFFFFF" gives -1. Decimal text must fit the signed 32-bit
// range.
TEST(aUtil, ParseInt)
{
    // value is compared only when code is aErrNone; in error rows it is never read.
    const struct {
        const char* text;
        aErr code;
        int value;
    } cases[] = {
        {"0x1F", aErrNone, 31},
        {"x1f", aErrNone, 31},
        {"-12", aErrNone, -12},
        {"", aErrNone, 0},
        {"007", aErrNone, 7},
        {"2147483647", aErrNone, 2147483647},
        {"-2147483648", aErrNone, INT32_MIN},
        // Hexadecimal digits give a 32-bit pattern.
        {"0xFFFFFFFF", aErrNone, -1},
        {"0x80000000", aErrNone, INT32_MIN},
        {"-0x10", aErrNone, -16},
        // A value past the range is refused, never wrapped into it.
        {"2147483648", aErrParam, 0},
        {"-2147483649", aErrParam, 0},
        {"4294967295", aErrParam, 0},
        {"4294967296", aErrParam, 0},
        {"4294967297", aErrParam, 0},
        {"99999999999", aErrParam, 0},
        {"0x100000000", aErrParam, 0},
        {"0x1FFFFFFFF", aErrParam, 0},
        {"-4294967297", aErrParam, 0},
        {"123456789012345678901234567890", aErrParam, 0},
        {"1-2", aErrParam, 0},
        {"--1", aErrParam, 0},
        {"0x1x2", aErrParam, 0},
        {"1F", aErrParam, 0},
        {"12 ", aErrParam, 0},
        {"0xG", aErrParam, 0},
    };
    // Each case starts from a sentinel value and aErrUnknown. A passing case must write both, and
    // a refused case must leave the sentinel untouched.
    for (const auto& c : cases) {
        int value = 12345;
        aErr err = aErrUnknown;
        // The call returns true on failure, so its result must equal whether the row expects an
        // error.
        EXPECT_EQ(aUtil_ParseInt(&value, c.text, &err), c.code != aErrNone) << c.text;
        EXPECT_EQ(err, c.code) << c.text;
        EXPECT_EQ(value, c.code == aErrNone ? c.value : 12345) << c.text;
    }
    int value = 0;
    // A null output or a null text fails even when no error pointer is given.
    EXPECT_TRUE(aUtil_ParseInt(nullptr, "1", nullptr));
    EXPECT_TRUE(aUtil_ParseInt(&value, nullptr, nullptr));
}

// Float parsing accepts a trailing minus ("1.5-" gives -1.5) and a leading point. It refuses an
// exponent, a leading space and any second point.
TEST(aUtil, ParseFloat)
{
    // With 50 zeros after the point, the later fraction digits fall past a float's precision: "0."
    // plus 50 zeros plus "1" still parses, to 0.0.
    const std::string zeros(50, '0');
    const struct {
        std::string text;
        aErr code;
        float value;
    } cases[] = {
        {"-1.25", aErrNone, -1.25f}, {"3", aErrNone, 3.0f},    {"0.5", aErrNone, 0.5f},  {"", aErrNone, 0.0f},
        {"1.5-", aErrNone, -1.5f},   {".25", aErrNone, 0.25f}, {"1.2.3", aErrParam, 0},  {"--1", aErrParam, 0},
        {"1e5", aErrParam, 0},       {" 1", aErrParam, 0},
        // Fraction digits past a float's reach add nothing; the point is still seen once.
        {"0." + zeros + "1", aErrNone, 0.0f},
        {"0." + zeros + "25", aErrNone, 0.0f},
        {"2.5" + zeros + "9", aErrNone, 2.5f},
        {"1." + zeros + ".5", aErrParam, 0},
        {"1.5.", aErrParam, 0},
        {"..", aErrParam, 0},
        // More integer digits than a float holds.
        {std::string(60, '9'), aErrParam, 0},
    };
    for (const auto& c : cases) {
        // 99.0 plays the same sentinel role as 12345 does in ParseInt.
        float value = 99.0f;
        aErr err = aErrUnknown;
        EXPECT_EQ(aUtil_ParseFloat(&value, c.text.c_str(), &err), c.code != aErrNone) << c.text;
        EXPECT_EQ(err, c.code) << c.text;
        EXPECT_FLOAT_EQ(value, c.code == aErrNone ? c.value : 99.0f) << c.text;
    }
}

// The first dotted part goes to the top byte. With fewer parts the last one fills the low bits, so
// "10.1" gives (10 << 24) + 1. Faults here are reported as aErrParse, not ParseInt's aErrParam.
TEST(aUtil, IP4Addresses)
{
    const struct {
        const char* text;
        aErr code;
        uint32_t value;
    } cases[] = {
        {"192.168.1.2", aErrNone, 0xC0A80102u},
        {"10.1", aErrNone, (10u << 24) + 1},
        {"255.255.255.255", aErrNone, 0xFFFFFFFFu},
        {"0.0.0.0", aErrNone, 0},
        {"192.168.1.300", aErrParse, 0},
        {"1.2.3.4.5", aErrParse, 0},
        {"1.2.3.a", aErrParse, 0},
        {"1.2.3.-4", aErrParse, 0},
        // Long digit runs used to wrap around back into range.
        {"4294967297.0.0.1", aErrParse, 0},
        {"1.2.3.00000000000000000000256", aErrParse, 0},
        {"1.2.3.00000000000000000000255", aErrNone, 0x010203FFu},
    };
    for (const auto& c : cases) {
        // 7 is the sentinel a refused address must leave in place.
        uint32_t value = 7;
        aErr err = aErrUnknown;
        EXPECT_EQ(aUtil_UInt32FromIP4Address(&value, c.text, &err), c.code != aErrNone) << c.text;
        EXPECT_EQ(err, c.code) << c.text;
        EXPECT_EQ(value, c.code == aErrNone ? c.value : 7u) << c.text;
    }

    char buffer[16];
    aErr err = aErrUnknown;
    // Formatting returns false on success; the second call shows the error pointer may be null.
    EXPECT_FALSE(aUtil_FormatIP4Address(buffer, 0xC0A80102u, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_STREQ(buffer, "192.168.1.2");
    EXPECT_FALSE(aUtil_FormatIP4Address(buffer, 0xFFFFFFFFu, nullptr));
    EXPECT_STREQ(buffer, "255.255.255.255");
}

// The extension runs from the last '.' to the end, even across a '/' ("dir.d/file" gives
// ".d/file"). A name whose only dot is its first character has no extension, and the root is what
// precedes the extension.
TEST(aUtil, FileExtensionAndRoot)
{
    const struct {
        const char* name;
        const char* extension;
        const char* root;
    } cases[] = {
        {"a.tar.gz", ".gz", "a.tar"}, {".profile", "", ".profile"}, {"", "", ""},
        {"README", "", "README"},     {"dir.d/file", ".d/file", "dir"}, {"x.", ".", "x"},
    };
    for (const auto& c : cases) {
        // The root call reuses this buffer, overwriting the extension after that has been checked.
        char out[128];
        aErr err = aErrUnknown;
        EXPECT_FALSE(aUtil_GetFileExtension(out, c.name, &err));
        EXPECT_EQ(err, aErrNone);
        EXPECT_STREQ(out, c.extension) << c.name;
        EXPECT_FALSE(aUtil_GetFileRoot(out, c.name, &err));
        EXPECT_STREQ(out, c.root) << c.name;
    }
    // Copies stop at 127 characters.
    const std::string longName = std::string(200, 'r') + "." + std::string(200, 'e');
    // 128 bytes hold 127 characters plus the terminator. The 200-character root is cut to 127 'r',
    // and the extension keeps its dot plus 126 'e'.
    char out[128];
    EXPECT_FALSE(aUtil_GetFileRoot(out, longName.c_str(), nullptr));
    EXPECT_EQ(std::string(out), std::string(127, 'r'));
    EXPECT_FALSE(aUtil_GetFileExtension(out, longName.c_str(), nullptr));
    EXPECT_EQ(std::string(out), "." + std::string(126, 'e'));
}

// Stores write the most significant byte first. -2 as a short is 0xFFFE, stored as FF FE, and read
// back as -2 signed or 0xFFFE unsigned.
TEST(aUtil, BigEndianStoresAndLoads)
{
    unsigned char bytes[8];
    aUtil_StoreShort(bytes, static_cast<short>(-2));
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    EXPECT_EQ(aUtil_RetrieveShort(bytes), -2);
    EXPECT_EQ(aUtil_RetrieveUShort(bytes), 0xFFFE);

    aUtil_StoreInt(bytes, 0x01020304);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(aUtil_RetrieveInt(bytes), 0x01020304);
    aUtil_StoreInt32(bytes, -1);
    EXPECT_EQ(aUtil_RetrieveInt(bytes), -1);

    // 1.0f has the IEEE-754 single bit pattern 0x3F800000, so the float store puts its bits in the
    // same big-endian order.
    aUtil_StoreFloat(bytes, 1.0f);
    EXPECT_EQ(std::memcmp(bytes, "\x3F\x80\x00\x00", 4), 0);
    EXPECT_FLOAT_EQ(aUtil_RetrieveFloat(bytes), 1.0f);

    aUtil_StoreLong(bytes, 0x0102030405060708LL);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
}

// The result points just past a matched prefix, or is null. An empty prefix matches at the start,
// and a prefix longer than the text gives null.
TEST(aString, StartsWith)
{
    const char* text = "key=value";
    EXPECT_EQ(aString_StartsWith(text, "key="), text + 4);
    EXPECT_EQ(aString_StartsWith(text, ""), text);
    EXPECT_EQ(aString_StartsWith(text, "value"), nullptr);
    EXPECT_EQ(aString_StartsWith("k", "key"), nullptr);
}

TEST(aString, CopyToWhiteSpace)
{
    char out[8];
    const char* text = "word\x01more next";
    // Copying stops at whitespace or after size - 1 characters. With 8 bytes that is 7 characters,
    // "word\x01mo", and the result points at text + 7, the first character not copied.
    const char* rest = aString_CopyToWS(out, sizeof(out), text);
    EXPECT_STREQ(out, "word\x01mo");  // other control characters are copied; the size limits
    EXPECT_EQ(rest, text + 7);
    // The tab ends the copy and is returned, not skipped.
    rest = aString_CopyToWS(out, sizeof(out), "ab\tcd");
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(*rest, '\t');
    // A size below 1 used to write a NUL before the buffer.
    std::memset(out, '#', sizeof(out));
    const char* word = "abc";
    // With no room, nothing is written and the text is returned unmoved.
    EXPECT_EQ(aString_CopyToWS(out + 1, 0, word), word);
    EXPECT_EQ(aString_CopyToWS(out + 1, -5, word), word);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(out[1], '#');
}

TEST(aString, CopyToChar)
{
    char out[16];
    const char* text = "name=value";
    // The copy stops before the delimiter, and the result points at it (text + 5 is '='). With no
    // delimiter, everything is copied and the result is the terminating NUL at text + 10.
    EXPECT_EQ(aString_CopyToChar(out, text, '='), text + 5);
    EXPECT_STREQ(out, "name");
    EXPECT_EQ(aString_CopyToChar(out, text, ';'), text + 10);
    EXPECT_STREQ(out, "name=value");
}

TEST(aString, BoundedCopies)
{
    char buffer[8];
    // strlcpy returns the source length, 10, though only 7 characters fit, so a result of size or
    // more means truncation.
    EXPECT_EQ(strlcpy(buffer, "abcdefghij", sizeof(buffer)), 10u);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(strlcpy(buffer, "ab", sizeof(buffer)), 2u);
    // strlcat returns the existing length plus the source length: 2 + 2 = 4, then 4 + 6 = 10 while
    // the buffer stays "abcdefg".
    EXPECT_EQ(strlcat(buffer, "cd", sizeof(buffer)), 4u);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(strlcat(buffer, "efghij", sizeof(buffer)), 10u);
    EXPECT_STREQ(buffer, "abcdefg");
    buffer[0] = '#';
    // Size 0 writes nothing but still reports the length 3.
    EXPECT_EQ(strlcpy(buffer, "xyz", 0), 3u);
    EXPECT_EQ(buffer[0], '#');
    // No NUL within size: nothing appended, and the size counts as the length.
    EXPECT_EQ(strlcat(buffer, "xyz", 3), 6u);
}

}  // namespace
