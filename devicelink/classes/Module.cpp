/*
 * Module owns one Link, made in the constructor and null only if that allocation fails. Every
 * link-facing method checks for that null before forwarding to the Link. Each successful connect,
 * except connectThroughLinkModule, ends in _autoNetwork. In networking mode that step asks the
 * link for the module address and adopts it. debug and the inventory queries send a packet to
 * m_address and accept the reply only when it echoes the expected request bytes.
 */
#include "Module.h"

#include <cstring>
#include <new>

#include "aDebug.h"
#include "aPacket.h"
#include "aTime.h"

namespace Quorvane {
namespace Morvellan {

namespace {

// debug puts this byte in the reply buffer's first slot, with a length of 1, before calling
// receivePacket.
constexpr uint8_t kCommandEcho = 23;
constexpr uint8_t kCommandInventory = 73;
// Returned by getStatus in place of the Link's status when no Link exists.
constexpr int32_t kStatusNoLink = 8;

// _autoNetwork asks at most this many times and pauses kAutoNetworkPauseMs after each failed
// answer.
constexpr int kAutoNetworkAttempts = 4;
constexpr uint64_t kAutoNetworkPauseMs = 5;

// An allocation failure yields null instead of throwing, so the Module is still built and its
// methods report an error code instead.
Link* sMakeLink()
{
    try {
        return new Link("Link");
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networking, uint8_t model)
    : m_link(sMakeLink()), m_address(address), m_networking(networking), m_model(model)
{
}

// Copying is deleted, so exactly one Module deletes each Link.
Module::~Module()
{
    delete m_link;
}

Link* Module::getLink() const
{
    return m_link;
}

aErr Module::setConfig(aEtherConfig config)
{
    if (m_link == nullptr) {
        return aErrNotReady;
    }
    return m_link->setConfig(config);
}

// A missing Link is reported before a null out-pointer.
aErr Module::getConfig(aEtherConfig* config) const
{
    if (m_link == nullptr) {
        return aErrNotReady;
    }
    if (config == nullptr) {
        return aErrParam;
    }
    return m_link->getConfig(config);
}

aErr Module::getLinkSpecifier(linkSpec* specifier) const
{
    if (m_link == nullptr) {
        return aErrNotReady;
    }
    if (specifier == nullptr) {
        return aErrParam;
    }
    return m_link->getLinkSpecifier(specifier);
}

aErr Module::connect(linkType type, uint32_t serialNumber)
{
    if (serialNumber == 0) {
        return aErrParam;
    }
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    if (m_link == nullptr) {
        return aErrInitialization;
    }
    // m_model is passed on as the model filter for the discovery.
    const aErr err = m_link->discoverAndConnect(type, serialNumber, m_model);
    if (err != aErrNone) {
        return err;
    }
    return _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& specifier)
{
    if (m_link == nullptr) {
        return aErrInitialization;
    }
    // This path refuses a live connection with aErrBusy, while connectThroughLinkModule treats one
    // as success.
    if (m_link->isConnected()) {
        return aErrBusy;
    }
    aErr err = m_link->setLinkSpecifier(specifier);
    if (err != aErrNone) {
        return err;
    }
    err = m_link->connect();
    if (err != aErrNone) {
        return err;
    }
    return _autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* other)
{
    if (m_link == nullptr) {
        return aErrInitialization;
    }
    // An existing connection counts as success and is left untouched.
    if (m_link->isConnected()) {
        return aErrNone;
    }
    if (other == nullptr || other->m_link == nullptr) {
        return aErrInitialization;
    }
    // The router's Link is used through a reference and is not taken over by this Module.
    Link& router = *other->m_link;

    linkSpec specifier{};
    aErr err = router.getLinkSpecifier(&specifier);
    if (err != aErrNone) {
        return err;
    }
    // Filled by getConfig and then copied into this link, so both links share one Ethernet
    // configuration.
    aEtherConfig config;
    err = router.getConfig(&config);
    if (err != aErrNone) {
        return err;
    }
    err = m_link->setConfig(config);
    if (err != aErrNone) {
        return err;
    }
    if (config.enabled) {
        // A client of the router's sharing server; nothing of the old record may trail
        // behind the port.
        std::memset(specifier.path, 0, sizeof specifier.path);
        // With sharing enabled, the router's specifier is replaced by the server's address and
        // port under the AETHER type.
        specifier.type = AETHER;
        specifier.address = config.address;
        specifier.port = config.port;
    }
    err = m_link->setLinkSpecifier(specifier);
    if (err != aErrNone) {
        return err;
    }
    // A link still held from an earlier connection that went down would be overwritten
    // by the takeover and never given back.
    m_link->disconnect();
    err = m_link->connectThroughLinkModule(router);
    if (err != aErrNone) {
        return err;
    }
    // The module is reached at the address it was made with, behind the router.
    m_networking = false;
    return aErrNone;
}

// Reconnects with whatever specifier the Link already holds, then learns the address again in
// networking mode.
aErr Module::reconnect()
{
    if (m_link == nullptr) {
        return aErrInitialization;
    }
    const aErr err = m_link->connect();
    if (err != aErrNone) {
        return err;
    }
    return _autoNetwork();
}

aErr Module::disconnect()
{
    if (m_link == nullptr) {
        return aErrInitialization;
    }
    return m_link->disconnect();
}

bool Module::isConnected() const
{
    return m_link != nullptr && m_link->isConnected();
}

int32_t Module::getStatus() const
{
    if (m_link == nullptr) {
        return kStatusNoLink;
    }
    return m_link->getStatus();
}

uint8_t Module::getModuleAddress() const
{
    return m_address;
}

// No check is made here, and in networking mode the next _autoNetwork may overwrite this value.
aErr Module::setModuleAddress(uint8_t address)
{
    m_address = address;
    return aErrNone;
}

// Takes effect at the next connect or reconnect, where _autoNetwork reads it.
aErr Module::setNetworkingMode(bool networking)
{
    m_networking = networking;
    return aErrNone;
}

// Without a Link this method reports aErrConfiguration, whereas the connection methods report
// aErrInitialization.
aErr Module::enablePacketLog(const char* path)
{
    if (m_link == nullptr) {
        return aErrConfiguration;
    }
    return m_link->enablePacketLog(path);
}

aErr Module::disablePacketLog()
{
    if (m_link == nullptr) {
        return aErrConfiguration;
    }
    return m_link->disablePacketLog();
}

// The link answers the address query for whichever module sits at its end; a module
// still starting up may miss the first queries.
aErr Module::_autoNetwork()
{
    if (!m_networking || m_link == nullptr) {
        return aErrNone;
    }
    uint8_t address = 0;
    aErr err = aErrNotReady;
    int attempt = 0;
    // Only aErrNotReady earns another try; any other error stops the loop after one pause.
    // Example: NotReady, NotReady, then None gives three attempts and 10 ms of sleep.
    while (attempt < kAutoNetworkAttempts) {
        ++attempt;
        err = m_link->getModuleAddress(&address);
        if (err == aErrNone) {
            break;
        }
        aTime_MSSleep(kAutoNetworkPauseMs);
        if (err != aErrNotReady) {
            break;
        }
    }
    // The message is printed only when the fourth attempt also failed, whatever that error was.
    if (err != aErrNone && attempt == kAutoNetworkAttempts) {
        aDEBUG_PRINTF(aDEBUG_AUTONET, "BOO! Failed to autoNetwork");
    }
    // An answer of 0 is not adopted, and m_address stays as it was.
    if (err == aErrNone && address != 0 && address != m_address) {
        m_address = address;
    }
    return err;
}

aErr Module::debug(const uint8_t* data, uint8_t length)
{
    if (!isConnected()) {
        return aErrConnection;
    }
    // Null data is allowed only with length 0; the local zero byte then keeps the pointer passed
    // to sendPacket non-null.
    if (data == nullptr && length != 0) {
        return aErrParam;
    }
    const uint8_t none = 0;
    aErr err = m_link->sendPacket(m_address, kCommandEcho, length, length == 0 ? &none : data);
    if (err != aErrNone) {
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {kCommandEcho};
    uint8_t replyLength = 1;
    err = m_link->receivePacket(m_address, reply, &replyLength, reply);
    if (err != aErrNone) {
        return err;
    }
    // The reply counts the command byte, so for 3 data bytes it must be 4 long, with reply[1..3]
    // equal to data.
    if (replyLength != length + 1 || (length != 0 && std::memcmp(reply + 1, data, length) != 0)) {
        return aErrIO;
    }
    return aErrNone;
}

// Sends [73, request...] and takes the reply that repeats the first `echoed` bytes of the
// request and adds one answer byte.
aErr Module::inventoryQuery(const uint8_t* request, uint8_t requestLength, uint8_t echoed, uint8_t* answer)
{
    if (!isConnected()) {
        return aErrConnection;
    }
    // request[0] is the command and the rest is the payload, so requestLength must be at least 1;
    // the callers pass 3 to 6.
    aErr err = m_link->sendPacket(m_address, request[0], static_cast<uint8_t>(requestLength - 1), request + 1);
    if (err != aErrNone) {
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA] = {kCommandInventory};
    uint8_t replyLength = 1;
    err = m_link->receivePacket(m_address, reply, &replyLength, reply);
    if (err != aErrNone) {
        return err;
    }
    // The first echoed bytes, including the command byte, must match the request. The byte right
    // after them is the answer, and a mismatch gives aErrUnknown.
    if (replyLength != echoed + 1 || std::memcmp(reply, request, echoed) != 0) {
        return aErrUnknown;
    }
    *answer = reply[echoed];
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    // Only the direction bits (0x40 get, 0x80 set), and not both.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) {
        return aErrParam;
    }
    const uint8_t request[] = {kCommandInventory, 1, command, option, index, flags};
    uint8_t answer = 0;
    // Five bytes are echoed, so the reply is 6 long: 73, 1, command, option, index, then the
    // answer byte.
    const aErr err = inventoryQuery(request, sizeof request, 5, &answer);
    if (err != aErrNone) {
        return err;
    }
    return static_cast<aErr>(answer);
}

aErr Module::classQuantity(uint8_t command, uint8_t* quantity)
{
    if (quantity == nullptr) {
        return aErrParam;
    }
    *quantity = 0;
    const uint8_t request[] = {kCommandInventory, 4, command};
    // The whole 3-byte request is echoed, so a valid reply is 4 bytes and quantity is reply[3].
    return inventoryQuery(request, sizeof request, sizeof request, quantity);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t subclass, uint8_t* quantity)
{
    if (quantity == nullptr) {
        return aErrParam;
    }
    *quantity = 0;
    const uint8_t request[] = {kCommandInventory, 5, command, subclass};
    return inventoryQuery(request, sizeof request, sizeof request, quantity);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group)
{
    if (group == nullptr) {
        return aErrParam;
    }
    *group = 0;
    const uint8_t request[] = {kCommandInventory, 6, command, index};
    return inventoryQuery(request, sizeof request, sizeof request, group);
}

} // namespace Morvellan
} // namespace Quorvane
