/*
 * Makes IPv4 UDP multicast sockets that either only send to a group or only receive on its port.
 * aMulticast_Create allocates the record, and sOpen resolves the group, bind and interface
 * addresses into it through sResolve. sOpen then opens the socket without address reuse, binds it
 * only for a receiver, and hands it to sConfigure, which joins the group and sets the socket
 * options. Send and Receive check the socket's role before touching the descriptor. Destroy closes
 * and frees the record, and failures from Create reach the caller through errno.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "aDebug.h"

// Filled once by sOpen. sender fixes which of Send and Receive the record accepts (the other
// returns -3), and interfaceAddress feeds both the group membership and the send interface.
struct aMulticastSocket {
    int fd = -1;
    sockaddr_storage group{};        // group address and port: where a sender sends
    socklen_t groupLength = 0;
    // For a sender this holds the interface with port 0 but is never bound; for a receiver it is
    // the wildcard address on the group's port.
    sockaddr_storage bindAddress{};  // a receiver's local address and port
    socklen_t bindLength = 0;
    sockaddr_storage interfaceAddress{};
    socklen_t interfaceLength = 0;
    bool sender = false;
};

namespace {

// Becomes SO_RCVTIMEO, so aMulticast_Receive returns -1 after one second without a datagram.
constexpr int kReceiveTimeoutSeconds = 1;
// A multicast TTL of 1 keeps datagrams from being forwarded past the local network.
constexpr unsigned char kTtl = 1;

// Formats a network-order IPv4 address as dotted text; if inet_ntop fails the text is left empty.
void sText(uint32_t address, char (&text)[INET_ADDRSTRLEN])
{
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) {
        text[0] = '\0';
    }
}

// Resolves numeric IPv4 text (null: any address) and a port into storage; 0 or the
// getaddrinfo error.
int sResolve(const char* host, uint16_t port, sockaddr_storage* out, socklen_t* length)
{
    char service[8];
    // A port is at most 65535, so five digits and the terminator fit in the buffer.
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Numeric flags rule out any name lookup. With a null host, AI_PASSIVE yields the wildcard
    // address used for binding.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host == nullptr ? AI_PASSIVE : 0);
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &result);
    if (rc != 0) {
        return rc;
    }
    // Only the first result is copied, and only if it fits the storage.
    if (result == nullptr || result->ai_addrlen > sizeof *out) {
        freeaddrinfo(result);
        return EAI_FAIL;
    }
    std::memcpy(out, result->ai_addr, result->ai_addrlen);
    *length = result->ai_addrlen;
    freeaddrinfo(result);
    return 0;
}

const sockaddr_in* sIPv4(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address) : nullptr;
}

// The group membership and the socket options both kinds of socket get; 0 or errno.
int sConfigure(aMulticastSocket* socket)
{
    const sockaddr_in* group = sIPv4(socket->group);
    const sockaddr_in* local = sIPv4(socket->interfaceAddress);
    const int fd = socket->fd;

    // Both the group and the interface must have resolved as IPv4, since ip_mreq and
    // IP_MULTICAST_IF take IPv4 addresses only.
    if (group == nullptr || local == nullptr) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Attempting to join multicast group for invalid address family!");
        return EAFNOSUPPORT;
    }
    ip_mreq membership{};
    membership.imr_multiaddr = group->sin_addr;
    membership.imr_interface = local->sin_addr;
    // Senders join the group too, because sConfigure runs for both kinds of socket.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "JoinMulticastGroup: setsockopt failed with error code %d\n", error);
        return error;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local->sin_addr, sizeof local->sin_addr) != 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Failed to set send interface. error code %d\n", error);
        return error;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kTtl, sizeof kTtl) != 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "SetMulticastTtl: setsockopt() failed with error code %d\n", error);
        return error;
    }
    const timeval timeout{kReceiveTimeoutSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "SetReceivTimeout: setsockopt() failed with error code %d\n", error);
        return error;
    }
    const unsigned char loop = 1;
    // Loopback on means a receiver on this host gets this host's own datagrams to the group.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "SetMulticastLoopBack: setsockopt() failed with error code %d\n", error);
        return error;
    }
    return 0;
}

// 0, or the errno that explains the failure.
int sOpen(aMulticastSocket* socket, uint32_t interfaceAddress, uint32_t group, uint16_t port)
{
    char groupText[INET_ADDRSTRLEN];
    sText(group, groupText);
    int rc = sResolve(groupText, port, &socket->group, &socket->groupLength);
    if (rc != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %u': Error %d\n",
                      groupText, static_cast<unsigned>(port), rc);
        return EINVAL;
    }

    char interfaceText[INET_ADDRSTRLEN];
    sText(interfaceAddress == 0 ? htonl(INADDR_LOOPBACK) : interfaceAddress, interfaceText);
    if (socket->sender) {
        rc = sResolve(interfaceText, 0, &socket->bindAddress, &socket->bindLength);
    } else {
        // A receiver binds the wildcard address on the port, so group datagrams arriving on that
        // port reach it.
        rc = sResolve(nullptr, port, &socket->bindAddress, &socket->bindLength);
    }
    if (rc != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n",
                      socket->sender ? interfaceText : "", rc);
        return EINVAL;
    }
    rc = sResolve(interfaceText, 0, &socket->interfaceAddress, &socket->interfaceLength);
    if (rc != 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n", interfaceText, rc);
        return EINVAL;
    }

    socket->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket->fd < 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", error);
        return error;
    }
    // No reuse: a second receiver on the port must fail, which is how a held port shows.
    const int reuse = 0;
    if (setsockopt(socket->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        const int error = errno;
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "Failed to set reuse %d\n", error);
        return error;
    }
    // A sender is never bound, so its first sendto picks an ephemeral source port.
    if (!socket->sender &&
        ::bind(socket->fd, reinterpret_cast<const sockaddr*>(&socket->bindAddress), socket->bindLength) != 0) {
        const int error = errno;
        // EADDRINUSE means another receiver holds the port, an expected outcome, so it is returned
        // without a debug print.
        if (error != EADDRINUSE) {
            aDEBUG_PRINTF(aDEBUG_MULTICAST, "bind() failed with error code %d\n", error);
        }
        return error;
    }
    return sConfigure(socket);
}

} // namespace

aMulticastSocket* aMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, bool sender)
{
    aMulticastSocket* socket = new (std::nothrow) aMulticastSocket;
    if (socket == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    socket->sender = sender;
    const int error = sOpen(socket, interfaceAddress, group, port);
    if (error != 0) {
        aMulticast_Destroy(&socket);
        errno = error; // after the close, which may change it
        return nullptr;
    }
    return socket;
}

int aMulticast_Send(aMulticastSocket* socket, const void* data, size_t length)
{
    // A null data pointer is accepted with length 0, which sends an empty datagram.
    if (socket == nullptr || (data == nullptr && length != 0)) {
        return -2;
    }
    if (!socket->sender) {
        return -3;
    }
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    const ssize_t sent = ::sendto(socket->fd, data, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&socket->group), socket->groupLength);
    if (sent < 0) {
        aDEBUG_PRINTF(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(sent);
}

int aMulticast_Receive(aMulticastSocket* socket, void* buffer, size_t size)
{
    if (socket == nullptr || buffer == nullptr) {
        return -2;
    }
    if (socket->sender) {
        return -3;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // The request is capped at INT_MAX so the byte count can be returned as an int.
    const size_t asked = size > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size;
    const ssize_t got = ::recvfrom(socket->fd, buffer, asked, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
        const int error = errno;
        // EAGAIN or EWOULDBLOCK is the one-second time-out, and EINTR an interrupted wait. Neither
        // is printed, but both still return -1.
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            aDEBUG_PRINTF(aDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", error);
        }
        return -1;
    }
    return static_cast<int>(got);
}

// Nulls the caller's pointer, so a second Destroy on it returns -2 instead of freeing twice.
int aMulticast_Destroy(aMulticastSocket** socket)
{
    if (socket == nullptr || *socket == nullptr) {
        return -2;
    }
    if ((*socket)->fd >= 0) {
        ::close((*socket)->fd);
    }
    delete *socket;
    *socket = nullptr;
    return 0;
}
