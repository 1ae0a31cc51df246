// What the HTTP client keeps from its hosts: the waits on a silent server, reachable by the
// tests so that a silence is given up in a test's time, and the words for error codes in
// the client's messages.
#ifndef aMORVELLAN2_ACPHTTPREQUESTINTERNAL_H
#define aMORVELLAN2_ACPHTTPREQUESTINTERNAL_H

#include <stdint.h>

#include "aErr.h"

class acpHTTPRequest;
class acpHash;
class acpString;
class acpTypedData;

// The time-out of one line of a reply's head (15000 ms) and the longest back-off step of a
// counted or chunked body (200: a silence of 1 + 2 + ... + 200 ms, about 20 s). Zero restores
// the default. Process-wide and atomic; tests set them before a request and restore them after.
void aHTTPInternal_SetWaits(uint32_t lineTimeoutMS, uint32_t bodyMaxWait);

// The time a reply's head (status line and headers, or a chunked body's trailers) may take
// as a whole: 60000 ms. Zero restores the default. Process-wide and atomic, like the waits.
void aHTTPInternal_SetHeadLimit(uint32_t headLimitMS);

// Reads one reply (status line, headers, body) from any stream as a request does from its
// connection; *close tells whether the connection would be closed after it.
aErr aHTTPInternal_ReadReply(acpHTTPRequest& request, void* stream, acpTypedData* response, acpHash* headers,
                             int* status, bool* close);

// How parseURL turns a host name into an address; by default the system's resolver
// (aIO_GetNamedHostIP4Address). A fuzzer puts one in that never asks the network. Null
// restores the default.
typedef bool (*aHTTPInternal_Resolver)(void* ref, unsigned int& address, const acpString& host, aErr* err);
void aHTTPInternal_SetResolver(aHTTPInternal_Resolver resolver);

// The code's name ("aErrIO") for messages on stderr.
const char* aHTTPInternal_ErrName(aErr code);

#endif
