// The library's text type: an owned, growable, NUL-terminated byte string.
//
// Every allocation failure throws acpException(aErrMemory, "allocating a string"). The
// buffer keeps at least 32 spare characters after each growth, and an append that must grow
// it at least doubles it, so a run of single-character appends reallocates only a number of
// times that grows with the log of the length; nothing ever shrinks it. Growth and assignment
// allocate the new buffer before they free the old one: a failed allocation leaves the old
// text in place, and an argument that points into this string's own text stays readable
// while it is copied.
//
// Not thread safe: a string is used by one thread at a time.
#ifndef aMORVELLAN2_ACPSTRING_H
#define aMORVELLAN2_ACPSTRING_H

#include <stddef.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

class aMV2_API acpString {
public:
    // Empty text, capacity 32.
    acpString();
    // Copies: capacity is the length + 32.
    acpString(const acpString& other);
    acpString(const char* text);
    // The number written as "%d".
    acpString(int value);
    virtual ~acpString();

    // Equal texts: nothing happens. Otherwise the text is copied, growing when needed.
    acpString& operator=(const acpString& other);
    // A null text leaves the string unchanged.
    acpString& operator=(const char* text);
    acpString& operator=(char* text);

    // Takes over the other's buffer, capacity and length. The other is left with no buffer:
    // its text() is "", its length and capacity 0, and it may be assigned or appended to.
    void assume(acpString& other);
    // Makes room for n characters that the caller writes itself (into the buffer through a
    // subclass): the buffer holds n + 33 bytes afterwards and the old text is gone. The
    // length is kept unless it exceeds n; then it becomes n. The text is terminated at the
    // length, so the string is always a valid text.
    void ensure(unsigned long n);

    // Appenders; each returns the new text.
    const char* operator+=(const acpString& other);
    // A null text adds nothing.
    const char* operator+=(const char* text);
    const char* operator+=(char c);
    const char* operator+=(unsigned char c);
    const char* operator+=(short value);           // "%hd"
    const char* operator+=(unsigned short value);  // "%hu"
    const char* operator+=(int value);             // "%d"
    const char* operator+=(unsigned int value);    // "%u"
    const char* operator+=(long value);            // "%ld"
    const char* operator+=(unsigned long value);   // "%lu"
    // "%.4f" without the trailing zeros, but one digit is kept after the point: 1.5, 2.0.
    const char* operator+=(float value);

    // Editing; each returns the new text.
    // Removes TAB, LF, CR and SPACE from the end, then from the start.
    const char* trim();
    // fromEnd: cut at the last c (c and all after it go); else drop all up to and including
    // the first c. No c: unchanged.
    const char* trimTo(char c, bool fromEnd);
    // fromEnd: keep only what follows the last c; else keep only what precedes the first c.
    // No c: unchanged.
    const char* keepTo(char c, bool fromEnd);
    // Removes the given text from the end when the text ends with it.
    const char* truncate(const char* ending);
    // Keeps count characters from start (fewer when the text ends first); count 0 empties the
    // text; a start at or beyond the length leaves it unchanged.
    const char* substring(unsigned long start, unsigned long count);
    const char* uppercase();
    const char* lowercase();
    const char* capitalize();
    // Replaces each occurrence of find by with (only the first when firstOnly); replaced text
    // is not searched again. An empty or null find changes nothing.
    const char* replace(const char* find, const char* with, bool firstOnly);
    // This text, one "/", then the other without one leading "/"; one trailing "/" of this
    // text is dropped first.
    const char* buildPath(const acpString& other);
    // The library's own small formatter: %[0width][.precision]conv with conv one of
    // d u x X c s f q r %. Any other form throws acpException(aErrParam, "illegal formating
    // type") and the string keeps its old text; so does a width or precision above 9999.
    // The previous text of this string may be one of the arguments.
    const char* format(const char* fmt, ...);
    // The value as money: symbol, "-" when negative, the whole part with "," between groups
    // of three, "." and two cent digits (halves go to the even cent).
    const char* formatCurrency(double value, const char* symbol);

    // Queries.
    // False for null; true for "".
    bool startsWith(const char* prefix) const;
    // False for null.
    bool endsWith(const char* suffix) const;
    // Index of the first occurrence at or after start, or 0xFFFFFFFF (also for an empty or
    // null text and for a start past the end).
    unsigned int contains(const char* text, unsigned int start) const;
    unsigned int countChar(char c) const;
    // At most size - 1 characters and a NUL; a null buffer or a size of 0 copies nothing.
    void copyToBuffer(char* buffer, unsigned long size) const;

    // The text, never null.
    const char* text() const;
    // Characters before the NUL.
    size_t length() const;

protected:
    // Owned; capacity + 1 bytes, NUL-terminated. Null only after assume() took it away.
    char* mBuffer;
    size_t mCapacity;
    size_t mLength;

private:
    // The library's own helpers: kept out of the hosts' reach (and the dynamic table).
#if defined(__GNUC__) || defined(__clang__)
#define aSTRING_INTERNAL __attribute__((visibility("hidden")))
#else
#define aSTRING_INTERNAL
#endif
    // Appends n bytes from text, which may point into this string's own text.
    aSTRING_INTERNAL void appendBytes(const char* text, size_t n);
    // Replaces the text by n bytes from text, which may point into this string's own text.
    aSTRING_INTERNAL void assignBytes(const char* text, size_t n);
    // Grows, keeping the text, so that n more characters fit.
    aSTRING_INTERNAL void makeRoom(size_t n);
    // A text of length characters (NUL at text[length]) in storage that a read-only record of
    // the library owns and frees as a whole; such a string is never destroyed, assigned or
    // grown. Made only through acpStringInternal.h.
    struct Lent {};
    aSTRING_INTERNAL acpString(Lent, char* text, size_t length);
    friend struct acpStringInternal;
#undef aSTRING_INTERNAL
};

#endif
