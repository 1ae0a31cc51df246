#pragma once

// The CZMQ pieces that the sharing server, its client stream and the search for servers
// share.

#include <czmq.h>

#include <atomic>
#include <chrono>
#include <mutex>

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

// A ZeroMQ socket that several threads use: one receiver, which sleeps when there is
// nothing to take, and senders. ZeroMQ allows a socket to change threads when each use is
// fenced, so every use is under `lock`. The receiver sleeps in poll() on the socket's
// ZMQ_FD, which ZeroMQ signals when input may have arrived; but any use of the socket,
// a sender's too, can take that signal. So a sender that leaves input waiting while the
// receiver sleeps wakes it through a second descriptor.
struct aCzmqShared {
    zsock_t* socket = nullptr;
    std::mutex lock;
    // Set by the receiver before its last look and its sleep; read by senders.
    std::atomic<bool> receiverSleeping{false};

    aCzmqShared() = default;
    aCzmqShared(const aCzmqShared&) = delete;
    aCzmqShared& operator=(const aCzmqShared&) = delete;
    ~aCzmqShared() { close(); }

    // Takes the socket over (it is destroyed by close) and makes receives on it return at
    // once. aErrResource when the wake-up descriptor cannot be made; the socket is taken
    // over either way.
    aErr open(zsock_t* taken);
    void close();

    // The receiver's wait for the next frame, until deadline: it sleeps on the socket's
    // descriptor and the wake-up between looks. The frame; null at the deadline (*error 0)
    // or when ZeroMQ fails (*error its error number).
    zframe_t* receiveFrame(std::chrono::steady_clock::time_point deadline, int* error);

    // A sender calls this with lock held, after its use of the socket.
    void wakeReceiverIfInput();
    // Wakes a sleeping receiver whatever is waiting. A sender that expects a reply calls
    // it as the request leaves: the receiver looks, finds nothing and sleeps again, and
    // the reply's wake-up then finds its core still awake. On a virtual machine that wake
    // costs far less than one of a core that has gone idle.
    void wakeReceiver();
    // The receiver's poll items: the socket's descriptor and the wake-up.
    void pollItems(zmq_pollitem_t items[2]) const;
    // The receiver empties the wake-up once its poll showed it.
    void takeWake();

private:
    int mFd = -1;   // the socket's ZMQ_FD
    int mWake = -1; // an eventfd
};
