// Link: connecting, raw packets and entity (UEI) requests.

#include "Link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "LinkImpl.h"
#include "aDebug.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aTime.h"

namespace Quorvane {
namespace Morvellan {

namespace {

// What getStatus reports while no link is held.
constexpr int32_t kStatusNoLink = 8;
// waitForLink checks the status once, then polls up to 200 times at kPollMs (10 ms) apart, so a
// connect waits about 2 seconds for sync before giving up.
constexpr int32_t kConnectPolls = 200;
constexpr uint64_t kPollMs = 10;
// sendPacket puts the command byte in front of the caller's data, so the data may take one byte
// less than a full packet.
constexpr uint8_t kMaxRawLength = aPACKET_MAX_DATA - 1; // the command byte takes one
// A chunk packet of sendUEI holds command, option and specifier, up to 24 value bytes and the
// sequence byte: 3 + 24 + 1 = 28 bytes.
constexpr size_t kChunkBytes = 24;
// The sequence byte numbers chunks in 7 bits.
constexpr size_t kMaxChunks = 128;

// wanted starts as the search filter (type and model) and is overwritten with the whole record of
// the device that matches.
struct ModelSearch {
    linkSpec wanted;
    bool found = false;
};

// Takes the first device of the wanted model (any model when it is 0).
bool cbModelCallback(const linkSpec* device, bool* found, void* ref)
{
    auto* search = static_cast<ModelSearch*>(ref);
    // Returning true skips this device and lets the enumeration go on.
    if (device == nullptr || search == nullptr) {
        return true;
    }
    if (search->wanted.model != 0 && search->wanted.model != device->model) {
        return true;
    }
    // The whole record is copied, so the found spec carries the device's transport fields, not
    // just its model.
    search->wanted = *device;
    search->found = true;
    if (found != nullptr) {
        *found = true;
    }
    // Returning false after recording a match ends the search at the first fitting device.
    return false;
}

// A private copy of the match prefix, sized for a full packet, so the filter never reads caller
// memory while it is in use as the reply buffer.
struct RawMatch {
    uint8_t length = 0;
    uint8_t bytes[aPACKET_MAX_DATA] = {};
};

bool sRawFilter(const aPacket* packet, void* ref)
{
    const auto* match = static_cast<const RawMatch*>(ref);
    // A packet matches when its data begins with the pattern; a pattern of length 0 matches every
    // packet, since a zero-length memcmp compares equal.
    return packet->length >= match->length && std::memcmp(packet->data, match->bytes, match->length) == 0;
}

// The device's answer to the link-level address query carries no data.
bool sAddressReply(const aPacket* packet, void*)
{
    return packet->length == 0;
}

} // namespace

// The loopback address is stored through htonl because address is kept in network byte order.
aEtherConfig::aEtherConfig()
    : enabled(true), fallback(true), localOnly(true), port(0), address(htonl(INADDR_LOOPBACK))
{
}

void PacketDeleter::operator()(aPacket* packet) const
{
    // aPacket_Destroy takes the pointer's address, so a local copy is handed over.
    aPacket_Destroy(&packet);
}

// ---- impl ------------------------------------------------------------------------------

Link::impl::impl(Link* linkOwner, const char* text) : owner(linkOwner)
{
    // A null name becomes an empty string, and a longer name is cut to kMaxName characters before
    // the terminator is added.
    const char* source = text != nullptr ? text : "";
    const size_t length = strnlen(source, kMaxName);
    name = new char[length + 1];
    std::memcpy(name, source, length);
    name[length] = '\0';
}

Link::impl::~impl()
{
    // The stream filter is taken off before the link it is attached to is destroyed.
    removeStreamFilter();
    if (linkId != 0) {
        aLink_Destroy(&linkId);
        linkId = 0;
    }
    if (specifier != nullptr) {
        aLinkSpec_Destroy(&specifier);
    }
    if (logger != nullptr) {
        aLogger_Destroy(&logger);
    }
    delete[] name;
    name = nullptr;
}

bool Link::impl::isRunning() const
{
    // A link that exists but has not reached the synced state counts as not running, so sends and
    // config changes treat it as disconnected.
    return linkId != 0 && aLink_GetStatus(linkId) == aLINK_STATUS_SYNCED;
}

aErr Link::impl::checkLink() const
{
    return isRunning() ? aErrNone : aErrConnection;
}

aErr Link::impl::checkAddress(uint8_t address)
{
    // Module addresses must be nonzero and even: 2 passes, while 0 and 3 give aErrPacket.
    return (address == 0 || (address & 1) != 0) ? aErrPacket : aErrNone;
}

aErr Link::impl::put(uint8_t address, const uint8_t* data, uint8_t length)
{
    const aPacket packet = aPacket_Value(address, length, data);
    return aLink_PutPacket(linkId, &packet);
}

PacketPtr Link::impl::await(aPacketPredicate predicate, void* ref, uint64_t ms)
{
    // A null result means nothing matched within ms; otherwise PacketPtr owns the packet and frees
    // it through PacketDeleter.
    return PacketPtr(aLink_AwaitFirst(linkId, predicate, ref, ms));
}

PacketPtr Link::impl::exchange(uint8_t address, const uint8_t* data, uint8_t length, aPacketPredicate filter,
                               void* ref, uint64_t ms, aErr* err)
{
    *err = put(address, data, length);
    // err reports only the send; a null return with aErrNone means no matching reply arrived in
    // time, and callers must turn that into their own error.
    if (*err != aErrNone) {
        return nullptr;
    }
    return await(filter, ref, ms);
}

aErr Link::impl::setSpecifier(const linkSpec& spec)
{
    // The copy is made first, so on failure the old specifier is kept unchanged.
    linkSpec* copy = aLinkSpec_Copy(&spec);
    if (copy == nullptr) {
        return aErrMemory;
    }
    if (specifier != nullptr) {
        aLinkSpec_Destroy(&specifier);
    }
    specifier = copy;
    return aErrNone;
}

aErr Link::impl::getSpecifier(linkSpec* spec) const
{
    if (spec == nullptr) {
        return aErrParam;
    }
    if (specifier == nullptr) {
        return aErrNotFound;
    }
    *spec = *specifier;
    return aErrNone;
}

const char* Link::impl::getName() const
{
    // Only the read of the pointer is guarded; the text stays in place until the impl is
    // destroyed.
    std::lock_guard<std::mutex> guard(lock);
    return name;
}

aErr Link::impl::linkCreateHelper(linkSpec& spec)
{
    // id stays 0 when a TCPIP or AETHER port is out of range; connectHelper then reports
    // aErrConnection.
    int32_t id = 0;
    switch (spec.type) {
    case USB:
        // With networking on, the device is served to other processes too: this Link
        // becomes a client of the sharing server put on the USB link, and the config
        // learns the port and address the server listens on.
        if (config.enabled) {
            id = aLink_CreateServer(spec.serialNumber, &config.port, &config.address, config.localOnly);
        } else {
            id = aLink_CreateUSB(spec.serialNumber);
        }
        break;
    case TCPIP:
        // The spec's port is checked against 0..65535 before it is narrowed to 16 bits.
        if (spec.port >= 0 && spec.port <= 0xFFFF) {
            id = aLink_CreateTCPIP(spec.address, static_cast<uint16_t>(spec.port));
        }
        break;
    case SERIAL: {
        // The path runs from the port field to the record's end and need not be
        // terminated there.
        char path[sizeof(spec.path) + 1];
        // Copying the full field and adding a terminator gives the serial call a terminated path
        // even when the record holds none.
        std::memcpy(path, spec.path, sizeof(spec.path));
        path[sizeof(spec.path)] = '\0';
        id = aLink_CreateSerial(spec.serialNumber, path, static_cast<int32_t>(spec.address));
        break;
    }
    case AETHER:
        if (!config.enabled) {
            // Clearing linkId here keeps a borrowed identifier from connectThroughLinkModule from
            // staying behind on failure.
            linkId = 0;
            return aErrConfiguration;
        }
        if (spec.port >= 0 && spec.port <= 0xFFFF) {
            // The current linkId is passed on, so a client created through
            // connectThroughLinkModule builds on the other Link's link.
            id = aLink_CreateClient(spec.address, static_cast<uint16_t>(spec.port), linkId);
        }
        break;
    default:
        linkId = 0;
        return aErrMode;
    }
    // Before this, linkId may name a link taken over from another Link, which this one
    // holds no use of: it is replaced, never destroyed.
    linkId = id;
    return aErrNone;
}

aErr Link::impl::connectHelper()
{
    if (specifier == nullptr) {
        // Without a specifier there is nothing to create; linkId is cleared so a borrowed
        // identifier is not kept.
        linkId = 0;
        return aErrConfiguration;
    }
    // linkCreateHelper works on a local copy of the stored specifier.
    linkSpec spec = *specifier;
    aErr err = linkCreateHelper(spec);
    if (err != aErrNone) {
        return err;
    }
    // linkCreateHelper returns aErrNone even when the transport call yields 0, so the identifier
    // is checked separately.
    if (linkId == 0) {
        return aErrConnection;
    }
    err = waitForLink(kConnectPolls);
    if (err != aErrNone) {
        // The link was made for this connect; keeping it would refuse every later one.
        aLink_Destroy(&linkId);
        linkId = 0;
    }
    return err;
}

aErr Link::impl::waitForLink(int32_t polls)
{
    // The status is checked once before any sleep, so a link that is already synced returns at
    // once.
    switch (aLink_GetStatus(linkId)) {
    case aLINK_STATUS_SYNCED:
        return aErrNone;
    case aLINK_STATUS_STOPPED:
    case aLINK_STATUS_STARTING:
    case aLINK_STATUS_SYNCING:
        for (int32_t i = 0; i < polls; ++i) {
            aTime_MSSleep(kPollMs);
            if (aLink_GetStatus(linkId) == aLINK_STATUS_SYNCED) {
                return aErrNone;
            }
        }
        return aErrConnection;
    case aLINK_STATUS_STOPPING:
        // A link that is shutting down gives aErrBusy instead of being waited on.
        return aErrBusy;
    case aLINK_STATUS_NO_STREAM:
    case aLINK_STATUS_IO_ERROR:
    case aLINK_STATUS_FIFO_ERROR:
        return aErrConnection;
    default:
        // Any status not listed gives aErrDuplicate.
        return aErrDuplicate;
    }
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model)
{
    linkSpec found{};
    if (serialNumber != 0) {
        // A nonzero serial number searches for that exact module; config.address selects the
        // network interface discovery uses.
        linkSpec* spec = aDiscovery_FindModule(type, serialNumber, config.address);
        if (spec == nullptr) {
            return aErrNotFound;
        }
        found = *spec;
        // The returned spec is copied into found and then released.
        aLinkSpec_Destroy(&spec);
    } else {
        // With serial number 0 the first enumerated module of the given model is taken, or the
        // first of any model when model is 0.
        ModelSearch search;
        search.wanted.type = type;
        search.wanted.model = model;
        aDiscovery_EnumerateModules(type, cbModelCallback, &search, config.address);
        if (!search.found) {
            return aErrNotFound;
        }
        found = search.wanted;
    }
    // The found spec is stored only while no synced link exists; when a link exists it is not
    // stored, and the check below returns aErrConnection.
    if (!isRunning()) {
        const aErr err = setSpecifier(found);
        if (err != aErrNone) {
            return err;
        }
    }
    // A link that exists but is not synced still blocks a second connect.
    if (linkId != 0) {
        return aErrConnection;
    }
    return connectHelper();
}

// ---- Link: life cycle ------------------------------------------------------------------

Link::Link(const linkSpec& spec, const char* name) : m_impl(std::make_unique<impl>(this, name))
{
    // If the copy fails, specifier stays null and a later connect returns aErrConfiguration.
    m_impl->specifier = aLinkSpec_Copy(&spec);
}

Link::Link(const char* name) : m_impl(std::make_unique<impl>(this, name)) {}

Link::~Link() = default;

aErr Link::getConfig(aEtherConfig* config) const
{
    if (config == nullptr) {
        return aErrParam;
    }
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(aEtherConfig config)
{
    // Networking settings cannot change while a synced link exists; they take effect at the next
    // link creation.
    if (m_impl->isRunning()) {
        return aErrPermission;
    }
    m_impl->config = config;
    return aErrNone;
}

bool Link::isConnected() const
{
    return m_impl->isRunning();
}

int32_t Link::getStatus() const
{
    // With no link held, kStatusNoLink is reported instead of a status from the link layer.
    if (m_impl->linkId == 0) {
        return kStatusNoLink;
    }
    return aLink_GetStatus(m_impl->linkId);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model)
{
    aErr err = m_impl->discoveryAndConnectHelper(type, serialNumber, model);
    // The fallback is tried only after these three errors, and only between USB and AETHER when
    // config.fallback is on.
    const bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    if (retry && (type == USB || type == AETHER) && m_impl->config.fallback) {
        const linkType other = type == USB ? AETHER : USB;
        aDEBUG_PRINTF(aDEBUG_LINK, "Executing Fallback: %s\n", other == USB ? "USB" : "aEther");
        // Example: USB with serial 0 and model 0 finds nothing (aErrNotFound), so AETHER is
        // searched once with the same arguments, and the second result is returned whatever it is.
        err = m_impl->discoveryAndConnectHelper(other, serialNumber, model);
    }
    return err;
}

aErr Link::connect()
{
    // connect never replaces an existing link; disconnect must come first.
    if (m_impl->linkId != 0) {
        return aErrConnection;
    }
    return m_impl->connectHelper();
}

aErr Link::connectThroughLinkModule(Link& other)
{
    if (m_impl->linkId != 0) {
        return aErrConnection;
    }
    // The other Link must already hold a link to lend its identifier.
    if (other.m_impl->linkId == 0) {
        return aErrInitialization;
    }
    // Borrowed for the create: a client link reuses it, other transports find the same
    // link in the table by their own transport and take their own use of it.
    // On failure connectHelper leaves 0 here, never the borrowed identifier.
    m_impl->linkId = other.m_impl->linkId;
    return m_impl->connectHelper();
}

aErr Link::disconnect()
{
    m_impl->removeStreamFilter();
    if (m_impl->linkId != 0) {
        // The stream filter is removed first, then the link is destroyed and the identifier
        // cleared, so later calls see no link.
        aLink_Destroy(&m_impl->linkId);
        m_impl->linkId = 0;
    }
    return aErrNone;
}

aErr Link::reset()
{
    if (m_impl->linkId != 0) {
        // The link layer keeps the packet filter across a reset, so subscriptions live on.
        aLink_Reset(m_impl->linkId);
    }
    return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address)
{
    if (address == nullptr) {
        return aErrParam;
    }
    *address = 0;
    if (!m_impl->isRunning()) {
        return aErrNotReady;
    }
    aDEBUG_PRINTF(aDEBUG_LINK, "getModuleAddress");
    // An empty packet to the sync address asks the device for its address; the reply's packet
    // address is the answer.
    const aErr err = m_impl->put(aPACKET_ADDRESS_SYNC, nullptr, 0);
    if (err != aErrNone) {
        return err;
    }
    aDEBUG_PRINTF(aDEBUG_LINK, "getModuleAddress wait");
    // Any reply with empty data matches, and the packet's address field is returned; on timeout
    // *address stays 0.
    PacketPtr reply = m_impl->await(sAddressReply, nullptr, impl::kReplyMs);
    if (!reply) {
        return aErrNotReady;
    }
    *address = reply->address;
    return aErrNone;
}

const char* Link::getName() const
{
    return m_impl->getName();
}

aErr Link::getLinkSpecifier(linkSpec* specifier) const
{
    return m_impl->getSpecifier(specifier);
}

aErr Link::setLinkSpecifier(const linkSpec& specifier)
{
    if (m_impl->isRunning()) {
        return aErrBusy;
    }
    return m_impl->setSpecifier(specifier);
}

// ---- Link: raw packets -----------------------------------------------------------------

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    // length counts only the data after the command byte, so at most kMaxRawLength bytes are
    // accepted.
    if (length > kMaxRawLength || (length > 0 && data == nullptr)) {
        return aErrParam;
    }
    err = impl::checkAddress(address);
    if (err != aErrNone) {
        return err;
    }
    uint8_t bytes[aPACKET_MAX_DATA];
    bytes[0] = command;
    if (length > 0) {
        std::memcpy(bytes + 1, data, length);
    }
    // Example: a command with 3 data bytes goes out as a 4-byte packet, command first.
    return m_impl->put(address, bytes, static_cast<uint8_t>(length + 1));
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (length == nullptr || buffer == nullptr || *length > aPACKET_MAX_DATA ||
        (*length > 0 && match == nullptr)) {
        return aErrParam;
    }
    err = impl::checkAddress(address);
    if (err != aErrNone) {
        return err;
    }
    // A copy, since the caller may hand the same memory as match and buffer.
    RawMatch pattern;
    pattern.length = *length;
    if (pattern.length > 0) {
        std::memcpy(pattern.bytes, match, pattern.length);
    }
    // sRawFilter compares only the data bytes with the pattern; address is checked for form above
    // but not passed to the filter.
    PacketPtr reply = m_impl->await(sRawFilter, &pattern, impl::kReplyMs);
    if (!reply) {
        return aErrTimeout;
    }
    // The copy is capped at a full packet's data, matching the buffer size the header documents.
    const uint8_t n = std::min(reply->length, aPACKET_MAX_DATA);
    std::memcpy(buffer, reply->data, n);
    *length = n;
    return aErrNone;
}

// ---- Link: entity requests -------------------------------------------------------------

aErr Link::sendUEI(const uei& request)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    const bool bytesValue = request.type == ueiTypeBytes;
    // Only the five ueiType values are accepted; any other type gives aErrParam before anything is
    // sent.
    if (request.type != ueiTypeNone && request.type != ueiTypeByte && request.type != ueiTypeShort &&
        request.type != ueiTypeInt && !bytesValue) {
        return aErrParam;
    }
    if (bytesValue) {
        if (request.length > 0 && request.value.bytes == nullptr) {
            return aErrParam;
        }
        // The sequence byte numbers chunks in 7 bits, so a byte value may be at most 128 × 24 =
        // 3072 bytes; more gives aErrSize.
        if (request.length > kMaxChunks * kChunkBytes) {
            return aErrSize;
        }
    }
    err = impl::checkAddress(request.module);
    if (err != aErrNone) {
        return err;
    }

    // The three header bytes lead every packet; the remaining bytes start at zero.
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier};
    switch (request.type) {
    case ueiTypeNone:
        return m_impl->put(request.module, data, 3);
    case ueiTypeByte:
        data[3] = request.value.byteVal;
        return m_impl->put(request.module, data, 4);
    case ueiTypeShort:
        // The short goes after the 3 header bytes: 3 + 2 = 5 bytes.
        aUEI_StoreShort(data + 3, request.value.shortVal);
        return m_impl->put(request.module, data, 5);
    case ueiTypeInt:
        aUEI_StoreInt(data + 3, request.value.intVal);
        // The int goes after the 3 header bytes: 3 + 4 = 7 bytes.
        return m_impl->put(request.module, data, 7);
    default:
        break;
    }

    // A byte value: chunks of at most 24 bytes, each closed by its sequence byte (bit 7:
    // more follow; bits 0-6: the chunk's number). An empty value still goes as one packet.
    size_t sent = 0;
    uint8_t sequence = 0;
    do {
        // Example: 50 bytes go as chunks of 24, 24 and 2 with sequence bytes 0x80, 0x81 and 0x02,
        // in packets of 28, 28 and 6 bytes; an empty value sends one 4-byte packet with sequence
        // 0x00.
        const size_t chunk = std::min(kChunkBytes, request.length - sent);
        if (chunk > 0) {
            std::memcpy(data + 3, request.value.bytes + sent, chunk);
        }
        sent += chunk;
        const bool more = sent < request.length;
        data[3 + chunk] = static_cast<uint8_t>((more ? 0x80 : 0x00) | (sequence & 0x7F));
        // A failed send stops the transfer, and the chunks already sent are not withdrawn.
        err = m_impl->put(request.module, data, static_cast<uint8_t>(4 + chunk));
        if (err != aErrNone) {
            return err;
        }
        ++sequence;
    } while (sent < request.length);
    return aErrNone;
}

aErr Link::sendUEI(const uei& request, uint8_t subindex)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (request.type != ueiTypeNone && request.type != ueiTypeByte && request.type != ueiTypeShort &&
        request.type != ueiTypeInt) {
        return aErrParam;
    }
    err = impl::checkAddress(request.module);
    if (err != aErrNone) {
        return err;
    }
    // The subindex sits at data[3], so the value starts one byte later than in the form without
    // one; byte transfers are not accepted here.
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier, subindex};
    switch (request.type) {
    case ueiTypeByte:
        data[4] = request.value.byteVal;
        return m_impl->put(request.module, data, 5);
    case ueiTypeShort:
        aUEI_StoreShort(data + 4, request.value.shortVal);
        return m_impl->put(request.module, data, 6);
    case ueiTypeInt:
        aUEI_StoreInt(data + 4, request.value.intVal);
        return m_impl->put(request.module, data, 8);
    default:
        // ueiTypeNone sends just the header and the subindex: 4 bytes.
        return m_impl->put(request.module, data, 4);
    }
}

bool Link::sUEIFilter(const aPacket* packet, void* ref)
{
    auto* record = static_cast<uei*>(ref);
    // A reply must come from the same module and carry the same command and option; only the low 5
    // bits of its index byte are compared with the record's index.
    if (record == nullptr || packet->address != record->module || packet->length < 3 ||
        packet->data[0] != record->command || packet->data[1] != record->option ||
        (packet->data[2] & 0x1F) != record->specifier) {
        return false;
    }
    // A stream sample of the same entity and option is no reply.
    if ((packet->data[2] & 0x40) != 0) {
        return false;
    }
    if ((packet->data[2] & 0x80) != 0) {
        // On an error reply (bit 7) the whole index byte is kept in the record, and byteVal takes
        // the device's error code, or aErrUnknown when the packet has no fourth byte.
        record->specifier = packet->data[2];
        record->value.byteVal = packet->length >= 4 ? packet->data[3] : static_cast<uint8_t>(aErrUnknown);
        return true;
    }
    // The value's width follows from the packet length (3 none, 4 byte, 5 short, 7 int); a packet
    // of any other length still matches but leaves the record's value and type as they were.
    switch (packet->length) {
    case 3:
        record->type = ueiTypeNone;
        break;
    case 4:
        record->value.byteVal = packet->data[3];
        record->type = ueiTypeByte;
        break;
    case 5:
        record->value.shortVal = aUEI_RetrieveShort(packet->data + 3);
        record->type = ueiTypeShort;
        break;
    case 7:
        record->value.intVal = aUEI_RetrieveInt(packet->data + 3);
        record->type = ueiTypeInt;
        break;
    default:
        break;
    }
    return true;
}

aErr Link::impl::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                            aPacketPredicate filter, PacketPtr* matched)
{
    aErr err = checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (reply == nullptr || filter == nullptr) {
        return aErrParam;
    }
    err = checkAddress(address);
    if (err != aErrNone) {
        return err;
    }
    // The record is filled before the await because the filter reads it as its ref and may change
    // it.
    reply->module = address;
    reply->command = command;
    reply->option = option;
    reply->specifier = index;
    *matched = await(filter, reply, kReplyMs);
    // On a match the filter has already written the value or error code into the record.
    return *matched ? aErrNone : aErrTimeout;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply)
{
    PacketPtr packet;
    const aErr err = m_impl->receiveUEI(address, command, option, index, reply, sUEIFilter, &packet);
    if (err != aErrNone) {
        return err;
    }
    // A get (an option without the set flag) must bring back a value of a known width;
    // anything else would pass the request's own value off as the device's.
    const bool errorReply = (packet->data[2] & 0x80) != 0;
    // Example: a get that is answered with a 3-byte packet gives aErrPacket, while a set (option
    // bit 7) may be answered with 3 bytes.
    if (!errorReply && (option & 0x80) == 0 && packet->length != 4 && packet->length != 5 &&
        packet->length != 7) {
        return aErrPacket;
    }
    return aErrNone;
}

aErr Link::receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                      aPacketPredicate filter)
{
    PacketPtr packet;
    // The caller's filter decides both matching and decoding; no length check follows.
    return m_impl->receiveUEI(address, command, option, index, reply, filter, &packet);
}

aErr Link::dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index)
{
    // Without a link there is nothing queued, and the call still succeeds.
    if (m_impl->linkId == 0) {
        return aErrNone;
    }
    uei pattern{};
    pattern.module = address;
    pattern.command = command;
    pattern.option = option;
    pattern.specifier = index;
    // The pattern is a local record, so changes made by sUEIFilter on error replies never reach
    // the caller.
    aLink_DrainPackets(m_impl->linkId, sUEIFilter, &pattern);
    return aErrNone;
}

} // namespace Morvellan
} // namespace Quorvane
