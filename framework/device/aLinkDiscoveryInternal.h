// The pieces of device discovery that read outside input, and the waits of the network
// search, for the library's tests and fuzzers.
#ifndef aMORVELLAN2_ALINKDISCOVERYINTERNAL_H
#define aMORVELLAN2_ALINKDISCOVERYINTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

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

// One network search at a time on this host: the turn at the reply port, a file lock that the
// device link library's discovery takes too (aLinkDiscoveryTurn.cpp says how). The constructor
// waits up to waitMs for it: error() is aErrNone while it is held (until destruction),
// aErrBusy when another discovery kept it for the whole wait, aErrIO when the lock file cannot
// be used; message() then says which, naming the other discovery.
constexpr const char* aLinkDiscoveryInternal_kTurnPath = "/tmp/morvellan-discovery.lock";
class aLinkDiscoveryInternal_Turn {
public:
    explicit aLinkDiscoveryInternal_Turn(uint32_t waitMs);
    ~aLinkDiscoveryInternal_Turn();
    aLinkDiscoveryInternal_Turn(const aLinkDiscoveryInternal_Turn&) = delete;
    aLinkDiscoveryInternal_Turn& operator=(const aLinkDiscoveryInternal_Turn&) = delete;

    aErr error() const { return mError; }
    const std::string& message() const { return mMessage; }

private:
    int mFd = -1;
    bool mWritable = false;
    aErr mError = aErrNone;
    std::string mMessage;
};

// For tests: the lock file's path; null puts back aLinkDiscoveryInternal_kTurnPath. Not
// thread-safe against a running search.
void aLinkDiscoveryInternal_SetTurnPath(const char* path);

#endif
