// The four characters a URL text cannot carry as they are, shared by the string formatter's
// URL conversion and the URL filter (not for hosts).
#ifndef aMORVELLAN2_AURLESCAPEINTERNAL_H
#define aMORVELLAN2_AURLESCAPEINTERNAL_H

// The escape of c, or null when c passes as it is.
inline const char* aURLEscapeInternal_Of(unsigned char c)
{
    switch (c) {
    case ' ':
        return "%20";
    case '"':
        return "%22";
    case '+':
        return "%2B";
    case '/':
        return "%2F";
    default:
        return nullptr;
    }
}

#endif
