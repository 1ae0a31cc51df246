// One network search at a time on this host. Devices answer the request at the fixed port
// 9889 of the requester, and every search binds that port with address reuse: with two
// listening, each reply reaches only one of them. A search therefore holds a host-wide file
// lock from before its receiver binds the port until the receiver is gone; a second search
// waits for its turn.
//
// The device link library's discovery listens at the same port and takes its turns on the
// same file in the same way (flock of the whole file; the holder's "pid N (program)" note,
// NUL-padded to 128 bytes at offset 0, cleared at release), so each waits for the other and
// names it. The path is fixed rather than taken from TMPDIR because the port belongs to the
// whole host, whatever a process's environment says. The file is never removed (an unlinked
// lock would let the next search lock a new inode beside a holder of the old one); it is opened
// without following a symbolic link and without truncating, used only as a plain file with one
// name, and its note is read as untrusted text.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "aLinkDiscoveryInternal.h"

namespace {

constexpr size_t kNoteSize = 128;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Opening races with nothing but another opener's create; a few tries settle it.
constexpr int kOpenTries = 5;

std::mutex sPathMutex;
std::string sPath = aLinkDiscoveryInternal_kTurnPath;

std::string sLockPath()
{
    std::lock_guard<std::mutex> lock(sPathMutex);
    return sPath;
}

// The lock file, made for every user when it is missing; -1 with errno otherwise. A symbolic
// link is refused (ELOOP). A file we may only read still takes part in the turns, without
// our note.
int sOpen(const std::string& path, bool* writable)
{
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
        if (fd >= 0) {
            // Whatever our umask, other users' searches must be able to take their turns.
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

std::string sReadNote(int fd)
{
    char note[kNoteSize] = {};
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
    char note[kNoteSize] = {};
    std::snprintf(note, sizeof note, "%s", text);
    // Only informative: a note that cannot be written leaves the turn held all the same.
    (void)!::pwrite(fd, note, sizeof note, 0);
}

}  // namespace

aLinkDiscoveryInternal_Turn::aLinkDiscoveryInternal_Turn(uint32_t waitMs)
{
    const std::string path = sLockPath();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        mFd = sOpen(path, &mWritable);
        if (mFd < 0) {
            mError = aErrIO;
            mMessage = "Failed to open the discovery lock " + path + " (" + std::strerror(errno) + ")";
            return;
        }
        struct stat held {};
        if (::fstat(mFd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
            mError = aErrIO;
            mMessage = "The discovery lock " + path + " is not a plain file of its own";
            break;
        }
        if (::flock(mFd, LOCK_EX | LOCK_NB) == 0) {
            // The name must still lead to the file we locked, or a later search would lock
            // another one beside us.
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                if (mWritable) {
                    char note[kNoteSize];
                    std::snprintf(note, sizeof note, "pid %d (%s)", static_cast<int>(::getpid()),
                                  program_invocation_short_name);
                    sWriteNote(mFd, note);
                }
                return;
            }
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            mError = aErrIO;
            mMessage = "Failed to lock the discovery lock " + path + " (" + std::strerror(errno) + ")";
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

aLinkDiscoveryInternal_Turn::~aLinkDiscoveryInternal_Turn()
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

void aLinkDiscoveryInternal_SetTurnPath(const char* path)
{
    std::lock_guard<std::mutex> lock(sPathMutex);
    sPath = path != nullptr ? path : aLinkDiscoveryInternal_kTurnPath;
}
