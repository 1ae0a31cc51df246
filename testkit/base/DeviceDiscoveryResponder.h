// An Ethernet device's side of UDP discovery: it joins 232.2.2.2 port 9888 on a chosen
// interface and answers every request with the replies set up, sent to the requester's port
// 9889. Plain sockets only, so both libraries' tests use it. The ports are fixed: tests that
// make one share the ctest resource lock "discovery_ports".
//
// On these machines a datagram sent to 232.2.2.2 through the Ethernet interface loops back
// to a local socket that joined the group on that interface; one sent through the loopback
// interface reaches a socket that joined it there.
#ifndef TESTKIT_DEVICEDISCOVERYRESPONDER_H
#define TESTKIT_DEVICEDISCOVERYRESPONDER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace testkit {

using Datagram = std::vector<uint8_t>;

// The first IPv4 address (network order) of an interface other than loopback, or 0.
uint32_t firstNetworkAddress();

// 127.0.0.1 in network order: the loopback interface, for DiscoveryResponder.
uint32_t loopbackAddress();

// Dotted text of an IPv4 address in network order.
std::string ipText(uint32_t address);

// Small UDP helpers the discovery peers share: what failed with errno in words, an IPv4
// socket address (address in network order), dotted text to network order (0 when it is
// not an address), and one datagram sent without waiting or raising SIGPIPE.
std::string socketFailure(const char* what);
struct sockaddr_in udpAddress(uint32_t address, uint16_t port);
uint32_t parseIPv4(const char* text);
void sendDatagram(int fd, const Datagram& bytes, uint32_t address, uint16_t port);

// What a device puts in its 16-byte reply.
struct DiscoveryDevice {
    uint32_t serial = 0;
    uint8_t module = 2;
    uint16_t port = 0;
    uint8_t model = 0;
};
Datagram discoveryReply(const DiscoveryDevice& device);

// Ethernet devices: joins 232.2.2.2 on the interface of interfaceAddress (network order;
// loopbackAddress() or firstNetworkAddress(), say), port 9888, and answers every request
// from the requester's port 9889 with the replies set up, in order.
class DiscoveryResponder {
public:
    explicit DiscoveryResponder(uint32_t interfaceAddress);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Empty when the socket stands; else what failed.
    const std::string& error() const { return mError; }

    void addDevice(const DiscoveryDevice& device) { addReply(discoveryReply(device)); }
    void addReply(const Datagram& bytes);
    // After the first request, also sends bytes every periodMs while the responder lives.
    void keepSending(const Datagram& bytes, int periodMs);
    // Answers each request only ms after it came, as a device on a slow network would (the
    // requests queue meanwhile).
    void replyAfter(int ms);

    // The requests heard so far.
    std::vector<Datagram> requests() const;

private:
    void run();

    std::string mError;
    int mFd = -1;
    mutable std::mutex mMutex;
    std::vector<Datagram> mReplies;
    std::vector<Datagram> mRequests;
    Datagram mRepeat;
    int mRepeatMs = 0;
    int mReplyAfterMs = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace testkit

#endif
