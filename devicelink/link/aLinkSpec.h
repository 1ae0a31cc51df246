// The description of one reachable device, as discovery reports it and a link consumes it.
// The record is sent unchanged in the multicast and beacon discovery replies, so its layout
// (128 bytes, host byte order, IPv4 address in network order) is part of the wire format.
#ifndef aLinkSpec_H
#define aLinkSpec_H

#include <cstdint>

#include "aError.h"

typedef enum linkType {
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    AETHER = 4, // a client of a sharing server
} linkType;

typedef struct linkSpec {
    int32_t type;                // linkType
    uint32_t serialNumber;
    int32_t module;              // module address
    int32_t router;              // address of the routing module
    uint32_t routerSerialNumber;
    int32_t model;
    uint32_t address;            // IPv4 address (network order); a serial link's baud rate
    union {
        int32_t port;            // TCP/IP and aEther port
        char path[100];          // a serial link's device path, NUL-terminated
    };
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec travels as a fixed 128-byte record");

// A zeroed record of the type on the heap; null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);
// A heap copy of the whole record; null for a null record or when memory runs out.
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
// Frees the record and nulls the pointer; aErrParam when there is none.
aErr aLinkSpec_Destroy(linkSpec** spec);

#endif
