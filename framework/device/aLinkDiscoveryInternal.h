// The pieces of device discovery that read outside input, and the waits of the network
// search, for the library's tests and fuzzers.
#ifndef aMORVELLAN2_ALINKDISCOVERYINTERNAL_H
#define aMORVELLAN2_ALINKDISCOVERYINTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "aLink.h"

// The network search's request goes to this group and port; replies come back to the reply
// port.
constexpr uint32_t aLinkDiscoveryInternal_kGroup = 0xE8020202u;  // 232.2.2.2
constexpr uint16_t aLinkDiscoveryInternal_kRequestPort = 9888;
constexpr uint16_t aLinkDiscoveryInternal_kReplyPort = 9889;
constexpr size_t aLinkDiscoveryInternal_kReplySize = 16;

// A node directory entry's serial number: true for "morvellan." followed by 1-8 hexadecimal
// digits and nothing else (*serial set); false for any other name (*serial untouched).
bool aLinkDiscoveryInternal_NodeSerial(const char* name, uint32_t* serial);

// One datagram of the network search from sender (host order): true for a 16-byte reply,
// which fills spec (transport TCP/IP); false for any other length (spec untouched).
bool aLinkDiscoveryInternal_ParseReply(const uint8_t* data, size_t length, uint32_t sender,
                                       aLink::specifier& spec);

// The network search waits up to receiveMs for each datagram and ends totalMs after its
// request at the latest. 0 for either puts back its usual value (2000 and 5000 ms). For tests
// that would otherwise sit out the full waits; not thread-safe against a running search.
void aLinkDiscoveryInternal_SetWaits(uint32_t receiveMs, uint32_t totalMs);

#endif
