#include "acpHTTPServer.h"

#include <stdio.h>
#include <string.h>

#include "aHTTPRequestInternal.h"
#include "acpHTTPServerInternal.h"
#include "acpString.h"

namespace {

// Sends on the connection's own thread only: another thread's bytes could land in the middle
// of a reply. Known without asking the thread object, which a handler that outlived its
// server's wait may no longer have whole.
bool sOwnThread(acpHTTPServer::connection& connection)
{
    if (acpHTTPServerInternal_Serving != &connection) {
        puts("thread error");
        return false;
    }
    return true;
}

int32_t sSend(acpHTTPServer::connection& connection, const uint8_t* data, uint32_t length, bool more)
{
    if (!sOwnThread(connection)) {
        return 0;
    }
    switch (aHTTPServerInternal_Send(connection, data, length, more)) {
    case aHTTPSendResult::all:
        return static_cast<int32_t>(length);
    case aHTTPSendResult::failed:
        puts("send error");
        return 0;
    case aHTTPSendResult::partial:
    default:
        puts("partial send");
        return 0;
    }
}

// A reply header being written; used reaches capacity once something did not fit.
struct Text {
    char* data;
    size_t used;
    size_t capacity;

    void add(const char* text)
    {
        const size_t length = strlen(text);
        if (length >= capacity - used) {
            used = capacity;
            return;
        }
        memcpy(data + used, text, length);
        used += length;
    }

    void number(uint32_t value)
    {
        char digits[10];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (count >= capacity - used) {
            used = capacity;
            return;
        }
        while (count > 0) {
            data[used++] = digits[--count];
        }
    }
};

}  // namespace

acpHTTPServer::request::request(connection& owner) : mConnection(owner)
{
}

acpHTTPServer::request::~request() = default;

int32_t acpHTTPServer::request::reply(uint8_t* data, uint32_t length)
{
    if (data == nullptr && length > 0) {
        return 0;
    }
    return sSend(mConnection, data, length, false);
}

int32_t acpHTTPServer::request::replyHeader(uint32_t status, aMimeType type, uint32_t length, bool close)
{
    // Put together by hand: formatting is a good part of a small reply's own cost.
    char header[256];
    Text out {header, 0, sizeof header};
    out.add("HTTP/1.1 ");
    out.number(status);
    out.add(close ? " OK\r\nConnection: close\r\nContent-Type: " : " OK\r\nConnection: keep-alive\r\nContent-Type: ");
    out.add(aHTTPMimeTypesInternal_Text(type));
    // A kept connection needs the length even when it is 0: without it the client waits
    // for a body that never comes.
    if (length != 0 || !close) {
        out.add("\r\nContent-Length: ");
        out.number(length);
    }
    out.add("\r\n\r\n");
    if (out.used >= out.capacity) {
        return 0;
    }
    const int size = static_cast<int>(out.used);
    if (close) {
        mConnection.mCloseAfterReply = true;
    }
    // A body follows a header that announces one: the header waits for it, and both go in
    // one call (the handler's return sends a header left alone).
    if (length != 0 && !mConnection.mSendFailed && mConnection.mSocket >= 0) {
        if (!sOwnThread(mConnection)) {
            return 0;
        }
        if (mConnection.mHeaderSize != 0 &&
            aHTTPServerInternal_Send(mConnection, nullptr, 0, false) != aHTTPSendResult::all) {
            puts("send error");
            return 0;
        }
        memcpy(mConnection.mHeader, header, static_cast<size_t>(size));
        mConnection.mHeaderSize = static_cast<uint32_t>(size);
        return size;
    }
    return sSend(mConnection, reinterpret_cast<const uint8_t*>(header), static_cast<uint32_t>(size), length != 0);
}

int32_t acpHTTPServer::request::redirect(const uint8_t* location)
{
    acpString text;
    text += "HTTP/1.1 302 Found\r\nLocation: ";
    text += location != nullptr ? reinterpret_cast<const char*>(location) : "";
    text += "\r\nConnection: close\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n";
    mConnection.mCloseAfterReply = true;
    const int32_t sent =
        sSend(mConnection, reinterpret_cast<const uint8_t*>(text.text()), static_cast<uint32_t>(text.length()), false);
    uint8_t space = ' ';
    (void)sSend(mConnection, &space, 1, false);
    return sent;
}
