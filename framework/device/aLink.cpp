// The link facade's core: the private part that holds the device connection and the two
// delegates, the settings constructor, raw packets both ways and the module-address query.
// Discovery and the serial-number constructor live in their own file.
//
// A facade whose connection never started (a failed discovery) or that was made empty by a
// move acts as unconnected everywhere: nothing reaches a connection that has no link thread.
#include <memory>
#include <mutex>
#include <new>

#include "aLink.h"
#include "aLinkInternal.h"
#include "aPacket.h"
#include "acpException.h"
#include "acpVoskInternal.h"

namespace {

// Replaces a delegate once no call of the one it replaces is under way.
template <class T>
T* sExchange(aLink::impl* part, T*& field, T* value)
{
    std::lock_guard<std::recursive_mutex> hold(part->delegateLock);
    T* previous = field;
    field = value;
    return previous;
}

// The ref is the private part, not the facade: the part exists before the link thread runs
// and lives until the thread has stopped, while the facade's pointer to it is only set once
// the start returned.
aErr sHeartbeat(bool state, void* ref)
{
    aLink::impl* part = static_cast<aLink::impl*>(ref);
    if (part == nullptr) {
        return aErrNone;
    }
    std::lock_guard<std::recursive_mutex> hold(part->delegateLock);
    if (part->delegate != nullptr) {
        // The host's delegate must not end the link thread.
        try {
            part->delegate->heartbeat(state);
        } catch (...) {
        }
    }
    return aErrNone;
}

aErr sNotify(const uint8_t* data, uint8_t length, void* ref)
{
    aLink::impl* part = static_cast<aLink::impl*>(ref);
    if (part == nullptr) {
        return aErrNone;
    }
    std::lock_guard<std::recursive_mutex> hold(part->delegateLock);
    if (part->notifyDelegate != nullptr) {
        try {
            part->notifyDelegate->notify(data, length);
        } catch (...) {
        }
    }
    return aErrNone;
}

bool sModuleAddressValid(uint8_t address)
{
    return address != 0 && (address & 1) == 0;
}

} // namespace

aLink::impl* aLinkInternal_Impl(const aLink* link)
{
    return link != nullptr ? link->mImpl : nullptr;
}

acpVosk* aLinkInternal_Connection(const aLink* link)
{
    aLink::impl* part = aLinkInternal_Impl(link);
    if (part == nullptr || !part->started) {
        return nullptr;
    }
    return &part->connection;
}

void* aSettingsInternal_File(aSettings& settings)
{
    return settings.mRecord.settings;
}

aErr aLinkInternal_Send(acpVosk* connection, uint8_t address, uint8_t length, const uint8_t* data)
{
    if (connection == nullptr) {
        return aErrConnection;
    }
    // The packet layer refuses what it cannot carry (above 8 data bytes: aErrSize; an odd
    // address: aErrParam); its code is the caller's, rather than a success for a packet that
    // never left.
    try {
        return acpVoskInternal_Post(*connection, address, length, data);
    } catch (const acpException& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
}

aErr aLinkInternal_Start(aLink::impl* part, void* settingFile)
{
    if (part == nullptr) {
        return aErrParam;
    }
    part->connection.setHeartbeatCallback(sHeartbeat, part);
    // Set before the start, the connection hands it to the link layer as it starts.
    (void)part->connection.setNotifyCmdCallback(sNotify, part);
    const aErr code = part->connection.startLinkThread(settingFile);
    part->started = code == aErrNone;
    return code;
}

void aLinkInternal_FreePart(aLink::impl* part)
{
    if (part == nullptr) {
        return;
    }
    (void)sExchange(part, part->delegate, static_cast<aLinkDelegate*>(nullptr));
    (void)sExchange(part, part->notifyDelegate, static_cast<aNotifyDelegate*>(nullptr));
    std::unique_ptr<aSettings> settings = std::move(part->ownSettings);
    delete part;
}

aLink::aLink(aSettings& settings, const char* /*name*/) : mImpl(nullptr)
{
    aLink::impl* part = new aLink::impl();
    try {
        // A code returned by the start leaves the facade unconnected, as a failed discovery
        // does; only the start's exception reaches the caller.
        (void)aLinkInternal_Start(part, aSettingsInternal_File(settings));
    } catch (...) {
        aLinkInternal_FreePart(part);
        throw;
    }
    mImpl = part;
}

aLink::~aLink()
{
    aLinkInternal_FreePart(mImpl);
    mImpl = nullptr;
}

aLink::aLink(aLink&& /*other*/) : mImpl(nullptr) {}

aLink& aLink::operator=(aLink&& /*other*/)
{
    return *this;
}

bool aLink::isConnected(uint32_t ms)
{
    acpVosk* connection = aLinkInternal_Connection(this);
    if (connection == nullptr) {
        return false;
    }
    try {
        return connection->isConnected(ms);
    } catch (const acpException&) {
        return false;
    }
}

uint8_t aLink::getModuleAddress()
{
    acpVosk* connection = aLinkInternal_Connection(this);
    if (connection == nullptr || !isConnected(0)) {
        return 0;
    }
    try {
        // The sync address: whichever module hears it answers from its own address.
        aPacket* probe = connection->createPacket(0xAD, 0, nullptr);
        if (probe == nullptr) {
            return 0;
        }
        connection->sendPacket(probe);
        acpPacket* reply = connection->awaitPacket(nullptr, nullptr);
        if (reply == nullptr) {
            return 0;
        }
        const uint8_t address = reply->getAddress();
        delete reply;
        return address;
    } catch (const acpException&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

aErr aLink::sendPacket(uint8_t address, uint8_t length, const uint8_t* data)
{
    acpVosk* connection = aLinkInternal_Connection(this);
    if (connection == nullptr || !isConnected(0)) {
        return aErrConnection;
    }
    if (length > 28) {
        return aErrParam;
    }
    if (!sModuleAddressValid(address)) {
        return aErrPacket;
    }
    return aLinkInternal_Send(connection, address, length, data);
}

aErr aLink::receivePacket(uint8_t address, uint8_t command, uint8_t& length, uint8_t* data)
{
    acpVosk* connection = aLinkInternal_Connection(this);
    if (connection == nullptr || !isConnected(0)) {
        return aErrConnection;
    }
    if (!sModuleAddressValid(address)) {
        return aErrPacket;
    }
    // Before anything is taken: a packet handed out with nowhere to go would be lost.
    if (data == nullptr) {
        return aErrParam;
    }
    length = 0;
    acpPacket* reply = nullptr;
    try {
        reply = connection->awaitPacket(address, command);
    } catch (const acpException& e) {
        return e.code;
    }
    if (reply == nullptr) {
        return aErrTimeout;
    }
    uint8_t count = reply->getLength();
    // The caller's buffer holds 8 bytes, the most a packet carries.
    if (count > 8) {
        count = 8;
    }
    const uint8_t* bytes = reply->getData();
    for (uint8_t i = 0; i < count; ++i) {
        data[i] = bytes[i];
    }
    length = count;
    delete reply;
    return aErrNone;
}

aLinkDelegate* aLink::setDelegate(aLinkDelegate* delegate)
{
    if (mImpl == nullptr) {
        return nullptr;
    }
    return sExchange(mImpl, mImpl->delegate, delegate);
}

// Not in the facade's interface: the module sets the notification delegate through it.
aNotifyDelegate* aLinkInternal_SetNotifyDelegate(aLink* link, aNotifyDelegate* delegate)
{
    aLink::impl* part = aLinkInternal_Impl(link);
    if (part == nullptr) {
        return nullptr;
    }
    return sExchange(part, part->notifyDelegate, delegate);
}
