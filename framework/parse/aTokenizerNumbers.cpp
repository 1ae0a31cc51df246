// Numbers and strings.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "aHexDigitInternal.h"
#include "aStreamBuffer.h"
#include "aTokenizerInternal.h"

namespace {

// Passed to aStreamBuffer_Create as its second argument when a string is too long for the token's
// inline storage.
constexpr size_t kStringGrowth = 48;

// A plain range test: unlike std::isdigit it takes any int, with no need for the value to fit an
// unsigned char.
inline bool sIsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// "0x" and "0b" from the letter's position on; base 16 or 2.
void sPrefixed(aTokenizerRecord* t, size_t afterLetter, unsigned base, aToken* token, bool* made)
{
    // Digits accumulate in 32 unsigned bits, so more than 8 hex digits keep only the low 32 bits;
    // "0x1F" gives 1 * 16 + 15 = 31.
    uint32_t value = 0;
    unsigned digits = 0;
    size_t pos = afterLetter;
    for (;;) {
        size_t next = pos;
        const int c = aTokenizerInternal_Char(t, pos, &next);
        // Base 2 accepts only '0' and '1', so "0b102" stops at '2' with the value 2, and "2" is
        // left for the next token.
        const int v = base == 16 ? aHexDigitInternal_Value(c) : (c == '0' || c == '1' ? c - '0' : -1);
        if (v < 0) {
            break;
        }
        value = value * base + static_cast<uint32_t>(v);
        ++digits;
        pos = next;
    }
    // Set even when no digit followed, so "0xg" consumes "0x", gives no token (the caller drops it
    // when *made is false) and scanning resumes at 'g'.
    t->linePos = pos;
    if (digits == 0) {
        *made = false;
        return;
    }
    token->kind = aTOKEN_INTEGER;
    token->v.integer = value;
    // Only base 16 is marked; a binary value is a plain integer token.
    if (base == 16) {
        token->flags |= aTOKEN_FLAG_HEX;
    }
}

}  // namespace

// Called with c, the first character (a digit, or a '.' that is followed by a digit), at pos and
// next just after it. *made starts true, and every path that clears it leaves the caller to
// release the token.
aErr aTokenizerInternal_ScanNumber(aTokenizerRecord* t, int c, size_t pos, size_t next, aToken* token, bool* made)
{
    *made = true;
    token->kind = aTOKEN_INTEGER;
    // A leading zero is looked at with the character after it: "0x" and "0b" switch to sPrefixed,
    // "0." goes on as a decimal, and anything else ends the number, so "012" gives 0 and then 12.
    if (c == '0') {
        size_t after = next;
        const int d = aTokenizerInternal_Char(t, next, &after);
        if (d == 'x' || d == 'b') {
            sPrefixed(t, after, d == 'x' ? 16 : 2, token, made);
            return aErrNone;
        }
        if (d != '.') {
            token->v.integer = 0;
            t->linePos = next;
            return aErrNone;
        }
    }
    // Taken when aTokenizerInternal_InDotRun reports pos inside a run that an earlier scan split
    // below (dotSplit and dotRunEnd).
    if (aTokenizerInternal_InDotRun(t, pos)) {
        // Inside a run like 1.2.3: digit groups and dots come one by one.
        uint32_t value = 0;
        size_t at = pos;
        size_t after = next;
        int d = c;
        while (sIsDigit(d)) {
            value = value * 10 + static_cast<uint32_t>(d - '0');
            at = after;
            d = aTokenizerInternal_Char(t, at, &after);
        }
        // Only the last group of the run clears the split: in "1.2.3", 1 and 2 are each followed
        // by a dot, and 3 is not.
        if (d != '.') {
            t->dotSplit = 0;
        }
        token->v.integer = value;
        t->linePos = at;
        return aErrNone;
    }
    // Gather the run of digits and dots.
    uint32_t integer = 0;
    // Integer and float values are built side by side: the integer serves a number without dots,
    // the float one with a single dot.
    float whole = 0.0f;
    float fraction = 0.0f;
    // Each digit after the dot adds its value times scale: "2.25" adds 0.2, then 0.05.
    float scale = 0.1f;
    unsigned dots = 0;
    unsigned fractionDigits = 0;
    uint32_t beforeDot = 0;
    unsigned digitsBeforeDot = 0;
    size_t firstDot = 0;
    size_t at = pos;
    size_t after = next;
    int d = c;
    while (sIsDigit(d) || d == '.') {
        if (d == '.') {
            if (dots == 0) {
                firstDot = at;
                beforeDot = integer;
            }
            ++dots;
        } else if (dots == 0) {
            integer = integer * 10 + static_cast<uint32_t>(d - '0');
            whole = whole * 10.0f + static_cast<float>(d - '0');
            ++digitsBeforeDot;
        } else if (dots == 1) {
            fraction += static_cast<float>(d - '0') * scale;
            scale *= 0.1f;
            ++fractionDigits;
        }
        at = after;
        d = aTokenizerInternal_Char(t, at, &after);
    }
    if (dots == 0) {
        token->v.integer = integer;
        t->linePos = at;
        return aErrNone;
    }
    // Two or more dots are split into integers and dot tokens: linePos goes back to the first dot
    // and dotRunEnd marks where the run stops; "1.2.3" gives 1 here.
    if (dots >= 2) {
        t->dotSplit = 1;
        t->dotRunEnd = at;
        t->linePos = firstDot;
        // Reached for runs such as ".5.6", whose first character is the dot.
        if (digitsBeforeDot == 0) {
            // Nothing before the first dot: the dot itself comes next.
            *made = false;
            return aErrNone;
        }
        token->v.integer = beforeDot;
        return aErrNone;
    }
    float value = whole + fraction;
    // "3." is still a float, 3.0, marked as having no digits after its dot.
    if (fractionDigits == 0) {
        token->flags |= aTOKEN_FLAG_NOFRACTION;
    }
    if (d == 'e' || d == 'E') {
        at = after;
        d = aTokenizerInternal_Char(t, at, &after);
        bool negative = false;
        if (d == '-') {
            negative = true;
            at = after;
            d = aTokenizerInternal_Char(t, at, &after);
        }
        uint32_t exponent = 0;
        while (sIsDigit(d)) {
            const uint32_t digit = static_cast<uint32_t>(d - '0');
            // Exponent digits saturate at UINT32_MAX instead of wrapping.
            exponent = exponent > (UINT32_MAX - digit) / 10 ? UINT32_MAX : exponent * 10 + digit;
            at = after;
            d = aTokenizerInternal_Char(t, at, &after);
        }
        // The loop ends once the value is zero or infinite, a few hundred steps at most.
        double scaled = value;
        // Scaled in double one power of ten at a time: 2.5e3 goes 2.5, 25, 250, 2500.
        for (uint32_t i = 0; i < exponent && scaled != 0.0 && !std::isinf(scaled); ++i) {
            scaled *= negative ? 0.1 : 10.0;
        }
        // A result beyond float range becomes HUGE_VALF; a tiny one is converted by the cast.
        if (scaled > FLT_MAX) {
            value = HUGE_VALF;
        } else {
            value = static_cast<float>(scaled);
        }
    }
    // The kind was set to integer at entry; a number with one dot becomes a float here.
    token->kind = aTOKEN_FLOAT;
    token->v.floatValue = value;
    t->linePos = at;
    return aErrNone;
}

// Called with next just after the opening quote. A string that the line ends before its closing
// quote gives no token and returns t->failure, which is only set when joining lines failed for
// memory.
aErr aTokenizerInternal_ScanString(aTokenizerRecord* t, size_t next, aToken* token, bool* made)
{
    *made = false;
    size_t length = 0;
    bool bad = false;
    size_t pos = next;
    for (;;) {
        size_t after = pos;
        int c = aTokenizerInternal_Char(t, pos, &after);
        if (c == aTOKENIZER_CHAR_END) {
            // The line ended before the closing quote.
            t->linePos = t->lineLength;
            return t->failure;
        }
        pos = after;
        if (c == '"') {
            break;
        }
        // aTokenizerInternal_Char returns this pair code for two backslashes in the source; inside
        // a string it stands for one backslash.
        if (c == aTOKENIZER_CHAR_PAIR) {
            c = '\\';
        } else if (c == '\\') {
            // A backslash returned as itself was followed by something other than t, n or a
            // backslash, so that character is read here; source \" gives a quote.
            const int e = aTokenizerInternal_Char(t, pos, &after);
            if (e == aTOKENIZER_CHAR_END) {
                t->linePos = t->lineLength;
                return t->failure;
            }
            pos = after;
            switch (e) {
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            case 'a': c = 7; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            default: {
                const char detail[2] = {static_cast<char>(e), '\0'};
                // The detail is the escaped character, reported at the position of the opening
                // quote. The string is still read to its closing quote, so linePos passes it, but
                // it gives no token.
                aTokenizerInternal_Report(t, 10, token->line, token->column, 2, detail);
                bad = true;
                continue;
            }
            }
        }
        // Room is asked for before each character; a failing code ends the scan with no token.
        const aErr code = aTokenizerInternal_Scratch(t, length + 2);
        if (code != aErrNone) {
            return code;
        }
        t->number[length++] = static_cast<char>(c);
    }
    t->linePos = pos;
    if (bad) {
        return aErrNone;
    }
    token->kind = aTOKEN_STRING;
    // A string shorter than the inline storage leaves room for its NUL there, so the token needs
    // no buffer; "" gives an empty inline string.
    if (length < aTOKEN_INLINESTRING) {
        if (length > 0) {
            std::memcpy(token->inlineString, t->number, length);
        }
        token->inlineString[length] = '\0';
        token->v.string = token->inlineString;
        *made = true;
        return aErrNone;
    }
    // A long string enters its buffer in one write (its NUL in a second one).
    aErr code = aErrNone;
    aStream buffer = nullptr;
    // Longer strings get a stream buffer kept in stringBuffer, and v.string points into that
    // buffer's data; the calls return true on failure, and a partly written buffer is destroyed.
    if (aStreamBuffer_Create(t->ref, kStringGrowth, &buffer, &code)) {
        return code;
    }
    const unsigned char nul = 0;
    unsigned char* data = nullptr;
    if (aStream_Write(t->ref, buffer, reinterpret_cast<const unsigned char*>(t->number), length, &code) ||
        aStream_Write(t->ref, buffer, &nul, 1, &code) || aStreamBuffer_Get(t->ref, buffer, nullptr, &data, &code)) {
        aStream_Destroy(t->ref, buffer, nullptr);
        return code;
    }
    token->stringBuffer = buffer;
    token->v.string = reinterpret_cast<char*>(data);
    *made = true;
    return aErrNone;
}
