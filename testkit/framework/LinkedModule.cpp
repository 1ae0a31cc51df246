#include "LinkedModule.h"

#include <stdexcept>

#include "aLinkInternal.h"

namespace testkit::fw {

namespace {
// A command no model answers: its arrival tells that everything before it arrived.
constexpr uint8_t kMarker = 0x7E;
}

LinkedModule::LinkedModule(uint8_t address, unsigned long timeoutMs) : peer(address), tcp(peer), entities(peer)
{
    // No such file: the settings start empty and are filled here.
    settings = std::make_unique<aSettings>("linked-module-no-such.cfg");
    const std::string port = std::to_string(tcp.port());
    const std::string timeout = std::to_string(timeoutMs);
    if (settings->setKey("linktype", "ip") || settings->setKey("ip_address", "127.0.0.1") ||
        settings->setKey("ip_port", port.c_str()) || settings->setKey("timeout", timeout.c_str())) {
        throw std::runtime_error("settings refused a key");
    }
    link = std::make_unique<aLink>(*settings, "linked module");
    if (aLinkInternal_Connection(link.get()) == nullptr || !tcp.waitForAccepts(1, 2000)) {
        throw std::runtime_error("link did not start");
    }
    module = std::make_unique<aModule>(*link, address);
}

// The members go in reverse order of declaration: the module before its link, the link
// before its settings and the peer it talks to.
LinkedModule::~LinkedModule() = default;

std::vector<std::vector<uint8_t>> LinkedModule::requests() const
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& received : peer.packets()) {
        if (!received.linkLevel() && received.packet.data.at(0) != kMarker) {
            out.push_back(received.packet.data);
        }
    }
    return out;
}

void LinkedModule::settle()
{
    acpVosk* connection = aLinkInternal_Connection(link.get());
    const size_t before = peer.count(VoskPeer::commandIs(kMarker));
    (void)aLinkInternal_Send(connection, peer.firstAddress(), 1, &kMarker);
    (void)peer.waitForCount(VoskPeer::commandIs(kMarker), before + 1, 2000);
}

} // namespace testkit::fw
