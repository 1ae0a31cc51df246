// A peer engine behind a pseudo-terminal: the slave side is a path the host opens as a
// serial port (or as a device node linked to it). The master side is pumped both ways by
// two threads that the destructor stops within a bounded time. The slave is held open
// here too, so the master never sees a hang-up between host opens. A pty has no
// connection to drop: the engine's dropConnection() has no effect here; hangUp() closes
// the pty for good instead. The engine must outlive the pty.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "PeerEngine.h"
#include "RawPty.h"

namespace testkit {

class PeerPty {
public:
    // Throws std::runtime_error when the pty cannot be set up.
    explicit PeerPty(PeerEngine& engine);
    virtual ~PeerPty();
    PeerPty(const PeerPty&) = delete;
    PeerPty& operator=(const PeerPty&) = delete;

    // The slave's path (/dev/pts/N). It starts raw, and a read on it waits at most
    // 100 ms for a byte, so a reader that opens it without configuring it never hangs.
    const std::string& slavePath() const { return m_pty.slavePath; }

    // The device goes away: both threads stop and both sides are closed, so the host's
    // descriptor sees a hang-up; the engine's undelivered output is discarded. Not from
    // an engine handler (it runs on the reader thread that this joins).
    void hangUp();
    bool hungUp() const;

private:
    void readLoop();
    void writeLoop();
    void stopAndClose();

    PeerEngine& m_engine;
    RawPty m_pty;
    int m_wakeFd = -1;

    mutable std::mutex m_closeMutex;
    bool m_closed = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
    std::thread m_writer;
};

} // namespace testkit
