/*
 * Opens a pseudo-terminal pair step by step (master, grant and unlock, slave by name, raw mode on
 * the slave) and throws with everything closed as soon as a step fails. ServedPty adds a
 * non-blocking eventfd that wake() makes readable, and owns all three descriptors until destroyed.
 */
#include "RawPty.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace testkit {

RawPty openRawPty(const char* owner, int masterFlags, cc_t readWaitTenths)
{
    RawPty pty;
    auto fail = [&](const char* step) {
        // The message is built before any close, since close may change errno.
        const std::string reason = std::string(owner) + ": " + step + ": " + std::strerror(errno);
        if (pty.slave >= 0)
            close(pty.slave);
        if (pty.master >= 0)
            close(pty.master);
        throw std::runtime_error(reason);
    };
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | masterFlags);
    if (pty.master < 0)
        fail("posix_openpt");
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        fail("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0)
        fail("ptsname_r");
    pty.slavePath = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0)
        fail("open pty slave");
    termios mode{};
    if (tcgetattr(pty.slave, &mode) != 0)
        fail("tcgetattr");
    cfmakeraw(&mode);
    // cfmakeraw leaves a read waiting for at least one byte; VMIN 0 with VTIME 5, say, makes it
    // return 0 bytes after half a second if none came.
    if (readWaitTenths > 0) {
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = readWaitTenths;
    }
    if (tcsetattr(pty.slave, TCSANOW, &mode) != 0)
        fail("tcsetattr");
    return pty;
}

ServedPty::ServedPty(const char* owner, int masterFlags, cc_t readWaitTenths)
    : m_pty(openRawPty(owner, masterFlags, readWaitTenths))
{
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The destructor does not run when the constructor throws, so the pty opened above is closed
    // here.
    if (m_wakeFd < 0) {
        const std::string reason = std::string(owner) + ": eventfd: " + std::strerror(errno);
        close(m_pty.slave);
        close(m_pty.master);
        throw std::runtime_error(reason);
    }
}

ServedPty::~ServedPty()
{
    close(m_wakeFd);
    close(m_pty.slave);
    close(m_pty.master);
}

void ServedPty::wake() const
{
    const uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
}

} // namespace testkit
