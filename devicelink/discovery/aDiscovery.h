#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aLinkSpec.h"
#include "zBeaconInterface.h"

// Finds the devices that can be reached and reports one linkSpec per device: USB devices
// from the USB device list, Ethernet devices by a UDP request to a multicast group, and
// sharing servers by multicast on the loopback interface or by a beacon on the network.
// Everything runs on the caller's thread (a beacon search adds CZMQ's beacon thread for
// its duration).

// Called once per device. The record is valid during the call only. Setting *found counts
// the device; returning false ends the enumeration.
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* found, void* ref);

// Type USB walks the USB devices, TCPIP sends the UDP request, AETHER searches for
// sharing servers (aDiscovery_Enumerate_aEtherModules); any other type finds nothing.
// networkInterface (IPv4, network order) matters to AETHER only. Result: the number of
// callbacks that set *found, modulo 256.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface);

// The first device of the type with this serial number, or null. The record is the
// caller's to destroy (aLinkSpec_Destroy).
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serial, uint32_t networkInterface);
// The first device of the type whose serial number is not 0, or null; the caller's to
// destroy.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Sharing servers: with networkInterface 0 or 127.0.0.1 (or no network interface) by
// multicast on the loopback interface, reporting local servers only; otherwise by a
// beacon on that interface, which takes about 2.2 s. Each server is reported once.
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface);

// How the last enumeration or search on this thread went for its turn at the reply port of
// the UDP request: one discovery at a time on a host listens there, and a second one waits for
// it. aErrNone when it ran (or was not a TCPIP one); aErrBusy when another discovery on this
// host kept the port past the wait (6 s: the longest exchange and a second); aErrIO when the
// host's discovery lock file could not be used. The request then did not go out, nothing was
// found, and the cause (naming the other discovery) was printed on the error stream.
aErr aDiscovery_LastTurnError(void);

// The IPv4 addresses (network order) of the host's interfaces as CZMQ lists them, at
// most max of them; the count written. 0 for a null array.
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t max);

// Writes the dotted text of address (network order) into buffer, which is zeroed first;
// the text's length, or 0 when size is below 16 or the conversion fails.
uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t size);

// The parsers of what the network hands discovery, apart from the sockets.
//
// A reply to the UDP request: 16 bytes [x][module][port lo][port hi][serial, 4 bytes,
// least significant first][4 bytes][model][3 bytes], from senderAddress (network order).
// Fills *spec (type TCPIP) and gives true; false for a reply shorter than 16 bytes.
bool aDiscovery_ParseTCPIPReply(const uint8_t* bytes, size_t length, uint32_t senderAddress, linkSpec* spec);
// A sharing server's answer: a linkSpec of exactly 128 bytes. Fills *spec, with the
// serial-device path always ending within the record, and gives true; false otherwise.
bool aDiscovery_ParseLinkSpec(const uint8_t* bytes, size_t length, linkSpec* spec);
