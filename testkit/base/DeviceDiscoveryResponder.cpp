#include "DeviceDiscoveryResponder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testkit {

namespace {

constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr int kPollMs = 10;

} // namespace

std::string socketFailure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

sockaddr_in udpAddress(uint32_t address, uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = address;
    result.sin_port = htons(port);
    return result;
}

uint32_t parseIPv4(const char* text)
{
    in_addr address{};
    // inet_pton returns 1 only for a valid address, so bad text gives 0.
    if (inet_pton(AF_INET, text, &address) != 1) {
        return 0;
    }
    return address.s_addr;
}

void sendDatagram(int fd, const Datagram& bytes, uint32_t address, uint16_t port)
{
    const sockaddr_in to = udpAddress(address, port);
    ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

uint32_t firstNetworkAddress()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return 0;
    }
    uint32_t found = 0;
    for (const ifaddrs* entry = interfaces; entry != nullptr && found == 0; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (address != 0 && (ntohl(address) >> 24) != 127) {
            found = address;
        }
    }
    freeifaddrs(interfaces);
    return found;
}

uint32_t loopbackAddress()
{
    return htonl(INADDR_LOOPBACK);
}

std::string ipText(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

Datagram discoveryReply(const DiscoveryDevice& device)
{
    // Unset bytes stay 0. The port goes low byte first: 9000 (0x2328) gives 0x28 then 0x23; the
    // serial likewise fills bytes 4 to 7, low byte first.
    Datagram reply(16, 0);
    reply[0] = 0x01;
    reply[1] = device.module;
    reply[2] = static_cast<uint8_t>(device.port & 0xFF);
    reply[3] = static_cast<uint8_t>(device.port >> 8);
    for (int i = 0; i < 4; ++i) {
        reply[4 + i] = static_cast<uint8_t>(device.serial >> (8 * i));
    }
    reply[12] = device.model;
    return reply;
}

// ---- DiscoveryResponder ----

DiscoveryResponder::DiscoveryResponder(uint32_t interfaceAddress)
{
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const int on = 1;
    const sockaddr_in any = udpAddress(htonl(INADDR_ANY), kRequestPort);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = parseIPv4("232.2.2.2");
    membership.imr_interface.s_addr = interfaceAddress;
    if (mFd < 0) {
        mError = socketFailure("socket");
    } else if (setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        mError = socketFailure("SO_REUSEADDR");
    } else if (::bind(mFd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        mError = socketFailure("bind 9888");
    } else if (setsockopt(mFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        mError = socketFailure("join 232.2.2.2");
    }
    if (!mError.empty()) {
        return;
    }
    mThread = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder()
{
    mStop = true;
    if (mThread.joinable()) {
        mThread.join();
    }
    if (mFd >= 0) {
        ::close(mFd);
    }
}

void DiscoveryResponder::addReply(const Datagram& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReplies.push_back(bytes);
}

void DiscoveryResponder::keepSending(const Datagram& bytes, int periodMs)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRepeat = bytes;
    mRepeatMs = periodMs;
}

void DiscoveryResponder::replyAfter(int ms)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReplyAfterMs = ms;
}

std::vector<Datagram> DiscoveryResponder::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

void DiscoveryResponder::run()
{
    using Clock = std::chrono::steady_clock;
    uint32_t requester = 0;
    Clock::time_point nextRepeat{};
    while (!mStop) {
        pollfd wait{mFd, POLLIN, 0};
        // The kPollMs limit keeps mStop and the repeat timer checked even when no request comes.
        if (::poll(&wait, 1, kPollMs) == 1) {
            uint8_t buffer[64];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(mFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got >= 0) {
                std::vector<Datagram> replies;
                int delayMs = 0;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mRequests.emplace_back(buffer, buffer + got);
                    replies = mReplies;
                    delayMs = mReplyAfterMs;
                }
                // The delay runs on this thread, so later requests wait in the socket meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                for (const Datagram& reply : replies) {
                    // Replies go to the address the request came from, at the fixed reply port
                    // rather than the sender's source port.
                    sendDatagram(mFd, reply, from.sin_addr.s_addr, kReplyPort);
                }
                if (requester == 0) {
                    // The first request makes the repeat due at once; later ones only change where
                    // it goes.
                    nextRepeat = Clock::now();
                }
                requester = from.sin_addr.s_addr;
            }
        }
        Datagram repeat;
        int periodMs = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            repeat = mRepeat;
            periodMs = mRepeatMs;
        }
        // With no repeat set, periodMs is 0 and nothing is sent.
        if (requester != 0 && periodMs > 0 && Clock::now() >= nextRepeat) {
            sendDatagram(mFd, repeat, requester, kReplyPort);
            nextRepeat = Clock::now() + std::chrono::milliseconds(periodMs);
        }
    }
}

} // namespace testkit
