// The emulator behind a pseudo-terminal: the slave side is a path the host opens as a
// serial port, or, linked under the name of a kernel device node, as the node itself.
// The master side is pumped both ways by two threads that the destructor stops
// within a bounded time. A pty has no connection to drop; the emulator's
// dropConnection() has no effect here. The emulator must outlive the pty.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Emulator.h"
#include "RawPty.h"

namespace testkit {

class EmulatorPty {
public:
    // Throws std::runtime_error when the pty cannot be set up.
    explicit EmulatorPty(Emulator& emulator);
    ~EmulatorPty();
    EmulatorPty(const EmulatorPty&) = delete;
    EmulatorPty& operator=(const EmulatorPty&) = delete;

    // The slave's path (/dev/pts/N). It starts raw, and a read on it waits at most
    // 100 ms for a byte, so a reader that opens it without configuring it never hangs.
    const std::string& slavePath() const { return m_pty.slavePath(); }
    // Makes directory/morvellan.XXXXXXXX (the emulator's serial number) a symbolic link
    // to the slave and returns its path; the link is removed with the pty. Throws
    // std::runtime_error when it cannot be made.
    std::string linkNode(const std::string& directory);

private:
    void readLoop();
    void writeLoop();

    Emulator& m_emulator;
    ServedPty m_pty; // the slave held open so the master never sees a hang-up between host opens
    std::mutex m_linksMutex;
    std::vector<std::string> m_links;

    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
    std::thread m_writer;
};

} // namespace testkit
