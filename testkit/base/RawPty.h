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

// A raw pty that a peer serves from threads of its own, with an eventfd that wakes them to
// stop. It owns the three descriptors and closes them when destroyed; the peer joins its
// threads first. Throws as openRawPty does, with nothing left open.
class ServedPty {
public:
    ServedPty(const char* owner, int masterFlags, cc_t readWaitTenths);
    ~ServedPty();
    ServedPty(const ServedPty&) = delete;
    ServedPty& operator=(const ServedPty&) = delete;

    int master() const { return m_pty.master; }
    int slave() const { return m_pty.slave; }
    int wakeFd() const { return m_wakeFd; }
    const std::string& slavePath() const { return m_pty.slavePath; }
    // Makes wakeFd readable.
    void wake() const;

private:
    RawPty m_pty;
    int m_wakeFd = -1;
};

} // namespace testkit

#endif
