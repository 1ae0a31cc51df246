// Directories named in a file area (aFileArea.h), through the function layer's convention
// (aIO.h): library reference first, aErr* last, true on failure.
#ifndef aMORVELLAN2_ADIRECTORY_H
#define aMORVELLAN2_ADIRECTORY_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aFileArea.h"
#include "aMorvellan2Export.h"

// Called by aDirectory_List for each entry: its name, its size in bytes and the caller's
// data. aErrNone goes on; any other code ends the listing and becomes its result.
typedef aErr (*aDirectoryListProc)(const char* name, uint64_t size, void* data);

// aErrNone for a directory, aErrMode for anything else that exists, aErrNotFound when it
// cannot be examined, aErrFileNameLength for a name over 127 characters (not in
// aFileAreaPath).
aMV2_API bool aDirectory_Exists(void* ref, aFileArea area, const char* name, aErr* err);

// Creates each directory along path inside the area (the area's own directory is not
// created); existing directories are fine. aErrIO when one cannot be created or a component
// exists and is no directory. In aFileAreaPath a path beginning with "/" is made from the
// root and any other from the working directory.
aMV2_API bool aDirectory_Ensure(void* ref, aFileArea area, const char* path, aErr* err);

// Calls proc for each entry of the directory (the area's own directory when path is null),
// in byte order of the names, "." and ".." left out. A non-empty filter keeps only names
// ending in exactly that extension, dot included (".txt"; not the name ".txt" itself). The
// sizes are those of the entries themselves (a symbolic link is not followed). An entry gone
// by the time it is examined is left out; aErrIO when one cannot be examined otherwise. A
// directory that cannot be read lists nothing and succeeds.
aMV2_API bool aDirectory_List(void* ref, aFileArea area, const char* path, const char* filter,
                              aDirectoryListProc proc, void* data, aErr* err);

// Removes the directory and everything below it. Symbolic links are removed as entries and
// never followed, a link given as the directory itself included (that is aErrNotFound).
// aErrParam in aFileAreaPath, and for a path that names no directory below the area's own
// (empty, ".", or one whose ".." climbs back to the area or out of it); aErrNotFound when the
// directory cannot be opened; aErrIO when it is still there afterwards (something below it
// could not be removed).
aMV2_API bool aDirectory_Delete(void* ref, aFileArea area, const char* path, aErr* err);

// The working directory into buffer. aErrParam for a null buffer or size 0, aErrIO when it
// does not fit or cannot be read.
aMV2_API bool aDirectory_CWD(void* ref, char* buffer, size_t size, aErr* err);

#endif
