/*
 * Adds symbolic links to the engine's pty peer, named after the emulator's serial number, and
 * keeps their paths so that the destructor removes each link this object made.
 */
#include "EmulatorPty.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace testkit {

EmulatorPty::EmulatorPty(Emulator& emulator) : PeerPty(emulator), m_emulator(emulator) {}

EmulatorPty::~EmulatorPty()
{
    for (const std::string& link : m_links)
        unlink(link.c_str());
}

std::string EmulatorPty::linkNode(const std::string& directory)
{
    char name[32];
    // The serial is padded to eight upper-case hex digits; a failed symlink throws before the path
    // is recorded.
    snprintf(name, sizeof name, "morvellan.%08X", m_emulator.options().serial);
    const std::string path = directory + "/" + name;
    if (symlink(slavePath().c_str(), path.c_str()) != 0)
        throw std::runtime_error(std::string("EmulatorPty: symlink: ") + strerror(errno));
    std::lock_guard<std::mutex> lock(m_linksMutex);
    m_links.push_back(path);
    return path;
}

} // namespace testkit
