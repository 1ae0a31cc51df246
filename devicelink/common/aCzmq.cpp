/*
 * Small standalone CZMQ helpers for signal handling, creating a loopback socket pair and reading
 * actor-pipe signals.
 */
#include "aCzmq.h"

void aCzmq_KeepSignals()
{
    // The static initializer runs zsys_handler_set once, even if the first calls come
    // concurrently.
    static const bool once = (zsys_handler_set(nullptr), true);
    (void)once;
}

aErr aCzmq_MakePair(zsock_t** bound, zsock_t** connected, int* port)
{
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *connected == nullptr) {
        return aErrMemory;
    }
    *port = zsock_bind(*bound, "tcp://127.0.0.1:*");
    if (*port <= 0 || zsock_connect(*connected, "tcp://127.0.0.1:%d", *port) != 0) {
        return aErrConnection;
    }
    return aErrNone;
}

int aCzmq_TakeSignal(zsock_t* pipe)
{
    zmsg_t* message = zmsg_recv(pipe);
    const int signal = message != nullptr ? zmsg_signal(message) : -1;
    zmsg_destroy(&message);
    return signal;
}
