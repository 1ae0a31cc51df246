/*
 * Relays TCP connections accepted on a chosen address to a port on loopback, one connection at a
 * time, on a thread of its own. run() accepts a client, connects to the target and copies bytes
 * both ways with forward() until either side closes or the relay stops; a failed connect just
 * drops the client.
 */
#include "TcpRelay.h"

#include "LoopbackListen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

namespace {

bool forward(int from, int to)
{
    uint8_t buffer[4096];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    // n of 0 is an orderly close and below 0 an error; either ends the pair.
    if (n <= 0) {
        return false;
    }
    ssize_t sent = 0;
    while (sent < n) {
        // Loops because send may take fewer bytes than given; MSG_NOSIGNAL turns a closed peer
        // into an error rather than SIGPIPE.
        const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
            return false;
        }
        sent += m;
    }
    return true;
}

} // namespace

TcpRelay::TcpRelay(uint32_t bindAddress, uint16_t targetPort) : m_targetPort(targetPort)
{
    m_listenFd = listenOnLoopback(4, m_port, bindAddress);
    if (m_listenFd < 0) {
        return;
    }
    m_thread = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
    }
}

void TcpRelay::run()
{
    while (!m_stop) {
        pollfd listening{m_listenFd, POLLIN, 0};
        // The 20 ms poll limits how long the destructor waits for mStop to be seen.
        if (::poll(&listening, 1, 20) <= 0) {
            continue;
        }
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_targetPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            bool open = true;
            while (open && !m_stop) {
                if (::poll(both, 2, 20) <= 0) {
                    continue;
                }
                // revents also carries hang-ups and errors, which make recv return 0 or below and
                // so end the pair.
                if (both[0].revents != 0) {
                    open = forward(client, upstream);
                }
                if (open && both[1].revents != 0) {
                    open = forward(upstream, client);
                }
            }
        }
        if (upstream >= 0) {
            ::close(upstream);
        }
        ::close(client);
    }
}

} // namespace testkit
