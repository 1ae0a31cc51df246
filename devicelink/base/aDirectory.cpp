#include "aDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

const char* aDIR_PATH_SEP = "/";

aDirectory_TestOnlyPasswdLookup aDirectory_testOnlyGetpwuid = &getpwuid_r;

namespace {

// Listing and deleting join paths into a buffer of this size.
constexpr size_t kPathBufferSize = 2048;

// Pieces after the first that aDirectory_BuildPath takes.
constexpr size_t kMaxFurtherPieces = 9;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool sIsDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// True when p points into the size bytes at buf; copying from there into buf would
// overwrite the source while it is read.
bool sInside(const char* p, const char* buf, size_t size)
{
    const std::less<const char*> before;
    return !before(p, buf) && before(p, buf + size);
}

// Creates one directory unless it already is one. Something else already there
// (a file, a dangling link) is a failure, not success.
bool sMakeDirectory(const std::string& path, int mode)
{
    if (aDirectory_Exists(path.c_str())) {
        return true;
    }
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
        return true;
    }
    // Someone else may have made it in the meantime.
    return errno == EEXIST && aDirectory_Exists(path.c_str());
}

std::string sJoin(const std::string& dir, const char* name)
{
    std::string path = dir;
    if (!path.empty() && path.back() != aDIR_PATH_SEP[0]) {
        path += aDIR_PATH_SEP;
    }
    return path + name;
}

// Removes everything inside the directory open as fd (the descriptor is taken over).
// Works through descriptors, never re-resolving a path, so an entry swapped for a link
// mid-walk is not followed either. A failure is not returned: it shows when the
// directory itself cannot be removed afterwards.
void sEmptyDirectory(int fd, const std::string& path)
{
    DirPtr dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return;
    }
    const int dirFd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (sIsDot(name)) {
            continue;
        }
        struct stat st {};
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string child = sJoin(path, name);
        if (S_ISDIR(st.st_mode)) {
            const int childFd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0) {
                continue;
            }
            sEmptyDirectory(childFd, child);
            unlinkat(dirFd, name, AT_REMOVEDIR);
        } else if (unlinkat(dirFd, name, 0) != 0) {
            std::perror("aDirectory_DeleteTree");
            std::fprintf(stderr, "---error unlink-ing file [%s]\n", child.c_str());
            return;
        }
    }
}

}  // namespace

bool aDirectory_Exists(const char* path)
{
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

aErr aDirectory_Ensure(const char* path, int mode)
{
    if (path == nullptr) {
        return aErrParam;
    }
    if (aDirectory_Exists(path)) {
        return aErrNone;
    }
    try {
        // Each prefix that ends at a separator is a parent; empty components ("a//b",
        // the root of an absolute path) are skipped.
        const std::string whole(path);
        const char sep = aDIR_PATH_SEP[0];
        for (size_t i = 1; i < whole.size(); ++i) {
            if (whole[i] == sep && whole[i - 1] != sep && !sMakeDirectory(whole.substr(0, i), mode)) {
                return aErrPermission;
            }
        }
        return sMakeDirectory(whole, mode) ? aErrNone : aErrPermission;
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* ref)
{
    if (path == nullptr || callback == nullptr) {
        return aErrParam;
    }
    DirPtr dir(opendir(path));
    if (!dir) {
        return aErrNotFound;
    }
    char full[kPathBufferSize];
    while (const dirent* entry = readdir(dir.get())) {
        struct stat st {};
        if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone || stat(full, &st) != 0) {
            continue;
        }
        const aDirectoryListData data{full, static_cast<int32_t>(static_cast<uint32_t>(st.st_size)),
                                      S_ISDIR(st.st_mode) ? 1 : 0};
        if (!callback(&data, ref)) {
            break;
        }
    }
    return aErrNone;
}

aErr aDirectory_Delete(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path)
{
    if (path == nullptr) {
        return aErrParam;
    }
    // O_NOFOLLOW: a link given as the tree is refused rather than its target emptied.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return aErrNotFound;
    }
    try {
        sEmptyDirectory(fd, path);
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_CWD(char* buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return aErrParam;
    }
    if (getcwd(buf, size) == nullptr) {
        buf[0] = '\0';
        return aErrParam;
    }
    return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* buf, size_t size)
{
    if (buf == nullptr) {
        return aErrParam;
    }
    if (size == 0) {
        return aErrRead;
    }
    // readlink does not terminate and says nothing about truncation: a result that
    // fills the whole buffer may have been cut.
    const ssize_t length = readlink("/proc/self/exe", buf, size);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        buf[0] = '\0';
        return aErrRead;
    }
    buf[length] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return aErrParam;
    }
    buf[0] = '\0';

    const char* home = nullptr;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char scratch[16384];
    if (aDirectory_testOnlyGetpwuid != nullptr &&
        aDirectory_testOnlyGetpwuid(getuid(), &entry, scratch, sizeof scratch, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
    } else {
        home = std::getenv("HOME");
    }
    if (home == nullptr || home[0] == '\0') {
        return aErrNotFound;
    }
    const size_t length = std::strlen(home);
    const size_t copied = length < size - 1 ? length : size - 1;
    std::memcpy(buf, home, copied);
    buf[copied] = '\0';
    return copied == length ? aErrNone : aErrOverrun;
}

aErr aDirectory_BuildPath(char* dst, size_t size, const char* first, ...)
{
    if (dst == nullptr || size == 0) {
        return aErrParam;
    }
    dst[0] = '\0';
    if (size < 2 || first == nullptr || sInside(first, dst, size)) {
        return aErrParam;
    }

    const char* pieces[kMaxFurtherPieces];
    size_t count = 0;
    va_list args;
    va_start(args, first);
    bool refused = false;
    while (const char* piece = va_arg(args, const char*)) {
        if (count == kMaxFurtherPieces || sInside(piece, dst, size)) {
            refused = true;
            break;
        }
        pieces[count++] = piece;
    }
    va_end(args);
    if (refused) {
        return aErrParam;
    }

    size_t length = std::strlen(first);
    if (length >= size - 1) {
        return aErrOverrun;
    }
    std::memcpy(dst, first, length + 1);

    const size_t sepLength = std::strlen(aDIR_PATH_SEP);
    for (size_t i = 0; i < count; ++i) {
        const char* piece = pieces[i];
        size_t room = size - length - 1;
        // No separator in front of an empty first piece: joining "" and "b" gives "b",
        // not the absolute "/b".
        if (room >= 2 && sepLength < room && length > 0 && dst[length - 1] != aDIR_PATH_SEP[0] &&
            piece[0] != aDIR_PATH_SEP[0]) {
            std::memcpy(dst + length, aDIR_PATH_SEP, sepLength + 1);
            length += sepLength;
            room -= sepLength;
        }
        const size_t pieceLength = std::strlen(piece);
        if (pieceLength >= room) {
            return aErrOverrun;
        }
        std::memcpy(dst + length, piece, pieceLength + 1);
        length += pieceLength;
    }
    return aErrNone;
}

aErr aDirectory_JoinPath(char* dst, size_t size, const char* first, const char* second)
{
    return aDirectory_BuildPath(dst, size, first, second, static_cast<const char*>(nullptr));
}
