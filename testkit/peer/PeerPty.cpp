#include "PeerPty.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace testkit {

namespace {

// Poll period of both threads: how long a stop may wait to be noticed.
constexpr int kPollMs = 20;

} // namespace

// A host that opens the slave without configuring it never hangs on a read.
PeerPty::PeerPty(PeerEngine& engine) : m_engine(engine), m_pty(openRawPty("PeerPty", O_NONBLOCK, 1))
{
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        const std::string reason = std::string("PeerPty: eventfd: ") + std::strerror(errno);
        close(m_pty.slave);
        close(m_pty.master);
        throw std::runtime_error(reason);
    }
    m_reader = std::thread(&PeerPty::readLoop, this);
    m_writer = std::thread(&PeerPty::writeLoop, this);
}

PeerPty::~PeerPty()
{
    stopAndClose();
    close(m_wakeFd);
}

void PeerPty::stopAndClose()
{
    std::lock_guard<std::mutex> lock(m_closeMutex);
    if (m_closed)
        return;
    m_stopping.store(true);
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
    m_reader.join();
    m_writer.join();
    close(m_pty.slave);
    close(m_pty.master);
    m_closed = true;
}

void PeerPty::hangUp()
{
    stopAndClose();
    m_engine.connectionClosed();
}

bool PeerPty::hungUp() const
{
    std::lock_guard<std::mutex> lock(m_closeMutex);
    return m_closed;
}

void PeerPty::readLoop()
{
    uint8_t buf[512];
    while (!m_stopping.load()) {
        if (!m_engine.reading()) {
            // What the host writes stays in the pty until the engine reads again.
            pollfd wake = {m_wakeFd, POLLIN, 0};
            poll(&wake, 1, kPollMs);
            continue;
        }
        pollfd fds[2] = {{m_pty.master, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, kPollMs) <= 0 || (fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                pollfd wake = {m_wakeFd, POLLIN, 0};
                poll(&wake, 1, kPollMs); // no busy loop while the line is hung up
            }
            continue;
        }
        // Reading may have been stopped while the poll waited: what came meanwhile stays.
        if (!m_engine.reading())
            continue;
        const ssize_t n = read(m_pty.master, buf, sizeof buf);
        if (n > 0)
            m_engine.hostWrote(buf, static_cast<size_t>(n));
    }
}

void PeerPty::writeLoop()
{
    uint8_t buf[512];
    while (!m_stopping.load()) {
        const size_t n = m_engine.hostRead(buf, sizeof buf, kPollMs);
        size_t sent = 0;
        while (sent < n && !m_stopping.load()) {
            const ssize_t r = write(m_pty.master, buf + sent, n - sent);
            if (r > 0) {
                sent += static_cast<size_t>(r);
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // The host is not reading: wait for room, and stay stoppable.
                pollfd fds[2] = {{m_pty.master, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
                poll(fds, 2, kPollMs);
            } else {
                break;
            }
        }
    }
}

} // namespace testkit
