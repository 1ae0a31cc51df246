#pragma once

#include "aError.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct passwd;

// The path separator, "/".
extern const char* aDIR_PATH_SEP;

// What a listing callback is told about one entry; valid only during the call.
struct aDirectoryListData {
    const char* path;    // the directory path and the entry name joined
    int32_t size;        // low 32 bits of the entry's size in bytes
    int32_t isDirectory; // 1 for a directory, else 0
};

// Called for each entry of a listing; returning false stops the listing.
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* data, void* ref);

// True when path names an existing directory.
bool aDirectory_Exists(const char* path);

// Makes sure path is a directory, creating it and any missing parents with mode.
// aErrPermission when a creation fails, or when the path or one of its parents exists
// but is not a directory; aErrParam for a null path.
aErr aDirectory_Ensure(const char* path, int mode);

// Calls callback for every entry of the directory, "." and ".." included, in the
// platform's order, until it returns false. Entries that cannot be examined are
// skipped. aErrNotFound when the directory cannot be opened.
aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* ref);

// Removes an empty directory; aErrUnknown when that fails.
aErr aDirectory_Delete(const char* path);

// Removes the directory and everything below it. A symbolic link inside is removed
// itself, never followed, and a path that is itself a link is refused, so nothing
// outside the tree is touched. aErrNotFound when the directory cannot be opened,
// aErrUnknown when it could not be removed in full.
aErr aDirectory_DeleteTree(const char* path);

// The current working directory; aErrParam when it does not fit or cannot be read.
aErr aDirectory_CWD(char* buf, size_t size);

// The running program's own path; aErrRead when it does not fit or cannot be read.
aErr aDirectory_ExecutableFilePath(char* buf, size_t size);

// The current user's home directory from the user database, or from "HOME" when the
// user has no entry there. aErrNotFound when neither gives one; aErrOverrun when it does
// not fit (buf holds as much as fits, terminated); aErrParam for no buffer.
aErr aDirectory_GetHomeDirectory(char* buf, size_t size);

// Test seam only: the user-database lookup behind aDirectory_GetHomeDirectory, with
// getpwuid_r's signature. Tests point it elsewhere to act as a user without an entry.
typedef int (*aDirectory_TestOnlyPasswdLookup)(uid_t uid, struct passwd* pwd, char* buf, size_t size,
                                               struct passwd** result);
extern aDirectory_TestOnlyPasswdLookup aDirectory_testOnlyGetpwuid;

// Joins first and the further pieces, a null-terminated list of at most nine, with one
// separator between pieces. aErrParam for a missing or too small buffer (under 2 bytes),
// too many pieces, or a piece inside dst; aErrOverrun when the result does not fit (dst
// holds what was joined so far).
aErr aDirectory_BuildPath(char* dst, size_t size, const char* first, ...);

// aDirectory_BuildPath of exactly first and second.
aErr aDirectory_JoinPath(char* dst, size_t size, const char* first, const char* second);
