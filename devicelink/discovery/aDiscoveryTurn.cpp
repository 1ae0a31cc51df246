#include "aDiscoveryTurn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Opening races with nothing but another opener's create; a few tries settle it.
constexpr int kOpenTries = 5;

std::mutex sPathMutex;
std::string sPath = aDiscoveryTurn_kPath;

std::string sLockPath()
{
    std::lock_guard<std::mutex> lock(sPathMutex);
    return sPath;
}

std::string sErrnoText(int error)
{
    return std::strerror(error);
}

// Opens the lock file, creating it for every user when it is not there; -1 with errno
// otherwise. A symbolic link is refused (ELOOP); a file we may read but not write still
// takes part in the turns, without our note.
int sOpen(const std::string& path, bool* writable)
{
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
        if (fd >= 0) {
            // Whatever our umask, other users' discoveries must be able to take their turns.
            (void)::fchmod(fd, 0666);
            *writable = true;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        fd = ::open(path.c_str(), O_RDWR | kFlags);
        if (fd >= 0) {
            *writable = true;
            return fd;
        }
        if (errno == EACCES) {
            *writable = false;
            return ::open(path.c_str(), O_RDONLY | kFlags);
        }
        if (errno != ENOENT) {
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// The holder's note as printable text.
std::string sReadNote(int fd)
{
    char note[aDiscoveryTurn_kNoteSize] = {};
    const ssize_t got = ::pread(fd, note, sizeof note - 1, 0);
    std::string text;
    for (ssize_t i = 0; i < got && note[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(note[i]);
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return text.empty() ? "it left no name" : text;
}

void sWriteNote(int fd, const char* text)
{
    char note[aDiscoveryTurn_kNoteSize] = {};
    std::snprintf(note, sizeof note, "%s", text);
    // Only informative: a note that cannot be written leaves the turn held all the same.
    (void)!::pwrite(fd, note, sizeof note, 0);
}

} // namespace

aDiscoveryTurn::aDiscoveryTurn(uint32_t waitMs)
{
    const std::string path = sLockPath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        mFd = sOpen(path, &mWritable);
        if (mFd < 0) {
            mError = aErrIO;
            mMessage = "Failed to open the discovery lock " + path + " (" + sErrnoText(errno) + ")";
            return;
        }
        struct stat held {};
        if (::fstat(mFd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
            mError = aErrIO;
            mMessage = "The discovery lock " + path + " is not a plain file of its own";
            break;
        }
        if (::flock(mFd, LOCK_EX | LOCK_NB) == 0) {
            // The name must still lead to the file we locked, or a later discovery would lock
            // another one beside us.
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                if (mWritable) {
                    char note[aDiscoveryTurn_kNoteSize];
                    std::snprintf(note, sizeof note, "pid %d (%s)", static_cast<int>(::getpid()),
                                  program_invocation_short_name);
                    sWriteNote(mFd, note);
                }
                return;
            }
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            mError = aErrIO;
            mMessage = "Failed to lock the discovery lock " + path + " (" + sErrnoText(errno) + ")";
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            mError = aErrBusy;
            char text[96];
            std::snprintf(text, sizeof text, " kept the device reply port for more than %u s",
                          static_cast<unsigned>((waitMs + 999) / 1000));
            mMessage = "Discovery failed: another discovery on this host (" + sReadNote(mFd) + ")" + text;
            break;
        }
        ::close(mFd);
        mFd = -1;
        std::this_thread::sleep_for(kPollInterval);
    }
    ::close(mFd);
    mFd = -1;
}

aDiscoveryTurn::~aDiscoveryTurn()
{
    if (mFd < 0) {
        return;
    }
    if (mWritable) {
        sWriteNote(mFd, "");
    }
    // Unlocked before it is closed: a child forked meanwhile shares this open file until it
    // execs, and closing our descriptor alone would leave the turn held with it.
    ::flock(mFd, LOCK_UN);
    ::close(mFd);
}

void aDiscoveryTurn_SetPathForTesting(const char* path)
{
    std::lock_guard<std::mutex> lock(sPathMutex);
    sPath = path != nullptr ? path : aDiscoveryTurn_kPath;
}
