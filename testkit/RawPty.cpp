/*
 * Opens a pseudo-terminal pair and puts its slave in raw mode, with an optional read timeout, for
 * fixtures that stand a pty in for a device. Each step either succeeds or throws after closing
 * whatever it had already opened.
 */
#include "RawPty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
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
    // VMIN 0 with VTIME t makes a slave read return 0 once t tenths pass without a byte; 5, say,
    // waits half a second.
    if (readWaitTenths > 0) {
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = readWaitTenths;
    }
    if (tcsetattr(pty.slave, TCSANOW, &mode) != 0)
        fail("tcsetattr");
    return pty;
}

} // namespace testkit
