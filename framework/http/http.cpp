/*
 * Adapts the incremental HTTP request parser to a request of acpHTTPServer. The constructor gives
 * the parser record a static callback table with this object as ref, and addData feeds arriving
 * bytes to it. The callbacks store the URI, MIME type and parameters here, and once the request is
 * complete they pass it to the owning connection. The param accessors then read the stored values
 * back.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "acpHTTPServer.h"

namespace {

http* sSelf(void* ref)
{
    return static_cast<http*>(ref);
}

void sSetURI(const char* uri, void* ref)
{
    sSelf(ref)->mURI = uri;
}

void sSetMimeType(uint8_t id, void* ref)
{
    sSelf(ref)->mMimeType = id;
}

void sSetParam(const char* name, const char* value, void* ref)
{
    sSelf(ref)->mParams.set(name, value);
}

void sHandleRequest(void* ref)
{
    http* self = sSelf(ref);
    (void)self->mConnection.handleRequest(self->mURI.text(), *self);
}

const aHTTPRequestCallbacks sCallbacks = {sSetURI, sSetMimeType, sSetParam, sHandleRequest};

}  // namespace

http::http(acpHTTPServer::connection& owner) : request(owner), mRecord(), mURI(), mMimeType(0), mParams()
{
    // The record keeps this pointer as ref, and sSelf casts it back in each callback.
    aHTTPRequest_Initialize(&mRecord, &sCallbacks, this);
}

http::~http() = default;

int http::addData(const uint8_t* data, uint32_t length)
{
    (void)aHTTPRequest_AddBytes(&mRecord, data, length);
    return 0;
}

const char* http::param(const char* name)
{
    return name != nullptr ? mParams.find(name) : nullptr;
}

int32_t http::intParam(const char* name)
{
    const char* value = param(name);
    if (value == nullptr) {
        return 0;
    }
    // Read as "%d" reads, but a number past 32 bits gives the documented 0, not a wrapped value.
    char* end = nullptr;
    errno = 0;
    const long long number = strtoll(value, &end, 10);
    // Trailing text is accepted, so "12abc" gives 12, while "3000000000" parses but exceeds
    // INT32_MAX and gives 0.
    if (end == value || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) {
        return 0;
    }
    return static_cast<int32_t>(number);
}

float http::floatParam(const char* name)
{
    const char* value = param(name);
    float number = 0;
    // A value with no leading number, such as "abc", fails the scan and gives 0.
    if (value == nullptr || sscanf(value, "%f", &number) != 1) {
        return 0;
    }
    return number;
}

aMimeType http::mimeType() const
{
    return mMimeType;
}
