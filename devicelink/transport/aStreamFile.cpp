/*
 * File streams that use an aFile handle itself as the stream context. Each get or put moves one
 * byte through aFile_Read or aFile_Write, a write passes its whole buffer at once, and delete
 * closes the handle. Input streams get only a get; output streams get a put and a write but no
 * get.
 */
#include "aFile.h"
#include "aStream.h"

// File streams: the context is the aFile handle itself.

namespace {

aErr sFileGet(char* byte, void* context)
{
    return aFile_Read(static_cast<aFile>(context), byte, 1, nullptr);
}

aErr sFilePut(const char* byte, void* context)
{
    return aFile_Write(static_cast<aFile>(context), byte, 1, nullptr);
}

aErr sFileWrite(const char* data, size_t length, void* context)
{
    return aFile_Write(static_cast<aFile>(context), data, length, nullptr);
}

aErr sFileDelete(void* context)
{
    aFile file = static_cast<aFile>(context);
    return aFile_Close(&file);
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStream* stream)
{
    // The stream is nulled first, so no failure path leaves a stale value in it.
    if (stream != nullptr) {
        *stream = nullptr;
    }
    if (path == nullptr || stream == nullptr) {
        return aErrResource;
    }
    aFile file = aFile_Open(path, aFILE_MODE_READ);
    if (file == nullptr) {
        return aErrResource;
    }
    *stream = aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file);
    if (*stream == nullptr) {
        // No stream owns the handle yet, so it is closed here.
        aFile_Close(&file);
        return aErrResource;
    }
    return aErrNone;
}

aErr aStream_CreateFileOutput(const char* path, aStream* stream)
{
    // Unlike input, a file that cannot be opened gives aErrNone with a null stream.
    if (stream != nullptr) {
        *stream = nullptr;
    }
    if (path == nullptr || stream == nullptr) {
        return aErrResource;
    }
    aFile file = aFile_Open(path, aFILE_MODE_WRITE);
    if (file == nullptr) {
        // Callers tell a file that cannot be opened by the null stream.
        return aErrNone;
    }
    *stream = aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    if (*stream == nullptr) {
        aFile_Close(&file);
        return aErrResource;
    }
    return aErrNone;
}
