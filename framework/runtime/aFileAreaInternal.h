// What the file and directory functions share.
#ifndef aMORVELLAN2_AFILEAREAINTERNAL_H
#define aMORVELLAN2_AFILEAREAINTERNAL_H

#include <cstring>

#include "aFileArea.h"

// True when the name is too long for its area (names as given are not limited).
inline bool aFileInternal_NameTooLong(const char* name, aFileArea area)
{
    return area != aFileAreaPath && std::strlen(name) > aFILE_MAXNAME;
}

#endif
