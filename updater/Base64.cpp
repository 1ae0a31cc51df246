/*
 * Converts bytes to and from base64 text, using a constexpr decode table built from the same
 * alphabet the encoder indexes. Encoding packs each group of three input bytes into a 24-bit value
 * and emits four six-bit characters, then overwrites the trailing characters with '='. Decoding
 * rejects bad lengths and characters before it allocates, sizes its output from the trailing '='
 * fill, and unpacks each four characters into at most three bytes.
 */
#include "Base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '=';
constexpr uint8_t kInvalid = 0xFF;

// Maps each byte value to its six-bit value or to kInvalid. '=' maps to 0, so fill characters pass
// the validity check and add zero bits.
struct DecodeTable {
    uint8_t value[256];
    constexpr DecodeTable() : value{}
    {
        for (unsigned i = 0; i < 256; ++i) {
            value[i] = kInvalid;
        }
        for (unsigned i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
        }
        value[static_cast<unsigned char>(kFill)] = 0;
    }
};

constexpr DecodeTable kDecode;

} // namespace

char* base64_encode(const unsigned char* data, size_t length, size_t* output_length)
{
    if (output_length != nullptr) {
        *output_length = 0;
    }
    if (data == nullptr && length != 0) {
        return nullptr;
    }
    // Rounds up to whole four-character groups: 4 input bytes give 2 groups, which is 8
    // characters.
    const size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    // Keeps size + 1, with the terminating zero, from overflowing size_t.
    if (groups > (SIZE_MAX - 1) / 4) {
        return nullptr;
    }
    const size_t size = groups * 4;
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) {
        return nullptr;
    }
    size_t out = 0;
    for (size_t at = 0; at < length; at += 3) {
        const uint32_t a = data[at];
        // Missing bytes in the last group count as zero, and their characters are then replaced
        // with '='.
        const uint32_t b = at + 1 < length ? data[at + 1] : 0;
        const uint32_t c = at + 2 < length ? data[at + 2] : 0;
        const uint32_t triple = (a << 16) | (b << 8) | c;
        text[out++] = kAlphabet[(triple >> 18) & 0x3F];
        text[out++] = kAlphabet[(triple >> 12) & 0x3F];
        text[out++] = kAlphabet[(triple >> 6) & 0x3F];
        text[out++] = kAlphabet[triple & 0x3F];
    }
    // Indexed by length % 3. For example, length 4 leaves one byte in the last group, so the last
    // two of its eight characters become '='.
    static constexpr size_t kFillCount[] = {0, 2, 1};
    for (size_t i = 0; i < kFillCount[length % 3]; ++i) {
        text[size - 1 - i] = kFill;
    }
    text[size] = '\0';
    if (output_length != nullptr) {
        *output_length = size;
    }
    return text;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* output_length)
{
    if (output_length != nullptr) {
        *output_length = 0;
    }
    if ((text == nullptr && length != 0) || length % 4 != 0) {
        return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
        if (kDecode.value[static_cast<unsigned char>(text[i])] == kInvalid) {
            return nullptr;
        }
    }
    // Each quad gives three bytes, less one for each trailing '='. Eight characters ending in "=="
    // give 6 - 2 = 4 bytes.
    size_t size = length / 4 * 3;
    if (length > 0 && text[length - 1] == kFill) {
        --size;
        if (text[length - 2] == kFill) {
            --size;
        }
    }
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(size + 1));
    if (bytes == nullptr) {
        return nullptr;
    }
    size_t out = 0;
    for (size_t at = 0; at < length; at += 4) {
        uint32_t quad = 0;
        for (size_t k = 0; k < 4; ++k) {
            quad = (quad << 6) | kDecode.value[static_cast<unsigned char>(text[at + k])];
        }
        // The out < size bound drops the bytes that come from fill characters in the last quad.
        for (int shift = 16; shift >= 0 && out < size; shift -= 8) {
            bytes[out++] = static_cast<unsigned char>((quad >> shift) & 0xFF);
        }
    }
    bytes[size] = '\0';
    if (output_length != nullptr) {
        *output_length = size;
    }
    return bytes;
}
