// Number and address conversions, big-endian byte helpers, small text scanners and the
// bounded copies strlcpy and strlcat.
//
// The aUtil_ conversions take no library reference; their aErr* comes last and may be null,
// their result is true on failure, and a failure leaves the out-value unchanged.
#ifndef aMORVELLAN2_AUTIL_H
#define aMORVELLAN2_AUTIL_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

// Decimal digits; an 'x' anywhere (once) switches the digits after it to base 16. A '-'
// before any digit value has built up negates the result. With an 'x' the digits give a 32-bit
// pattern ("0xFFFFFFFF" gives -1); without one the value must fit an int. A value past that
// is refused, never wrapped. Anything else: aErrParam. The empty text gives 0.
aMV2_API bool aUtil_ParseInt(int* out, const char* text, aErr* err);
// Digits with at most one '.' and at most one '-' (anywhere), in single precision; fraction
// digits past a float's reach add nothing. More integer digits than a float holds, or anything
// else: aErrParam. The empty text gives 0.
aMV2_API bool aUtil_ParseFloat(float* out, const char* text, aErr* err);
// Dotted decimal, first part in bits 24-31; fewer than four parts are accepted ("10.1" gives
// 10 << 24 | 1). A part above 255, a character other than a digit or '.', or a fourth '.':
// aErrParse.
aMV2_API bool aUtil_UInt32FromIP4Address(uint32_t* out, const char* text, aErr* err);
// Writes the address as a.b.c.d; buffer holds 16 bytes.
aMV2_API bool aUtil_FormatIP4Address(char* buffer, uint32_t address, aErr* err);
// From the last '.' at an index of 1 or more to the end (".gz" of "a.tar.gz"); "" when there
// is none. out holds 128 bytes.
aMV2_API bool aUtil_GetFileExtension(char* out, const char* name, aErr* err);
// The name up to the last '.' at an index of 1 or more, else the whole name. out holds 128
// bytes.
aMV2_API bool aUtil_GetFileRoot(char* out, const char* name, aErr* err);

// Big-endian stores and loads.
aMV2_API void aUtil_StoreShort(unsigned char* dest, short value);
aMV2_API void aUtil_StoreInt(unsigned char* dest, int value);
aMV2_API void aUtil_StoreInt32(unsigned char* dest, int32_t value);
aMV2_API void aUtil_StoreFloat(unsigned char* dest, float value);
aMV2_API void aUtil_StoreLong(unsigned char* dest, int64_t value);
aMV2_API short aUtil_RetrieveShort(const unsigned char* source);
aMV2_API unsigned short aUtil_RetrieveUShort(const unsigned char* source);
aMV2_API int aUtil_RetrieveInt(const unsigned char* source);
aMV2_API float aUtil_RetrieveFloat(const unsigned char* source);

// Just past prefix when text begins with it (text itself for ""), else null.
aMV2_API const char* aString_StartsWith(const char* text, const char* prefix);
// Copies up to the first NUL, TAB or SPACE, at most size - 1 characters, and terminates out
// (a size below 1 writes nothing). Returns where copying stopped in text.
aMV2_API const char* aString_CopyToWS(char* out, int size, const char* text);
// Copies up to the first NUL or stop and terminates out, which must hold the copy. Returns
// the position of the character that ended the copy, one further when it was stop.
aMV2_API const char* aString_CopyToChar(char* out, const char* text, char stop);

// The customary bounded copies: at most size - 1 characters in all, NUL-terminated when
// there is room. They return the length of the text they tried to make.
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 38)
extern "C" {
aMV2_API size_t strlcpy(char* dst, const char* src, size_t size);
aMV2_API size_t strlcat(char* dst, const char* src, size_t size);
}
#endif

#endif
