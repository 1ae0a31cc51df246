// How the benchmarks' raw floors read a reply from a socket: blocking for it, or spinning on
// a read that never blocks, as a waiter that never sleeps would. Free of the libraries
// measured, so that the link library's benchmarks and the framework's share it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bench {

// Reads n bytes, waiting at most waitMs for each piece; false on silence or a closed socket.
inline bool readExactly(int fd, uint8_t* into, size_t n, int waitMs)
{
    size_t got = 0;
    while (got < n) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, waitMs) <= 0) {
            return false;
        }
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// readExactly without ever sleeping: a non-blocking read again and again until the bytes
// are there, as a waiter that spins would.
inline bool readSpinning(int fd, uint8_t* into, size_t n, int waitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    size_t got = 0;
    for (unsigned look = 0; got < n; ++look) {
        const ssize_t r = ::recv(fd, into + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        } else if ((look & 1023) == 0 && std::chrono::steady_clock::now() >= end) {
            return false;
        }
    }
    return true;
}

// The two raw floors: a socket that blocks for the reply, and one that spins for it.
enum class RawWait { Blocking, Spinning };
constexpr RawWait kRawWaits[] = {RawWait::Blocking, RawWait::Spinning};

inline const char* rawWaitName(RawWait wait)
{
    return wait == RawWait::Spinning ? "spinning" : "blocking";
}

inline bool readRaw(RawWait wait, int fd, uint8_t* into, size_t n, int waitMs)
{
    return wait == RawWait::Spinning ? readSpinning(fd, into, n, waitMs) : readExactly(fd, into, n, waitMs);
}

} // namespace bench
