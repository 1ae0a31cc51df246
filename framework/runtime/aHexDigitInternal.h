// The value of one hexadecimal digit, shared by the number readers of the library.
#ifndef aMORVELLAN2_AHEXDIGITINTERNAL_H
#define aMORVELLAN2_AHEXDIGITINTERNAL_H

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for anything else (a negative char included).
inline int aHexDigitInternal_Value(int c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

#endif
