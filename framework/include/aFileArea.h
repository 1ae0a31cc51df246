// File areas: a file is named by a text and an area. Most areas are directories beside the
// program's working directory (../aUser, ../aSystem, ...), one is the working directory
// itself, and one takes the name exactly as given.
#ifndef aMORVELLAN2_AFILEAREA_H
#define aMORVELLAN2_AFILEAREA_H

#include <stdint.h>

#include "aMorvellan2Export.h"

class acpString;

enum aFileArea : uint32_t {
    aFileAreaUser = 0,           // ../aUser/
    aFileAreaSystem = 1,         // ../aSystem/
    aFileAreaObject = 2,         // ../aObject/
    aFileAreaCurrent = 3,        // ./
    aFileAreaTest = 4,           // ../aTest/
    aFileAreaInclude = 5,        // ../aInclude/
    aFileAreaSource = 6,         // ../aSource/
    aFileAreaAsset = 7,          // ../aAsset/
    aFileAreaPlugin = 8,         // ../aPlugin/
    aFileAreaSymonym = 9,        // ../aSymonym/
    aFileAreaDocumentation = 10, // ../aDocumentation/
    aFileAreaPath = 11           // the name as given, absolute or relative
    // Any other value: the parent of the working directory ("..//").
};

// Longest name (in characters) the area functions accept outside aFileAreaPath.
#define aFILE_MAXNAME 127

// Replaces result with the full path of name in area. A null name counts as "".
aMV2_API void unix_aFileFullPath(acpString& result, const char* name, aFileArea area);

#endif
