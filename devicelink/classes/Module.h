#pragma once

// One device at one module address: owns the Link that reaches it, remembers the address
// entity commands go to and, in networking mode, learns that address from the link after
// every connection. Also the module-wide echo test and entity-inventory queries.

#include <cstdint>

#include "Link.h"
#include "aError.h"
#include "aLinkSpec.h"

namespace Quorvane {
namespace Morvellan {

class Module {
public:
    // Networking mode on.
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networking, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The owned Link; null only when it could not be made.
    Link* getLink() const;

    aErr setConfig(aEtherConfig config);
    aErr getConfig(aEtherConfig* config) const;
    aErr getLinkSpecifier(linkSpec* specifier) const;

    // By serial number (0 is refused); discoverAndConnect also takes 0 and then the first
    // device of the model filter.
    aErr connect(linkType type, uint32_t serialNumber);
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    aErr connectFromSpec(const linkSpec& specifier);
    // Reaches this module through the link of another one (a routing module's).
    aErr connectThroughLinkModule(Module* other);
    aErr reconnect();
    aErr disconnect();
    bool isConnected() const;
    // The Link's status, 8 when there is no Link.
    int32_t getStatus() const;

    uint8_t getModuleAddress() const;
    aErr setModuleAddress(uint8_t address);
    aErr setNetworkingMode(bool networking);

    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // Echo test: command 23 with the data must come back byte for byte.
    aErr debug(const uint8_t* data, uint8_t length);

    // Entity inventory (command 73). hasUEI's result is the device's answer byte.
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t command, uint8_t* quantity);
    aErr subClassQuantity(uint8_t command, uint8_t subclass, uint8_t* quantity);
    aErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);

private:
    aErr _autoNetwork();
    aErr inventoryQuery(const uint8_t* request, uint8_t requestLength, uint8_t echoed, uint8_t* answer);

    Link* m_link;
    uint8_t m_address;
    bool m_networking;
    uint8_t m_model;
};

} // namespace Morvellan
} // namespace Quorvane
