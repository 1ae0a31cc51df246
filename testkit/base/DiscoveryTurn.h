// Another discovery's turn at the devices' reply port, as the tests of both libraries and the
// program stand it up: the host-wide lock file that every discovery on a host takes before it
// listens at port 9889, held the way a discovery holds it (an exclusive flock of the whole
// file, the holder's note NUL-padded to 128 bytes at its start). Free of both libraries, so
// each library's tests check their discovery against this one description of the lock: a
// library that moved its lock elsewhere would no longer wait for the other.
#ifndef TESTKIT_DISCOVERYTURN_H
#define TESTKIT_DISCOVERYTURN_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace testkit {

// The host's lock; tests that hold it keep their holds short, since a second run of the suite
// on this machine waits for it as any discovery does.
constexpr const char* kDiscoveryTurnPath = "/tmp/morvellan-discovery.lock";
constexpr size_t kDiscoveryTurnNoteSize = 128;

class HeldDiscoveryTurn {
public:
    // Takes the lock at path within waitMs (held() tells) and writes note as the holder's.
    HeldDiscoveryTurn(const std::string& path, const std::string& note, int waitMs = 10000)
    {
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (mFd < 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (::flock(mFd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(mFd);
                mFd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        char bytes[kDiscoveryTurnNoteSize] = {};
        std::memcpy(bytes, note.data(), note.size() < sizeof bytes ? note.size() : sizeof bytes);
        (void)!::pwrite(mFd, bytes, sizeof bytes, 0);
    }
    ~HeldDiscoveryTurn() { release(); }
    HeldDiscoveryTurn(const HeldDiscoveryTurn&) = delete;
    HeldDiscoveryTurn& operator=(const HeldDiscoveryTurn&) = delete;

    bool held() const { return mFd >= 0; }
    void release()
    {
        if (mFd >= 0) {
            const char zeros[kDiscoveryTurnNoteSize] = {};
            (void)!::pwrite(mFd, zeros, sizeof zeros, 0);
            ::close(mFd);
            mFd = -1;
        }
    }

private:
    int mFd = -1;
};

} // namespace testkit

#endif
