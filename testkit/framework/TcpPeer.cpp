/*
 * Wraps POSIX sockets on the loopback address: listen and accept, or connect, end in adopt, which
 * stores the descriptor as the single connection. send, receive and waitForEnd use that descriptor
 * on the calling thread, and each wait goes through waitFor against a steady-clock deadline.
 * startReading instead hands the descriptor to a thread that appends to m_read under m_readLock.
 * Each path that closes or replaces the connection first calls stopReading, so the thread is never
 * left reading a closed descriptor.
 */
#include "TcpPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testkit::fw {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno itself, so it must be built right after the failing call, before anything else can
// change errno.
std::runtime_error failure(const char* what)
{
    return std::runtime_error(std::string("TcpPeer: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setReceiveBuffer(int descriptor, int bytes)
{
    if (bytes > 0) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

// Milliseconds left until deadline, at least 0.
int leftMS(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// A poll cut short by a signal (EINTR) is retried with only the time left, so the whole wait stays
// within timeoutMS; any other poll error counts as not ready.
bool waitFor(int descriptor, short events, int timeoutMS)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;) {
        pollfd entry {descriptor, events, 0};
        const int ready = ::poll(&entry, 1, leftMS(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

TcpPeer::~TcpPeer()
{
    stopReading();
    closeConnection();
    closeListener();
}

uint16_t TcpPeer::listen(int receiveBuffer, int backlog)
{
    closeListener();
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener == -1) {
        throw failure("socket");
    }
    // Accepted connections take the listener's receive buffer, and the window they
    // announce is fixed from it at the handshake.
    setReceiveBuffer(m_listener, receiveBuffer);
    // Port 0 lets the system choose a free port, and getsockname then reads back which one it
    // picked.
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::listen(m_listener, backlog) != 0) {
        throw failure("listen");
    }
    return ntohs(address.sin_port);
}

void TcpPeer::closeListener()
{
    if (m_listener != -1) {
        ::close(m_listener);
        m_listener = -1;
    }
}

bool TcpPeer::accept(int timeoutMS)
{
    if (m_listener == -1 || !waitFor(m_listener, POLLIN, timeoutMS)) {
        return false;
    }
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client == -1) {
        return false;
    }
    adopt(client);
    return true;
}

bool TcpPeer::connect(uint16_t port, int receiveBuffer, int timeoutMS)
{
    // The socket starts non-blocking so that the connect can be bounded by timeoutMS; adopt makes
    // it blocking afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (client == -1) {
        return false;
    }
    setReceiveBuffer(client, receiveBuffer);
    const sockaddr_in address = loopback(port);
    int result = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A pending connect is finished when the socket turns writable, and SO_ERROR then tells
    // success from refusal. An immediate success skips this step, and a time-out leaves result
    // non-zero, so the socket is closed.
    if (result != 0 && errno == EINPROGRESS && waitFor(client, POLLOUT, timeoutMS)) {
        int error = 0;
        socklen_t size = sizeof error;
        result = ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0 ? 0 : -1;
    }
    if (result != 0) {
        ::close(client);
        return false;
    }
    adopt(client);
    return true;
}

void TcpPeer::adopt(int descriptor)
{
    stopReading();
    closeConnection();
    // Blocking, so that send() hands over every byte; pieces leave one by one.
    const int flags = ::fcntl(descriptor, F_GETFL);
    ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    // TCP_NODELAY stops small writes from being held back to merge with later ones, so each piece
    // leaves when it is sent.
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A stalled stream must not hold a test: a send waits at most this long.
    const timeval wait {2, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    m_connection = descriptor;
    m_connections++;
}

bool TcpPeer::send(std::string_view bytes, const std::vector<size_t>& pieces, int pauseMS)
{
    size_t at = 0;
    size_t piece = 0;
    while (at < bytes.size()) {
        // Example: 10 bytes with pieces {3, 1} go out as 3 bytes and then seven pieces of 1. The
        // clamp keeps a size of 0 from looping forever and cuts the last piece down to what is
        // left.
        size_t size = pieces.empty() ? bytes.size() : pieces[std::min(piece, pieces.size() - 1)];
        size = std::clamp<size_t>(size, 1, bytes.size() - at);
        size_t done = 0;
        while (done < size) {
            // A send can hand over fewer bytes than asked, so the inner loop sends the rest.
            // MSG_NOSIGNAL turns a send to a closed peer into a failure instead of a SIGPIPE, and
            // a send that runs past the 2 s send time-out also fails.
            const ssize_t sent = ::send(m_connection, bytes.data() + at + done, size - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        at += size;
        piece++;
        if (pauseMS > 0 && at < bytes.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMS));
        }
    }
    return true;
}

std::string TcpPeer::receive(size_t count, int timeoutMS)
{
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    char chunk[65536];
    while (got.size() < count && m_connection != -1 && waitFor(m_connection, POLLIN, leftMS(deadline))) {
        // The read is capped at the bytes still wanted, so nothing past count is taken from the
        // socket. MSG_DONTWAIT keeps the blocking socket from stalling when poll woke with no
        // data, and EAGAIN then retries.
        const ssize_t n = ::recv(m_connection, chunk, std::min(sizeof chunk, count - got.size()), MSG_DONTWAIT);
        if (n <= 0) {
            if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

bool TcpPeer::waitForEnd(int timeoutMS)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    char chunk[4096];
    while (m_connection != -1 && waitFor(m_connection, POLLIN, leftMS(deadline))) {
        const ssize_t n = ::recv(m_connection, chunk, sizeof chunk, MSG_DONTWAIT);
        // A zero read is the end of the stream, and a hard error such as a reset counts as an end
        // too; data read on the way is dropped.
        if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

void TcpPeer::closeConnection()
{
    if (m_connection != -1) {
        ::close(m_connection);
        m_connection = -1;
    }
}

void TcpPeer::close()
{
    stopReading();
    closeConnection();
}

void TcpPeer::reset()
{
    stopReading();
    if (m_connection != -1) {
        // Linger on with time 0 makes the following close drop any unsent data and send a reset
        // instead of an orderly end.
        const linger abortive {1, 0};
        ::setsockopt(m_connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    closeConnection();
}

void TcpPeer::startReading(size_t chunk, int pauseMS)
{
    stopReading();
    m_stop = false;
    {
        std::lock_guard<std::mutex> lock(m_readLock);
        m_read.clear();
    }
    const int descriptor = m_connection;
    m_reader = std::thread([this, descriptor, chunk, pauseMS] {
        std::vector<char> buffer(std::max<size_t>(chunk, 1));
        while (!m_stop) {
            // Without a pause the thread still wakes every 10 ms to check m_stop, which bounds how
            // long stopReading waits.
            if (waitFor(descriptor, POLLIN, pauseMS > 0 ? pauseMS : 10)) {
                const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
                    return;
                }
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_readLock);
                    m_read.append(buffer.data(), static_cast<size_t>(n));
                }
            }
            if (pauseMS > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMS));
            }
        }
    });
}

// Joins the thread before reading m_read. The text stays until the next startReading clears it, so
// a second call returns the same text.
std::string TcpPeer::stopReading()
{
    if (m_reader.joinable()) {
        m_stop = true;
        m_reader.join();
    }
    std::lock_guard<std::mutex> lock(m_readLock);
    return m_read;
}

}  // namespace testkit::fw
