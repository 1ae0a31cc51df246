#include "aDirectory.h"

#include "aFileAreaInternal.h"
#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "acpString.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Entry names gathered from a directory, in the library's own allocations so that a failure
// is aErrMemory like everywhere else.
class NameList {
public:
    NameList() = default;
    ~NameList()
    {
        for (size_t i = 0; i < m_count; ++i) {
            aMemInternal_Free(m_names[i]);
        }
        aMemInternal_Free(m_names);
    }
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    // False when there is no memory for it.
    bool add(const char* name)
    {
        if (m_count == m_capacity) {
            const size_t capacity = m_capacity == 0 ? 16 : m_capacity * 2;
            auto** names = static_cast<char**>(aMemInternal_Alloc(capacity * sizeof(char*)));
            if (names == nullptr) {
                return false;
            }
            if (m_count != 0) {
                std::memcpy(names, m_names, m_count * sizeof(char*));
            }
            aMemInternal_Free(m_names);
            m_names = names;
            m_capacity = capacity;
        }
        char* copy = aMemInternal_CopyText(name);
        if (copy == nullptr) {
            return false;
        }
        m_names[m_count++] = copy;
        return true;
    }

    // Byte order, whatever the locale says.
    void sort()
    {
        std::sort(m_names, m_names + m_count,
                  [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    }

    size_t count() const { return m_count; }
    const char* operator[](size_t i) const { return m_names[i]; }

private:
    char** m_names = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

bool sIsDotOrDotDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// True when the name ends in exactly the filter's extension (the filter holds the dot). A
// name whose only dot is its first character is a hidden file without an extension.
bool sMatchesFilter(const char* name, const char* filter)
{
    if (filter[0] == '\0') {
        return true;
    }
    if (std::strlen(name) < std::strlen(filter)) {
        return false;
    }
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && dot != name && std::strcmp(dot, filter) == 0;
}

// Creates one directory of a path being ensured; an existing directory is fine, anything
// else in its place is not.
bool sMakeDirectory(const char* path)
{
    if (::mkdir(path, 0777) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Empties the directory open as fd (which this takes over) and everything below it. Every
// step goes through the directory's descriptor with links never followed, so an entry that
// is, or is swapped for, a symbolic link is removed as a link and its target is left alone.
// Entries that cannot be removed are left; the caller sees that when its directory remains.
bool sEmptyDirectory(int fd)
{
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    NameList directories;
    bool complete = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (sIsDotOrDotDot(entry->d_name)) {
            continue;
        }
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            complete = directories.add(entry->d_name) && complete;
        } else {
            (void)::unlinkat(fd, entry->d_name, 0);
        }
    }
    for (size_t i = 0; i < directories.count(); ++i) {
        const int child = ::openat(fd, directories[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            (void)sEmptyDirectory(child);
        }
        (void)::unlinkat(fd, directories[i], AT_REMOVEDIR);
    }
    ::closedir(dir);
    return complete;
}

// True when path names a directory below its area's own: at least one component that is
// neither empty nor ".", and no ".." that climbs back to the area or out of it.
bool sBelowArea(const char* path)
{
    size_t depth = 0;
    bool below = false;
    while (*path != '\0') {
        const char* slash = std::strchr(path, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - path) : std::strlen(path);
        if (length == 2 && path[0] == '.' && path[1] == '.') {
            if (depth == 0) {
                return false;
            }
            --depth;
        } else if (length > 0 && !(length == 1 && path[0] == '.')) {
            ++depth;
        }
        below = depth > 0;
        if (slash == nullptr) {
            break;
        }
        path = slash + 1;
    }
    return below;
}

}  // namespace

bool aDirectory_Exists(void* ref, aFileArea area, const char* name, aErr* err)
{
    return aFileInternal_Exists(ref, name, area, true, err);
}

bool aDirectory_Ensure(void* ref, aFileArea area, const char* path, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || path == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    const bool fromRoot = path[0] == '/';
    const char* rest = fromRoot ? path + 1 : path;

    acpString directory;
    unix_aFileFullPath(directory, "", area);
    while (*rest != '\0') {
        const char* slash = std::strchr(rest, '/');
        const size_t length = slash != nullptr ? static_cast<size_t>(slash - rest) : std::strlen(rest);
        if (length != 0) {
            acpString component;
            for (size_t i = 0; i < length; ++i) {
                component += rest[i];
            }
            if (directory.length() == 0 && !fromRoot) {
                // Only in the as-given area: a relative path starts at the working directory.
                directory = component;
            } else {
                directory.buildPath(component);
            }
            if (!sMakeDirectory(directory.text())) {
                return aIOInternal_Report(err, aErrIO);
            }
        }
        if (slash == nullptr) {
            break;
        }
        rest = slash + 1;
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aDirectory_List(void* ref, aFileArea area, const char* path, const char* filter,
                     aDirectoryListProc proc, void* data, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || filter == nullptr || proc == nullptr ||
        (area == aFileAreaPath && path == nullptr)) {
        return aIOInternal_Report(err, aErrParam);
    }
    acpString directory;
    if (area == aFileAreaPath) {
        directory = path;
    } else {
        unix_aFileFullPath(directory, "", area);
        if (path != nullptr) {
            directory.buildPath(acpString(path));
        }
    }

    NameList names;
    if (DIR* dir = ::opendir(directory.text())) {
        bool stored = true;
        while (const dirent* entry = ::readdir(dir)) {
            if (!sIsDotOrDotDot(entry->d_name) && sMatchesFilter(entry->d_name, filter)) {
                stored = names.add(entry->d_name);
                if (!stored) {
                    break;
                }
            }
        }
        ::closedir(dir);
        if (!stored) {
            return aIOInternal_Report(err, aErrMemory);
        }
    }
    names.sort();

    for (size_t i = 0; i < names.count(); ++i) {
        acpString entryPath(directory);
        entryPath += "/";
        entryPath += names[i];
        struct stat info {};
        if (::lstat(entryPath.text(), &info) != 0) {
            // An entry gone since the scan (a process's descriptors come and go) is no
            // longer part of the directory.
            if (errno == ENOENT) {
                continue;
            }
            return aIOInternal_Report(err, aErrIO);
        }
        const aErr result = proc(names[i], static_cast<uint64_t>(info.st_size), data);
        if (result != aErrNone) {
            return aIOInternal_Report(err, result);
        }
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aDirectory_Delete(void* ref, aFileArea area, const char* path, aErr* err)
{
    // Deleting a tree named by a path from anywhere is more than the areas are for, and so is
    // deleting the area's own directory or one above it.
    if (!aIOInternal_IsValid(ref) || path == nullptr || area == aFileAreaPath || !sBelowArea(path)) {
        return aIOInternal_Report(err, aErrParam);
    }
    acpString directory;
    unix_aFileFullPath(directory, path, area);
    const int fd = ::open(directory.text(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return aIOInternal_Report(err, aErrNotFound);
    }
    (void)sEmptyDirectory(fd);
    if (::rmdir(directory.text()) != 0) {
        return aIOInternal_Report(err, aErrIO);
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aDirectory_CWD(void* ref, char* buffer, size_t size, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || buffer == nullptr || size == 0) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (::getcwd(buffer, size) == nullptr) {
        return aIOInternal_Report(err, aErrIO);
    }
    return aIOInternal_Report(err, aErrNone);
}
