// A TCP stream: a client connected to address and port, or (listen != 0) a single-client
// server on them. The address is IPv4 in host order.
//
// A client connects at creation and gives up after 3 s (aErrConnection, as for a refused
// connect). Its get answers aErrNotReady while no byte is there, also once the peer has
// closed; after a reset by the peer the next get connects once more (aErrConnection when
// that fails, and from then on). A write that meets a closed or reset connection closes the
// stream for good with aErrConnection; no SIGPIPE is raised.
//
// A listener answers get with aErrNotReady until a client connects, and drops what is
// written meanwhile without failing. It serves one client at a time: when the client closes
// or resets, it listens again on the same port (port 0 picks a free port at creation and
// keeps it).
//
// A write waits for a slow peer: after each partial send it waits 120 ms and sends the rest,
// and it gives up with aErrBusy when the socket's buffer stays full (at once when nothing
// of the block went out). The socket is non-blocking and closes with a reset (linger 0).
#ifndef aMORVELLAN2_ASTREAMSOCKET_H
#define aMORVELLAN2_ASTREAMSOCKET_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

aMV2_API bool aStream_CreateSocket(void* ref, uint32_t address, uint16_t port, bool listen,
                                   aStream* stream, aErr* err);

#endif
