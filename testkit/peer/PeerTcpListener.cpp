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
    Connection(int descriptor, uint64_t epoch) : fd(descriptor), epochAtAccept(epoch) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    const int fd;
    // The engine's connection epoch when this one came: a change drops it.
    const uint64_t epochAtAccept;
};

PeerTcpListener::PeerTcpListener(PeerEngine& engine, size_t connections)
    : m_engine(engine), m_most(connections == 0 ? 1 : connections)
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
        for (const auto& connection : m_connections)
            shutdown(connection->fd, SHUT_RDWR);
        m_changed.notify_all();
    }
    m_reader.join();
    m_writer.join();
    m_connections.clear();
    m_replyTo.reset();
    close(m_listenFd);
    close(m_wakeFd);
}

uint32_t PeerTcpListener::address() const
{
    return htonl(INADDR_LOOPBACK);
}

void PeerTcpListener::onWrite(WriteHook hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onWrite = hook ? std::make_shared<const WriteHook>(std::move(hook)) : nullptr;
}

void PeerTcpListener::dropConnection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& connection : m_connections)
        shutdown(connection->fd, SHUT_RDWR);
}

bool PeerTcpListener::connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_connections.empty();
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
    std::shared_ptr<Connection> connection;
    try {
        connection = std::make_shared<Connection>(fd, m_engine.connectionEpoch());
    } catch (...) {
        close(fd);
        throw;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.push_back(connection);
    if (!m_replyTo)
        m_replyTo = connection;
    ++m_accepts;
    m_changed.notify_all();
}

void PeerTcpListener::endConnection(const std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase(m_connections, connection);
        shutdown(connection->fd, SHUT_RDWR);
        if (m_replyTo == connection)
            m_replyTo = m_connections.empty() ? nullptr : m_connections.front();
        m_changed.notify_all();
    }
    m_engine.connectionClosed();
}

void PeerTcpListener::readLoop()
{
    uint8_t buf[512];
    std::vector<pollfd> fds;
    while (!m_stopping.load()) {
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connections = m_connections;
        }
        const uint64_t epoch = m_engine.connectionEpoch();
        if (!connections.empty() && connections.front()->epochAtAccept != epoch) {
            // The engine dropped its connections: every one older than the drop ends.
            for (const auto& connection : connections)
                if (connection->epochAtAccept != epoch)
                    endConnection(connection);
            continue;
        }
        // A connection's bytes stay in its socket while the engine stops reading; a new
        // connection still waits in the backlog while all places are taken.
        const bool reading = !connections.empty() && m_engine.reading();
        const bool accepting = connections.size() < m_most;
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        if (accepting)
            fds.push_back({m_listenFd, POLLIN, 0});
        const size_t first = fds.size();
        if (reading)
            for (const auto& connection : connections)
                fds.push_back({connection->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), kPollMs) <= 0 || m_stopping.load())
            continue;
        if (accepting && (fds[1].revents & POLLIN) != 0)
            accept();
        for (size_t k = first; k < fds.size(); ++k) {
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // Reading may have been stopped while the poll waited: what came meanwhile stays.
            if (!m_engine.reading())
                break;
            const std::shared_ptr<Connection>& connection = connections[k - first];
            const ssize_t n = recv(connection->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_replyTo = connection;
                }
                m_engine.hostWrote(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                endConnection(connection);
            }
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
                                    [&] { return !m_connections.empty() || m_stopping.load(); }))
                continue;
        }
        const size_t n = m_engine.hostRead(buf, sizeof buf, kPollMs);
        if (n == 0)
            continue;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<const WriteHook> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_replyTo;
            hook = m_onWrite;
        }
        if (!connection)
            continue; // the connection ended meanwhile: its output goes with it
        if (hook)
            (*hook)(buf, n);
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
