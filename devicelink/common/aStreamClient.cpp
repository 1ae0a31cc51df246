#include "aStream.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>

#include <cstdint>
#include <new>

#include "aDebug.h"
#include "aCzmq.h"
#include "aTime.h"

// The client stream of a sharing server. The server is a ROUTER; this side is a DEALER
// that only the broker task touches. The link's pumps talk to the broker over two pairs
// of DEALER sockets on the loopback interface: the outbound pump writes to the outgoing
// pair's bound end, the inbound pump reads the incoming pair's bound end. Every ZeroMQ
// socket thus has one user thread, as ZeroMQ requires. A frame from the server holds one
// packet [address][length][data] or a batch of them; the get hands its bytes out in order.

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kGetWaitMs = 1000;
constexpr int kBrokerWaitMs = 1000;
constexpr int kSendAttempts = 100;
constexpr uint64_t kSendRetryMs = 1;

struct ClientContext {
    uint16_t check = kClientCheck;
    zsock_t* server = nullptr;
    int outgoingPort = 0;
    zsock_t* outgoingBound = nullptr;     // written by the stream
    zsock_t* outgoingConnected = nullptr; // read by the broker
    int incomingPort = 0;
    zsock_t* incomingBound = nullptr;     // read by the stream
    zsock_t* incomingConnected = nullptr; // written by the broker
    zactor_t* broker = nullptr;
    zpoller_t* poller = nullptr;          // on incomingBound
    zframe_t* current = nullptr;          // the frame being handed out
    size_t position = 0;
    size_t size = 0;
};

// Sends a frame without blocking, a bounded number of times 1 ms apart; the frame stays
// the caller's. 0 or the last ZeroMQ error.
int sSend(zframe_t* frame, zsock_t* socket)
{
    int error = 0;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        zframe_t* sending = frame;
        if (zframe_send(&sending, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) {
            return 0;
        }
        error = zmq_errno();
        if (attempt + 1 < kSendAttempts) {
            aTime_MSSleep(kSendRetryMs);
        }
    }
    return error != 0 ? error : -1;
}

void sBrokerTask(zsock_t* pipe, void* argument)
{
    ClientContext* context = static_cast<ClientContext*>(argument);
    zpoller_t* poller = zpoller_new(pipe, context->server, context->outgoingConnected, nullptr);
    zsock_signal(pipe, 0);
    if (poller == nullptr) {
        // Nothing can be carried; wait for the end.
        aCzmq_TakeSignal(pipe);
        return;
    }
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, kBrokerWaitMs);
        if (which == pipe) {
            aCzmq_TakeSignal(pipe);
            aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client task exit");
            break;
        }
        if (which == nullptr) {
            if (zpoller_terminated(poller)) {
                break;
            }
            continue;
        }
        if (which == context->server) {
            zframe_t* frame = zframe_recv(context->server);
            if (frame != nullptr) {
                const int error = sSend(frame, context->incomingConnected);
                if (error != 0) {
                    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client send error Frontend->incomming: %d\n", error);
                }
                zframe_destroy(&frame);
            }
        } else if (which == context->outgoingConnected) {
            zframe_t* frame = zframe_recv(context->outgoingConnected);
            if (frame != nullptr) {
                zframe_t* sending = frame;
                if (zframe_send(&sending, context->server, ZFRAME_REUSE | ZFRAME_DONTWAIT) != 0) {
                    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client send error Frontend->client: %d\n", zmq_errno());
                }
                zframe_destroy(&frame);
            }
        }
    }
    zpoller_destroy(&poller);
}

bool sValid(const ClientContext* context)
{
    return context != nullptr && context->check == kClientCheck && context->server != nullptr;
}

void sFree(ClientContext* context)
{
    if (context->broker != nullptr) {
        zactor_destroy(&context->broker); // signals the task and waits for its end
    }
    zpoller_destroy(&context->poller);
    zsock_destroy(&context->server);
    zsock_destroy(&context->outgoingBound);
    zsock_destroy(&context->outgoingConnected);
    zsock_destroy(&context->incomingBound);
    zsock_destroy(&context->incomingConnected);
    zframe_destroy(&context->current);
    context->check = 0;
    delete context;
}

aErr sClientGet(char* byte, void* pointer)
{
    ClientContext* context = static_cast<ClientContext*>(pointer);
    if (!sValid(context) || byte == nullptr) {
        return aErrParam;
    }
    if (context->current == nullptr) {
        // An empty frame carries no byte: it is dropped and the wait goes on, within
        // the same bound.
        const uint64_t deadline = aTime_GetMonotonicMSTicks() + kGetWaitMs;
        while (context->current == nullptr) {
            const uint64_t now = aTime_GetMonotonicMSTicks();
            if (now >= deadline) {
                return aErrNotReady;
            }
            void* which = zpoller_wait(context->poller, static_cast<int>(deadline - now));
            if (which == nullptr) {
                return zpoller_expired(context->poller) ? aErrNotReady : aErrIO;
            }
            if (which != context->incomingBound) {
                return aErrUnknown;
            }
            zframe_t* frame = zframe_recv(context->incomingBound);
            if (frame == nullptr) {
                return aErrIO;
            }
            if (zframe_size(frame) == 0) {
                zframe_destroy(&frame);
                continue;
            }
            context->current = frame;
            context->position = 0;
            context->size = zframe_size(frame);
        }
    }
    *byte = static_cast<char>(zframe_data(context->current)[context->position]);
    if (++context->position >= context->size) {
        zframe_destroy(&context->current);
        context->position = 0;
        context->size = 0;
    }
    return aErrNone;
}

aErr sClientPut(const char*, void*)
{
    // The link writes whole packets: the server takes each frame as one packet.
    return aErrUnimplemented;
}

aErr sClientWrite(const char* data, size_t length, void* pointer)
{
    ClientContext* context = static_cast<ClientContext*>(pointer);
    if (!sValid(context) || (data == nullptr && length != 0)) {
        return aErrParam;
    }
    zframe_t* frame = zframe_new(data, length);
    if (frame == nullptr) {
        return aErrMemory;
    }
    const int error = sSend(frame, context->outgoingBound);
    zframe_destroy(&frame);
    if (error != 0) {
        aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "--Client send error outgoing->frontend: %d\n", error);
        return aErrWrite;
    }
    return aErrNone;
}

aErr sClientDelete(void* pointer)
{
    ClientContext* context = static_cast<ClientContext*>(pointer);
    if (!sValid(context)) {
        return aErrIO;
    }
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client delete: start");
    sFree(context);
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client delete: end");
    return aErrNone;
}

// Binds one DEALER of a pair to an ephemeral loopback port and connects the other to it.
aErr sMakePair(zsock_t** bound, zsock_t** connected, int* port, const char* name)
{
    const aErr err = aCzmq_MakePair(bound, connected, port);
    if (err == aErrConnection) {
        aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "client: %s connecting fail", name);
    }
    if (err != aErrNone) {
        return err;
    }
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "%s connected to port: %d\n", name, *port);
    return aErrNone;
}

aErr sBuild(ClientContext* context, uint32_t address, uint16_t port)
{
    aErr err = sMakePair(&context->outgoingBound, &context->outgoingConnected, &context->outgoingPort, "outgoing");
    if (err != aErrNone) {
        return err;
    }
    err = sMakePair(&context->incomingBound, &context->incomingConnected, &context->incomingPort, "incoming");
    if (err != aErrNone) {
        return err;
    }

    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) {
        return aErrParam;
    }
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "aStream_CreateClient address: %s\n", text);
    context->server = zsock_new(ZMQ_DEALER);
    if (context->server == nullptr) {
        return aErrMemory;
    }
    const int rc = zsock_connect(context->server, "tcp://%s:%u", text, static_cast<unsigned>(port));
    if (rc != 0) {
        aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client connected to port: %u - rc: %d\n", static_cast<unsigned>(port), rc);

    context->poller = zpoller_new(context->incomingBound, nullptr);
    if (context->poller == nullptr) {
        return aErrMemory;
    }
    zpoller_set_nonstop(context->poller, true);
    // zactor_new returns once the task has signalled that it runs.
    context->broker = zactor_new(sBrokerTask, context);
    if (context->broker == nullptr) {
        return aErrResource;
    }
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    aCzmq_KeepSignals();
    ClientContext* context = new (std::nothrow) ClientContext;
    if (context == nullptr) {
        return aErrMemory;
    }
    const aErr err = sBuild(context, address, port);
    if (err != aErrNone) {
        sFree(context);
        return err;
    }
    aStream made = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, context);
    if (made == nullptr) {
        sFree(context);
        return aErrResource;
    }
    *stream = made;
    return aErrNone;
}
