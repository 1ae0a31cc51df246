/*
 * Serves each accepted loopback connection on its own thread by playing the next queued script,
 * and stops them all through a wake pipe whose read end every wait here is given. The constructor
 * opens the pipe and the listening socket before it starts the acceptor thread. acceptLoop takes
 * one script per connection and starts serve, which runs the steps, then drains or closes the
 * socket and counts the connection as finished. The recorded requests, the scripts, the thread
 * list and the finished count are shared under m_mutex, and waitFinished sleeps on m_changed until
 * serve raises that count.
 */
#include "HttpPeer.h"

#include "HttpHead.h"
#include "LoopbackListen.h"
#include "WakeWait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testkit::fw {

namespace {

using Clock = std::chrono::steady_clock;

// The whole time one Record step may wait for a complete request; once it passes, the connection
// is given up.
constexpr int kRecordWaitMS = 5000;
// A request head larger than this is not one the client sends: the peer gives up on it.
constexpr size_t kMaxRequest = 16 << 20;

}  // namespace

HttpPeer::HttpPeer()
{
    // The pipe comes first because the acceptor and every serve thread pass its read end to their
    // waits.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("HttpPeer: no pipe");
    }
    m_listen = listenOnLoopback(64, m_port, htonl(INADDR_LOOPBACK), SOCK_NONBLOCK);
    // A constructor that throws runs no destructor, so the pipe opened above has to be closed here
    // by hand.
    if (m_listen < 0) {
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        throw std::runtime_error("HttpPeer: cannot listen on 127.0.0.1");
    }
    // The thread is started last, so it finds the listening socket and the pipe already set.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

HttpPeer::~HttpPeer()
{
    // stop() joins every thread before the pipe those threads wait on is closed.
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string HttpPeer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string HttpPeer::reply(int status, const std::string& body, const std::string& headers)
{
    // The Content-Length line comes first, then headers verbatim, then the blank line: reply(200,
    // "ok") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           headers + "\r\n" + body;
}

void HttpPeer::script(std::vector<HttpStep> steps)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.push_back(std::move(steps));
}

std::vector<std::string> HttpPeer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool HttpPeer::waitFinished(unsigned count, int timeoutMS) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMS), [&] { return m_finished >= count; });
}

void HttpPeer::stop()
{
    // The exchange lets only the first call go on; later calls, including the destructor's, return
    // at once.
    if (m_stopping.exchange(true)) {
        return;
    }
    // One byte written to the wake pipe is what the acceptor's and the serve threads' waits are
    // given to notice.
    const char byte = 1;
    (void)!::write(m_wake[1], &byte, 1);
    // The acceptor is joined first, so no serve thread can be added to m_threads after the swap
    // below.
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are joined outside the lock because each serve takes m_mutex to count itself
        // finished; joining while holding it would block forever.
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ::close(m_listen);
    m_listen = -1;
}

bool HttpPeer::recordRequest(int fd, std::string& pending)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRecordWaitMS);
    size_t headEnd = std::string::npos;
    size_t need = 0;
    char block[4096];
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // The head is passed up to its last "\r\n" because contentLength only reads lines
                // that end so. For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", headEnd is
                // 34 and need is 34 + 4 + 5 = 43, the whole string.
                need = headEnd + 4 + contentLength(pending.substr(0, headEnd + 2));
            }
        }
        // Bytes past need belong to the next request on the same connection and stay in pending
        // for the next Record step.
        if (headEnd != std::string::npos && pending.size() >= need) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(pending.substr(0, need));
            pending.erase(0, need);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Gives up when the deadline has passed, when the buffer has grown past kMaxRequest, or
        // when the wait returns false.
        if (left <= 0 || pending.size() > kMaxRequest || !waitUnlessWoken(m_wake[0], fd, POLLIN, static_cast<int>(left))) {
            return false;
        }
        const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
        // 0 means the client closed; EAGAIN and EINTR only go round the loop again.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (n > 0) {
            pending.append(block, static_cast<size_t>(n));
        }
    }
}

void HttpPeer::drain(int fd) const
{
    char block[4096];
    // Reads and discards until the client closes, recv fails, or the wait returns false; each wait
    // lasts at most 60 s.
    while (waitUnlessWoken(m_wake[0], fd, POLLIN, 60000)) {
        const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

void HttpPeer::serve(int fd, std::vector<HttpStep> steps)
{
    std::string pending;
    bool open = true;
    for (const HttpStep& step : steps) {
        // A step that ended the connection, or a call to stop(), skips the rest of the script.
        if (!open || m_stopping) {
            break;
        }
        switch (step.kind) {
        case HttpStep::Kind::Record:
            open = recordRequest(fd, pending);
            break;
        case HttpStep::Kind::Send:
            open = sendAllUnlessWoken(m_wake[0], fd, step.bytes.data(), step.bytes.size());
            break;
        case HttpStep::Kind::Pause:
            open = pauseUnlessWoken(m_wake[0], step.ms);
            break;
        case HttpStep::Kind::Drip:
            // With "abcde", piece 2 and 10 ms, this sends "ab", "cd" and "e", with a pause before
            // every piece but the first.
            for (size_t at = 0; open && at < step.bytes.size(); at += step.piece) {
                if (at > 0) {
                    open = pauseUnlessWoken(m_wake[0], step.ms);
                }
                const size_t n = std::min(step.piece, step.bytes.size() - at);
                open = open && sendAllUnlessWoken(m_wake[0], fd, step.bytes.data() + at, n);
            }
            break;
        case HttpStep::Kind::Flood:
            // An empty flood sends nothing; any other flood repeats until a send fails.
            while (open && !step.bytes.empty()) {
                open = sendAllUnlessWoken(m_wake[0], fd, step.bytes.data(), step.bytes.size());
            }
            break;
        case HttpStep::Kind::Silent:
            drain(fd);
            open = false;
            break;
        case HttpStep::Kind::Close:
            open = false;
            break;
        case HttpStep::Kind::Reset: {
            // Linger on with a zero timeout makes the close below drop the connection with a reset
            // instead of an orderly close.
            const linger hard {1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            open = false;
            break;
        }
        }
    }
    // A script that ended with the connection still open keeps reading until the client closes it.
    if (open && !m_stopping) {
        drain(fd);
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count is raised under the mutex, so a waitFinished that has just checked its
        // predicate cannot miss the notify.
        ++m_finished;
    }
    m_changed.notify_all();
}

void HttpPeer::acceptLoop()
{
    while (waitUnlessWoken(m_wake[0], m_listen, POLLIN, -1)) {
        // A failed accept is skipped and the loop goes back to waiting.
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        // The connection is counted before it gets a script, so an unscripted one counts too.
        ++m_connections;
        std::vector<HttpStep> steps;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_scripts.empty()) {
                steps = std::move(m_scripts.front());
                m_scripts.pop_front();
                scripted = true;
            }
        }
        if (!scripted) {
            // A connection with no script left gets a single Close step, so serve closes it at
            // once.
            steps.push_back(HttpStep::close());
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The thread is added under the same lock stop() takes to swap the list. The lambda is
        // mutable so the captured script can be moved on into serve.
        m_threads.emplace_back([this, fd, s = std::move(steps)]() mutable { serve(fd, std::move(s)); });
    }
}

}  // namespace testkit::fw
