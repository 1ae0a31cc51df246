// The sharing server as any host on the network meets it: clients' messages on its ROUTER
// (packet frames of every shape, messages of several frames, empty and oversized frames,
// pieces of multi-packet sets left incomplete or out of sequence, stream subscriptions,
// force-route packets, interleaved between clients) and datagrams on its discovery port.
// The server runs whole, over a link to a device the harness plays; its clients are
// ZeroMQ DEALERs of the harness with routing ids of different shapes.
//
// What must hold: every frame a client gets is a packet frame or a batch of stream
// records; after a client's messages, its own echo request is answered to it and to no
// one else (the reply queue never hands one client's response to another); a discovery
// answer is the server's own record. Sanitizers catch the rest.
//
// The device answers each request the server forwards the way a device does: nothing for
// the force-route address, the link's own heartbeat answers, the non-final pieces of a
// multi-packet set and a link-level packet of the wrong length; its module address for the
// address query; otherwise up to three extra
// packets from its script (stream samples, which the server batches; pieces of a long
// answer, which the server passes on; heartbeats) and a closing reply.
//
// As root the target runs in a network namespace of its own, so its discovery traffic
// meets no other process; the server then has its model set and answers the multicast
// search, and a second server on an interface of its own answers beacons. Otherwise the server
// keeps model 0 and no datagrams are sent.
//
// Input: byte 0 is the length of the device's script, which follows; then actions until
// the end or the eighth client message. Action byte a: a % 4 in 0..1 a client message (client (a >> 2) % 3; two
// frames when bit 4 is set, otherwise one), 2 a discovery datagram, 3 a client message
// made of one piece of a multi-packet set (continued when bit 7 of a is set; no template
// byte). A frame starts with a template byte t: t % 4
// 0 raw (a length byte, then the bytes), 1 a packet (address, length % 29, data),
// 2 a piece of a multi-packet set (sequence byte, continue when bit 7 of t), 3 a stream
// subscription. A datagram goes to the beacon server when bit 3 of a is set, else to the
// multicast group; it starts with the search request (the beacon text or the magic
// number) when bit 2 is set, and goes on with a length byte's worth of bytes.

#include <arpa/inet.h>
#include <czmq.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "aLink.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aServer.h"
#include "aServerDiscovery.h"
#include "aStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModuleAddress = 2;
constexpr uint8_t kModel = 0x13;
constexpr uint8_t kEcho = 23;
constexpr uint8_t kFlushMark = 0xF0;
constexpr int kClients = 3;
constexpr int kAnswerWaitMs = 5000;
// A request the device leaves unanswered holds the server for its 2 s response wait: this
// many client messages keep an input well inside the time-out of a fuzz run.
constexpr int kMostMessages = 8;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

bool isUEI(uint8_t command)
{
    const aPacket probe = aPacket_Value(kModuleAddress, 1, &command);
    return !aUEI_isNotUEIPayload(&probe);
}

// A UEI command byte out of any byte.
uint8_t ueiCommand(uint8_t byte)
{
    while (!isUEI(byte)) {
        ++byte;
    }
    return byte;
}

// The device behind the served link.
struct Device {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<uint8_t> out;
    const uint8_t* script = nullptr;
    size_t size = 0;
    size_t pos = 0;
    // Heartbeat answers the link still owes: address and value.
    std::vector<std::pair<uint8_t, uint8_t>> heartbeats;

    uint8_t next() { return pos < size ? script[pos++] : 0; }

    void send(uint8_t address, const Bytes& data)
    {
        out.push_back(address);
        out.push_back(static_cast<uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }

    void answer(const uint8_t* wire, size_t n)
    {
        if (n < 2 || wire[1] != n - 2) {
            return;
        }
        const uint8_t address = wire[0];
        const uint8_t length = wire[1];
        const uint8_t* data = wire + 2;
        if (address == aPACKET_ADDRESS_FORCE_ROUTE) {
            return;
        }
        // The link's answer to a heartbeat of ours; a client's packet of the same shape
        // is a request like any other.
        if (length == 2 && data[0] == 0) {
            for (auto it = heartbeats.begin(); it != heartbeats.end(); ++it) {
                if (it->first == address && it->second == data[1]) {
                    heartbeats.erase(it);
                    return;
                }
            }
        }
        // The link-level addresses carry packets of one length each; the device's framing
        // throws away anything else sent to them, unanswered.
        if (address == aPACKET_ADDRESS_SYNC) {
            if (length == 0) {
                send(kModuleAddress, {});
            }
            return;
        }
        const bool more = length >= 1 && isUEI(data[0]) && length >= aPACKET_MAX_DATA - 1 && (data[length - 1] & 0x80) != 0;
        if (more) {
            return;
        }
        const uint8_t to = (address != 0 && (address & 1) == 0) ? address : kModuleAddress;
        const int extras = pos < size ? next() % 4 : 0;
        for (int i = 0; i < extras; ++i) {
            const uint8_t mode = next() % 3;
            if (mode == 0) { // a stream sample
                Bytes sample{ueiCommand(next()), static_cast<uint8_t>(next() & 0x3F), static_cast<uint8_t>((next() & 0x1F) | 0x40)};
                const size_t total = 5 + next() % 24;
                while (sample.size() < total) {
                    sample.push_back(next());
                }
                send(to, sample);
            } else if (mode == 1) { // a piece of a long answer, more to come
                Bytes piece{ueiCommand(next())};
                const size_t total = aPACKET_MAX_DATA - (next() & 1);
                while (piece.size() < total) {
                    piece.push_back(next());
                }
                piece.back() |= 0x80;
                send(to, piece);
            } else { // a heartbeat, which the link answers
                const uint8_t x = next() & 1;
                send(to, {0, x});
                heartbeats.emplace_back(to, static_cast<uint8_t>(x + 2));
            }
        }
        // The closing reply: an echo request gets its bytes back, anything else a short
        // reply that is neither a stream sample nor a piece with more to come.
        Bytes closing{length > 0 ? data[0] : uint8_t{0}, 0xEC, length > 2 ? data[2] : uint8_t{0}};
        if (length == 3 && data[0] == kEcho) {
            closing.assign(data, data + 3);
        }
        send(to, closing);
    }
};

Device gDevice;
// The device behind the beacon server's link: asked for nothing but link traffic.
Device gQuietDevice;

aErr sDeviceGet(char* byte, void* context)
{
    Device& device = *static_cast<Device*>(context);
    std::unique_lock<std::mutex> guard(device.lock);
    if (device.out.empty()) {
        device.changed.wait_for(guard, std::chrono::milliseconds(1));
    }
    if (device.out.empty()) {
        return aErrNotReady;
    }
    *byte = static_cast<char>(device.out.front());
    device.out.pop_front();
    return aErrNone;
}

aErr sDeviceWrite(const char* data, size_t length, void* context)
{
    Device& device = *static_cast<Device*>(context);
    std::lock_guard<std::mutex> guard(device.lock);
    device.answer(reinterpret_cast<const uint8_t*>(data), length);
    device.changed.notify_all();
    return aErrNone;
}

aErr sDevicePut(const char* byte, void* context)
{
    return sDeviceWrite(byte, 1, context);
}

aErr sDeviceDelete(void*)
{
    return aErrNone;
}

int32_t sDeviceLink(Device& device)
{
    return aLink_Create(aStream_Create(sDeviceGet, sDevicePut, sDeviceWrite, sDeviceDelete, &device));
}

// The beacon server's network interface inside the private network.
constexpr const char* kBeaconAddress = "10.77.0.1";
constexpr const char* kBeaconBroadcast = "10.77.0.255";

bool sPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return up;
}

// A network interface besides the loopback one, for a server in beacon mode.
bool sBeaconInterface()
{
    // A veth pair: this machine's kernel has no dummy interfaces.
    const std::string command = std::string("ip link add fzbeacon0 type veth peer name fzbeacon1 && ip addr add ") +
                                kBeaconAddress +
                                "/24 dev fzbeacon0 && ip link set fzbeacon0 up && ip link set fzbeacon1 up";
    return std::system(command.c_str()) == 0;
}

struct Harness {
    bool ownNetwork = false;
    int32_t linkId = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
    zsock_t* clients[kClients] = {};
    int discoverySender = -1;
    int discoveryAnswers = -1;
    int32_t beaconLinkId = 0;
    aServer* beaconServer = nullptr;
    uint16_t beaconPort = 0;
    int beaconSender = -1;
    int beaconAnswers = -1;
    uint8_t tag = 0;

    explicit Harness(bool privateNetwork) : ownNetwork(privateNetwork)
    {
        zsys_handler_set(nullptr);
        linkId = sDeviceLink(gDevice);
        check(linkId != 0);
        server = aServer_Create(linkId, 0, true);
        check(server != nullptr && aServer_Start(server) == aErrNone && aServer_GetPort(server, &port) == aErrNone);
        aServer_SetModuleAddress(server, kModuleAddress);
        if (ownNetwork) {
            aServer_SetModel(server, kModel);
        }
        // Routing ids: a short one, ZeroMQ's own, a long one (the server's size limit on
        // what a peer sends also bounds the handshake that carries the id, so ids near
        // ZeroMQ's own limit of 255 bytes never get through; that is the server's choice).
        const std::string ids[kClients] = {"A", "", std::string(200, 'C')};
        for (int c = 0; c < kClients; ++c) {
            clients[c] = zsock_new(ZMQ_DEALER);
            check(clients[c] != nullptr);
            if (!ids[c].empty()) {
                zmq_setsockopt(zsock_resolve(clients[c]), ZMQ_ROUTING_ID, ids[c].data(), ids[c].size());
            }
            check(zsock_connect(clients[c], "tcp://127.0.0.1:%u", static_cast<unsigned>(port)) == 0);
        }
        if (ownNetwork) {
            openDiscovery();
            if (sBeaconInterface()) {
                startBeaconServer();
            }
        }
    }

    // A second server, on the private network's other interface, answering beacons.
    void startBeaconServer()
    {
        beaconLinkId = sDeviceLink(gQuietDevice);
        check(beaconLinkId != 0);
        in_addr address{};
        inet_pton(AF_INET, kBeaconAddress, &address);
        beaconServer = aServer_Create(beaconLinkId, address.s_addr, false);
        check(beaconServer != nullptr && aServer_Start(beaconServer) == aErrNone);
        aServer_SetModuleAddress(beaconServer, kModuleAddress);
        aServer_SetModel(beaconServer, kModel);
        aServer_GetPort(beaconServer, &beaconPort);
        // Searches go out as broadcasts, as a searcher's beacon does, so the server's beacon
        // and the harness's listener both hear them and the answers.
        beaconSender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        check(beaconSender >= 0 && ::setsockopt(beaconSender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0);
        beaconAnswers = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(kBeaconPort);
        if (beaconAnswers >= 0 && (::setsockopt(beaconAnswers, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                                   ::setsockopt(beaconAnswers, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
                                   ::bind(beaconAnswers, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0)) {
            ::close(beaconAnswers);
            beaconAnswers = -1; // the answers go unchecked
        }
    }

    void beacon(const Bytes& bytes) const
    {
        if (beaconSender < 0) {
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kBeaconPort);
        inet_pton(AF_INET, kBeaconBroadcast, &to.sin_addr);
        ::sendto(beaconSender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    void openDiscovery()
    {
        discoverySender = ::socket(AF_INET, SOCK_DGRAM, 0);
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        check(discoverySender >= 0 &&
              ::setsockopt(discoverySender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) == 0);
        discoveryAnswers = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(kServerReplyPortBase);
        ip_mreq join{};
        inet_pton(AF_INET, kServerGroup, &join.imr_multiaddr);
        join.imr_interface = loopback;
        check(discoveryAnswers >= 0 &&
              ::bind(discoveryAnswers, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
              ::setsockopt(discoveryAnswers, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0);
    }

    void datagram(const Bytes& bytes) const
    {
        if (discoverySender < 0) {
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kServerPortBase);
        inet_pton(AF_INET, kServerGroup, &to.sin_addr);
        ::sendto(discoverySender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // Every discovery answer so far is the server's own record.
    void checkAnswers() const
    {
        if (discoveryAnswers < 0) {
            return;
        }
        uint8_t buffer[512];
        ssize_t n;
        while ((n = ::recv(discoveryAnswers, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            linkSpec spec{};
            check(n == sizeof spec);
            std::memcpy(&spec, buffer, sizeof spec);
            check(spec.type == AETHER && spec.port == port && spec.model == kModel &&
                  spec.address == htonl(INADDR_LOOPBACK));
        }
        if (beaconAnswers < 0) {
            return;
        }
        in_addr own{};
        inet_pton(AF_INET, kBeaconAddress, &own);
        while ((n = ::recv(beaconAnswers, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            linkSpec spec{};
            if (n != sizeof spec || (std::memcpy(&spec, buffer, sizeof spec), spec.type != AETHER)) {
                continue; // a search, the harness's own
            }
            check(spec.port == beaconPort && spec.model == kModel && spec.address == own.s_addr);
        }
    }
};

Harness* gHarness = nullptr;

// Before CZMQ's own exit handler takes the sockets away under the running server.
void sTeardown()
{
    Harness& h = *gHarness;
    for (zsock_t*& client : h.clients) {
        zsock_destroy(&client);
    }
    aServer_Destroy(&h.server);
    aLink_Destroy(&h.linkId);
    if (h.beaconServer != nullptr) {
        aServer_Destroy(&h.beaconServer);
        aLink_Destroy(&h.beaconLinkId);
    }
}

// A frame a client may receive: one packet, or stream records back to back.
void checkFrame(const uint8_t* bytes, size_t size)
{
    check(size >= 2);
    size_t at = 0;
    int records = 0;
    while (at < size) {
        check(size - at >= 2 && bytes[at + 1] <= aPACKET_MAX_DATA && size - at >= 2u + bytes[at + 1]);
        at += 2u + bytes[at + 1];
        ++records;
    }
    if (records > 1) {
        // Only stream samples travel in batches.
        for (at = 0; at < size; at += 2u + bytes[at + 1]) {
            const aPacket record = aPacket_Value(bytes[at], bytes[at + 1], bytes + at + 2);
            check(aUEI_isStreamPacket(&record));
        }
    }
}

bool isFlushEcho(const uint8_t* bytes, size_t size)
{
    return size == 5 && bytes[1] == 3 && bytes[2] == kEcho && (bytes[3] & 0xFC) == kFlushMark;
}

// The client's own echo request, then everything it gets until the echo comes back.
void flush(int c, uint8_t tag)
{
    zsock_t* client = gHarness->clients[c];
    const uint8_t request[] = {kModuleAddress, 3, kEcho, static_cast<uint8_t>(kFlushMark | c), tag};
    check(zsock_send(client, "b", request, sizeof request) == 0);
    zpoller_t* poller = zpoller_new(client, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        check(left.count() > 0); // the echo never came back
        if (zpoller_wait(poller, static_cast<int>(left.count())) == nullptr) {
            continue;
        }
        zframe_t* frame = zframe_recv(client);
        check(frame != nullptr && !zframe_more(frame));
        const uint8_t* bytes = zframe_data(frame);
        const size_t size = zframe_size(frame);
        checkFrame(bytes, size);
        if (isFlushEcho(bytes, size)) {
            // Never another client's, never an old one of this client's.
            check(bytes[3] == (kFlushMark | c) && bytes[4] == tag && bytes[0] == kModuleAddress);
            zframe_destroy(&frame);
            break;
        }
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
}

// A client's frames must not pass for the harness's echo requests.
void unmark(Bytes& frame)
{
    if (frame.size() >= 4 && frame[2] == kEcho && (frame[3] & 0xFC) == kFlushMark) {
        frame[3] = 0xEF;
    }
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A frame from the input; a piece's continue bit is bit 7 of the template byte, which for
// an action of its own is the action byte.
Bytes makeFrame(Reader& in, int pieceOf)
{
    const uint8_t t = pieceOf >= 0 ? static_cast<uint8_t>((pieceOf & 0x80) | 2) : in.byte();
    Bytes frame;
    switch (t % 4) {
    case 0: {
        const size_t n = in.byte();
        for (size_t i = 0; i < n && !in.empty(); ++i) {
            frame.push_back(in.byte());
        }
        break;
    }
    case 1: {
        frame.push_back(in.byte());
        // The address query carries nothing (a raw frame can still try otherwise).
        const uint8_t length = frame[0] == aPACKET_ADDRESS_SYNC ? 0 : in.byte() % (aPACKET_MAX_DATA + 1);
        frame.push_back(length);
        for (uint8_t i = 0; i < length; ++i) {
            frame.push_back(in.byte());
        }
        break;
    }
    case 2: { // [address][28][command, option, index, 24 bytes, sequence]
        frame = {kModuleAddress, aPACKET_MAX_DATA, ueiCommand(in.byte()), in.byte(), in.byte()};
        while (frame.size() < 2u + aPACKET_MAX_DATA - 1) {
            frame.push_back(in.byte());
        }
        frame.push_back(static_cast<uint8_t>((in.byte() & 0x7F) | ((t & 0x80) != 0 ? 0x80 : 0)));
        break;
    }
    default: // a stream subscription
        frame = {kModuleAddress, 7, 93, 0x81, 0x20, in.byte(), in.byte(), in.byte(), in.byte()};
        break;
    }
    unmark(frame);
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before any thread or socket exists, so that all of them live in the private network.
    gHarness = new Harness(sPrivateNetwork());
    std::atexit(sTeardown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = *gHarness;
    if (size < 1) {
        return 0;
    }
    const size_t scriptLength = std::min<size_t>(data[0], size - 1);
    {
        std::lock_guard<std::mutex> guard(gDevice.lock);
        gDevice.script = data + 1;
        gDevice.size = scriptLength;
        gDevice.pos = 0;
    }
    Reader in(data + 1 + scriptLength, size - 1 - scriptLength);
    bool spoke[kClients] = {};
    int messages = 0;
    while (!in.empty() && messages < kMostMessages) {
        const uint8_t a = in.byte();
        switch (a % 4) {
        case 2: {
            Bytes datagram;
            const bool toBeacon = (a & 8) != 0;
            if ((a & 4) != 0) {
                if (toBeacon) {
                    datagram.assign(kBeaconText, kBeaconText + kBeaconTextLength);
                } else {
                    datagram.resize(sizeof kServerMagic);
                    std::memcpy(datagram.data(), &kServerMagic, sizeof kServerMagic);
                }
            }
            // More bytes after the request, or a datagram of its own.
            const size_t n = in.byte() % (toBeacon ? 40 : 9);
            for (size_t i = 0; i < n; ++i) {
                datagram.push_back(in.byte());
            }
            if (toBeacon) {
                h.beacon(datagram);
            } else {
                h.datagram(datagram);
            }
            break;
        }
        default: {
            const int c = (a >> 2) % kClients;
            zmsg_t* message = zmsg_new();
            const int frames = (a % 4 != 3 && (a & 0x10) != 0) ? 2 : 1;
            for (int f = 0; f < frames; ++f) {
                const Bytes frame = makeFrame(in, a % 4 == 3 ? a : -1);
                zmsg_addmem(message, frame.data(), frame.size());
            }
            check(zmsg_send(&message, h.clients[c]) == 0);
            spoke[c] = true;
            ++messages;
            break;
        }
        }
    }
    ++h.tag;
    spoke[0] = true; // one round trip at least, whatever the input
    for (int c = 0; c < kClients; ++c) {
        if (spoke[c]) {
            flush(c, h.tag);
        }
    }
    h.checkAnswers();
    {
        std::lock_guard<std::mutex> guard(gDevice.lock);
        gDevice.script = nullptr;
        gDevice.size = 0;
        gDevice.pos = 0;
    }
    return 0;
}
