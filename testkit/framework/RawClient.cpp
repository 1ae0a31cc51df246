/*
 * Speaks raw TCP to a server on the loopback address, sending requests in chosen pieces and
 * reading at a chosen pace. Received bytes collect in m_pending: readSome appends one chunk at a
 * time and records an end or a reset, and the receive calls take their answer from its front,
 * leaving the rest for the next call. connect clears that state, so one client can be reused.
 */
#include "RawClient.h"

#include "HttpHead.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace testkit::fw {

namespace {

long long nowMS()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RawClient::~RawClient()
{
    close();
}

// The source is left with socket -1, so its destructor and close do not close the descriptor now
// owned here.
RawClient::RawClient(RawClient&& other) noexcept
    : m_socket(other.m_socket),
      m_chunk(other.m_chunk),
      m_pauseMS(other.m_pauseMS),
      m_reset(other.m_reset),
      m_ended(other.m_ended),
      m_pending(std::move(other.m_pending))
{
    other.m_socket = -1;
}

RawClient& RawClient::operator=(RawClient&& other) noexcept
{
    if (this != &other) {
        close();
        m_socket = other.m_socket;
        m_chunk = other.m_chunk;
        m_pauseMS = other.m_pauseMS;
        m_reset = other.m_reset;
        m_ended = other.m_ended;
        m_pending = std::move(other.m_pending);
        other.m_socket = -1;
    }
    return *this;
}

bool RawClient::connect(uint16_t port, int timeoutMS, int receiveBuffer)
{
    close();
    m_reset = false;
    m_ended = false;
    m_pending.clear();
    // Non-blocking from the start: connect returns EINPROGRESS and is finished with poll, and
    // every later send and recv loops on EAGAIN.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        return false;
    }
    // Before the connect: the window announced at the handshake comes from it.
    if (receiveBuffer > 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(socket);
            return false;
        }
        pollfd entry {socket, POLLOUT, 0};
        int failure = 0;
        socklen_t size = sizeof failure;
        // Writable means the handshake ended either way; SO_ERROR tells success from a refused
        // connection, and a poll timeout also fails.
        if (::poll(&entry, 1, timeoutMS) != 1 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 ||
            failure != 0) {
            ::close(socket);
            return false;
        }
    }
    m_socket = socket;
    return true;
}

bool RawClient::send(std::string_view bytes, const std::vector<size_t>& pieces, int pauseMS)
{
    if (m_socket < 0) {
        return false;
    }
    size_t offset = 0;
    size_t piece = 0;
    while (offset < bytes.size()) {
        // Piece sizes come from pieces in turn, the last one repeating, and 0 counts as 1; no
        // pieces means one piece. For 10 bytes and pieces {3}: 3, 3, 3, 1.
        size_t size = pieces.empty() ? bytes.size() : pieces[piece < pieces.size() ? piece : pieces.size() - 1];
        size = size == 0 ? 1 : size;
        size = size < bytes.size() - offset ? size : bytes.size() - offset;
        size_t sent = 0;
        // Each piece has its own 2 s for the kernel to take it; MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE.
        const long long deadline = nowMS() + 2000;
        while (sent < size) {
            const ssize_t put = ::send(m_socket, bytes.data() + offset + sent, size - sent, MSG_NOSIGNAL);
            if (put > 0) {
                sent += static_cast<size_t>(put);
            } else if (put < 0 && (errno == EAGAIN || errno == EINTR) && nowMS() < deadline) {
                pollfd entry {m_socket, POLLOUT, 0};
                ::poll(&entry, 1, 50);
            } else {
                return false;
            }
        }
        offset += size;
        ++piece;
        if (offset < bytes.size() && pauseMS > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMS));
        }
    }
    return true;
}

void RawClient::pace(size_t chunk, int pauseMS)
{
    // chunk bounds each recv in readSome, with 0 made 1; pauseMS is slept after each recv that got
    // bytes, so a slow reader can be imitated.
    m_chunk = chunk == 0 ? 1 : chunk;
    m_pauseMS = pauseMS;
}

bool RawClient::readSome(long long deadlineMS)
{
    if (m_socket < 0 || m_ended) {
        return false;
    }
    for (;;) {
        const size_t size = m_pending.size();
        // Grows m_pending by a chunk, reads into the new space and shrinks it back to what
        // arrived, so no bytes past the received ones remain.
        m_pending.resize(size + m_chunk);
        const ssize_t got = ::recv(m_socket, &m_pending[size], m_chunk, 0);
        m_pending.resize(size + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got > 0) {
            if (m_pauseMS > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMS));
            }
            return true;
        }
        // A return of 0 is the peer's orderly end; m_ended then makes every later call return
        // false at once.
        if (got == 0) {
            m_ended = true;
            return false;
        }
        if (errno == ECONNRESET) {
            m_reset = true;
            m_ended = true;
            return false;
        }
        if (errno != EAGAIN && errno != EINTR) {
            m_ended = true;
            return false;
        }
        // EAGAIN or EINTR waits for input until the deadline; a false return from here leaves
        // m_ended alone, so the connection can still be read later.
        const long long left = deadlineMS - nowMS();
        if (left <= 0) {
            return false;
        }
        pollfd entry {m_socket, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(left));
    }
}

std::string RawClient::receive(size_t count, int timeoutMS)
{
    const long long deadline = nowMS() + timeoutMS;
    while (m_pending.size() < count && readSome(deadline)) {
    }
    const size_t take = count < m_pending.size() ? count : m_pending.size();
    std::string out = m_pending.substr(0, take);
    m_pending.erase(0, take);
    return out;
}

std::string RawClient::receiveReply(int timeoutMS)
{
    const long long deadline = nowMS() + timeoutMS;
    size_t end = std::string::npos;
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(deadline)) {
            // An empty string when the head does not complete in time; what came so far stays in
            // m_pending.
            return {};
        }
    }
    // The head passed to contentLength keeps its last CRLF. With the blank line at offset 40 and
    // Content-Length 5, total is 40 + 4 + 5 = 49.
    const size_t total = end + 4 + contentLength(m_pending.substr(0, end + 2));
    while (m_pending.size() < total && readSome(deadline)) {
    }
    const size_t take = total < m_pending.size() ? total : m_pending.size();
    std::string out = m_pending.substr(0, take);
    m_pending.erase(0, take);
    return out;
}

std::string RawClient::receiveAll(int timeoutMS, bool* ended)
{
    const long long deadline = nowMS() + timeoutMS;
    while (readSome(deadline)) {
    }
    if (ended != nullptr) {
        *ended = m_ended;
    }
    std::string out;
    out.swap(m_pending);
    return out;
}

bool RawClient::waitForEnd(int timeoutMS)
{
    (void)receiveAll(timeoutMS);
    return m_ended;
}

void RawClient::halfClose()
{
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_WR);
    }
}

void RawClient::close()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

void RawClient::reset()
{
    if (m_socket >= 0) {
        // Linger on with a zero timeout makes close abort the connection with a reset instead of
        // the usual close.
        const linger abortive {1, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close();
    }
}

std::vector<RawClient> RawClient::connectMany(uint16_t port, size_t count, int timeoutMS)
{
    std::vector<RawClient> clients;
    clients.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        RawClient client;
        // The first failed connect ends the loop, so fewer than count clients come back when the
        // server stops accepting.
        if (!client.connect(port, timeoutMS)) {
            break;
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

std::string replyBody(const std::string& reply)
{
    const size_t end = reply.find("\r\n\r\n");
    // Everything after the blank line, or empty when the text has no complete head.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace testkit::fw
