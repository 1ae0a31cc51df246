/*
 * Tests the Base64 encoder and decoder on known pairs, on every byte value across each length
 * remainder, and on malformed text that must be refused. Both functions return memory the caller
 * frees, so each result is held in a unique_ptr whose deleter calls std::free.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Releases the codec's results with std::free, to match how the tests take ownership of them.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};

std::unique_ptr<char, Freer> encode(const std::string& bytes, size_t* length)
{
    return std::unique_ptr<char, Freer>(
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), length));
}

std::unique_ptr<unsigned char, Freer> decode(const std::string& text, size_t* length)
{
    return std::unique_ptr<unsigned char, Freer>(base64_decode(text.data(), text.size(), length));
}

TEST(Base64, KnownTextsEncodeAndDecodeBothWays)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"abc", "YWJj"},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFF\xFF\xFF", "////"},
        {"\xFB\xEF", "++8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A sentinel value, so the test proves the encoder overwrote length rather than leaving it
        // alone.
        size_t length = 99;
        auto text = encode(c.bytes, &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(length, c.text.size());
        EXPECT_EQ(std::string(text.get(), length), c.text);
        // The encoder also writes a terminating NUL just past the counted characters.
        EXPECT_EQ(text.get()[length], '\0');

        length = 99;
        auto bytes = decode(c.text, &length);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(length, c.bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), length), c.bytes);
        // The decoded bytes are likewise followed by a zero byte not counted in length.
        EXPECT_EQ(bytes.get()[length], 0);
    }
}

TEST(Base64, EveryByteValueSurvivesARoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // Every length modulo 3, so each fill variant carries arbitrary bytes.
    for (size_t cut = 0; cut < 3; ++cut) {
        // The cuts leave 256, 255 and 254 bytes, which are 1, 0 and 2 modulo 3. That covers two
        // '=' signs, no padding and one '='.
        const std::string bytes = all.substr(cut);
        size_t textLength = 0;
        auto text = encode(bytes, &textLength);
        ASSERT_NE(text, nullptr);
        size_t length = 0;
        auto back = decode(std::string(text.get(), textLength), &length);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.get()), length), bytes);
    }
}

TEST(Base64, MalformedTextIsRefused)
{
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"six characters", "YWJjYQ"},
        {"one character", "Y"},
        {"character outside the alphabet", "YQ=!"},
        {"blank", "YW J"},
        {"line end inside", "YWJ\nYWJj"},
        {"url-safe alphabet", "-_-_"},
        {"byte above 127", "YW\xC3\xA9"},
        {"byte 0xFF", "YWJ\xFF"},
        {"zero byte", std::string("YW\0j", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = 99;
        auto bytes = decode(c.text, &length);
        EXPECT_EQ(bytes, nullptr);
        // A refusal returns null and also resets length to 0, overwriting the sentinel 99.
        EXPECT_EQ(length, 0u);
    }
}

} // namespace
