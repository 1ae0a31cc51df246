/*
 * Runs a scripted HTTP server on one thread, which the constructor starts once the listening
 * socket and the wake pipe are open. serve() polls both and hands each accepted connection to
 * handle(), which finishes it before the next accept. handle() reads the request head, then, under
 * m_mutex, records the request line and takes the next scripted reply or the default, and sends it
 * as the reply's delay, stall, filler and chunk fields direct. Each wait gets the wake pipe's read
 * end, so the one byte stop() writes ends serving and any wait in progress.
 */
#include "HttpFixture.h"

#include "LoopbackListen.h"
#include "WakeWait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

namespace {

// A request head that reaches this size without a blank line is dropped unanswered.
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr int kRequestTimeoutMs = 5000; // a client that sends no complete request in this time is dropped
constexpr int kMaxStallMs = 30000;      // a stall ends by itself after this, whatever the client does
// Only how often serve() wakes to poll again; a stop is seen at once through the wake pipe.
constexpr int kAcceptPollMs = 1000;

// Only fills in the status line: a code not listed, such as 302, is sent as "HTTP/1.1 302 Status".
const char* reasonText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Resetting to -1 makes a second close a no-op, as when the destructor closes what stop() or a
// failed constructor already closed.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

HttpFixture::HttpFixture()
{
    m_default.status = 404;
    // Non-blocking, so the single write in stop() can never block.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("HttpFixture: pipe failed");
    }
    // The system picks the port and listenOnLoopback writes it into m_port, which url() uses.
    m_listen = listenOnLoopback(16, m_port, htonl(INADDR_LOOPBACK), SOCK_NONBLOCK);
    if (m_listen < 0) {
        closeFd(m_wake[0]);
        closeFd(m_wake[1]);
        throw std::runtime_error("HttpFixture: cannot listen on 127.0.0.1");
    }
    // Started last: serve() polls m_listen and m_wake[0] from its first line, so both must already
    // be open.
    try {
        m_thread = std::thread([this] { serve(); });
    } catch (...) {
        closeFd(m_listen);
        closeFd(m_wake[0]);
        closeFd(m_wake[1]);
        throw std::runtime_error("HttpFixture: cannot start the server thread");
    }
}

HttpFixture::~HttpFixture()
{
    // stop() joins the thread before the pipe it polls is closed.
    stop();
    closeFd(m_wake[0]);
    closeFd(m_wake[1]);
}

void HttpFixture::stop()
{
    // call_once lets a test call stop() and the destructor call it again without a second join or
    // close.
    std::call_once(m_stopOnce, [this] {
        const char byte = 1;
        if (::write(m_wake[1], &byte, 1) != 1) {
            // The pipe is empty and ours: this cannot fail short of a closed descriptor.
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
        // Closed only after the join, since serve() polls this descriptor until it returns.
        closeFd(m_listen);
    });
}

std::string HttpFixture::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void HttpFixture::enqueue(HttpReply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(std::move(reply));
}

void HttpFixture::setDefault(HttpReply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(reply);
}

std::vector<std::string> HttpFixture::requestLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> HttpFixture::targets() const
{
    std::vector<std::string> result;
    for (const std::string& line : requestLines()) {
        // The target is the text between the first and the last space: "GET /a HTTP/1.1" gives
        // "/a"; a line with fewer than two spaces gives an empty string.
        const size_t first = line.find(' ');
        const size_t last = line.rfind(' ');
        result.push_back(first == std::string::npos || last <= first ? std::string()
                                                                      : line.substr(first + 1, last - first - 1));
    }
    return result;
}

size_t HttpFixture::completed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completed;
}

bool HttpFixture::pause(int ms) const
{
    // A zero or negative delay skips the wait and counts as not stopped.
    if (ms <= 0) {
        return true;
    }
    return pauseUnlessWoken(m_wake[0], ms);
}

// Keeps a stalled connection open by reading and discarding whatever the client sends, until the
// client closes or fails, stop() is called, or kMaxStallMs have passed.
void HttpFixture::holdUntilClosed(int fd) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxStallMs);
    char sink[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !waitUnlessWoken(m_wake[0], fd, POLLIN, static_cast<int>(left))) {
            return;
        }
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return; // the client gave up
        }
    }
}

// One connection at a time: a delayed or stalled reply holds up the accept of the next client.
void HttpFixture::serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, kAcceptPollMs);
        if (n < 0 && errno != EINTR) {
            return;
        }
        // The wake pipe is checked before accepting, so a stop wins even with a client waiting;
        // serve() never reads the byte.
        if (fds[1].revents != 0) {
            return;
        }
        // A poll time-out (n == 0) or an interrupted poll just polls again.
        if (n <= 0 || fds[0].revents == 0) {
            continue;
        }
        int connection = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept, such as EAGAIN on the non-blocking socket when the client has already
        // gone, just goes back to polling.
        if (connection < 0) {
            continue;
        }
        handle(connection);
        closeFd(connection);
    }
}

void HttpFixture::handle(int connection)
{
    // The request head, up to the blank line; a GET carries no body.
    std::string request;
    // One deadline for the whole head, not for each read, so a client trickling bytes is still
    // dropped after kRequestTimeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || request.size() >= kMaxRequestBytes || !waitUnlessWoken(m_wake[0], connection, POLLIN, static_cast<int>(left))) {
            return;
        }
        char buffer[4096];
        // Caps each read so the head never grows past kMaxRequestBytes: at 63,000 bytes read, room
        // is min(4096, 2536) = 2536.
        const size_t room = std::min(sizeof buffer, kMaxRequestBytes - request.size());
        const ssize_t n = ::recv(connection, buffer, room, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
        if (n > 0) {
            request.append(buffer, static_cast<size_t>(n));
        }
    }

    HttpReply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before any reply is sent, so a request whose reply later stalls or is cut off
        // still shows in requestLines().
        m_lines.push_back(request.substr(0, request.find("\r\n")));
        if (m_script.empty()) {
            reply = m_default;
        } else {
            // The reply is copied out under the lock, so the delay and the sending below run
            // without holding m_mutex.
            reply = std::move(m_script.front());
            m_script.pop_front();
        }
    }

    if (!pause(reply.delayMs)) {
        return;
    }
    if (reply.stall == HttpReply::Stall::BeforeHeaders) {
        holdUntilClosed(connection);
        return;
    }

    // Content-Length always announces the full body, also when a stall sends only half of it.
    const size_t bodySize = reply.fillerBytes != 0 ? reply.fillerBytes : reply.body.size();
    char head[256];
    const int headLength = std::snprintf(head, sizeof head,
                                         "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                                         "Connection: close\r\n\r\n",
                                         reply.status, reasonText(reply.status), bodySize);
    // snprintf returns the length it would have written; the min keeps the send inside head if
    // that length was ever larger.
    if (headLength <= 0 || !sendAllUnlessWoken(m_wake[0], connection, head, std::min(static_cast<size_t>(headLength), sizeof head - 1))) {
        return;
    }

    const bool half = reply.stall == HttpReply::Stall::MidBody || reply.stall == HttpReply::Stall::CutMidBody;
    // Half rounds down: a 1001-byte body stops after 500 bytes.
    const size_t toSend = half ? bodySize / 2 : bodySize;
    // One 64 KiB run of 'A' is reused for every filler piece, so filler bodies of any size need no
    // buffer of their size.
    const std::string filler(reply.fillerBytes != 0 ? 64 * 1024 : 0, 'A');
    const size_t piece = reply.chunkBytes != 0 ? reply.chunkBytes : 64 * 1024;
    size_t sent = 0;
    while (sent < toSend) {
        // The chunk delay comes only between pieces, never before the first.
        if (sent != 0 && reply.chunkDelayMs > 0 && !pause(reply.chunkDelayMs)) {
            return;
        }
        size_t n = std::min(piece, toSend - sent);
        const char* data;
        if (reply.fillerBytes != 0) {
            // Filler pieces are clamped to the buffer: with chunkBytes 100000 each piece is 65536
            // bytes.
            n = std::min(n, filler.size());
            data = filler.data();
        } else {
            data = reply.body.data() + sent;
        }
        if (!sendAllUnlessWoken(m_wake[0], connection, data, n)) {
            return;
        }
        sent += n;
    }
    if (reply.stall == HttpReply::Stall::MidBody) {
        holdUntilClosed(connection);
        return;
    }
    if (reply.stall == HttpReply::Stall::CutMidBody) {
        // Returning closes the connection in serve(), leaving the client short of the announced
        // Content-Length.
        return;
    }
    ::shutdown(connection, SHUT_WR);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only replies sent in full reach this count.
    ++m_completed;
}

} // namespace testkit
