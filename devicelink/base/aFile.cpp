/*
 * Wraps a C stdio stream in a heap record that carries its open mode and a check word. Every call
 * validates the record with sValid before touching the stream, then maps stdio and errno results
 * onto aErr codes. The mode decides which handles may read or write. An append handle is an update
 * stream, so each read or write first makes a zero seek. Seeking builds an absolute target from
 * the current position and the size from aFile_GetSize, which itself seeks to the end and back.
 * aFile_Open and aFile_Close are the only places a record is made and freed.
 */
#include "aFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Relies on aFile_Close zeroing the check word and nulling the stream, so a closed record fails
// both tests.
bool sValid(aFile file)
{
    return file != nullptr && file->check == aFILE_CHECK && file->stream != nullptr;
}

// Append handles are opened "ab+", so they pass both the read and the write test.
bool sCanRead(aFile file)
{
    return file->mode == aFILE_MODE_READ || file->mode == aFILE_MODE_APPEND;
}

bool sCanWrite(aFile file)
{
    return file->mode == aFILE_MODE_WRITE || file->mode == aFILE_MODE_APPEND;
}

// An update stream must not switch between reading and writing without a positioning
// call in between; a zero seek from here is that call and moves nothing.
void sTurnAround(aFile file)
{
    // Only the append mode opens an update stream; read-only and write-only streams never change
    // direction.
    if (file->mode == aFILE_MODE_APPEND) {
        std::fseek(file->stream, 0, SEEK_CUR);
    }
}

// Null for a null path, and for one over the limit without reading past it.
bool sPathFits(const char* path)
{
    // Counting stops at 1025 characters, so a 2000-character path gives 1025, which is above 1024
    // and is refused.
    return path != nullptr && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

}  // namespace

bool aFile_Exists(const char* path)
{
    struct stat st {};
    // Short-circuits, so stat never runs for a null or too long path; a directory counts as not
    // existing.
    return sPathFits(path) && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFile aFile_Open(const char* path, int32_t mode)
{
    // sPathFits accepts an empty path, so it is refused separately here.
    if (!sPathFits(path) || path[0] == '\0') {
        return nullptr;
    }
    const char* how = nullptr;
    switch (mode) {
    case aFILE_MODE_READ: how = "rb"; break;
    case aFILE_MODE_WRITE: how = "wb"; break;
    case aFILE_MODE_APPEND: how = "ab+"; break;
    default: return nullptr;
    }
    // The stream starts null; the unique_ptr frees the record on every early return below.
    std::unique_ptr<aFileRecord> record(new (std::nothrow) aFileRecord{nullptr, mode, aFILE_CHECK});
    if (!record) {
        return nullptr;
    }
    record->stream = std::fopen(path, how);
    if (record->stream == nullptr) {
        return nullptr;
    }
    // Whence 2 with offset 0 puts the position at the end. On failure the stream must be closed by
    // hand, because the unique_ptr only deletes the record.
    if (mode == aFILE_MODE_APPEND && aFile_Seek(record.get(), 0, 2) != aErrNone) {
        std::fclose(record->stream);
        return nullptr;
    }
    return record.release();
}

aErr aFile_Close(aFile* file)
{
    if (file == nullptr || *file == nullptr) {
        return aErrParam;
    }
    // *file is cleared before validation, so even a refused handle leaves the caller's pointer
    // null, although that record is not freed.
    aFile record = *file;
    *file = nullptr;
    if (!sValid(record)) {
        return aErrParam;
    }
    // The record is freed whether or not fclose succeeds; only the result code shows the failure.
    const int closed = std::fclose(record->stream);
    // Spoil the check word so a stale copy of the handle is refused rather than used.
    record->check = 0;
    record->stream = nullptr;
    delete record;
    return closed == 0 ? aErrNone : aErrIO;
}

aErr aFile_Read(aFile file, void* buf, size_t n, size_t* count)
{
    if (count != nullptr) {
        *count = 0;
    }
    if (!sValid(file) || buf == nullptr) {
        return aErrParam;
    }
    if (!sCanRead(file)) {
        return aErrMode;
    }
    // Returns before fread, so a zero-byte request is never reported as aErrEOF.
    if (n == 0) {
        return aErrNone;
    }
    sTurnAround(file);
    const size_t got = std::fread(buf, 1, n, file->stream);
    if (count != nullptr) {
        *count = got;
    }
    // A short read above zero still succeeds. Asking for 100 bytes with 40 left gives aErrNone and
    // a count of 40; the next call gives aErrEOF.
    return got == 0 ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFile file, const void* data, size_t n, size_t* count)
{
    if (count != nullptr) {
        *count = 0;
    }
    if (!sValid(file) || data == nullptr) {
        return aErrParam;
    }
    if (!sCanWrite(file)) {
        return aErrMode;
    }
    if (n == 0) {
        return aErrNone;
    }
    sTurnAround(file);
    const size_t put = std::fwrite(data, 1, n, file->stream);
    if (count != nullptr) {
        *count = put;
    }
    // A buffered write only comes up short on an error, so a partial write is a failure
    // too, not only an empty one.
    return put == n ? aErrNone : aErrIO;
}

aErr aFile_ReadLine(aFile file, char* buf, size_t size, size_t* length)
{
    if (length != nullptr) {
        *length = 0;
    }
    // Clears the buffer first, so a caller sees an empty string after a parameter or mode error
    // whenever buf is usable.
    if (buf != nullptr && size > 0) {
        buf[0] = '\0';
    }
    if (!sValid(file) || buf == nullptr) {
        return aErrParam;
    }
    // One byte holds only the terminator: such a call could never read anything and a
    // caller looping until the end of the file would spin forever.
    if (size < 2) {
        return aErrParam;
    }
    if (!sCanRead(file)) {
        return aErrMode;
    }
    sTurnAround(file);
    // fgets takes an int size, so larger buffers are clamped to INT_MAX.
    const int limit = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    // fgets gives null only when it stored nothing; ferror tells a read error from a plain end of
    // file.
    if (std::fgets(buf, limit, file->stream) == nullptr) {
        buf[0] = '\0';
        return std::ferror(file->stream) ? aErrIO : aErrEOF;
    }
    const size_t got = std::strlen(buf);
    if (length != nullptr) {
        *length = got;
    }
    // With size 8 and the line "abcdefghij\n", fgets stores "abcdefg": got is 7, the last byte is
    // 'g', so aErrOverrun, and "hij\n" comes next call. A 6-character line plus '\n' also gives 7
    // but ends in '\n', so aErrNone.
    if (got == static_cast<size_t>(limit) - 1 && buf[got - 1] != '\n') {
        return aErrOverrun;
    }
    return aErrNone;
}

aErr aFile_Printf(aFile file, const char* format, ...)
{
    if (!sValid(file) || format == nullptr) {
        return aErrParam;
    }
    if (!sCanWrite(file)) {
        return aErrMode;
    }
    sTurnAround(file);
    va_list args;
    va_start(args, format);
    const int written = std::vfprintf(file->stream, format, args);
    va_end(args);
    // vfprintf returns a negative count on an output error.
    return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFile file, long offset, int whence)
{
    if (!sValid(file)) {
        return aErrParam;
    }
    // The current position is needed as the base for whence 1.
    const long current = std::ftell(file->stream);
    if (current < 0) {
        return aErrIO;
    }
    size_t size = 0;
    // The size must fit a long for the range check and for fseek.
    if (aFile_GetSize(file, &size) != aErrNone || size > static_cast<size_t>(LONG_MAX)) {
        return aErrIO;
    }
    const long end = static_cast<long>(size);
    // With size 100 and position 40: whence 1 with offset -50 gives -10 (aErrRange), whence 2 with
    // offset 0 gives 100 (allowed), and offset 1 from the end gives 101 (aErrRange).
    const long base = whence == 1 ? current : whence == 2 ? end : 0;
    long target = 0;
    // The GCC/Clang builtin reports a base plus offset past the long range instead of wrapping it
    // into a plausible target.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > end) {
        return aErrRange;
    }
    // The seek is absolute, from the start, because target is already computed from the chosen
    // base.
    return std::fseek(file->stream, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetSize(aFile file, size_t* size)
{
    if (size != nullptr) {
        *size = 0;
    }
    if (!sValid(file) || size == nullptr) {
        return aErrParam;
    }
    // Saves the position, jumps to the end to read the size, then returns. The restore runs before
    // end is checked, so a failed second ftell still leaves the position where it was.
    const long current = std::ftell(file->stream);
    if (current < 0 || std::fseek(file->stream, 0, SEEK_END) != 0) {
        return aErrIO;
    }
    const long end = std::ftell(file->stream);
    if (std::fseek(file->stream, current, SEEK_SET) != 0 || end < 0) {
        return aErrIO;
    }
    *size = static_cast<size_t>(end);
    return aErrNone;
}

aErr aFile_GetPosition(aFile file, long* position)
{
    if (!sValid(file)) {
        return aErrParam;
    }
    const long current = std::ftell(file->stream);
    if (current < 0) {
        return aErrIO;
    }
    if (position != nullptr) {
        *position = current;
    }
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile file)
{
    if (!sValid(file)) {
        return aErrParam;
    }
    // Read handles are refused with aErrMode too. The C standard allows setvbuf only before any
    // other operation on the stream, so call this right after aFile_Open.
    if (!sCanWrite(file) || std::setvbuf(file->stream, nullptr, _IONBF, 0) != 0) {
        return aErrMode;
    }
    return aErrNone;
}

aErr aFile_Delete(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    // Null was checked first so that it gives aErrParam rather than aErrFileNameLength.
    if (!sPathFits(path)) {
        return aErrFileNameLength;
    }
    if (unlink(path) == 0) {
        return aErrNone;
    }
    // errno is only read after unlink has failed, when it holds that failure's cause.
    switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
    }
}
