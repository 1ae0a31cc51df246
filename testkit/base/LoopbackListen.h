// A TCP listener on this machine at a port the system picks: the server end of the tests'
// loopback connections.
#ifndef TESTKIT_LOOPBACKLISTEN_H
#define TESTKIT_LOOPBACKLISTEN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testkit {

// Socket (with extraFlags such as SOCK_NONBLOCK), bind to address (network order, 127.0.0.1
// unless given), listen with backlog and read back the port. Returns the descriptor, or -1
// with errno set and nothing left open.
inline int listenOnLoopback(int backlog, uint16_t& port, uint32_t address = htonl(INADDR_LOOPBACK),
                            int extraFlags = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    port = ntohs(local.sin_port);
    return fd;
}

} // namespace testkit

#endif
