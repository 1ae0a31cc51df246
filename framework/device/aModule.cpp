// A module on a link: its accessors, the echo test and the capability queries (command 73).
// Every request goes through the connection inside the link; a link that is empty or never
// started makes each request aErrConnection without sending anything.
#include "aModule.h"

#include <new>

#include "aLinkInternal.h"
#include "acpException.h"

namespace {

constexpr uint8_t kDebugCommand = 23;
constexpr uint8_t kCapabilityCommand = 73;
// The most caller bytes an echo carries: the packet holds 8 data bytes, one is the command.
constexpr uint8_t kDebugMax = 7;

// What the echo filter compares a packet with, and where it leaves its verdict.
struct DebugPattern {
    aErr* result;
    uint8_t address;
    uint8_t sent[8];
    uint8_t length;
};

bool sDebugFilter(uint8_t address, const uint8_t* data, uint8_t length, const void* ref)
{
    const DebugPattern* pattern = static_cast<const DebugPattern*>(ref);
    if (address == pattern->address && length == pattern->length) {
        if (length == 0) {
            return true;
        }
        bool exact = data[0] == kDebugCommand;
        for (uint8_t i = 1; exact && i < length; ++i) {
            exact = data[i] == pattern->sent[i];
        }
        // The module answered, but not with what it was sent: taken, and told.
        if (!exact) {
            *pattern->result = aErrIO;
        }
        return true;
    }
    // "no iic ack" from whichever module routes: the addressed one was not reached.
    if (length >= 2 && data[0] == 0x80 && data[1] == 0x00) {
        *pattern->result = aErrNotFound;
        return true;
    }
    return false;
}

// Sends a capability request and takes the module's first command-73 reply; it must have
// `replyLength` bytes and begin with `expect` (the request's own bytes, up to the answer).
// On success `answer` is the reply's last byte.
aErr sCapability(aLink* link, uint8_t address, const uint8_t* request, uint8_t requestLength, uint8_t replyLength,
                 uint32_t timeout, uint8_t& answer)
{
    acpVosk* connection = aLinkInternal_Connection(link);
    if (connection == nullptr) {
        return aErrConnection;
    }
    const aErr sent = aLinkInternal_Send(connection, address, requestLength, request);
    if (sent != aErrNone) {
        return sent;
    }
    acpPacket* reply = nullptr;
    try {
        reply = connection->awaitPacket(address, kCapabilityCommand, timeout);
    } catch (const acpException& e) {
        return e.code;
    }
    if (reply == nullptr) {
        return aErrTimeout;
    }
    aErr result = aErrNone;
    const uint8_t length = reply->getLength();
    const uint8_t* data = reply->getData();
    if (length != replyLength) {
        result = aErrTimeout;
    } else {
        // The reply repeats the query up to the byte that answers it; a reply to another
        // query of the module is not this one's.
        const uint8_t repeated = static_cast<uint8_t>(replyLength - 1);
        for (uint8_t i = 0; i < repeated && i < requestLength; ++i) {
            if (data[i] != request[i]) {
                result = aErrAsyncReturn;
                break;
            }
        }
        if (result == aErrNone) {
            answer = data[replyLength - 1];
        }
    }
    delete reply;
    return result;
}

} // namespace

acpVosk* aLinkInternal_ModuleConnection(const aModule* module)
{
    return module != nullptr ? aLinkInternal_Connection(module->getLink()) : nullptr;
}

aModule::aModule(aLink& link, uint8_t address) : mLink(&link), mAddress(address) {}

aModule::~aModule() {}

aErr aModule::clearLink()
{
    mLink = nullptr;
    return aErrNone;
}

aErr aModule::setLink(aLink& link)
{
    mLink = &link;
    return aErrNone;
}

aLink* aModule::getLink() const
{
    return mLink;
}

uint8_t aModule::getAddress() const
{
    return mAddress;
}

aNotifyDelegate* aModule::setNotifyDelegate(aNotifyDelegate* delegate)
{
    if (mLink == nullptr) {
        return nullptr;
    }
    return aLinkInternal_SetNotifyDelegate(mLink, delegate);
}

aErr aModule::debug(const uint8_t* data, uint8_t length, uint32_t timeout)
{
    // Refused before anything is copied: the pattern and the packet hold 7 caller bytes.
    if (length > kDebugMax || (length != 0 && data == nullptr)) {
        return aErrParam;
    }
    acpVosk* connection = aLinkInternal_Connection(mLink);
    if (connection == nullptr) {
        return aErrConnection;
    }
    aErr result = aErrNone;
    DebugPattern pattern{&result, mAddress, {}, static_cast<uint8_t>(length + 1)};
    pattern.sent[0] = kDebugCommand;
    for (uint8_t i = 0; i < length; ++i) {
        pattern.sent[i + 1] = data[i];
    }
    const aErr sent = aLinkInternal_Send(connection, mAddress, pattern.length, pattern.sent);
    if (sent != aErrNone) {
        return sent;
    }
    acpPacket* reply = nullptr;
    try {
        reply = connection->awaitPacket(sDebugFilter, &pattern, timeout);
    } catch (const acpException& e) {
        return e.code;
    }
    if (reply == nullptr) {
        return aErrTimeout;
    }
    delete reply;
    return result;
}

aErr aModule::hasUEI(uint8_t entityClass, uint8_t option, uint8_t index, uint8_t flags, uint32_t timeout)
{
    // Only a plain query, a get (0x40) or a set (0x80) can be asked about.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) {
        return aErrParam;
    }
    const uint8_t request[] = {kCapabilityCommand, 1, entityClass, option, index, flags};
    uint8_t answer = 0;
    const aErr result = sCapability(mLink, mAddress, request, sizeof request, 6, timeout, answer);
    return result != aErrNone ? result : static_cast<aErr>(answer);
}

aErr aModule::classQuantity(uint8_t entityClass, uint8_t& count, uint32_t timeout)
{
    count = 0;
    const uint8_t request[] = {kCapabilityCommand, 4, entityClass};
    return sCapability(mLink, mAddress, request, sizeof request, 4, timeout, count);
}

aErr aModule::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t& count, uint32_t timeout)
{
    count = 0;
    const uint8_t request[] = {kCapabilityCommand, 5, entityClass, subClass};
    return sCapability(mLink, mAddress, request, sizeof request, 5, timeout, count);
}

aErr aModule::entityGroup(uint8_t entityClass, uint8_t index, uint8_t& group, uint32_t timeout)
{
    group = 0;
    const uint8_t request[] = {kCapabilityCommand, 6, entityClass, index};
    return sCapability(mLink, mAddress, request, sizeof request, 5, timeout, group);
}
