#include <stdio.h>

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
    int number = 0;
    if (value == nullptr || sscanf(value, "%d", &number) != 1) {
        return 0;
    }
    return number;
}

float http::floatParam(const char* name)
{
    const char* value = param(name);
    float number = 0;
    if (value == nullptr || sscanf(value, "%f", &number) != 1) {
        return 0;
    }
    return number;
}

aMimeType http::mimeType() const
{
    return mMimeType;
}
