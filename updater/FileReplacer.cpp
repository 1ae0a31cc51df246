#include "FileReplacer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Names already taken (a crashed run's leftovers) are skipped, a bounded number of times.
constexpr int kTemporaryNameTries = 32;

std::atomic<unsigned> sTemporaryCounter{0};

// "dir/.name.tmp.<pid>.<n>": beside the target, so the rename stays on one file system,
// and hidden, so store listings pass over a leftover one.
std::string temporaryName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameAt) + "." + path.substr(nameAt) + ".tmp." + std::to_string(::getpid()) + "." +
           std::to_string(sTemporaryCounter++);
}

// True when text[from, to) is one or more digits and nothing else.
bool allDigits(const char* text, size_t from, size_t to)
{
    if (from >= to) {
        return false;
    }
    for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// The process that made a temporary name of ours, or 0 when name is none: ".<name>.tmp.<pid>.<n>".
pid_t temporaryOwner(const char* name)
{
    const size_t length = std::strlen(name);
    if (length < 2 || name[0] != '.') {
        return 0;
    }
    const char* counterDot = std::strrchr(name, '.');
    const auto counterAt = static_cast<size_t>(counterDot - name);
    if (!allDigits(name, counterAt + 1, length)) {
        return 0;
    }
    size_t pidAt = counterAt;
    while (pidAt > 0 && name[pidAt - 1] >= '0' && name[pidAt - 1] <= '9') {
        --pidAt;
    }
    static const char kTag[] = ".tmp.";
    const size_t tagLength = sizeof kTag - 1;
    // At least one character of the target's name between the leading '.' and the tag.
    if (pidAt == counterAt || pidAt < tagLength + 2 || std::memcmp(name + pidAt - tagLength, kTag, tagLength) != 0 ||
        counterAt - pidAt > 10) {
        return 0;
    }
    const long pid = std::strtol(std::string(name + pidAt, counterAt - pidAt).c_str(), nullptr, 10);
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Removes the leftover name in dir when nobody holds it: only a regular file, never what a
// symbolic link points at, and only when its lock can be had at once. A writer keeps its
// temporary file locked from creation to rename, and the lock is seen across PID namespaces
// (a container sharing the store with the host), where the writer's process id is not.
void removeIfUnheld(int dir, const char* name)
{
    struct stat listed {};
    if (::fstatat(dir, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(listed.st_mode)) {
        return;
    }
    // O_NOFOLLOW and the inode check: the name may have been swapped since the look above.
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == listed.st_dev &&
        opened.st_ino == listed.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Still the file we hold under that name: only then is the name ours to remove.
        struct stat named {};
        if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            (void)::unlinkat(dir, name, 0);
        }
    }
    ::close(fd); // releases the lock
}

// A run that died between creating its temporary file and the rename (killed, out of power,
// past a file-size limit) leaves the file behind. One is removed only when no one holds its
// lock and no process of its id runs here; a live writer's, however old, may still be renamed
// into place.
void removeLeftovers(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t owner = temporaryOwner(entry->d_name);
        if (owner == 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        removeIfUnheld(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
}

// Creates path exclusively and locks it for the writer. -1 with errno set when it cannot be
// made; -1 with errno EEXIST also when another run's clean-up took the new file in the moment
// before the lock (the caller then tries another name).
int createLocked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // A file system without these locks refuses them to every clean-up as well, which then
    // leaves the file alone: the write goes on unlocked there.
    const bool lostToCleanUp = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat opened {};
    struct stat named {};
    if (!lostToCleanUp && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        return fd;
    }
    ::close(fd);
    errno = EEXIST;
    return -1;
}

} // namespace

FileReplacer::FileReplacer(std::string path) : m_path(std::move(path)) {}

FileReplacer::~FileReplacer()
{
    if (!m_committed) {
        discard();
    }
}

void FileReplacer::fail(int error)
{
    if (m_error == 0) {
        m_error = error != 0 ? error : EIO;
    }
}

void FileReplacer::discard()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
    unlock();
}

void FileReplacer::unlock()
{
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

bool FileReplacer::Open()
{
    if (m_file != nullptr || m_committed || m_error != 0) {
        return false;
    }
    // A device node, directory or pipe under the name is not ours to replace.
    struct stat old {};
    const bool exists = ::stat(m_path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        m_openFailed = true;
        fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
        return false;
    }
    removeLeftovers(m_path);
    int fd = -1;
    int error = 0;
    for (int attempt = 0; attempt < kTemporaryNameTries && fd < 0; ++attempt) {
        m_temp = temporaryName(m_path);
        fd = createLocked(m_temp);
        error = errno;
        if (fd < 0 && error != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        m_temp.clear();
        m_openFailed = true;
        fail(error);
        return false;
    }
    // The replacement keeps the permissions the old file had.
    if (exists) {
        (void)::fchmod(fd, old.st_mode & 07777);
    }
    // The lock belongs to the open file description: this second descriptor of it keeps the
    // file locked after the stream is closed, until the rename has put it in place.
    m_lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    m_file = m_lock >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (m_file == nullptr) {
        error = errno;
        ::close(fd);
        discard();
        m_openFailed = true;
        fail(error);
        return false;
    }
    return true;
}

bool FileReplacer::Write(const void* data, size_t size)
{
    if (m_file == nullptr || m_error != 0) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (data == nullptr || std::fwrite(data, 1, size, m_file) != size) {
        fail(data == nullptr ? EINVAL : errno);
        discard();
        return false;
    }
    return true;
}

bool FileReplacer::Commit()
{
    if (m_file == nullptr || m_error != 0) {
        return false;
    }
    if (std::fflush(m_file) != 0 || ::fsync(::fileno(m_file)) != 0) {
        fail(errno);
        discard();
        return false;
    }
    FILE* file = m_file;
    m_file = nullptr;
    if (std::fclose(file) != 0) {
        fail(errno);
        discard();
        return false;
    }
    if (std::rename(m_temp.c_str(), m_path.c_str()) != 0) {
        fail(errno);
        discard();
        return false;
    }
    m_temp.clear();
    unlock();
    m_committed = true;
    return true;
}
