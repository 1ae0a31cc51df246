// A link facade (aLink) started from settings against the module peer over loopback TCP, and
// a module on it: the fixture of the facade, module and entity tests.
#ifndef TESTKIT_FW_LINKEDMODULE_H
#define TESTKIT_FW_LINKEDMODULE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PeerTcpListener.h"
#include "VoskPeer.h"
#include "VoskPeerEntities.h"
#include "aLink.h"
#include "aModule.h"
#include "aSettings.h"

namespace testkit::fw {

class LinkedModule {
public:
    // Throws std::runtime_error when the link does not start or the peer sees no connection.
    explicit LinkedModule(uint8_t address = 4, unsigned long timeoutMs = 300);
    ~LinkedModule();
    LinkedModule(const LinkedModule&) = delete;
    LinkedModule& operator=(const LinkedModule&) = delete;

    // Every request (no link-level packet) the peer got so far.
    std::vector<std::vector<uint8_t>> requests() const;
    // Waits until what was sent so far reached the peer: a marker request follows it.
    void settle();

    VoskPeer peer;
    PeerTcpListener tcp;
    VoskPeerEntities entities;
    std::unique_ptr<aSettings> settings;
    std::unique_ptr<aLink> link;
    std::unique_ptr<aModule> module;
};

} // namespace testkit::fw

#endif
