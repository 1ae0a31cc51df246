// Network peers of discovery: an Ethernet device answering the UDP request to 232.2.2.2
// port 9888 (replies to port 9889; DeviceDiscoveryResponder.h), a sharing server's
// multicast side on 224.0.0.7 over the loopback interface, and a sharing server's beacon on
// UDP 8585. All of them use fixed
// ports: tests that make them share the ctest resource lock "discovery_ports".
//
// On these machines a datagram sent to 232.2.2.2 through the Ethernet interface loops back
// to a local socket that joined the group on that interface, so a responder joined there
// hears the library's request; a beacon on that interface is heard back locally too.
#ifndef TESTKIT_DISCOVERYRESPONDER_H
#define TESTKIT_DISCOVERYRESPONDER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The Ethernet device's side (DiscoveryResponder, DiscoveryDevice, discoveryReply,
// firstNetworkAddress, ipText) is free of the link library and lives in the base kit.
#include "DeviceDiscoveryResponder.h"
#include "aLinkSpec.h"

struct _zactor_t;

namespace testkit {

// A linkSpec record as its 128 bytes.
Datagram linkSpecBytes(const linkSpec& spec);
// The record a sharing server sends: type 4 with serial number, model, address and port.
linkSpec serverLinkSpec(uint32_t serial, uint32_t address, int32_t port, int32_t model = 4);

// A sharing server's multicast side: holds 224.0.0.7 port 9850 + offset on the loopback
// interface as the only receiver and answers each 4-byte request it hears with `answer`,
// sent to port 9950 + offset.
class MulticastServerPeer {
public:
    MulticastServerPeer(uint16_t offset, const Datagram& answer);
    ~MulticastServerPeer();
    MulticastServerPeer(const MulticastServerPeer&) = delete;
    MulticastServerPeer& operator=(const MulticastServerPeer&) = delete;

    const std::string& error() const { return mError; }
    std::vector<Datagram> requests() const;

private:
    void run();

    std::string mError;
    uint16_t mOffset;
    Datagram mAnswer;
    int mReceiver = -1;
    int mSender = -1;
    mutable std::mutex mMutex;
    std::vector<Datagram> mRequests;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A sharing server's beacon: a CZMQ beacon on UDP 8585 through the interface (dotted
// text) publishing bytes every 100 ms.
class BeaconPeer {
public:
    BeaconPeer(const std::string& interfaceText, const Datagram& bytes);
    ~BeaconPeer();
    BeaconPeer(const BeaconPeer&) = delete;
    BeaconPeer& operator=(const BeaconPeer&) = delete;

    const std::string& error() const { return mError; }

private:
    std::string mError;
    _zactor_t* mBeacon = nullptr;
};

} // namespace testkit

#endif
