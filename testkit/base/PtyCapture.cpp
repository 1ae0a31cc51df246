#include "PtyCapture.h"

#include "RawPty.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace testkit {

namespace {

// How long the reader keeps going after finish() when someone else (a child that
// inherited the descriptor) still holds the writing end open.
constexpr auto kDrainLimit = std::chrono::seconds(2);

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("PtyCapture: ") + what + ": " + strerror(errno));
}

void closeIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

PtyCapture::PtyCapture(int fd, Sink sink) : m_fd(fd)
{
    try {
        if (sink == Sink::Terminal) {
            // Raw, so the bytes come back as written ("\n" is not turned into "\r\n").
            const RawPty pty = openRawPty("PtyCapture");
            m_readEnd = pty.master;
            m_writeEnd = pty.slave;
        } else {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                fail("pipe2");
            m_readEnd = ends[0];
            m_writeEnd = ends[1];
        }
        m_saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_saved < 0)
            fail("dup");
        // What was written before the capture is not part of it.
        fflush(nullptr);
        if (dup2(m_writeEnd, fd) < 0)
            fail("dup2");
    } catch (...) {
        closeIfOpen(m_saved);
        closeIfOpen(m_writeEnd);
        closeIfOpen(m_readEnd);
        throw;
    }
    m_reader = std::thread(&PtyCapture::readLoop, this);
}

PtyCapture::~PtyCapture()
{
    if (!m_finished)
        finish();
}

std::string PtyCapture::finish(bool flushStdio)
{
    if (m_finished)
        return m_data;
    m_finished = true;
    if (flushStdio)
        fflush(nullptr);
    dup2(m_saved, m_fd);
    closeIfOpen(m_saved);
    // With the last writer gone the reader sees end of file (pipe) or EIO (pty)
    // once everything written has been read.
    closeIfOpen(m_writeEnd);
    m_stopping = true;
    m_reader.join();
    closeIfOpen(m_readEnd);
    return m_data;
}

void PtyCapture::readLoop()
{
    bool draining = false;
    std::chrono::steady_clock::time_point giveUp{};
    char chunk[4096];
    for (;;) {
        if (!draining && m_stopping) {
            draining = true;
            giveUp = std::chrono::steady_clock::now() + kDrainLimit;
        }
        if (draining && std::chrono::steady_clock::now() >= giveUp)
            return;
        struct pollfd waiting = {m_readEnd, POLLIN, 0};
        int ready = poll(&waiting, 1, 50);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        ssize_t got = read(m_readEnd, chunk, sizeof chunk);
        if (got > 0)
            m_data.append(chunk, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            return;
    }
}

} // namespace testkit
