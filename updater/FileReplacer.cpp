#include "FileReplacer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// A run that died between creating its temporary file and the rename (killed, out of power,
// past a file-size limit) leaves the file behind. Those of processes that no longer exist are
// removed; a live process's, however old, may still be renamed into place.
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
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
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
        fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    m_file = ::fdopen(fd, "wb");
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
    m_committed = true;
    return true;
}
