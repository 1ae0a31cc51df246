#pragma once

// What the search for sharing servers (aDiscovery.cpp) and the servers' answering side
// (aServer.cpp) must agree on.

#include <cstddef>
#include <cstdint>

// Loopback search: a server holds the first free receive port of kServerPorts from
// kServerPortBase and answers on kServerReplyPortBase plus the same offset.
constexpr const char* kServerGroup = "224.0.0.7";
constexpr uint16_t kServerPortBase = 9850;
constexpr uint16_t kServerReplyPortBase = 9950;
constexpr uint16_t kServerPorts = 50;
constexpr uint32_t kServerMagic = 0xABCDDCBA;

// Search on a network interface: CZMQ beacons on this UDP port, the searcher publishing
// kBeaconText and servers answering with their link record.
constexpr int kBeaconPort = 8585;
constexpr const char kBeaconText[] = "Morvellan2-Discovery";
constexpr size_t kBeaconTextLength = sizeof kBeaconText - 1;
constexpr int kBeaconIntervalMs = 100;
constexpr int kBeaconReceiveMs = 100;
constexpr int kBeaconConfigureWaitMs = 2000;

// At most this many IPv4 interfaces are looked at.
constexpr uint32_t kMaxInterfaces = 50;
