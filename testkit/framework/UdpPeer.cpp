/*
 * Wraps one IPv4 UDP socket for tests: the constructor sets its multicast options, then
 * bindLoopback or joinGroup binds it, and sendTo and receive move whole datagrams. Addresses and
 * ports enter and leave in host order; addressOf and the ntoh calls do every conversion. Set-up
 * failures throw std::runtime_error carrying the errno text, while sendTo and receive report
 * failure through their results.
 */
#include "UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testkit::fw {

namespace {

std::runtime_error failure(const char* what)
{
    return std::runtime_error(std::string("UdpPeer: ") + what + ": " + std::strerror(errno));
}

sockaddr_in addressOf(uint32_t address, uint16_t port)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

}  // namespace

UdpPeer::UdpPeer(uint32_t multicastInterface) : m_interface(multicastInterface)
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket == -1) {
        throw failure("socket");
    }
    in_addr interface {};
    interface.s_addr = htonl(m_interface);
    // IP_MULTICAST_LOOP takes a one-byte value. With it on, group datagrams sent from here also
    // reach members on this host, so a sender and a receiver can meet inside one test.
    const unsigned char loop = 1;
    if (::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0 ||
        ::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        ::close(m_socket);
        // A constructor that throws gets no destructor call, which is why the socket is closed
        // just above.
        throw failure("multicast options");
    }
}

UdpPeer::~UdpPeer()
{
    ::close(m_socket);
}

uint16_t UdpPeer::freePort()
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 makes the kernel pick a free port, and getsockname reads it back. After the close,
    // another socket may take that port before the test binds it.
    sockaddr_in address = addressOf(INADDR_ANY, 0);
    socklen_t size = sizeof address;
    if (probe == -1 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (probe != -1) {
            ::close(probe);
        }
        throw failure("free port");
    }
    ::close(probe);
    return ntohs(address.sin_port);
}

std::string UdpPeer::pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // i*31 alone repeats every 256 bytes; i/251 adds one every 251 positions to break that
        // period. With seed 0, byte 1 is 31 and byte 251 is (7781 + 1) & 0xFF = 102.
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

uint16_t UdpPeer::bindLoopback()
{
    const sockaddr_in address = addressOf(kLoopback, 0);
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw failure("bind");
    }
    return port();
}

void UdpPeer::joinGroup(uint16_t port)
{
    const int on = 1;
    const sockaddr_in address = addressOf(INADDR_ANY, port);
    ip_mreq membership {};
    membership.imr_multiaddr.s_addr = htonl(kGroup);
    membership.imr_interface.s_addr = htonl(m_interface);
    // Both reuse options must be set before bind, so several peers can share the port and each
    // gets the group's datagrams. Binding to any address rather than to loopback lets
    // group-addressed datagrams in.
    if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        throw failure("join group");
    }
}

uint16_t UdpPeer::port() const
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool UdpPeer::sendTo(uint32_t address, uint16_t port, std::string_view bytes)
{
    const sockaddr_in to = addressOf(address, port);
    const ssize_t sent = ::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                  sizeof to);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(int timeoutMS)
{
    pollfd entry {m_socket, POLLIN, 0};
    // poll gives 0 on time-out and -1 on error, and both return nothing. MSG_DONTWAIT keeps the
    // recvfrom below from blocking.
    if (::poll(&entry, 1, timeoutMS) <= 0) {
        return std::nullopt;
    }
    // Room for the largest IPv4 UDP payload, so no datagram is cut short.
    std::vector<char> buffer(65536);
    sockaddr_in from {};
    socklen_t size = sizeof from;
    const ssize_t got = ::recvfrom(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) {
        return std::nullopt;
    }
    return Datagram {std::string(buffer.data(), static_cast<size_t>(got)), ntohl(from.sin_addr.s_addr),
                     ntohs(from.sin_port)};
}

}  // namespace testkit::fw
