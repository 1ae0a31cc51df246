// Bounded waits of the loopback test servers, each cut short when the server's wake pipe
// (written once on stop) becomes readable, so that stopping never waits out a time-out.
#ifndef TESTKIT_WAKEWAIT_H
#define TESTKIT_WAKEWAIT_H

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace testkit {

// True when fd shows one of events within timeoutMS; false on stop, time-out or error.
inline bool waitUnlessWoken(int wakeFd, int fd, short events, int timeoutMS)
{
    pollfd entries[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries, 2, timeoutMS);
        if (ready < 0 && errno == EINTR) {
            continue;  // the time-out restarts; EINTR is rare enough for that not to matter
        }
        return ready > 0 && entries[1].revents == 0 && entries[0].revents != 0;
    }
}

// Sleeps ms; false when woken (stopped) instead, also for ms 0 once stop has begun.
inline bool pauseUnlessWoken(int wakeFd, int ms)
{
    pollfd wake {wakeFd, POLLIN, 0};
    return ::poll(&wake, 1, ms) == 0;
}

// All n bytes on the non-blocking socket fd, each wait for room bounded by 5 s; false on
// stop, time-out or a send error.
inline bool sendAllUnlessWoken(int wakeFd, int fd, const char* data, size_t n)
{
    constexpr int kSendWaitMS = 5000;
    size_t sent = 0;
    while (sent < n) {
        if (!waitUnlessWoken(wakeFd, fd, POLLOUT, kSendWaitMS)) {
            return false;
        }
        const ssize_t count = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<size_t>(count);
        } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace testkit

#endif
