// The HTTP server's incremental request parser and its MIME table. Bytes go in as they arrive,
// in pieces of any size; the record collects the method, the URI (its extension gives the MIME
// type), the version, the two headers the server cares about and the parameters of the query
// and of a URL-encoded body, and reports each through its callbacks. The record is plain data:
// a caller may keep it anywhere and re-initialise it for the next request.
#ifndef aMORVELLAN2_AHTTPREQUEST_H
#define aMORVELLAN2_AHTTPREQUEST_H

#include <stdint.h>

#include "aMorvellan2Export.h"

// The id of a row of aHTTPMimeTypes (0..3).
typedef uint8_t aMimeType;

struct aHTTPMimeType {
    uint8_t id;
    const char* type;
    const char* extension;
};

// {0 "text/html" "html"} {1 "text/css" "css"} {2 "text/javascript" "js"} {3 "image/jpeg" "jpg"},
// then a row of zeros.
extern aMV2_API const aHTTPMimeType aHTTPMimeTypes[];

// Any of them may be null. ref is the record's ref.
struct aHTTPRequestCallbacks {
    void (*setURI)(const char* uri, void* ref);
    void (*setMimeType)(uint8_t id, void* ref);
    void (*setParam)(const char* name, const char* value, void* ref);
    // The request is complete. The record may be gone when this returns: the parser does not
    // touch it again.
    void (*handleRequest)(void* ref);
};

// Bits of flags.
#define aHTTPREQUEST_METHOD 0x00000001u
#define aHTTPREQUEST_URI 0x00000002u
#define aHTTPREQUEST_VERSION 0x00000004u
#define aHTTPREQUEST_CONNECTION_NEXT 0x00000008u
#define aHTTPREQUEST_LENGTH_NEXT 0x00000010u
#define aHTTPREQUEST_IN_VALUE 0x00000020u
#define aHTTPREQUEST_HEADERS_END 0x00100000u
#define aHTTPREQUEST_COMPLETE 0x00200000u
#define aHTTPREQUEST_CLOSE 0x10000000u
#define aHTTPREQUEST_HTTP11 0x20000000u
#define aHTTPREQUEST_POST 0x40000000u
#define aHTTPREQUEST_GET 0x80000000u

struct aHTTPRequest {
    uint32_t flags;
    uint8_t word;
    char token[2048 + 1];
    uint32_t tokenLength;
    uint32_t remaining;
    uint32_t paramIndex;
    char paramName[64];
    char paramValue[512];
    const aHTTPRequestCallbacks* callbacks;
    void* ref;

    // The parser's own state beyond the fields above.
    uint32_t state;
    // Bytes of the request line and headers so far (the bound on the head).
    uint32_t headBytes;
    // Parameters reported so far (the bound on their number).
    uint32_t paramCount;
    // The first hexadecimal digit of an escape in progress.
    uint8_t escapeHigh;
};

// Zeroes the flags, word, token length, remaining count and parameter index (and the parser's
// own state); stores callbacks and ref. A null record does nothing.
aMV2_API void aHTTPRequest_Initialize(aHTTPRequest* record, const aHTTPRequestCallbacks* callbacks, void* ref);
// Feeds length bytes. 1 when they completed the request (handleRequest has then been called
// and the bytes after the completing one are not looked at), else 0, also for a request the
// parser refused (head over 64 KiB, a Content-Length that is not plain decimal or above 1 MiB,
// Transfer-Encoding, a request line without a URI): such a request never completes.
aMV2_API int aHTTPRequest_AddBytes(aHTTPRequest* record, const uint8_t* data, uint32_t length);
// Nothing to do: the parser reads the body itself.
aMV2_API void aHTTPRequest_HandleContent(aHTTPRequest* record);

#endif
