// This host's IPv4 address and name look-ups, through the function layer's convention
// (aIO.h). Addresses are in host byte order (127.0.0.1 is 0x7F000001). The look-ups wait as
// long as the system's resolver is configured to.
#ifndef aMORVELLAN2_AIONET_H
#define aMORVELLAN2_AIONET_H

#include "aErr.h"
#include "aMorvellan2Export.h"

class acpString;

// The first IPv4 address of this host's own name that is not 127.0.0.1, or 127.0.0.1 when
// there is no other. aErrIO when the name or its addresses cannot be had.
aMV2_API bool aIO_GetIP4Address(void* ref, unsigned int* address, aErr* err);

// The first IPv4 address of the name. aErrNotFound when the resolver does not know the name,
// aErrAsyncReturn for any other failure.
aMV2_API bool aIO_GetNamedHostIP4Address(void* ref, unsigned int& address,
                                         const acpString& hostName, aErr* err);

// The name of the address by a reverse look-up (its dotted form when the resolver knows no
// name). aErrAsyncReturn when the look-up fails.
aMV2_API bool aIO_GetIP4FQDomainName(void* ref, acpString& name, unsigned long address,
                                     aErr* err);

#endif
