#include "acpHTTPServer.h"

#include <stdio.h>
#include <string.h>

#include "aHTTPRequestInternal.h"
#include "acpHTTPServerInternal.h"
#include "acpString.h"

namespace {

// Sends on the connection's own thread only: another thread's bytes could land in the middle
// of a reply.
int32_t sSend(acpHTTPServer::connection& connection, const uint8_t* data, uint32_t length, bool more)
{
    if (connection.mThread == nullptr || !connection.mThread->isThreadContext()) {
        puts("thread error");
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
    char lengthLine[48] = "";
    // A kept connection needs the length even when it is 0: without it the client waits
    // for a body that never comes.
    if (length != 0 || !close) {
        (void)snprintf(lengthLine, sizeof lengthLine, "Content-Length: %u\r\n", length);
    }
    char header[256];
    const int size = snprintf(header, sizeof header, "HTTP/1.1 %u OK\r\nConnection: %s\r\nContent-Type: %s\r\n%s\r\n",
                              status, close ? "close" : "keep-alive", aHTTPMimeTypesInternal_Text(type), lengthLine);
    if (size <= 0 || static_cast<size_t>(size) >= sizeof header) {
        return 0;
    }
    if (close) {
        mConnection.mCloseAfterReply = true;
    }
    // A body follows a header that announces one: the two may share a segment.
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
