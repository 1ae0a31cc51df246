// Streams over files in a file area (aFileArea.h): one reads, one writes.
#ifndef aMORVELLAN2_ASTREAMFILE_H
#define aMORVELLAN2_ASTREAMFILE_H

#include "aErr.h"
#include "aFileArea.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// A stream that reads the named file byte by byte. The open's code is passed on unchanged.
aMV2_API bool aStream_CreateFileInput(void* ref, const char* name, aFileArea area, aStream* stream, aErr* err);

// A stream that writes the named file (created or emptied). Bytes are gathered and written
// in large pieces: a failure may show only at a later write or at aStream_Destroy, which
// writes what is left and closes the file (aErrWrite when bytes did not get through, aErrIO
// when the close failed).
aMV2_API bool aStream_CreateFileOutput(void* ref, const char* name, aFileArea area, aStream* stream, aErr* err);

#endif
