// Files named in a file area (aFileArea.h), through the function layer's convention (aIO.h):
// library reference first, aErr* last, true on failure.
#ifndef aMORVELLAN2_AFILE_H
#define aMORVELLAN2_AFILE_H

#include <stddef.h>

#include "aErr.h"
#include "aFileArea.h"
#include "aMorvellan2Export.h"

// An open file, made by aFile_Open and freed by aFile_Close.
typedef void* aFileRef;

// Modes of aFile_Open.
#define aFileModeReadOnly 0
#define aFileModeWriteOnly 1

// aErrNone for an existing path that is no directory; aErrMode for a directory; aErrNotFound
// when it cannot be examined; aErrFileNameLength for a name over 127 characters (not in
// aFileAreaPath).
aMV2_API bool aFile_Exists(void* ref, const char* name, aFileArea area, aErr* err);

// *file is set to null first. Mode 0 reads ("rb"; aErrNotFound when it cannot be opened),
// mode 1 creates or truncates ("wb"; aErrIO when it cannot), any other mode gives a handle
// without a file, whose reads and writes answer aErrMode. A directory answers aErrMode in
// either mode. aErrFileNameLength as above, aErrMemory when the handle cannot be allocated.
aMV2_API bool aFile_Open(void* ref, const char* name, unsigned long mode, aFileArea area,
                         aFileRef* file, aErr* err);

// Closes the file and frees the handle, which must not be used afterwards. aErrIO when data
// still buffered could not be written out; the handle is freed all the same.
aMV2_API bool aFile_Close(void* ref, aFileRef file, aErr* err);

// Reads up to n bytes; *count (when count is not null) receives the number read. aErrMode on
// a handle not open for reading, aErrEOF when n is not 0 and nothing was read.
aMV2_API bool aFile_Read(void* ref, aFileRef file, void* buffer, size_t n, size_t* count,
                         aErr* err);

// Writes n bytes; *count (when not null) receives the number written. aErrMode on a handle
// not open for writing, aErrWrite when n is not 0 and nothing was written.
aMV2_API bool aFile_Write(void* ref, aFileRef file, const void* data, size_t n, size_t* count,
                          aErr* err);

// Origin 1: offset from the start of the file; any other origin: from the current position.
// The target must lie within 0 .. the file's size, else aErrEOF and the position stays.
// aErrIO when the position or size cannot be had, the seek fails, or the file is empty.
aMV2_API bool aFile_Seek(void* ref, aFileRef file, long offset, int origin, aErr* err);

// The file's size; the position is kept. aErrIO (and *size 0) when it cannot be had.
aMV2_API bool aFile_GetSize(void* ref, aFileRef file, size_t* size, aErr* err);

// Removes the file. aErrNotFound when there is none, aErrIO for any other failure (a
// directory included).
aMV2_API bool aFile_Delete(void* ref, const char* name, aFileArea area, aErr* err);

#endif
