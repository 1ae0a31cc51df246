/*
 * Gives hosts file handles over C stdio streams. aFile_Open and aFileInternal_OpenRegular turn a
 * name within an area into a path and allocate a small record holding the stream, the mode and a
 * check word. The record's pointer is handed out as the handle. Every later call passes the handle
 * through sRecord, which accepts it only while the check word is set, so a closed handle is
 * refused. Reads need a read-only handle and writes a write-only one. A handle opened in any other
 * mode holds no stream, and of the handle calls only closing it succeeds. Every entry point
 * reports its outcome through aIOInternal_Report.
 */
#include "aFile.h"

#include "aFileAreaInternal.h"
#include "aFileInternal.h"
#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "acpString.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Value of the check word while a record is open; closing and every failed open reset it to 0
// before the record is freed.
constexpr uint32_t kFileCheck = 0xFEED;

// The handle's record. Hosts only hold the pointer.
struct aFileRecord {
    FILE* stream;    // owned; null when the mode opened nothing
    uint32_t mode;   // aFileModeReadOnly, aFileModeWriteOnly or another value
    uint32_t check;  // kFileCheck while the handle is open
};

// Casts the handle back to its record. Null, or a record whose check word is not kFileCheck, gives
// null, which callers answer with aErrParam.
aFileRecord* sRecord(aFileRef file)
{
    auto* record = static_cast<aFileRecord*>(file);
    return record != nullptr && record->check == kFileCheck ? record : nullptr;
}

// The file's size, leaving the position where it was. False when a query or seek fails.
bool sSize(FILE* stream, long& size)
{
    // Example: at position 10 of a 300-byte file, size becomes 300 and the stream returns to 10. A
    // failed return seek gives false even though size was found.
    const long position = std::ftell(stream);
    if (position < 0 || std::fseek(stream, 0, SEEK_END) != 0) {
        return false;
    }
    size = std::ftell(stream);
    const bool back = std::fseek(stream, position, SEEK_SET) == 0;
    return size >= 0 && back;
}

}  // namespace

bool aFile_Exists(void* ref, const char* name, aFileArea area, aErr* err)
{
    return aFileInternal_Exists(ref, name, area, false, err);
}

bool aFile_Open(void* ref, const char* name, unsigned long mode, aFileArea area, aFileRef* file,
                aErr* err)
{
    if (!aIOInternal_IsValid(ref) || file == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    *file = nullptr;
    if (name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (aFileInternal_NameTooLong(name, area)) {
        return aIOInternal_Report(err, aErrFileNameLength);
    }
    // The path first: it may throw, and nothing is allocated yet that would then leak.
    acpString path;
    unix_aFileFullPath(path, name, area);

    // Nothing is allocated before this, so an early return here leaks nothing.
    auto* record = static_cast<aFileRecord*>(aMemInternal_Alloc(sizeof(aFileRecord)));
    if (record == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    record->stream = nullptr;
    // The mode is stored as given; a mode other than read-only or write-only yields an open handle
    // whose stream stays null.
    record->mode = static_cast<uint32_t>(mode);
    record->check = kFileCheck;
    if (mode == aFileModeReadOnly || mode == aFileModeWriteOnly) {
        // "e": close-on-exec from the open on, so no command a shell starts inherits it.
        record->stream = std::fopen(path.text(), mode == aFileModeReadOnly ? "rbe" : "wbe");
        if (record->stream == nullptr) {
            // A directory gives aErrMode; otherwise a failed read open counts as not found and a
            // failed write open as an I/O error.
            const aErr code = errno == EISDIR ? aErrMode : mode == aFileModeReadOnly ? aErrNotFound : aErrIO;
            // Cleared before freeing so the record no longer passes sRecord's check.
            record->check = 0;
            aMemInternal_Free(record);
            return aIOInternal_Report(err, code);
        }
        // A directory opens for reading and then reads as empty: it is no file.
        struct stat info {};
        if (::fstat(::fileno(record->stream), &info) == 0 && S_ISDIR(info.st_mode)) {
            std::fclose(record->stream);
            record->check = 0;
            aMemInternal_Free(record);
            return aIOInternal_Report(err, aErrMode);
        }
    }
    *file = record;
    return aIOInternal_Report(err, aErrNone);
}

bool aFileInternal_OpenRegular(void* ref, const char* name, aFileArea area, void** file, struct stat* info,
                               aErr* err)
{
    if (!aIOInternal_IsValid(ref) || name == nullptr || file == nullptr || info == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    *file = nullptr;
    if (aFileInternal_NameTooLong(name, area)) {
        return aIOInternal_Report(err, aErrFileNameLength);
    }
    acpString path;
    unix_aFileFullPath(path, name, area);
    // O_NONBLOCK keeps the open itself from waiting, as on a FIFO with no writer; the fstat below
    // then refuses anything but a regular file with aErrMode.
    const int fd = ::open(path.text(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return aIOInternal_Report(err, errno == EISDIR ? aErrMode : aErrNotFound);
    }
    if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        return aIOInternal_Report(err, aErrMode);
    }
    // Reads of a regular file never wait; the flag goes all the same, for what the descriptor
    // may be handed on to.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto* record = static_cast<aFileRecord*>(aMemInternal_Alloc(sizeof(aFileRecord)));
    // fdopen is tried only once the record exists. A failure of either is reported as aErrMemory,
    // and the descriptor is closed because no stream owns it yet.
    FILE* stream = record != nullptr ? ::fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        ::close(fd);
        aMemInternal_Free(record);
        return aIOInternal_Report(err, aErrMemory);
    }
    record->stream = stream;
    record->mode = aFileModeReadOnly;
    record->check = kFileCheck;
    *file = record;
    return aIOInternal_Report(err, aErrNone);
}

bool aFile_Close(void* ref, aFileRef file, aErr* err)
{
    aFileRecord* record = sRecord(file);
    if (!aIOInternal_IsValid(ref) || record == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // A write that only fails when the buffer goes out (a full disk) must not pass unnoticed.
    const bool flushed = record->stream == nullptr || std::fclose(record->stream) == 0;
    // A handle closed twice is then refused rather than closed again.
    record->check = 0;
    // The record is freed even when fclose failed, so the handle is gone either way and only the
    // code tells of the failure.
    aMemInternal_Free(record);
    return aIOInternal_Report(err, flushed ? aErrNone : aErrIO);
}

bool aFile_Read(void* ref, aFileRef file, void* buffer, size_t n, size_t* count, aErr* err)
{
    aFileRecord* record = sRecord(file);
    if (!aIOInternal_IsValid(ref) || record == nullptr || buffer == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (record->mode != aFileModeReadOnly || record->stream == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    // An n of 0 reads nothing and succeeds with count 0. A short read still succeeds with the
    // bytes it got. Only a read that gets nothing reports aErrEOF, whether at end of file or on a
    // stream error.
    const size_t got = n == 0 ? 0 : std::fread(buffer, 1, n, record->stream);
    if (count != nullptr) {
        *count = got;
    }
    return aIOInternal_Report(err, n != 0 && got == 0 ? aErrEOF : aErrNone);
}

bool aFile_Write(void* ref, aFileRef file, const void* data, size_t n, size_t* count, aErr* err)
{
    aFileRecord* record = sRecord(file);
    if (!aIOInternal_IsValid(ref) || record == nullptr || data == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (record->mode != aFileModeWriteOnly || record->stream == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    // As in aFile_Read: a partial write succeeds with its count, and aErrWrite comes only when no
    // byte went out.
    const size_t put = n == 0 ? 0 : std::fwrite(data, 1, n, record->stream);
    if (count != nullptr) {
        *count = put;
    }
    return aIOInternal_Report(err, n != 0 && put == 0 ? aErrWrite : aErrNone);
}

bool aFile_Seek(void* ref, aFileRef file, long offset, int origin, aErr* err)
{
    aFileRecord* record = sRecord(file);
    if (!aIOInternal_IsValid(ref) || record == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (record->stream == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    const long position = std::ftell(record->stream);
    long size = 0;
    // An empty file refuses every seek with aErrIO, even one to offset 0.
    if (position < 0 || !sSize(record->stream, size) || size == 0) {
        return aIOInternal_Report(err, aErrIO);
    }
    long target = offset;
    if (origin != 1 && __builtin_add_overflow(position, offset, &target)) {
        return aIOInternal_Report(err, aErrEOF);
    }
    // The target may equal the size, placing the stream at end of file; below 0 or beyond the size
    // is aErrEOF, and the position is left as it was.
    if (target < 0 || target > size) {
        return aIOInternal_Report(err, aErrEOF);
    }
    if (std::fseek(record->stream, target, SEEK_SET) != 0) {
        return aIOInternal_Report(err, aErrIO);
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aFile_GetSize(void* ref, aFileRef file, size_t* size, aErr* err)
{
    aFileRecord* record = sRecord(file);
    if (!aIOInternal_IsValid(ref) || record == nullptr || size == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (record->stream == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    long found = 0;
    if (!sSize(record->stream, found)) {
        *size = 0;
        return aIOInternal_Report(err, aErrIO);
    }
    *size = static_cast<size_t>(found);
    return aIOInternal_Report(err, aErrNone);
}

bool aFile_Delete(void* ref, const char* name, aFileArea area, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || name == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    acpString path;
    unix_aFileFullPath(path, name, area);
    if (::unlink(path.text()) != 0) {
        // ENOENT maps to aErrNotFound and any other unlink failure to aErrIO.
        return aIOInternal_Report(err, errno == ENOENT ? aErrNotFound : aErrIO);
    }
    return aIOInternal_Report(err, aErrNone);
}

aErr aFileInternal_Flush(aFileRef file)
{
    aFileRecord* record = sRecord(file);
    if (record == nullptr || record->stream == nullptr) {
        return aErrParam;
    }
    // Returns the code itself rather than a bool. A closed handle, or one holding no stream, gives
    // aErrParam.
    return std::fflush(record->stream) == 0 ? aErrNone : aErrWrite;
}
