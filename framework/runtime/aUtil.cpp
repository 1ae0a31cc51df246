#include "aUtil.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aHexDigitInternal.h"
#include "aIOInternal.h"

namespace {

// Names hold at most this many characters in the extension and root copies.
constexpr size_t kNameLimit = 127;

// Index of the last '.' at an index of 1 or more (a leading dot names a hidden file, not an
// extension), or the length when there is none.
size_t sExtensionDot(const char* name)
{
    const size_t length = std::strlen(name);
    for (size_t i = length; i > 1; --i) {
        if (name[i - 1] == '.') {
            return i - 1;
        }
    }
    return length;
}

void sCopyLimited(char* out, const char* text, size_t n)
{
    if (n > kNameLimit) {
        n = kNameLimit;
    }
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

bool aUtil_ParseInt(int* out, const char* text, aErr* err)
{
    if (out == nullptr || text == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // The magnitude is gathered wide and checked at every digit, so no digit run can wrap
    // back into range. Hexadecimal digits give a 32-bit pattern ("0xFFFFFFFF" is -1); a
    // decimal value must fit an int as it is written.
    uint64_t value = 0;
    uint32_t base = 10;
    bool negative = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == 'x') {
            if (base == 16) {
                return aIOInternal_Report(err, aErrParam);
            }
            base = 16;
            continue;
        }
        if (c == '-' && value == 0 && !negative) {
            negative = true;
            continue;
        }
        const int digit = aHexDigitInternal_Value(c);
        if (digit < 0 || (base == 10 && digit > 9)) {
            return aIOInternal_Report(err, aErrParam);
        }
        value = value * base + static_cast<uint32_t>(digit);
        if (value > UINT32_MAX) {
            return aIOInternal_Report(err, aErrParam);
        }
    }
    if (base == 10 && value > (negative ? 2147483648u : 2147483647u)) {
        return aIOInternal_Report(err, aErrParam);
    }
    uint32_t pattern = static_cast<uint32_t>(value);
    if (negative) {
        pattern = 0u - pattern;
    }
    *out = static_cast<int>(pattern);
    return aIOInternal_Report(err, aErrNone);
}

bool aUtil_ParseFloat(float* out, const char* text, aErr* err)
{
    if (out == nullptr || text == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    float value = 0.0f;
    // The weight of the next fraction digit. It is not what tells whether the point was seen:
    // after some 45 fraction digits it reaches 0, and the digits from there on add nothing.
    float scale = 0.1f;
    bool point = false;
    bool negative = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '-') {
            if (negative) {
                return aIOInternal_Report(err, aErrParam);
            }
            negative = true;
        } else if (c == '.') {
            if (point) {
                return aIOInternal_Report(err, aErrParam);
            }
            point = true;
        } else if (c >= '0' && c <= '9') {
            const float digit = static_cast<float>(c - '0');
            if (!point) {
                value = value * 10.0f + digit;
            } else {
                value += digit * scale;
                scale *= 0.1f;
            }
        } else {
            return aIOInternal_Report(err, aErrParam);
        }
    }
    // More integer digits than a float reaches: no value stands for the text.
    if (std::isinf(value)) {
        return aIOInternal_Report(err, aErrParam);
    }
    *out = negative ? -value : value;
    return aIOInternal_Report(err, aErrNone);
}

bool aUtil_UInt32FromIP4Address(uint32_t* out, const char* text, aErr* err)
{
    if (out == nullptr || text == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    uint32_t address = 0;
    uint32_t part = 0;
    int shift = 24;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == '.') {
            if (shift == 0) {
                return aIOInternal_Report(err, aErrParse);
            }
            address |= part << shift;
            shift -= 8;
            part = 0;
        } else if (c >= '0' && c <= '9') {
            part = part * 10 + static_cast<uint32_t>(c - '0');
            // Refused as soon as it passes 255, so a long digit run cannot wrap back into
            // range.
            if (part > 255) {
                return aIOInternal_Report(err, aErrParse);
            }
        } else {
            return aIOInternal_Report(err, aErrParse);
        }
    }
    *out = address | part;
    return aIOInternal_Report(err, aErrNone);
}

bool aUtil_FormatIP4Address(char* buffer, uint32_t address, aErr* err)
{
    if (buffer == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    std::snprintf(buffer, 16, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return aIOInternal_Report(err, aErrNone);
}

bool aUtil_GetFileExtension(char* out, const char* name, aErr* err)
{
    if (out == nullptr || name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    const size_t dot = sExtensionDot(name);
    sCopyLimited(out, name + dot, std::strlen(name + dot));
    return aIOInternal_Report(err, aErrNone);
}

bool aUtil_GetFileRoot(char* out, const char* name, aErr* err)
{
    if (out == nullptr || name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    sCopyLimited(out, name, sExtensionDot(name));
    return aIOInternal_Report(err, aErrNone);
}

namespace {

void sStoreBig(unsigned char* dest, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        dest[i] = static_cast<unsigned char>(value & 0xFFu);
        value >>= 8;
    }
}

uint32_t sRetrieveBig(const unsigned char* source, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | source[i];
    }
    return value;
}

}  // namespace

void aUtil_StoreShort(unsigned char* dest, short value)
{
    sStoreBig(dest, static_cast<uint16_t>(value), 2);
}

void aUtil_StoreInt(unsigned char* dest, int value)
{
    sStoreBig(dest, static_cast<uint32_t>(value), 4);
}

void aUtil_StoreInt32(unsigned char* dest, int32_t value)
{
    sStoreBig(dest, static_cast<uint32_t>(value), 4);
}

void aUtil_StoreFloat(unsigned char* dest, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    sStoreBig(dest, bits, 4);
}

void aUtil_StoreLong(unsigned char* dest, int64_t value)
{
    sStoreBig(dest, static_cast<uint64_t>(value), 8);
}

short aUtil_RetrieveShort(const unsigned char* source)
{
    return static_cast<short>(static_cast<uint16_t>(sRetrieveBig(source, 2)));
}

unsigned short aUtil_RetrieveUShort(const unsigned char* source)
{
    return static_cast<unsigned short>(sRetrieveBig(source, 2));
}

int aUtil_RetrieveInt(const unsigned char* source)
{
    return static_cast<int>(sRetrieveBig(source, 4));
}

float aUtil_RetrieveFloat(const unsigned char* source)
{
    const uint32_t bits = sRetrieveBig(source, 4);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

const char* aString_StartsWith(const char* text, const char* prefix)
{
    if (text == nullptr || prefix == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(prefix);
    return std::strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

const char* aString_CopyToWS(char* out, int size, const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    // No room even for the NUL: nothing is written.
    if (out == nullptr || size < 1) {
        return text;
    }
    int copied = 0;
    while (*text != '\0' && *text != '\t' && *text != ' ' && copied < size - 1) {
        out[copied++] = *text++;
    }
    out[copied] = '\0';
    return text;
}

const char* aString_CopyToChar(char* out, const char* text, char stop)
{
    if (out == nullptr || text == nullptr) {
        return text;
    }
    while (*text != '\0' && *text != stop) {
        *out++ = *text++;
    }
    *out = '\0';
    return *text == '\0' ? text : text + 1;
}

size_t strlcpy(char* dst, const char* src, size_t size)
{
    const size_t length = std::strlen(src);
    if (size > 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}

size_t strlcat(char* dst, const char* src, size_t size)
{
    size_t start = 0;
    while (start < size && dst[start] != '\0') {
        ++start;
    }
    const size_t length = std::strlen(src);
    if (start == size) {
        // No NUL within size: there is no room, and the result says how much was wanted.
        return size + length;
    }
    const size_t room = size - start - 1;
    const size_t n = length < room ? length : room;
    std::memcpy(dst + start, src, n);
    dst[start + n] = '\0';
    return start + length;
}
