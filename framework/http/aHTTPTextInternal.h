// Comparing HTTP words without case (ASCII only, whatever the locale), for the client and the
// server's request parser.
#ifndef aMORVELLAN2_AHTTPTEXTINTERNAL_H
#define aMORVELLAN2_AHTTPTEXTINTERNAL_H

#include <stddef.h>

inline char aHTTPInternal_Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The two texts of these lengths are the same letters, case aside.
inline bool aHTTPInternal_SameWithoutCase(const char* a, size_t aLength, const char* b, size_t bLength)
{
    if (aLength != bLength) {
        return false;
    }
    for (size_t i = 0; i < aLength; ++i) {
        if (aHTTPInternal_Lower(a[i]) != aHTTPInternal_Lower(b[i])) {
            return false;
        }
    }
    return true;
}

#endif
