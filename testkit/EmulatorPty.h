// The emulator behind a pseudo-terminal (the engine's PeerPty.h): the slave side is a
// path the host opens as a serial port, or, linked under the name of a kernel device
// node, as the node itself. A pty has no connection to drop; the emulator's
// dropConnection() has no effect here. The emulator must outlive the pty.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Emulator.h"
#include "PeerPty.h"

namespace testkit {

class EmulatorPty : public PeerPty {
public:
    // Throws std::runtime_error when the pty cannot be set up.
    explicit EmulatorPty(Emulator& emulator);
    ~EmulatorPty() override;

    // Makes directory/morvellan.XXXXXXXX (the emulator's serial number) a symbolic link
    // to the slave and returns its path; the link is removed with the pty. Throws
    // std::runtime_error when it cannot be made.
    std::string linkNode(const std::string& directory);

private:
    Emulator& m_emulator;
    std::mutex m_linksMutex;
    std::vector<std::string> m_links;
};

} // namespace testkit
