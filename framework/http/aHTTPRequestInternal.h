// What the HTTP server's connections need of the request parser beyond its public functions
// (not for hosts).
#ifndef aMORVELLAN2_AHTTPREQUESTINTERNAL_H
#define aMORVELLAN2_AHTTPREQUESTINTERNAL_H

#include <stdint.h>

#include "aHTTPRequest.h"

// Results of aHTTPRequestInternal_Feed.
constexpr int aHTTPRequestInternal_kMore = 0;
constexpr int aHTTPRequestInternal_kComplete = 1;
constexpr int aHTTPRequestInternal_kRefused = -1;

// The parser behind aHTTPRequest_AddBytes, for a connection that keeps the bytes after a
// complete request for the next one (pipelining). *consumed gets the bytes taken: up to and
// including the completing byte when the result is kComplete (handleRequest has been called
// and the record may be gone), all of them for kMore, up to the byte that decided it for
// kRefused: the request is over a bound or malformed beyond use; it never completes and the
// connection should be closed.
int aHTTPRequestInternal_Feed(aHTTPRequest* record, const uint8_t* data, uint32_t length, uint32_t* consumed);

// The limits on a request's head, body and parameters.
constexpr uint32_t aHTTPRequestInternal_kHeadLimit = 64u * 1024u;
constexpr uint32_t aHTTPRequestInternal_kBodyLimit = 1024u * 1024u;
constexpr uint32_t aHTTPRequestInternal_kParamLimit = 256u;

// The MIME type text of id; row 0's for an id outside the table.
const char* aHTTPMimeTypesInternal_Text(uint32_t id);

#endif
