/*
 * A growable byte text that owns its buffer and tracks its length itself, so the bytes may hold
 * NULs. mBuffer can be null: assume empties the source that way, and the copy and text
 * constructors start from null before assignBytes allocates. text() shows a null buffer as "". All
 * growth goes through makeRoom, appendBytes and assignBytes, which keep a NUL at mLength and throw
 * acpException with aErrMemory on failure. replace, format and formatCurrency build their text in
 * a separate acpString and take it over with assume, so a throw leaves the old text intact.
 */
#include "acpString.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aMemoryInternal.h"
#include "acpExceptionInternal.h"
#include "aURLEscapeInternal.h"

namespace {

// Spare characters kept after each growth, so runs of small appends seldom reallocate.
constexpr size_t kSpare = 32;
// Room for any number the appenders write: FLT_MAX with "%.4f" takes 46 characters, a 64-bit
// integer 20 and a sign.
constexpr size_t kScratch = 64;
// Widths and precisions beyond this are refused: nothing sensible needs them, and the padding
// they ask for would be unbounded.
constexpr unsigned long kMaxWidth = 9999;

const char kMemoryText[] = "allocating a string";
const char kFormatText[] = "illegal formating type";

[[noreturn]] void sThrowMemory()
{
    aExceptionInternal_Throw(aErrMemory, kMemoryText);
}

// A buffer for capacity characters and the NUL.
char* sAllocate(size_t capacity)
{
    // The size that capacity + 1 would need must fit, so values reaching SIZE_MAX are refused and
    // throw like a failed allocation.
    if (capacity >= SIZE_MAX - 1) {
        sThrowMemory();
    }
    char* block = static_cast<char*>(aMemInternal_Alloc(capacity + 1));
    if (block == nullptr) {
        sThrowMemory();
    }
    return block;
}

// The capacity that holds n characters and the spare; throws when it does not fit in size_t.
size_t sCapacityFor(size_t n)
{
    // Keeps n + kSpare, plus the NUL that sAllocate adds, within size_t.
    if (n > SIZE_MAX - kSpare - 2) {
        sThrowMemory();
    }
    return n + kSpare;
}

// The capacity a growing text takes to hold n characters: the spare on top of them, and at
// least twice the old capacity, so that a text built a little at a time is copied a number of
// times that grows with the log of its length rather than with the length.
size_t sGrownCapacity(size_t n, size_t old)
{
    const size_t least = sCapacityFor(n);
    // For example, with old 40 and n 50, least is 82, which beats 80, so the capacity is 82. With
    // old 100 it is 200. The guard on old keeps old * 2 from wrapping.
    return old <= (SIZE_MAX - 2) / 2 && old * 2 > least ? old * 2 : least;
}

// Decimal digits of value, written backwards ending at end; returns the first digit.
char* sDecimal(char* end, uint64_t value)
{
    // A do-while loop, so 0 still writes "0". No NUL is written, and the caller needs room for up
    // to 20 digits before end.
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// Same scheme in base 16, at most 8 digits for an unsigned int, in either letter case.
char* sHex(char* end, unsigned int value, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--end = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return end;
}

// The whole digits of a non-negative, finite, integral double: exact, however large.
void sWholeDigits(acpString& out, double whole)
{
    if (whole < 18446744073709551616.0) {
        char scratch[kScratch];
        char* end = scratch + sizeof(scratch) - 1;
        *end = '\0';
        out += static_cast<const char*>(sDecimal(end, static_cast<uint64_t>(whole)));
        return;
    }
    // Beyond 64 bits only printf knows every digit; the largest double has 309.
    char big[400];
    // whole is already integral, so %.0f rounds nothing away and prints every digit.
    std::snprintf(big, sizeof(big), "%.0f", whole);
    out += big;
}

// The comparison is byte-wise over the given lengths, so NULs inside either text count.
bool sTextEquals(const char* a, size_t aLength, const char* b, size_t bLength)
{
    return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// Only these four bytes are trimmed; other control characters such as a vertical tab stay.
bool sIsTrimmed(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

}  // namespace

// Even an empty string allocates kSpare characters up front, so the default constructor can throw
// aErrMemory.
acpString::acpString() : mBuffer(sAllocate(kSpare)), mCapacity(kSpare), mLength(0)
{
    mBuffer[0] = '\0';
}

// With no buffer, assignBytes takes its allocating branch, so the copy's capacity is other's
// length plus kSpare, not other's capacity.
acpString::acpString(const acpString& other) : mBuffer(nullptr), mCapacity(0), mLength(0)
{
    assignBytes(other.text(), other.mLength);
}

acpString::acpString(const char* text) : mBuffer(nullptr), mCapacity(0), mLength(0)
{
    if (text == nullptr) {
        text = "";
    }
    assignBytes(text, std::strlen(text));
}

acpString::acpString(int value) : mBuffer(nullptr), mCapacity(0), mLength(0)
{
    char scratch[kScratch];
    const int n = std::snprintf(scratch, sizeof(scratch), "%d", value);
    assignBytes(scratch, static_cast<size_t>(n));
}

// The buffer is taken over as it stands, with capacity equal to length, so the first append
// reallocates. Both the destructor and that reallocation free the buffer with aMemInternal_Free,
// so it must come from that allocator.
acpString::acpString(Lent, char* text, size_t length) : mBuffer(text), mCapacity(length), mLength(length)
{
}

// The buffer may be null here after assume gave it away.
acpString::~acpString()
{
    aMemInternal_Free(mBuffer);
}

acpString& acpString::operator=(const acpString& other)
{
    // Texts that are already equal, which includes self-assignment, are left alone, so the buffer
    // is neither touched nor reallocated.
    if (!sTextEquals(text(), mLength, other.text(), other.mLength)) {
        assignBytes(other.text(), other.mLength);
    }
    return *this;
}

acpString& acpString::operator=(const char* text)
{
    // A null text leaves the string unchanged rather than emptying it.
    if (text != nullptr) {
        assignBytes(text, std::strlen(text));
    }
    return *this;
}

acpString& acpString::operator=(char* text)
{
    return operator=(static_cast<const char*>(text));
}

void acpString::assume(acpString& other)
{
    // Taking one's own buffer would free it first.
    if (&other == this) {
        return;
    }
    // Afterwards other has no buffer and reads as "" until something is assigned or appended to
    // it.
    aMemInternal_Free(mBuffer);
    mBuffer = other.mBuffer;
    mCapacity = other.mCapacity;
    mLength = other.mLength;
    other.mBuffer = nullptr;
    other.mCapacity = 0;
    other.mLength = 0;
}

// The old characters are dropped, not copied. After ensure(4), a string of length 10 has capacity
// 36, length 4 and four zero bytes, so text() reads as empty while length() says 4.
void acpString::ensure(unsigned long n)
{
    const size_t capacity = sCapacityFor(n);
    char* fresh = sAllocate(capacity);
    aMemInternal_Free(mBuffer);
    mBuffer = fresh;
    mCapacity = capacity;
    if (mLength > n) {
        mLength = n;
    }
    // The caller writes the characters; until it does, the text reads as that many NULs
    // instead of whatever the allocator left there.
    std::memset(mBuffer, 0, mLength + 1);
}

void acpString::makeRoom(size_t n)
{
    // When the spare room is already enough, nothing moves, so pointers into mBuffer stay valid.
    // format depends on this when it writes straight into the buffer.
    if (mBuffer != nullptr && n <= mCapacity - mLength) {
        return;
    }
    if (n > SIZE_MAX - kSpare - 2 - mLength) {
        sThrowMemory();
    }
    const size_t capacity = sGrownCapacity(mLength + n, mCapacity);
    char* fresh = sAllocate(capacity);
    if (mLength > 0) {
        std::memcpy(fresh, mBuffer, mLength);
    }
    fresh[mLength] = '\0';
    // Any pointer into the old buffer is invalid from here on; callers that write through mBuffer
    // must read it again after each makeRoom.
    aMemInternal_Free(mBuffer);
    mBuffer = fresh;
    mCapacity = capacity;
}

void acpString::appendBytes(const char* text, size_t n)
{
    if (mBuffer != nullptr && n <= mCapacity - mLength) {
        // text may lie in [0, mLength) of our own buffer; the target starts at mLength.
        std::memmove(mBuffer + mLength, text, n);
    } else {
        if (n > SIZE_MAX - kSpare - 2 - mLength) {
            sThrowMemory();
        }
        const size_t capacity = sGrownCapacity(mLength + n, mCapacity);
        char* fresh = sAllocate(capacity);
        if (mLength > 0) {
            std::memcpy(fresh, mBuffer, mLength);
        }
        // Copied before the old buffer goes: text may point into it.
        if (n > 0) {
            std::memcpy(fresh + mLength, text, n);
        }
        aMemInternal_Free(mBuffer);
        mBuffer = fresh;
        mCapacity = capacity;
    }
    mLength += n;
    mBuffer[mLength] = '\0';
}

void acpString::assignBytes(const char* text, size_t n)
{
    // The buffer is reused whenever n fits, and the capacity never shrinks. memmove is used
    // because text may lie inside this very buffer.
    if (mBuffer != nullptr && n <= mCapacity) {
        std::memmove(mBuffer, text, n);
    } else {
        // The new buffer is sized n plus kSpare, without the doubling that appends use.
        const size_t capacity = sCapacityFor(n);
        char* fresh = sAllocate(capacity);
        if (n > 0) {
            std::memcpy(fresh, text, n);
        }
        aMemInternal_Free(mBuffer);
        mBuffer = fresh;
        mCapacity = capacity;
    }
    mLength = n;
    mBuffer[mLength] = '\0';
}

// appendBytes always leaves a buffer behind, so mBuffer is never null here.
const char* acpString::operator+=(const acpString& other)
{
    appendBytes(other.text(), other.mLength);
    return mBuffer;
}

const char* acpString::operator+=(const char* text)
{
    // A null text appends nothing. The result comes from text() because the buffer may still be
    // null.
    if (text != nullptr) {
        appendBytes(text, std::strlen(text));
    }
    return this->text();
}

const char* acpString::operator+=(char c)
{
    appendBytes(&c, 1);
    return mBuffer;
}

const char* acpString::operator+=(unsigned char c)
{
    const char byte = static_cast<char>(c);
    appendBytes(&byte, 1);
    return mBuffer;
}

// snprintf's return value is used as the length; every value of these types fits in kScratch.
#define aSTRING_APPEND_NUMBER(type, conversion)                                          \
    const char* acpString::operator+=(type value)                                       \
    {                                                                                    \
        char scratch[kScratch];                                                          \
        const int n = std::snprintf(scratch, sizeof(scratch), conversion, value);        \
        appendBytes(scratch, static_cast<size_t>(n));                                    \
        return mBuffer;                                                                  \
    }

aSTRING_APPEND_NUMBER(short, "%hd")
aSTRING_APPEND_NUMBER(unsigned short, "%hu")
aSTRING_APPEND_NUMBER(int, "%d")
aSTRING_APPEND_NUMBER(unsigned int, "%u")
aSTRING_APPEND_NUMBER(long, "%ld")
aSTRING_APPEND_NUMBER(unsigned long, "%lu")

#undef aSTRING_APPEND_NUMBER

const char* acpString::operator+=(float value)
{
    char scratch[kScratch];
    // Trailing zeros are stripped but one digit is kept after the point: 2.5 prints "2.5000" and
    // becomes "2.5", and 3 becomes "3.0".
    int n = std::snprintf(scratch, sizeof(scratch), "%.4f", static_cast<double>(value));
    while (n > 1 && scratch[n - 1] == '0' && scratch[n - 2] != '.') {
        --n;
    }
    appendBytes(scratch, static_cast<size_t>(n));
    return mBuffer;
}

const char* acpString::trim()
{
    if (mBuffer == nullptr) {
        return text();
    }
    // The end is trimmed first, so the leading scan stops at the new length. An all-whitespace
    // text ends up empty with start at 0.
    while (mLength > 0 && sIsTrimmed(mBuffer[mLength - 1])) {
        --mLength;
    }
    size_t start = 0;
    while (start < mLength && sIsTrimmed(mBuffer[start])) {
        ++start;
    }
    std::memmove(mBuffer, mBuffer + start, mLength - start);
    mLength -= start;
    mBuffer[mLength] = '\0';
    return mBuffer;
}

namespace {

// Index of the first / last c among the n bytes, or n when absent. Searching the bytes and
// not the text lets a NUL be looked for without finding the terminator.
size_t sFirst(const char* bytes, size_t n, char c)
{
    const void* hit = n > 0 ? std::memchr(bytes, c, n) : nullptr;
    return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - bytes) : n;
}

size_t sLast(const char* bytes, size_t n, char c)
{
    for (size_t i = n; i > 0; --i) {
        if (bytes[i - 1] == c) {
            return i - 1;
        }
    }
    return n;
}

}  // namespace

const char* acpString::trimTo(char c, bool fromEnd)
{
    if (mBuffer == nullptr) {
        return text();
    }
    if (fromEnd) {
        // From the end, the last c and everything after it go. From the front, everything up to
        // and including the first c goes. For "a/b/c" with '/', that gives "a/b" and "b/c"
        // respectively. Without a c the text is unchanged.
        const size_t at = sLast(mBuffer, mLength, c);
        if (at < mLength) {
            mLength = at;
        }
    } else {
        const size_t at = sFirst(mBuffer, mLength, c);
        if (at < mLength) {
            std::memmove(mBuffer, mBuffer + at + 1, mLength - at - 1);
            mLength -= at + 1;
        }
    }
    mBuffer[mLength] = '\0';
    return mBuffer;
}

const char* acpString::keepTo(char c, bool fromEnd)
{
    if (mBuffer == nullptr) {
        return text();
    }
    if (fromEnd) {
        // This is the mirror of trimTo. For "a/b/c" with '/', fromEnd keeps "c" and otherwise
        // keeps "a". Without a c the text is unchanged.
        const size_t at = sLast(mBuffer, mLength, c);
        if (at < mLength) {
            std::memmove(mBuffer, mBuffer + at + 1, mLength - at - 1);
            mLength -= at + 1;
        }
    } else {
        const size_t at = sFirst(mBuffer, mLength, c);
        if (at < mLength) {
            mLength = at;
        }
    }
    mBuffer[mLength] = '\0';
    return mBuffer;
}

const char* acpString::truncate(const char* ending)
{
    // One copy of ending is removed, and only when the text ends with it; a null ending changes
    // nothing.
    if (mBuffer != nullptr && endsWith(ending)) {
        mLength -= std::strlen(ending);
        mBuffer[mLength] = '\0';
    }
    return text();
}

const char* acpString::substring(unsigned long start, unsigned long count)
{
    if (mBuffer == nullptr) {
        return text();
    }
    // "hello" with start 1 and count 3 gives "ell", and with start 3 and count 10 gives "lo". A
    // start at or past the length leaves the text as it is.
    if (count == 0) {
        mLength = 0;
    } else if (start < mLength) {
        // The count is clamped to what is left, so no byte past the text is read.
        const size_t left = mLength - start;
        const size_t keep = count < left ? count : left;
        std::memmove(mBuffer, mBuffer + start, keep);
        mLength = keep;
    }
    mBuffer[mLength] = '\0';
    return mBuffer;
}

const char* acpString::uppercase()
{
    // Only ASCII letters change; other bytes are kept as they are.
    for (size_t i = 0; i < mLength; ++i) {
        if (mBuffer[i] >= 'a' && mBuffer[i] <= 'z') {
            mBuffer[i] = static_cast<char>(mBuffer[i] - 'a' + 'A');
        }
    }
    return text();
}

const char* acpString::lowercase()
{
    for (size_t i = 0; i < mLength; ++i) {
        if (mBuffer[i] >= 'A' && mBuffer[i] <= 'Z') {
            mBuffer[i] = static_cast<char>(mBuffer[i] - 'A' + 'a');
        }
    }
    return text();
}

const char* acpString::capitalize()
{
    // Only the first byte is changed, and only if it is an ASCII lowercase letter.
    if (mLength > 0 && mBuffer[0] >= 'a' && mBuffer[0] <= 'z') {
        mBuffer[0] = static_cast<char>(mBuffer[0] - 'a' + 'A');
    }
    return text();
}

const char* acpString::replace(const char* find, const char* with, bool firstOnly)
{
    // An empty find text matches everywhere without consuming anything: it used to loop for
    // ever.
    if (find == nullptr || find[0] == '\0' || mBuffer == nullptr) {
        return text();
    }
    if (with == nullptr) {
        with = "";
    }
    const size_t findLength = std::strlen(find);
    const size_t withLength = std::strlen(with);
    const char* rest = mBuffer;
    const char* end = mBuffer + mLength;
    // When there is no match, the buffer is kept and nothing is allocated. strstr stops at the
    // first NUL, so bytes after an inner NUL are never searched.
    const char* hit = std::strstr(rest, find);
    if (hit == nullptr || hit >= end) {
        return mBuffer;
    }
    // Built aside: find and with may point into this text, which stays intact until the
    // result replaces it.
    acpString result;
    // Each search resumes after the replaced match, so matches never overlap and with is never
    // searched again. For example, "aa" with find "a" and with "ab" gives "abab", and "aaa" with
    // find "aa" and with "b" gives "ba".
    while (hit != nullptr && hit < end) {
        result.appendBytes(rest, static_cast<size_t>(hit - rest));
        result.appendBytes(with, withLength);
        rest = hit + findLength;
        if (firstOnly) {
            break;
        }
        hit = std::strstr(rest, find);
    }
    result.appendBytes(rest, static_cast<size_t>(end - rest));
    assume(result);
    return mBuffer;
}

const char* acpString::buildPath(const acpString& other)
{
    // A copy first: other may be this string.
    acpString tail(other);
    // At most one slash is dropped on each side before one is put between. "a/" with "/b" gives
    // "a/b", and an empty string with "b" gives "/b".
    if (mLength > 0 && mBuffer[mLength - 1] == '/') {
        --mLength;
        mBuffer[mLength] = '\0';
    }
    const char* rest = tail.text();
    size_t restLength = tail.mLength;
    if (restLength > 0 && rest[0] == '/') {
        ++rest;
        --restLength;
    }
    appendBytes("/", 1);
    appendBytes(rest, restLength);
    return mBuffer;
}

namespace {

// A width or precision: decimal digits at *p, at most kMaxWidth.
unsigned long sFormatNumber(const char*& p)
{
    // Overflow cannot happen, because anything past kMaxWidth throws aErrParam before the next
    // digit is added.
    unsigned long value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > kMaxWidth) {
            aExceptionInternal_Throw(aErrParam, kFormatText);
        }
        ++p;
    }
    return value;
}

// What q and r make of a text: an SQL literal, or a text safe in a URL.
const char* sEscapeOf(char conversion, char c)
{
    // q doubles a single quote and puts a backslash before '.' and '\'. r uses the URL escapes.
    if (conversion == 'q') {
        switch (c) {
        case '\'':
            return "''";
        case '.':
            return "\\.";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
        }
    }
    return aURLEscapeInternal_Of(static_cast<unsigned char>(c));
}

size_t sEscapedLength(char conversion, const char* text)
{
    // For example, q of "it's" needs 3 + 5 = 8 bytes.
    size_t n = conversion == 'q' ? 3 : 0;  // E' and '
    for (; *text != '\0'; ++text) {
        const char* escape = sEscapeOf(conversion, *text);
        n += escape != nullptr ? std::strlen(escape) : 1;
    }
    return n;
}

// Writes the converted text; out holds sEscapedLength bytes.
void sEscape(char conversion, const char* text, char* out)
{
    // No NUL is written; format terminates the text after adding the length.
    if (conversion == 'q') {
        *out++ = 'E';
        *out++ = '\'';
    }
    for (; *text != '\0'; ++text) {
        const char* escape = sEscapeOf(conversion, *text);
        if (escape == nullptr) {
            *out++ = *text;
        } else {
            while (*escape != '\0') {
                *out++ = *escape++;
            }
        }
    }
    if (conversion == 'q') {
        *out++ = '\'';
    }
}

}  // namespace

// It understands d, u, x, X, c, s, q, r, f and %, each with an optional zero-padded width and a
// precision. Anything else throws aErrParam and leaves this text unchanged.
const char* acpString::format(const char* fmt, ...)
{
    if (fmt == nullptr) {
        fmt = "";
    }
    // Built aside and taken over at the end: an argument may be this string's own text, and a
    // bad conversion must leave the old text in place.
    acpString result;
    // The result is pre-sized for the literal text plus a spare, so short outputs need no further
    // growth.
    result.makeRoom(std::strlen(fmt) + kSpare);
    std::va_list args;
    va_start(args, fmt);
    try {
        const char* p = fmt;
        while (*p != '\0') {
            const char* run = p;
            while (*p != '\0' && *p != '%') {
                ++p;
            }
            if (p > run) {
                result.appendBytes(run, static_cast<size_t>(p - run));
            }
            if (*p == '\0') {
                break;
            }
            ++p;  // the '%'
            unsigned long width = 0;
            unsigned long precision = 0;
            // A width is read only after a '0'. In "%5d" there is no width, so '5' becomes the
            // conversion and throws. "%05d" of 42 gives "00042".
            if (*p == '0') {
                ++p;
                width = sFormatNumber(p);
            }
            if (*p == '.') {
                ++p;
                precision = sFormatNumber(p);
            }
            const char conversion = *p;
            // A format that ends in '%' or in a width is refused.
            if (conversion == '\0') {
                aExceptionInternal_Throw(aErrParam, kFormatText);
            }
            ++p;

            char scratch[kScratch];
            char* const scratchEnd = scratch + sizeof(scratch);
            const char* piece = nullptr;
            size_t pieceLength = 0;
            const char* escape = nullptr;  // the source text of q and r
            switch (conversion) {
            case 'd': {
                const int value = va_arg(args, int);
                // The value goes through int64_t so that INT_MIN's magnitude of 2147483648 is
                // formed without overflow.
                const uint64_t magnitude =
                    value < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
                char* first = sDecimal(scratchEnd, magnitude);
                if (value < 0) {
                    *--first = '-';
                }
                piece = first;
                pieceLength = static_cast<size_t>(scratchEnd - first);
                break;
            }
            case 'u': {
                char* first = sDecimal(scratchEnd, va_arg(args, unsigned int));
                piece = first;
                pieceLength = static_cast<size_t>(scratchEnd - first);
                break;
            }
            case 'x':
            case 'X': {
                char* first = sHex(scratchEnd, va_arg(args, unsigned int), conversion == 'X');
                piece = first;
                pieceLength = static_cast<size_t>(scratchEnd - first);
                break;
            }
            case 'c':
                // Exactly one byte is written, even a NUL, which then becomes part of the text.
                scratch[0] = static_cast<char>(va_arg(args, int));
                piece = scratch;
                pieceLength = 1;
                break;
            case 's':
                piece = va_arg(args, const char*);
                // A null %s adds nothing, though its padding still applies.
                pieceLength = piece != nullptr ? std::strlen(piece) : 0;
                break;
            case 'q':
            case 'r':
                // Only the length is found here. The escaped bytes are written straight into
                // result once makeRoom has reserved them.
                escape = va_arg(args, const char*);
                if (escape == nullptr) {
                    escape = "";
                }
                pieceLength = sEscapedLength(conversion, escape);
                break;
            case 'f': {
                // The width is ignored for f; the digits are cut, never rounded.
                const double value = va_arg(args, double);
                // NaN is checked first because it compares false with 0. A negative infinity
                // prints "-inf".
                if (std::isnan(value)) {
                    result.appendBytes("nan", 3);
                    continue;
                }
                if (value < 0) {
                    result.appendBytes("-", 1);
                }
                if (std::isinf(value)) {
                    result.appendBytes("inf", 3);
                    continue;
                }
                const double magnitude = std::fabs(value);
                const double whole = std::trunc(magnitude);
                sWholeDigits(result, whole);
                result.appendBytes(".", 1);
                double fraction = magnitude - whole;
                // A precision of 0, written or not, gives six digits. For example, "%.2f" of 1.999
                // gives "1.99".
                const unsigned long digits = precision == 0 ? 6 : precision;
                // Room for all the digits is reserved once, so the loop below writes without
                // growth checks.
                result.makeRoom(digits);
                for (unsigned long i = 0; i < digits; ++i) {
                    fraction *= 10;
                    int digit = static_cast<int>(fraction);
                    // Binary error can bring fraction * 10 up to 10, which would otherwise write a
                    // byte past '9'.
                    if (digit > 9) {
                        digit = 9;
                    }
                    fraction -= digit;
                    result.mBuffer[result.mLength++] = static_cast<char>('0' + digit);
                }
                result.mBuffer[result.mLength] = '\0';
                continue;
            }
            case '%':
                result.appendBytes("%", 1);
                continue;
            default:
                aExceptionInternal_Throw(aErrParam, kFormatText);
            }
            // Zeros are padded before any piece, strings included: "%03s" of "a" gives "00a".
            if (pieceLength < width) {
                const size_t pad = width - pieceLength;
                result.makeRoom(pad);
                std::memset(result.mBuffer + result.mLength, '0', pad);
                result.mLength += pad;
                result.mBuffer[result.mLength] = '\0';
            }
            if (escape != nullptr) {
                result.makeRoom(pieceLength);
                sEscape(conversion, escape, result.mBuffer + result.mLength);
                result.mLength += pieceLength;
                result.mBuffer[result.mLength] = '\0';
            } else if (pieceLength > 0) {
                result.appendBytes(piece, pieceLength);
            }
        }
    } catch (...) {
        // va_end runs before the rethrow. result is discarded, so this string keeps its old text.
        va_end(args);
        throw;
    }
    va_end(args);
    assume(result);
    return mBuffer;
}

// The symbol comes first, then any minus sign, then grouped digits and two cent digits rounded
// half to even. For example, -5 with "$" gives "$-5.00", and 1234567.125 gives "$1,234,567.12".
const char* acpString::formatCurrency(double value, const char* symbol)
{
    acpString result(symbol != nullptr ? symbol : "");
    if (value < 0) {
        result.appendBytes("-", 1);
    }
    if (std::isnan(value) || std::isinf(value)) {
        result += std::isnan(value) ? "nan" : "inf";
        assume(result);
        return mBuffer;
    }

    double whole = std::trunc(value);
    const double x = (value - whole) * 100;
    double cents = std::trunc(x);
    const double tenth = std::fabs((x - cents) * 10);
    // A tenth within 0.01 of 5 counts as an exact half, which absorbs binary error. With 0.135,
    // cents is 13, which is odd, so it becomes 14.
    const bool half = std::fabs(tenth - 5.0) < 0.01;
    const bool odd = std::fmod(std::fabs(cents), 2.0) == 1.0;
    if ((tenth > 5.0 && !half) || (half && odd)) {
        cents += value < 0 ? -1 : 1;
    }
    whole = std::fabs(whole);
    cents = std::fabs(cents);
    if (cents >= 100) {
        // 0.999 is a whole unit, not ".100".
        cents -= 100;
        whole += 1;
    }

    acpString digits;
    sWholeDigits(digits, whole);
    const size_t count = digits.mLength;
    // Commas go every three digits from the right. Seven digits get a lead of 1 and give
    // "1,234,567"; six get a lead of 3 and give "123,456".
    if (count < 4) {
        result += digits;
    } else {
        size_t lead = count % 3;
        if (lead == 0) {
            lead = 3;
        }
        result.appendBytes(digits.mBuffer, lead);
        for (size_t at = lead; at < count; at += 3) {
            result.appendBytes(",", 1);
            result.appendBytes(digits.mBuffer + at, 3);
        }
    }
    // cents lies between 0 and 99 here, so exactly two digits are written.
    const unsigned int cent = static_cast<unsigned int>(cents);
    char two[2] = {static_cast<char>('0' + cent / 10), static_cast<char>('0' + cent % 10)};
    result.appendBytes(".", 1);
    result.appendBytes(two, 2);
    assume(result);
    return mBuffer;
}

bool acpString::startsWith(const char* prefix) const
{
    if (prefix == nullptr) {
        return false;
    }
    const size_t n = std::strlen(prefix);
    // The comparison is byte-wise, and an empty prefix always matches.
    return n <= mLength && std::memcmp(text(), prefix, n) == 0;
}

bool acpString::endsWith(const char* suffix) const
{
    if (suffix == nullptr) {
        return false;
    }
    const size_t n = std::strlen(suffix);
    return n <= mLength && std::memcmp(text() + mLength - n, suffix, n) == 0;
}

unsigned int acpString::contains(const char* what, unsigned int start) const
{
    // A start past the end used to search memory beyond the text.
    if (what == nullptr || what[0] == '\0' || start > mLength) {
        return 0xFFFFFFFFu;
    }
    // The index is counted from the start of the text, not from start. For example, "abcabc"
    // searched for "c" from 3 gives 5. The search stops at the first NUL.
    const char* hit = std::strstr(text() + start, what);
    return hit != nullptr ? static_cast<unsigned int>(hit - text()) : 0xFFFFFFFFu;
}

unsigned int acpString::countChar(char c) const
{
    unsigned int count = 0;
    for (size_t i = 0; i < mLength; ++i) {
        // NULs inside the text are counted too when c is a NUL.
        if (mBuffer[i] == c) {
            ++count;
        }
    }
    return count;
}

void acpString::copyToBuffer(char* buffer, unsigned long size) const
{
    // A size of 0 leaves no room even for the NUL.
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The text is cut to size - 1 bytes, so "hello" with size 3 gives "he".
    const size_t n = mLength < size - 1 ? mLength : size - 1;
    std::memcpy(buffer, text(), n);
    buffer[n] = '\0';
}

const char* acpString::text() const
{
    return mBuffer != nullptr ? mBuffer : "";
}

size_t acpString::length() const
{
    // This can differ from strlen(text()) when the bytes hold NULs, as after ensure.
    return mLength;
}
