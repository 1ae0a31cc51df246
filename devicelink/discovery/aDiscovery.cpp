/*
 * Finds reachable devices of one link type and passes each, as a linkSpec, to a caller's callback,
 * which can count it and stop the search. The public entry points build an Enumeration that
 * carries the callback, the count and the stop flag. They hand it to one of three searches: the
 * USB device list, a UDP multicast request answered on a fixed reply port, or a search for sharing
 * servers by per-port loopback multicast or by a CZMQ beacon. The UDP search first takes an
 * aDiscoveryTurn, so that only one discovery on the host binds the reply port, and it records that
 * outcome in a per-thread error. The find functions run an enumeration whose callback copies the
 * first matching record and stops it.
 */
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <libusb-1.0/libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aDebug.h"
#include "aDefs.h"
#include "aDiscoveryTurn.h"
#include "aMulticast.h"
#include "aCzmq.h"
#include "aServerDiscovery.h"
#include "aTime.h"
#include "mvlusb.h"

namespace {

// USB
constexpr size_t kSerialTextSize = 32;
// The serial string must be exactly this many characters, and 8 hex digits of 4 bits each fill a
// uint32_t exactly.
constexpr size_t kSerialTextLength = 8;

// The UDP request of Ethernet devices.
constexpr const char* kRequestGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kMessageSize = 16;
// Also the receive timeout of the listener (2000 / 1000 = 2 s) and the longest single poll in the
// reply loop.
constexpr int kReplyWaitMs = 2000;
// However many replies keep coming, the exchange ends this long after it started.
constexpr uint64_t kExchangeLimitMs = 5000;
// A discovery waits this long for another one on this host to give up the reply port: the
// longest exchange and a second for its sending and closing.
constexpr uint32_t kTurnWaitMs = kExchangeLimitMs + 1000;

// Sharing servers (the rest is in aServerDiscovery.h): beacon receives per search.
constexpr int kBeaconReceives = 22;

// Kept in network order so that it compares directly with the s_addr values from sockets,
// getifaddrs and linkSpec addresses.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// One enumeration: the caller's callback, the devices it counted, and whether it wants
// more.
struct Enumeration {
    aDiscoveryCallback callback;
    void* ref;
    // A uint8_t, so the count returned to callers wraps: the 256th counted device brings it back
    // to 0.
    uint8_t found = 0;
    bool more = true;

    void offer(const linkSpec& spec)
    {
        bool counted = false;
        // The callback's return value alone decides whether the search goes on; every search loop
        // checks more before each step.
        more = callback(&spec, &counted, ref);
        if (counted) {
            ++found;
        }
    }
};

// Serial numbers already handed on, so that a server seen on two ports or in two
// beacons reaches the callback once.
class SeenSerials {
public:
    bool firstTime(uint32_t serial)
    {
        if (std::find(mSerials.begin(), mSerials.end(), serial) != mSerials.end()) {
            return false;
        }
        mSerials.push_back(serial);
        return true;
    }

private:
    std::vector<uint32_t> mSerials;
};

// ---- USB ----

// The device's serial number from its serial-number string: exactly 8 hexadecimal digits.
bool sReadSerial(libusb_device* device, libusb_device_handle* handle, uint32_t* serial)
{
    libusb_device_descriptor descriptor{};
    // A device without a serial-number string (index 0) cannot be reported, because the serial
    // number is its identity.
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS || descriptor.iSerialNumber == 0) {
        return false;
    }
    unsigned char text[kSerialTextSize] = {};
    const int length =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, static_cast<int>(sizeof text));
    // libusb returns the number of characters written, so a shorter or longer string, or a
    // negative error, is rejected here.
    if (length != static_cast<int>(kSerialTextLength)) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < kSerialTextLength; ++i) {
        const unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        // Each digit shifts the value left by one nibble; for example, "0000A1F3" gives 0xA1F3.
        value = (value << 4) | digit;
    }
    *serial = value;
    return true;
}

void sEnumerateUSB(Enumeration& enumeration)
{
    if (Morvellan_libusb_init() != aErrNone) {
        return;
    }
    libusb_context* context = Morvellan_libusb_context();
    if (context == nullptr) {
        return;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0 || list == nullptr) {
        return;
    }
    for (ssize_t i = 0; i < count && enumeration.more; ++i) {
        libusb_device* device = list[i];
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
            continue;
        }
        // Only the vendor's devices with product ids below the limit are opened; opening others
        // would be wasted work.
        if (descriptor.idVendor != aMORVELLAN_USB_VENDOR_ID || descriptor.idProduct >= mvlusb_PRODUCT_LIMIT) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != LIBUSB_SUCCESS || handle == nullptr) {
            continue;
        }
        uint32_t serial = 0;
        if (sReadSerial(device, handle, &serial)) {
            linkSpec spec;
            std::memset(&spec, 0, sizeof spec);
            spec.type = USB;
            spec.serialNumber = serial;
            // The model is the low byte of the product id; for example, product 0x0113 gives model
            // 0x13.
            spec.model = descriptor.idProduct & 0xFF;
            // USB records have no network address, so the serial number also serves as the
            // address.
            spec.address = serial;
            enumeration.offer(spec);
        }
        // Closed whether or not the serial could be read, so no handle outlives its loop turn.
        libusb_close(handle);
    }
    // Reached also when the callback stopped the loop early; the argument 1 releases the list's
    // references to the devices.
    libusb_free_device_list(list, 1);
}

// ---- UDP request of Ethernet devices ----

class Socket {
public:
    // Takes ownership of fd, which may be -1 when socket() failed; open() reports that case.
    explicit Socket(int fd) : mFd(fd) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return mFd; }
    bool open() const { return mFd >= 0; }
    // False when closing failed.
    bool close()
    {
        const int fd = mFd;
        mFd = -1;
        // The descriptor is cleared before closing so that the destructor never closes it a second
        // time; an already closed socket counts as success.
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int mFd;
};

int sNewUDPSocket()
{
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

bool sReuse(int fd)
{
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// The socket the replies come to; closed (not open) when it could not be set up.
void sOpenListener(Socket& listener)
{
    if (!listener.open()) {
        std::perror("Failed to create listener socket");
        return;
    }
    // SO_REUSEADDR lets the reply port be bound again right after a previous discovery closed it.
    if (!sReuse(listener.fd())) {
        std::perror("Failed to setup address for re-use");
        listener.close();
        return;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(kReplyPort);
    if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        std::perror("Failed to bind to listener socket");
        listener.close();
        return;
    }
    // The receive timeout applies only to blocking receives; the reply loop itself waits with
    // poll.
    const timeval timeout{kReplyWaitMs / 1000, 0};
    if (setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        std::perror("Failed to set timeout");
        listener.close();
    }
}

// Sends the request out of one interface (network order; INADDR_ANY: the default one).
bool sSendRequest(uint32_t interfaceAddress)
{
    Socket sender(sNewUDPSocket());
    if (!sender.open()) {
        std::perror("Failed to create listener socket");
        return false;
    }
    if (!sReuse(sender.fd())) {
        std::perror("Failed to setup address for re-use");
        return false;
    }
    in_addr local{};
    local.s_addr = interfaceAddress;
    // IP_MULTICAST_IF picks the interface the multicast leaves by, so each interface gets its own
    // request.
    if (setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
        std::perror("Failed to set the local interface for multicast");
        return false;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kRequestPort);
    inet_pton(AF_INET, kRequestGroup, &group.sin_addr);
    // A 16-byte request whose first byte is 1 and the rest zero.
    uint8_t request[kMessageSize] = {1};
    const ssize_t sent = ::sendto(sender.fd(), request, sizeof request, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&group), sizeof group);
    bool ok = sent == static_cast<ssize_t>(sizeof request);
    if (!ok) {
        std::perror("Failed to multicast discovery package");
    }
    if (!sender.close()) {
        std::perror("Failed to close socket");
    }
    return ok;
}

// Sends the request out of every IPv4 interface but loopback; true when one went out.
bool sSendRequests()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        // When the interface list cannot be read, a single request goes out of the default
        // interface instead.
        return sSendRequest(htonl(INADDR_ANY));
    }
    bool sent = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        // Unconfigured (0) and loopback addresses are skipped, because devices are not reached
        // through them.
        if (address == 0 || address == kLoopback) {
            continue;
        }
        // One failed interface does not stop the others; the result is true when any request went
        // out.
        if (sSendRequest(address)) {
            sent = true;
        }
    }
    freeifaddrs(interfaces);
    return sent;
}

// How the last UDP request on this thread went for its turn at the reply port.
thread_local aErr sLastTurnError = aErrNone;

void sEnumerateTCPIP(Enumeration& enumeration)
{
    // Taken before the listener binds and let go after it closed (declared first, destroyed
    // last), so that no other discovery on this host listens at the port meanwhile.
    const aDiscoveryTurn turn(kTurnWaitMs);
    // Stored before any early return, so aDiscovery_LastTurnError reflects this run even when it
    // ends here.
    sLastTurnError = turn.error();
    if (turn.error() != aErrNone) {
        std::fprintf(stderr, "%s\n", turn.message().c_str());
        return;
    }
    Socket listener(sNewUDPSocket());
    // Bound before the requests go out, so replies that come back at once already find the port
    // open.
    sOpenListener(listener);
    if (!sSendRequests() || !listener.open()) {
        return;
    }
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kExchangeLimitMs;
    // The loop ends when the callback stops it, the 5 s deadline passes, no reply arrives for a
    // whole wait, or poll or recvfrom fail for any reason other than an interruption.
    while (enumeration.more) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) {
            break;
        }
        pollfd wait{listener.fd(), POLLIN, 0};
        // Each wait is the shorter of the time left and 2 s; for example, at 4.5 s into the
        // exchange it waits 500 ms.
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<uint64_t>(deadline - now, kReplyWaitMs)));
        if (ready == 0) {
            break; // quiet for the whole wait
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        uint8_t reply[kMessageSize];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT because poll already reported data; if none is there after all, EAGAIN just
        // starts the next wait.
        const ssize_t got = ::recvfrom(listener.fd(), reply, sizeof reply, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            break;
        }
        if (from.sin_family != AF_INET) {
            continue;
        }
        linkSpec spec;
        // A datagram longer than the 16-byte buffer is cut to 16 bytes, and one shorter than 16 is
        // refused by the parser.
        if (aDiscovery_ParseTCPIPReply(reply, static_cast<size_t>(got), from.sin_addr.s_addr, &spec)) {
            enumeration.offer(spec);
        }
    }
}

// ---- Sharing servers ----

void sMulticastSearch(Enumeration& enumeration, bool localMode)
{
    in_addr group{};
    inet_pton(AF_INET, kServerGroup, &group);
    // Kept across all ports, so a server answering on two ports is offered once.
    SeenSerials seen;
    for (uint16_t offset = 0; offset < kServerPorts && enumeration.more; ++offset) {
        // A server holds its port as the only receiver: when we can open it, none is there.
        aMulticastSocket* probe = aMulticast_Create(kLoopback, group.s_addr, kServerPortBase + offset, false);
        if (probe != nullptr) {
            aMulticast_Destroy(&probe);
            continue;
        }
        if (errno != EADDRINUSE) {
            // No multicast on the loopback interface: no port will do better.
            aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Multicast search stopped: error %d\n", errno);
            return;
        }
        // Replies come to a separate port per offset; if another search already holds it, this
        // offset is skipped rather than shared.
        aMulticastSocket* replies = aMulticast_Create(kLoopback, group.s_addr, kServerReplyPortBase + offset, false);
        if (replies == nullptr) {
            if (errno == EADDRINUSE) {
                continue; // another search is asking this server right now
            }
            aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Multicast search stopped: error %d\n", errno);
            return;
        }
        aMulticastSocket* request = aMulticast_Create(kLoopback, group.s_addr, kServerPortBase + offset, true);
        if (request == nullptr) {
            aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Multicast search stopped: error %d\n", errno);
            // The reply socket is released before returning, so the port is not kept busy.
            aMulticast_Destroy(&replies);
            return;
        }
        uint8_t magic[sizeof kServerMagic];
        // The magic is sent as the bytes of kServerMagic in host memory order.
        std::memcpy(magic, &kServerMagic, sizeof magic);
        aMulticast_Send(request, magic, sizeof magic);
        // One byte more than a record, so a longer datagram is not taken for one.
        uint8_t answer[sizeof(linkSpec) + 1];
        const int got = aMulticast_Receive(replies, answer, sizeof answer);
        linkSpec spec;
        if (got >= 0 && aDiscovery_ParseLinkSpec(answer, static_cast<size_t>(got), &spec)) {
            aDEBUG_PRINTF(aDEBUG_DISCOVERY,
                          "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                          spec.serialNumber, spec.port, static_cast<int>(spec.address), spec.type);
            // In local mode only records whose address is loopback are offered.
            if (localMode && spec.address != kLoopback) {
                aDEBUG_PRINTF(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)");
            } else if (seen.firstTime(spec.serialNumber)) {
                enumeration.offer(spec);
            }
        } else {
            aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", got);
        }
        // Both sockets are destroyed on every path through the loop turn, freeing the ports for
        // the next search.
        aMulticast_Destroy(&request);
        aMulticast_Destroy(&replies);
    }
}

void sBeaconSearch(Enumeration& enumeration, bool localMode)
{
    aCzmq_KeepSignals();
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        return;
    }
    zsock_set_rcvtimeo(beacon, kBeaconConfigureWaitMs);
    // CONFIGURE answers with the host name of the interface the beacon chose; an empty one means
    // none can broadcast.
    zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
    char* hostname = zstr_recv(beacon);
    if (hostname == nullptr || hostname[0] == '\0') {
        // No interface that can broadcast.
        zstr_free(&hostname);
        zactor_destroy(&beacon);
        return;
    }
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", hostname,
                  kBeaconPort);
    zstr_free(&hostname);
    // The size drops the terminating null of the text, so only its characters are published.
    zsock_send(beacon, "sbi", "PUBLISH", kBeaconText, sizeof kBeaconText - 1, kBeaconIntervalMs);
    // An empty prefix subscribes to every beacon on the port.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // Each receive waits at most this long, so the 22 receives bound the search's duration.
    zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);

    SeenSerials seen;
    for (int receive = 0; receive < kBeaconReceives && enumeration.more; ++receive) {
        zmsg_t* message = zmsg_recv(beacon);
        // A receive that timed out still uses up one of the 22 tries.
        if (message == nullptr) {
            continue;
        }
        char* sender = zmsg_popstr(message);
        zframe_t* frame = zmsg_pop(message);
        linkSpec spec;
        if (sender != nullptr && frame != nullptr &&
            aDiscovery_ParseLinkSpec(zframe_data(frame), zframe_size(frame), &spec)) {
            aDEBUG_PRINTF(aDEBUG_DISCOVERY,
                          "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                          spec.serialNumber, spec.port, static_cast<int>(spec.address), spec.type, spec.model);
            in_addr senderAddress{};
            const bool senderKnown = inet_pton(AF_INET, sender, &senderAddress) == 1;
            // In local mode a record is kept when its address is loopback or equals the address
            // the beacon came from; a sender name that is not an IPv4 address only allows loopback
            // records.
            if (localMode && spec.address != kLoopback && !(senderKnown && spec.address == senderAddress.s_addr)) {
                aDEBUG_PRINTF(aDEBUG_DISCOVERY, "We are in local mode, ignoring(1)");
            } else if (seen.firstTime(spec.serialNumber)) {
                enumeration.offer(spec);
            }
        }
        zstr_free(&sender);
        zframe_destroy(&frame);
        zmsg_destroy(&message);
    }
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Done with discovery");
    // Publishing and listening are stopped before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&beacon);
}

void sEnumerateAether(Enumeration& enumeration, uint32_t networkInterface)
{
    uint32_t interfaces[kMaxInterfaces];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aEtherModules found count: %d\n", static_cast<int>(count));
    // With no interfaces, interface 0 or loopback, only local servers are searched, by multicast
    // on loopback.
    if (count == 0 || networkInterface == 0 || networkInterface == kLoopback) {
        sMulticastSearch(enumeration, true);
        return;
    }
    char text[INET_ADDRSTRLEN];
    // A conversion that fails (returns 0) ends the search with nothing found.
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) {
        return;
    }
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
    // The restore below runs only after this call succeeded, and always once the beacon search
    // returns.
    if (!zBeaconInterface_backupSetAndLock(text)) {
        return;
    }
    sBeaconSearch(enumeration, false);
    zBeaconInterface_restoreAndUnlock();
}

struct Wanted {
    linkSpec* spec;
    bool anySerial;
    bool found = false;
};

bool sTakeWanted(const linkSpec* spec, bool* found, void* ref)
{
    Wanted* wanted = static_cast<Wanted*>(ref);
    // FindFirst accepts any non-zero serial; FindModule needs an exact match with the serial
    // stored in the wanted record.
    const bool match = wanted->anySerial ? spec->serialNumber != 0 : spec->serialNumber == wanted->spec->serialNumber;
    if (!match) {
        return true;
    }
    *wanted->spec = *spec;
    wanted->found = true;
    *found = true;
    // Returning false after the first match stops the enumeration, so later devices are not copied
    // over it.
    return false;
}

linkSpec* sFind(linkType type, uint32_t serial, bool anySerial, uint32_t networkInterface)
{
    linkSpec* spec = aLinkSpec_Create(type);
    if (spec == nullptr) {
        return nullptr;
    }
    // Stored before enumerating, because sTakeWanted compares each offered serial with it when
    // anySerial is false.
    spec->serialNumber = serial;
    Wanted wanted{spec, anySerial};
    aDiscovery_EnumerateModules(type, sTakeWanted, &wanted, networkInterface);
    if (!wanted.found) {
        aLinkSpec_Destroy(&spec);
    }
    return spec;
}

} // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref, uint32_t networkInterface)
{
    if (callback == nullptr) {
        return 0;
    }
    // Reset on every call, so USB and AETHER runs report aErrNone instead of an older TCPIP
    // outcome.
    sLastTurnError = aErrNone;
    Enumeration enumeration{callback, ref};
    switch (type) {
    case USB:
        sEnumerateUSB(enumeration);
        break;
    case TCPIP:
        sEnumerateTCPIP(enumeration);
        break;
    case AETHER:
        sEnumerateAether(enumeration, networkInterface);
        break;
    default:
        break;
    }
    // Counts only callbacks that set *found, not every device offered.
    return enumeration.found;
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serial, uint32_t networkInterface)
{
    return sFind(type, serial, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    return sFind(type, 0, true, networkInterface);
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface)
{
    if (callback == nullptr) {
        return 0;
    }
    sLastTurnError = aErrNone;
    Enumeration enumeration{callback, ref};
    sEnumerateAether(enumeration, networkInterface);
    return enumeration.found;
}

aErr aDiscovery_LastTurnError(void)
{
    return sLastTurnError;
}

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t max)
{
    if (addresses == nullptr) {
        return 0;
    }
    ziflist_t* list = ziflist_new();
    if (list == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    // Stops at max entries; entries whose address text is not IPv4 are skipped without using a
    // slot.
    for (const char* name = ziflist_first(list); name != nullptr && count < max; name = ziflist_next(list)) {
        const char* text = ziflist_address(list);
        in_addr address{};
        if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) {
            addresses[count++] = address.s_addr;
        }
    }
    ziflist_destroy(&list);
    return count;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size)
{
    if (buffer == nullptr) {
        return 0;
    }
    // Zeroed first, so every failure leaves an empty string for any size.
    std::memset(buffer, 0, size);
    // INET_ADDRSTRLEN is 16, enough for the longest dotted address plus its terminator.
    if (size < INET_ADDRSTRLEN) {
        return 0;
    }
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, buffer, size) == nullptr) {
        std::memset(buffer, 0, size);
        return 0;
    }
    return static_cast<uint32_t>(std::strlen(buffer));
}

bool aDiscovery_ParseTCPIPReply(const uint8_t* bytes, size_t length, uint32_t senderAddress, linkSpec* spec)
{
    if (bytes == nullptr || spec == nullptr || length < kMessageSize) {
        return false;
    }
    // The serial is little-endian in bytes 4 to 7; for example, 78 56 34 12 gives 0x12345678.
    const uint32_t serial = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                            static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    std::memset(spec, 0, sizeof *spec);
    spec->type = TCPIP;
    spec->serialNumber = serial;
    // Byte 1 fills both module and router, and the router serial equals the device's own serial.
    spec->module = bytes[1];
    spec->router = bytes[1];
    spec->routerSerialNumber = serial;
    spec->model = bytes[12];
    spec->address = senderAddress;
    // The port is little-endian in bytes 2 and 3; for example, 0x10 0x27 gives 10000.
    spec->port = static_cast<int32_t>(bytes[2] | bytes[3] << 8);
    return true;
}

bool aDiscovery_ParseLinkSpec(const uint8_t* bytes, size_t length, linkSpec* spec)
{
    // Only an exact-size record is accepted, so truncated or padded answers fail.
    if (bytes == nullptr || spec == nullptr || length != sizeof(linkSpec)) {
        return false;
    }
    std::memcpy(spec, bytes, sizeof *spec);
    // A serial device path that fills the record still ends inside it.
    reinterpret_cast<char*>(spec)[sizeof(linkSpec) - 1] = '\0';
    return true;
}
