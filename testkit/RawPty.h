// A pseudo-terminal whose slave is held open and raw, so every byte passes unchanged both
// ways: the common ground of the fixtures that put a pty where a serial port, a device
// node or a terminal would be.
#ifndef TESTKIT_RAWPTY_H
#define TESTKIT_RAWPTY_H

#include <termios.h>

#include <string>

namespace testkit {

struct RawPty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

// Opens one, with masterFlags added to the master's open flags (O_NONBLOCK, say). With
// readWaitTenths above 0 a read on the slave waits at most that many tenths of a second
// for a byte instead of blocking until one comes. The caller closes both descriptors.
// Throws std::runtime_error ("owner: step: reason") when a step fails, with nothing left open.
RawPty openRawPty(const char* owner, int masterFlags = 0, cc_t readWaitTenths = 0);

} // namespace testkit

#endif
