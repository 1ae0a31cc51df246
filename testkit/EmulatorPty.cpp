#include "EmulatorPty.h"

#include "RawPty.h"

#include <cerrno>
#include <cstdio>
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

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("EmulatorPty: ") + what + ": " + strerror(errno));
}

} // namespace

// A host that opens the slave without configuring it never hangs on a read.
EmulatorPty::EmulatorPty(Emulator& emulator) : m_emulator(emulator), m_pty("EmulatorPty", O_NONBLOCK, 1)
{
    m_reader = std::thread(&EmulatorPty::readLoop, this);
    m_writer = std::thread(&EmulatorPty::writeLoop, this);
}

EmulatorPty::~EmulatorPty()
{
    m_stopping.store(true);
    m_pty.wake();
    m_reader.join();
    m_writer.join();
    for (const std::string& link : m_links)
        unlink(link.c_str());
}

std::string EmulatorPty::linkNode(const std::string& directory)
{
    char name[32];
    snprintf(name, sizeof name, "morvellan.%08X", m_emulator.options().serial);
    const std::string path = directory + "/" + name;
    if (symlink(m_pty.slavePath().c_str(), path.c_str()) != 0)
        fail("symlink");
    std::lock_guard<std::mutex> lock(m_linksMutex);
    m_links.push_back(path);
    return path;
}

void EmulatorPty::readLoop()
{
    uint8_t buf[512];
    while (!m_stopping.load()) {
        pollfd fds[2] = {{m_pty.master(), POLLIN, 0}, {m_pty.wakeFd(), POLLIN, 0}};
        if (poll(fds, 2, kPollMs) <= 0 || (fds[0].revents & POLLIN) == 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                pollfd wake = {m_pty.wakeFd(), POLLIN, 0};
                poll(&wake, 1, kPollMs); // no busy loop while the line is hung up
            }
            continue;
        }
        const ssize_t n = read(m_pty.master(), buf, sizeof buf);
        if (n > 0)
            m_emulator.hostWrote(buf, static_cast<size_t>(n));
    }
}

void EmulatorPty::writeLoop()
{
    uint8_t buf[512];
    while (!m_stopping.load()) {
        const size_t n = m_emulator.hostRead(buf, sizeof buf, kPollMs);
        size_t sent = 0;
        while (sent < n && !m_stopping.load()) {
            const ssize_t r = write(m_pty.master(), buf + sent, n - sent);
            if (r > 0) {
                sent += static_cast<size_t>(r);
            } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // The host is not reading: wait for room, and stay stoppable.
                pollfd fds[2] = {{m_pty.master(), POLLOUT, 0}, {m_pty.wakeFd(), POLLIN, 0}};
                poll(fds, 2, kPollMs);
            } else {
                break;
            }
        }
    }
}

} // namespace testkit
