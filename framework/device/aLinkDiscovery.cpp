// Finding devices: USB devices by their nodes in the node directory ("morvellan." and the
// serial number in hexadecimal), network devices by a UDP request to their multicast group,
// which each device answers with a 16-byte reply. Also the facade's constructor that opens a
// link to a device found so.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "aDirectory.h"
#include "aHexDigitInternal.h"
#include "aIO.h"
#include "aIONet.h"
#include "aIOTimeInternal.h"
#include "aLink.h"
#include "aLinkDiscoveryInternal.h"
#include "aLinkInternal.h"
#include "aSettings.h"
#include "aStreamDeviceInternal.h"
#include "aUDPSocket.h"
#include "acpException.h"
#include "acpVosk.h"

namespace {

constexpr char kNodePrefix[] = "morvellan.";
constexpr size_t kNodePrefixLength = sizeof kNodePrefix - 1;
constexpr size_t kMaxSerialDigits = 8;

constexpr uint32_t kReceiveMs = 2000;
constexpr uint32_t kTotalMs = 5000;
// A search waits this long for another discovery on this host to give up the reply port: the
// longest search of either library (5 s) and a second for its sending and closing.
constexpr uint32_t kTurnWaitMs = 6000;
std::atomic<uint32_t> sReceiveMs{kReceiveMs};
std::atomic<uint32_t> sTotalMs{kTotalMs};

// Modes of aUDPSocket_Create.
constexpr uint32_t kPlainSend = 0;
constexpr uint32_t kMulticastSend = 1;
constexpr uint32_t kReceive = 2;

// Room for more than a reply, so that a longer datagram (cut to the buffer) is told apart.
constexpr size_t kReceiveRoom = 64;

uint32_t sLittleEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Destroys a UDP socket on every road out; a failing destroy changes no result.
class SocketHolder {
public:
    SocketHolder() = default;
    ~SocketHolder() { close(); }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    aUDPSocket* out() { return &mSocket; }
    aUDPSocket get() const { return mSocket; }
    void close()
    {
        if (mSocket != nullptr) {
            (void)aUDPSocket_Destroy(mSocket, nullptr);
            mSocket = nullptr;
        }
    }

private:
    aUDPSocket mSocket = nullptr;
};

// The network search: one request, then the replies until onReply returns false (aErrNone),
// the waits run out (aErrTimeout) or a socket fails (its code). The receiver is made first
// so that no reply can come before anyone listens. A device that keeps sending cannot hold
// the search: it ends totalMs after the request, like a search that heard nothing. A
// multicast search listens at the host's own address, a plain one at any. The search holds
// the host's turn at the reply port from before the receiver binds it until the receiver is
// gone; when another discovery keeps it past the wait, the search says so on the error
// stream and fails (aErrBusy; aErrIO when the lock file is unusable).
template <typename OnReply>
aErr sNetworkSearch(void* io, uint32_t sendMode, OnReply&& onReply)
{
    aErr code = aErrNone;
    unsigned int local = 0;
    if (sendMode == kMulticastSend && aIO_GetIP4Address(io, &local, &code)) {
        return code;
    }
    // Declared before the receiver, so destroyed after it.
    const aLinkDiscoveryInternal_Turn turn(kTurnWaitMs);
    if (turn.error() != aErrNone) {
        std::fprintf(stderr, "%s\n", turn.message().c_str());
        return turn.error();
    }
    SocketHolder receiver;
    if (aUDPSocket_Create(io, local, aLinkDiscoveryInternal_kReplyPort, kReceive, receiver.out(), &code)) {
        return code;
    }
    {
        SocketHolder sender;
        if (aUDPSocket_Create(io, aLinkDiscoveryInternal_kGroup, aLinkDiscoveryInternal_kRequestPort, sendMode,
                              sender.out(), &code)) {
            return code;
        }
        unsigned char request[aLinkDiscoveryInternal_kReplySize] = {1};
        if (aUDPSocket_Send(sender.get(), request, sizeof request, &code)) {
            return code;
        }
    }
    const uint32_t receiveMs = sReceiveMs.load();
    const uint64_t deadline = aIOInternal_MonotonicMS() + sTotalMs.load();
    for (;;) {
        const uint64_t now = aIOInternal_MonotonicMS();
        if (now >= deadline) {
            return aErrTimeout;
        }
        // Never 0: that would wait without limit.
        const uint64_t left = deadline - now;
        const size_t wait = static_cast<size_t>(left < receiveMs ? left : receiveMs);
        unsigned char reply[kReceiveRoom];
        size_t length = sizeof reply;
        uint32_t from = 0;
        if (aUDPSocket_Receive(receiver.get(), reply, &length, &from, wait, &code)) {
            return code;
        }
        aLink::specifier spec(aLink::specifier::TCPIP);
        if (aLinkDiscoveryInternal_ParseReply(reply, length, from, spec) && !onReply(spec)) {
            return aErrNone;
        }
    }
}

// Lists the node directory and calls onSerial(serial) for each device node in name order.
// A host callback's exception stops the listing and reaches the caller; a listing failure
// throws acpException(code, "listing directory").
template <typename OnSerial>
void sListNodes(void* io, OnSerial&& onSerial)
{
    struct Listing {
        OnSerial* onSerial;
        std::exception_ptr thrown;
    } listing{&onSerial, nullptr};
    aDirectoryListProc proc = [](const char* name, uint64_t, void* data) -> aErr {
        Listing* state = static_cast<Listing*>(data);
        uint32_t serial = 0;
        if (!aLinkDiscoveryInternal_NodeSerial(name, &serial)) {
            return aErrNone;
        }
        // An exception must not unwind through the directory walk, which is not ours.
        try {
            (*state->onSerial)(serial);
        } catch (...) {
            state->thrown = std::current_exception();
            return aErrCancel;
        }
        return aErrNone;
    };
    aErr code = aErrNone;
    const bool failed =
        aDirectory_List(io, aFileAreaPath, aStreamInternal_NodeDirectory(), "", proc, &listing, &code);
    if (listing.thrown) {
        std::rethrow_exception(listing.thrown);
    }
    if (failed) {
        throw acpException(code, "listing directory");
    }
}

// sDiscover's own library reference, released however the search ends.
class OwnReference {
public:
    OwnReference() = default;
    ~OwnReference()
    {
        if (mRef != nullptr) {
            (void)aIO_ReleaseLibRef(mRef, nullptr);
        }
    }
    OwnReference(const OwnReference&) = delete;
    OwnReference& operator=(const OwnReference&) = delete;

    aErr take()
    {
        aErr code = aErrNone;
        if (aIO_GetLibRef(&mRef, &code)) {
            mRef = nullptr;
        }
        return code;
    }
    void* get() const { return mRef; }

private:
    void* mRef = nullptr;
};

// The serial constructor's search: the first device, or the first with the wanted serial.
struct FirstMatch {
    uint32_t wanted;
    bool found;
    aLink::specifier spec;
};

bool sTakeFirstMatch(aLink::specifier& spec, void* ref)
{
    FirstMatch* match = static_cast<FirstMatch*>(ref);
    // The USB listing goes on after a match; later nodes must not replace the first.
    if (match->found || (match->wanted != 0 && spec.serial != match->wanted)) {
        return true;
    }
    match->spec = spec;
    match->found = true;
    return false;
}

}  // namespace

bool aLinkDiscoveryInternal_NodeSerial(const char* name, uint32_t* serial)
{
    if (name == nullptr || serial == nullptr || std::strncmp(name, kNodePrefix, kNodePrefixLength) != 0) {
        return false;
    }
    // Digits only: a sign, a "0x", blanks or a tail would make a serial number out of a
    // name no device node has.
    const char* digits = name + kNodePrefixLength;
    uint32_t value = 0;
    size_t count = 0;
    for (; digits[count] != '\0'; ++count) {
        const int digit = aHexDigitInternal_Value(static_cast<unsigned char>(digits[count]));
        if (count == kMaxSerialDigits || digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (count == 0) {
        return false;
    }
    *serial = value;
    return true;
}

bool aLinkDiscoveryInternal_ParseReply(const uint8_t* data, size_t length, uint32_t sender, aLink::specifier& spec)
{
    if (data == nullptr || length != aLinkDiscoveryInternal_kReplySize) {
        return false;
    }
    spec.type = aLink::specifier::TCPIP;
    spec.serial = sLittleEndian32(data + 4);
    spec.module = data[1];
    spec.router = data[1];
    spec.extra = data[4];
    spec.address = sender;
    spec.port = static_cast<uint16_t>(data[2] | data[3] << 8);
    return true;
}

void aLinkDiscoveryInternal_SetWaits(uint32_t receiveMs, uint32_t totalMs)
{
    sReceiveMs.store(receiveMs == 0 ? kReceiveMs : receiveMs);
    sTotalMs.store(totalMs == 0 ? kTotalMs : totalMs);
}

aErr aLink::sDiscover(const specifier::transport& transport, bool (*callback)(specifier& spec, void* ref), void* ref)
{
    OwnReference io;
    const aErr code = io.take();
    if (code != aErrNone) {
        return code;
    }
    if (callback == nullptr && (transport == specifier::USB || transport == specifier::TCPIP)) {
        return aErrParam;
    }
    switch (transport) {
    case specifier::USB:
        sListNodes(io.get(), [callback, ref](uint32_t serial) {
            specifier spec(specifier::USB);
            spec.serial = serial;
            spec.address = serial;
            // Every node is reported: the answer does not stop the listing.
            (void)callback(spec, ref);
        });
        return aErrNone;
    case specifier::TCPIP:
        return sNetworkSearch(io.get(), kMulticastSend,
                              [callback, ref](specifier& spec) { return callback(spec, ref); });
    case specifier::undefined:
        break;
    }
    return aErrNone;
}

bool aFindUSBModules(void* ioRef, void (*callback)(acpVosk::linkspec& spec, void* ref), void* ref)
{
    if (callback == nullptr) {
        return false;
    }
    sListNodes(ioRef, [callback, ref](uint32_t serial) {
        acpVosk::linkspec spec(acpVosk::linkspec::USB);
        spec.serialNumber = serial;
        spec.usbId = serial;
        callback(spec, ref);
    });
    return true;
}

bool aFindTCPModules(void* ioRef, void (*callback)(acpVosk::linkspec& spec, void* ref), void* ref)
{
    if (callback == nullptr) {
        return false;
    }
    const aErr code = sNetworkSearch(ioRef, kPlainSend, [callback, ref](const aLink::specifier& found) {
        acpVosk::linkspec spec(acpVosk::linkspec::IP);
        spec.serialNumber = found.serial;
        spec.moduleAddress = found.module;
        spec.routerAddress = found.router;
        spec.ipAddress = found.address;
        spec.ipPort = found.port;
        callback(spec, ref);
        return true;
    });
    return code == aErrNone || code == aErrTimeout;
}

bool acpVosk::sFindModules(void* io, linkspec::transport type, void (*callback)(linkspec& spec, void* ref), void* ref)
{
    switch (type) {
    case linkspec::USB:
        return aFindUSBModules(io, callback, ref);
    case linkspec::IP:
        return aFindTCPModules(io, callback, ref);
    }
    return false;
}

aLink::aLink(const specifier::transport& transport, uint32_t serial, const char* /*name*/) : mImpl(nullptr)
{
    std::unique_ptr<impl> part(new impl());
    try {
        part->ownSettings.reset(new aSettings("null"));
        FirstMatch match{serial, false, specifier(transport)};
        // A USB search answers 0 whether or not the node was there: only a match counts. An
        // exception of the search itself (a USB listing that fails) reaches the caller, as
        // the start's does; nothing is left behind.
        if (sDiscover(transport, sTakeFirstMatch, &match) == aErrNone && match.found &&
            match.spec.updateSettings(*part->ownSettings) == aErrNone) {
            // A code returned by the start leaves the facade unconnected, like a failed
            // discovery; its exception reaches the caller.
            (void)aLinkInternal_Start(part.get(), aSettingsInternal_File(*part->ownSettings));
        }
    } catch (...) {
        aLinkInternal_FreePart(part.release());
        throw;
    }
    mImpl = part.release();
}
