/*
 * Checks the packing and parsing of 32-bit version words in two layouts, text formatting,
 * comparison, and the library's own version and its one feature. In a legacy word, major is the
 * top nibble, minor the next one and patch the low 24 bits. A word whose top byte is 0x2F or above
 * reads as the new layout, with major, minor and patch in its three lower bytes. Packing uses the
 * legacy layout only when every field fits and the result cannot be read as new.
 */
#include "aError.h"
#include "aVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct WordCase {
    uint32_t word;
    bool legacy;
    unsigned major;
    unsigned minor;
    uint32_t patch;
    const char* text;
};

// The boundary words: 0x2E000009 still splits as 2, 14, 9, while 0x2F020F00 reads its three low
// bytes as 2.15.0.
const WordCase kWords[] = {
    {0x00000000, true, 0, 0, 0, "0.0.0"},
    {0x1A123456, true, 1, 10, 0x123456, "1.10.1193046"},
    {0x1FFFFFFF, true, 1, 15, 0xFFFFFF, "1.15.16777215"},
    {0x2E000009, true, 2, 14, 9, "2.14.9"},
    {0x20FFFFFF, true, 2, 0, 0xFFFFFF, "2.0.16777215"},
    {0x2F020F00, false, 2, 15, 0, "2.15.0"},
    {0x2F030102, false, 3, 1, 2, "3.1.2"},
    {0x2FFFFFFF, false, 255, 255, 255, "255.255.255"},
    {0x30040506, false, 4, 5, 6, "4.5.6"},
    {0xFF010203, false, 1, 2, 3, "1.2.3"},
};

TEST(aVersion, ParsesBothLayouts)
{
    for (const auto& c : kWords) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        EXPECT_EQ(aVersion_IsLegacyFormat(c.word), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(c.word), c.major);
        EXPECT_EQ(aVersion_ParseMinor(c.word), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(c.word), c.patch);
        char buf[32];
        EXPECT_EQ(aVersion_ParseString(c.word, buf, sizeof buf), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(aVersion, ParseStringStaysInsideItsBuffer)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // "2.14.9" needs 7 bytes; 4 give "2.1" and the full length back.
    EXPECT_EQ(aVersion_ParseString(0x2E000009, buf, 4), 6);
    EXPECT_STREQ(buf, "2.1");
    // Byte 4 still holding 'x' shows nothing was written past the size given.
    EXPECT_EQ(buf[4], 'x');
    // A null buffer receives nothing but still gets the length.
    EXPECT_EQ(aVersion_ParseString(0x2E000009, nullptr, 16), 6);
}

struct PackCase {
    unsigned major, minor, patch;
    uint32_t word;
};

TEST(aVersion, PackRoundTrips)
{
    // Worked case: 2.15.0 in the legacy layout would be 0x2F000000, whose top byte marks the new
    // layout, so it packs as 0x2F020F00. Major 3 would give top nibble 3, which is already new, so
    // 3.0.1 packs as 0x2F030001.
    const PackCase cases[] = {
        {0, 0, 0, 0x00000000},   {1, 2, 3, 0x12000003},   {1, 15, 255, 0x1F0000FF},
        {2, 14, 9, 0x2E000009},  {2, 15, 0, 0x2F020F00},  {2, 200, 7, 0x2F02C807},
        {3, 0, 1, 0x2F030001},   {255, 255, 255, 0x2FFFFFFF},
        // A minor too wide for the legacy nibble goes to the new layout instead of losing bits.
        {1, 16, 4, 0x2F011004},  {0, 200, 0, 0x2F00C800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.patch);
        const uint32_t word = aVersion_Pack(static_cast<uint8_t>(c.major), static_cast<uint8_t>(c.minor),
                                            static_cast<uint8_t>(c.patch));
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(aVersion_ParseMajor(word), c.major);
        EXPECT_EQ(aVersion_ParseMinor(word), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(word), c.patch);
    }
}

struct CompareCase {
    unsigned a[3];
    unsigned b[3];
    bool atLeast;
};

TEST(aVersion, IsAtLeastCompareOrdersMajorMinorPatch)
{
    // Fields compare major first, then minor, then patch, so a lower field never outweighs a
    // higher one: 2.9.255 is below 2.10.0. Equal versions count as at least.
    const CompareCase cases[] = {
        {{2, 10, 6}, {2, 10, 6}, true}, {{2, 10, 6}, {2, 10, 7}, false}, {{2, 10, 7}, {2, 10, 6}, true},
        {{2, 9, 255}, {2, 10, 0}, false}, {{2, 11, 0}, {2, 10, 255}, true}, {{1, 255, 255}, {2, 0, 0}, false},
        {{3, 0, 0}, {2, 255, 255}, true}, {{0, 0, 0}, {0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a[0] << "." << c.a[1] << "." << c.a[2] << " vs " << c.b[0] << "."
                                        << c.b[1] << "." << c.b[2]);
        const auto u8 = [](unsigned v) { return static_cast<uint8_t>(v); };
        EXPECT_EQ(aVersion_IsAtLeastCompare(u8(c.a[0]), u8(c.a[1]), u8(c.a[2]), u8(c.b[0]), u8(c.b[1]), u8(c.b[2])),
                  c.atLeast);
    }
}

TEST(aVersion, LibraryIs2_10_6)
{
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 10);
    EXPECT_EQ(aVersion_GetPatch(), 6u);
    const char* text = aVersion_GetString();
    EXPECT_STREQ(text, "2.10.6");
    // Getting the same address on a second call means the text is not a fresh allocation each
    // time.
    EXPECT_EQ(aVersion_GetString(), text);

    const struct {
        unsigned major, minor, patch;
        bool atLeast;
    } cases[] = {
        {2, 10, 6, true}, {2, 10, 7, false}, {2, 9, 255, true}, {2, 11, 0, false},
        {1, 255, 255, true}, {3, 0, 0, false}, {0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.patch);
        EXPECT_EQ(aVersion_IsAtLeast(static_cast<uint8_t>(c.major), static_cast<uint8_t>(c.minor),
                                     static_cast<uint8_t>(c.patch)),
                  c.atLeast);
    }
}

TEST(aVersion, FeaturesAreVersionOnly)
{
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    // Only the exact, case-sensitive name matches: a trailing space, a prefix, an empty name and
    // null are all refused.
    for (const char* name : {"version", "VERSION ", "", "VERS", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(aVersion_HasFeature(name)) << (name ? name : "(null)");
    }

    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    // The array is 29 bytes, one more than the text and its terminator, so the compare also
    // requires a second zero byte after the list's text.
    const char expected[29] = "VERSION - Version Query API";
    EXPECT_EQ(std::memcmp(list, expected, sizeof expected), 0) << list;
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrNone);
    EXPECT_EQ(list, nullptr);
    // A list pointer already cleared, or no pointer at all, gives aErrParam instead of a second
    // free.
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrParam);
    EXPECT_EQ(aVersion_DestroyFeatureList(nullptr), aErrParam);
}

}  // namespace
