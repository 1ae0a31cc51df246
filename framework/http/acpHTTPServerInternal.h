// The HTTP server's limits and the helpers its classes share (not for hosts).
#ifndef aMORVELLAN2_ACPHTTPSERVERINTERNAL_H
#define aMORVELLAN2_ACPHTTPSERVERINTERNAL_H

#include <stdint.h>

#include <atomic>

#include "acpHTTPServer.h"

// How long a request may take from its first byte, a kept connection may stay idle and a
// reply may make no progress: 30 s. Tests shorten it.
extern std::atomic<uint32_t> acpHTTPServerInternal_LimitMS;
// How long a closing connection reads on once the client has its last reply, so that the
// client reads the end rather than a reset: 2 s.
extern std::atomic<uint32_t> acpHTTPServerInternal_DrainMS;

// The connection that runs on this thread (its handler may call stop() or delete the server);
// null on any other thread.
extern thread_local acpHTTPServer::connection* acpHTTPServerInternal_Serving;

struct acpHTTPServerInternal {
    // The port the server listens on; 0 while it does not.
    static uint16_t port(const acpHTTPServer& server);
    // Connections in the server's list.
    static unsigned connections(acpHTTPServer& server);
    // True once the server is stopping (a connection then neither waits nor reports).
    static bool stopping(const acpHTTPServer& server);
    // Shuts the connection's socket down, under the server's lock (the connection may be
    // closing it at the same moment).
    static void wake(acpHTTPServer::connection& connection);
    // Closes the connection's socket and, when it is listed and the server is not stopping,
    // posts its done message to the server's thread. The connection's thread's last step.
    static void finish(acpHTTPServer::connection& connection);
    // Frees an orphan (a connection whose server was deleted from its handler) once its
    // thread is over. Called by that thread as its very last step.
    static void release(acpHTTPServer::connection& connection);
    // stop(), and for the destructor (destroying) also the wait for every thread, even from a
    // handler: that handler's own connection is then left to free itself.
    static void shutDown(acpHTTPServer& server, bool destroying);
};

// How a reply's send ended.
enum class aHTTPSendResult { all, failed, partial };

// Sends every byte on the connection's socket (MSG_NOSIGNAL, partial sends continued), giving
// up when the server stops or no byte has gone for the limit. A header kept back in the
// connection goes first, in the same call. more: further bytes follow at once, so they may
// share a segment.
aHTTPSendResult aHTTPServerInternal_Send(acpHTTPServer::connection& connection, const uint8_t* data,
                                         uint32_t length, bool more);

#endif
