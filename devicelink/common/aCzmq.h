#pragma once

// The CZMQ pieces that the sharing server, its client stream and the search for servers
// share.

#include <czmq.h>

#include "aError.h"

// CZMQ would otherwise take over SIGINT and SIGTERM at its first use, and Ctrl-C would no
// longer end the program. Call before making any CZMQ object.
void aCzmq_KeepSignals();

// A pair of DEALER sockets on the loopback interface: *bound bound to an ephemeral port
// (written to *port), *connected connected to it. aErrMemory when a socket cannot be made,
// aErrConnection when the bind or the connect fails; whatever was made is left for the
// caller to destroy.
aErr aCzmq_MakePair(zsock_t** bound, zsock_t** connected, int* port);

// Takes one message off an actor's pipe: the signal it carries, or -1 for any other
// message or none.
int aCzmq_TakeSignal(zsock_t* pipe);
