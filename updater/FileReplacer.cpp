#include "FileReplacer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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
