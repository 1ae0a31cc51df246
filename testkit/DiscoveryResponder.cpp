#include "DiscoveryResponder.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "zBeaconInterface.h"

namespace testkit {

namespace {

constexpr uint16_t kServerPortBase = 9850;
constexpr uint16_t kServerReplyPortBase = 9950;
constexpr int kPollMs = 10;

} // namespace

// Copies the struct's bytes one for one, padding included, so the in-memory layout is exactly the
// datagram.
Datagram linkSpecBytes(const linkSpec& spec)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&spec);
    return Datagram(bytes, bytes + sizeof spec);
}

linkSpec serverLinkSpec(uint32_t serial, uint32_t address, int32_t port, int32_t model)
{
    linkSpec spec;
    // Zeroing first makes every unset field and padding byte zero in the bytes that linkSpecBytes
    // produces.
    std::memset(&spec, 0, sizeof spec);
    spec.type = AETHER;
    spec.serialNumber = serial;
    spec.model = model;
    spec.address = address;
    spec.port = port;
    return spec;
}

// ---- MulticastServerPeer ----

MulticastServerPeer::MulticastServerPeer(uint16_t offset, const Datagram& answer) : mOffset(offset), mAnswer(answer)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // The offset keeps peers apart: offset 3 binds port 9853 and replies to port 9953.
    const sockaddr_in any = udpAddress(htonl(INADDR_ANY), static_cast<uint16_t>(kServerPortBase + offset));
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = parseIPv4("224.0.0.7");
    membership.imr_interface.s_addr = loopback;
    in_addr local{};
    local.s_addr = loopback;
    // IP_MULTICAST_LOOP and IP_MULTICAST_TTL take one byte here; loop on lets local sockets hear
    // the reply, and TTL 1 keeps it on the local link.
    const unsigned char one = 1;

    mReceiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    mSender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // Each step runs only if the earlier ones passed, so mError names the first failure; sockets
    // already opened are closed by the destructor.
    if (mReceiver < 0 || mSender < 0) {
        mError = socketFailure("socket");
    } else if (::bind(mReceiver, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        mError = socketFailure("bind server port");
    } else if (setsockopt(mReceiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        mError = socketFailure("join 224.0.0.7");
    } else if (setsockopt(mSender, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
               setsockopt(mSender, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0 ||
               setsockopt(mSender, IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one) != 0) {
        mError = socketFailure("sender options");
    }
    if (!mError.empty()) {
        return;
    }
    // The thread starts last so run() sees fully configured sockets; on error no thread exists,
    // and the destructor's joinable check skips the join.
    mThread = std::thread([this] { run(); });
}

MulticastServerPeer::~MulticastServerPeer()
{
    // run() rechecks mStop after each poll of at most kPollMs, so join returns within about 10 ms
    // plus any send under way.
    mStop = true;
    if (mThread.joinable()) {
        mThread.join();
    }
    if (mReceiver >= 0) {
        ::close(mReceiver);
    }
    if (mSender >= 0) {
        ::close(mSender);
    }
}

std::vector<Datagram> MulticastServerPeer::requests() const
{
    // Returns a copy, so callers never hold the lock while run() appends.
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

void MulticastServerPeer::run()
{
    const uint32_t group = parseIPv4("224.0.0.7");
    while (!mStop) {
        pollfd wait{mReceiver, POLLIN, 0};
        // Timeouts, poll errors and interrupts all loop back to recheck mStop.
        if (::poll(&wait, 1, kPollMs) != 1) {
            continue;
        }
        // recv truncates datagrams longer than 64 bytes to 64.
        uint8_t buffer[64];
        const ssize_t got = ::recv(mReceiver, buffer, sizeof buffer, 0);
        if (got < 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.emplace_back(buffer, buffer + got);
        }
        // Only a 4-byte request gets the answer; datagrams of other sizes are recorded but not
        // answered.
        if (got == 4) {
            sendDatagram(mSender, mAnswer, group, static_cast<uint16_t>(kServerReplyPortBase + mOffset));
        }
    }
}

// ---- BeaconPeer ----

BeaconPeer::BeaconPeer(const std::string& interfaceText, const Datagram& bytes)
{
    // The interface is read when the beacon is configured; the lock keeps a discovery
    // search from changing it meanwhile.
    if (!zBeaconInterface_setAndLock(interfaceText.c_str())) {
        mError = "beacon interface lock refused " + interfaceText;
        return;
    }
    mBeacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (mBeacon != nullptr) {
        // The 2000 ms timeout bounds the wait for the CONFIGURE answer; on timeout hostname stays
        // null and the error branch below runs.
        zsock_set_rcvtimeo(mBeacon, 2000);
        zsock_send(mBeacon, "si", "CONFIGURE", 8585);
        hostname = zstr_recv(mBeacon);
    }
    // Unlocking before the result is checked releases the interface lock on every path, failing or
    // not.
    zBeaconInterface_unlock();
    // An empty hostname from the beacon means it could not use the interface.
    if (mBeacon == nullptr || hostname == nullptr || hostname[0] == '\0') {
        mError = "beacon could not be configured on " + interfaceText;
        zstr_free(&hostname);
        return;
    }
    zstr_free(&hostname);
    // The last argument is the publish interval in milliseconds.
    zsock_send(mBeacon, "sbi", "PUBLISH", bytes.data(), bytes.size(), 100);
}

BeaconPeer::~BeaconPeer()
{
    if (mBeacon != nullptr) {
        // SILENCE stops publishing before the actor is destroyed.
        zstr_sendx(mBeacon, "SILENCE", nullptr);
        zactor_destroy(&mBeacon);
    }
}

} // namespace testkit
