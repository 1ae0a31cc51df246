#pragma once

#include "aError.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Longest path, in characters, the file functions accept.
constexpr size_t aFILE_MAX_PATH = 1024;

// Open modes.
constexpr int32_t aFILE_MODE_READ = 0;   // "rb"
constexpr int32_t aFILE_MODE_WRITE = 1;  // "wb": created or truncated
constexpr int32_t aFILE_MODE_APPEND = 2; // "ab+": reads anywhere, writes at the end

// Check word of a live file record.
constexpr uint32_t aFILE_CHECK = 0xFEED;

// The record behind a file handle. Only aFile_Open makes one and only aFile_Close frees
// it; every call refuses a record whose check word is not aFILE_CHECK.
struct aFileRecord {
    FILE* stream;
    int32_t mode;
    uint32_t check;
};
typedef aFileRecord* aFile;

// True when path names an existing entry that is not a directory.
bool aFile_Exists(const char* path);

// Opens path in one of the modes above; an append handle starts at the end. Null for a
// null, empty or too long path, an unknown mode, or when the file cannot be opened.
aFile aFile_Open(const char* path, int32_t mode);

// Closes and frees the file and clears *file in every case. aErrParam for a null or
// bad handle (not freed), aErrIO when closing fails (buffered data may be lost).
aErr aFile_Close(aFile* file);

// Reads up to n bytes (read and append handles). *count, when given, gets the number
// read. aErrEOF when n is above 0 and nothing was read.
aErr aFile_Read(aFile file, void* buf, size_t n, size_t* count);

// Writes n bytes (write and append handles). *count, when given, gets the number
// written. aErrIO when fewer than n bytes were written.
aErr aFile_Write(aFile file, const void* data, size_t n, size_t* count);

// Reads one line, newline included, into buf (read and append handles), terminated.
// *length, when given, gets its length. aErrEOF at the end of the file, aErrIO on a read
// error, aErrOverrun when the line does not fit (buf holds size - 1 characters of it and
// the rest is left for the next call), aErrParam for a buffer of fewer than 2 bytes.
aErr aFile_ReadLine(aFile file, char* buf, size_t size, size_t* length);

// Formatted write (write and append handles); aErrIO when it fails.
aErr aFile_Printf(aFile file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Moves to offset counted from the current position (whence 1), the end (whence 2) or
// the start (any other whence). aErrRange when the target lies outside 0 .. size of the
// file (the position stays); aErrIO when the position or size cannot be read or the
// seek fails.
aErr aFile_Seek(aFile file, long offset, int whence);

// The file's size in bytes; the position is kept. aErrIO when it cannot be found.
aErr aFile_GetSize(aFile file, size_t* size);

// The current position into *position when given; aErrIO when it cannot be read.
aErr aFile_GetPosition(aFile file, long* position);

// Makes every write go straight to the file (write and append handles); aErrMode when
// the platform refuses.
aErr aFile_SetUnbuffered(aFile file);

// Removes the file. aErrFileNameLength for a too long path, aErrNotFound when it does
// not exist, aErrPermission when access is denied, aErrIO otherwise.
aErr aFile_Delete(const char* path);
