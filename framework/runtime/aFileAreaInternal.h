// What the file and directory functions share.
#ifndef aMORVELLAN2_AFILEAREAINTERNAL_H
#define aMORVELLAN2_AFILEAREAINTERNAL_H

#include <sys/stat.h>

#include <cstring>

#include "aFileArea.h"
#include "aIOInternal.h"
#include "acpString.h"

// True when the name is too long for its area (names as given are not limited).
inline bool aFileInternal_NameTooLong(const char* name, aFileArea area)
{
    return area != aFileAreaPath && std::strlen(name) > aFILE_MAXNAME;
}

// The answer of aFile_Exists (directory false) and aDirectory_Exists (directory true): 0 when
// the name stands for an entry of the wanted kind, aErrMode for the other kind, aErrNotFound
// when there is none.
inline bool aFileInternal_Exists(void* ref, const char* name, aFileArea area, bool directory, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (aFileInternal_NameTooLong(name, area)) {
        return aIOInternal_Report(err, aErrFileNameLength);
    }
    acpString path;
    unix_aFileFullPath(path, name, area);
    struct stat info {};
    if (::stat(path.text(), &info) != 0) {
        return aIOInternal_Report(err, aErrNotFound);
    }
    return aIOInternal_Report(err, S_ISDIR(info.st_mode) == directory ? aErrNone : aErrMode);
}

// Opens name for reading when it is a regular file, with no wait on the way: the open does
// not block, so a FIFO without a writer or a device is refused (aErrMode) rather than waited
// on, and so is a directory. *info receives the status of the file opened. Otherwise as
// aFile_Open's read mode (aErrNotFound, aErrFileNameLength, aErrMemory, aErrParam).
bool aFileInternal_OpenRegular(void* ref, const char* name, aFileArea area, void** file, struct stat* info,
                               aErr* err);

#endif
