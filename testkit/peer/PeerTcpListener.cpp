#include "PeerTcpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

namespace {

// Poll period of both threads: how long a stop or a drop asked by the engine may
// wait to be noticed.
constexpr int kPollMs = 20;

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("PeerTcpListener: ") + what + ": " + strerror(errno));
}

// A listening socket on 127.0.0.1 at a port the system picks; -1 with errno set.
int listenOnLoopback(int backlog, uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    port = ntohs(local.sin_port);
    return fd;
}

} // namespace

// The descriptor is closed only when the last holder lets go, so the writer never
// sends on a number that was closed and reused meanwhile; ending a connection is a
// shutdown, which also wakes a send blocked on it.
struct PeerTcpListener::Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    const int fd;
};

PeerTcpListener::PeerTcpListener(PeerEngine& engine) : m_engine(engine)
{
    try {
        m_listenFd = listenOnLoopback(4, m_port);
        if (m_listenFd < 0)
            fail("listen");
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wakeFd < 0)
            fail("eventfd");
    } catch (...) {
        if (m_listenFd >= 0)
            close(m_listenFd);
        if (m_wakeFd >= 0)
            close(m_wakeFd);
        throw;
    }
    m_reader = std::thread(&PeerTcpListener::readLoop, this);
    m_writer = std::thread(&PeerTcpListener::writeLoop, this);
}

PeerTcpListener::~PeerTcpListener()
{
    m_stopping.store(true);
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connection)
            shutdown(m_connection->fd, SHUT_RDWR);
        m_changed.notify_all();
    }
    m_reader.join();
    m_writer.join();
    m_connection.reset();
    close(m_listenFd);
    close(m_wakeFd);
}

uint32_t PeerTcpListener::address() const
{
    return htonl(INADDR_LOOPBACK);
}

void PeerTcpListener::dropConnection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection)
        shutdown(m_connection->fd, SHUT_RDWR);
}

bool PeerTcpListener::connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection != nullptr;
}

size_t PeerTcpListener::acceptCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepts;
}

bool PeerTcpListener::waitForAccepts(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_accepts >= n; });
}

void PeerTcpListener::accept()
{
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Packets are small and each should leave at once, as from the device.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection = std::make_shared<Connection>(fd);
    m_epochAtAccept = m_engine.connectionEpoch();
    ++m_accepts;
    m_changed.notify_all();
}

void PeerTcpListener::endConnection()
{
    std::shared_ptr<Connection> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended.swap(m_connection);
        if (ended)
            shutdown(ended->fd, SHUT_RDWR);
        m_changed.notify_all();
    }
    m_engine.connectionClosed();
}

void PeerTcpListener::readLoop()
{
    uint8_t buf[512];
    while (!m_stopping.load()) {
        std::shared_ptr<Connection> connection;
        uint64_t epoch = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_connection;
            epoch = m_epochAtAccept;
        }
        if (!connection) {
            pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            if (poll(fds, 2, kPollMs) > 0 && (fds[0].revents & POLLIN) != 0 && !m_stopping.load())
                accept();
            continue;
        }
        if (m_engine.connectionEpoch() != epoch) {
            endConnection();
            continue;
        }
        if (!m_engine.reading()) {
            // What the host writes stays in the socket until the engine reads again.
            pollfd wake = {m_wakeFd, POLLIN, 0};
            poll(&wake, 1, kPollMs);
            continue;
        }
        pollfd fds[2] = {{connection->fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, kPollMs) <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // Reading may have been stopped while the poll waited: what came meanwhile stays.
        if (!m_engine.reading())
            continue;
        const ssize_t n = recv(connection->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            m_engine.hostWrote(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            endConnection();
        }
    }
}

void PeerTcpListener::writeLoop()
{
    uint8_t buf[512];
    while (!m_stopping.load()) {
        {
            // Output waits in the engine until someone is connected to take it.
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_for(lock, std::chrono::milliseconds(kPollMs),
                                    [&] { return m_connection != nullptr || m_stopping.load(); }))
                continue;
        }
        const size_t n = m_engine.hostRead(buf, sizeof buf, kPollMs);
        if (n == 0)
            continue;
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_connection;
        }
        if (!connection)
            continue; // the connection ended meanwhile: its output goes with it
        size_t sent = 0;
        while (sent < n && !m_stopping.load()) {
            const ssize_t r = send(connection->fd, buf + sent, n - sent, MSG_NOSIGNAL);
            if (r > 0)
                sent += static_cast<size_t>(r);
            else if (r < 0 && errno == EINTR)
                continue;
            else
                break; // closed: the reader ends the connection
        }
    }
}

} // namespace testkit
