#include "aStream.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>

#include "aDebug.h"
#include "aCzmq.h"
#include "aTime.h"

// The client stream of a sharing server. The server is a ROUTER; this side is one DEALER
// that the link's two pumps share (aCzmqShared): the outbound pump sends each packet on it
// as it writes, the inbound pump receives on it. No thread stands between the pumps and
// the socket, so a packet costs no hand-over on its way out or in. A frame from the server
// holds one packet [address][length][data] or a batch of them; the get hands its bytes
// out in order. An awaiting caller of the link may take the inbound pump's place and read
// here itself (aStream_ReadWithin).

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kClientCheck = 0xC11E;
constexpr auto kGetWait = std::chrono::milliseconds(1000);
constexpr int kSendAttempts = 100;
constexpr uint64_t kSendRetryMs = 1;

struct ClientContext {
    uint16_t check = kClientCheck;
    aCzmqShared server;
    // The reader's alone: the inbound pump, or an awaiting caller in its place.
    zframe_t* current = nullptr; // the frame being handed out
    size_t position = 0;
    size_t size = 0;
};

bool sValid(const ClientContext* context)
{
    return context != nullptr && context->check == kClientCheck && context->server.socket != nullptr;
}

void sFree(ClientContext* context)
{
    context->server.close();
    zframe_destroy(&context->current);
    context->check = 0;
    delete context;
}

// Waits until deadline for a frame with at least one byte and makes it current. The wait
// sleeps from the start rather than watch for a reply that is due: a watching thread
// holds a core that the request's other threads need, and on a loaded machine one that
// yields gets its core back only after a whole time slice.
aErr sNextFrame(ClientContext* context, Clock::time_point deadline)
{
    for (;;) {
        int error = 0;
        zframe_t* frame = context->server.receiveFrame(deadline, &error);
        if (frame == nullptr) {
            if (error != 0) {
                aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client receive error: %s\n", zmq_strerror(error));
                return aErrIO;
            }
            return aErrNotReady;
        }
        // An empty frame carries no byte: it is dropped and the wait goes on, within the
        // same bound.
        if (zframe_size(frame) == 0) {
            zframe_destroy(&frame);
            continue;
        }
        context->current = frame;
        context->position = 0;
        context->size = zframe_size(frame);
        return aErrNone;
    }
}

// The next byte, waiting until deadline for a frame when none is current.
aErr sClientTake(ClientContext* context, char* byte, Clock::time_point deadline)
{
    if (!sValid(context) || byte == nullptr) {
        return aErrParam;
    }
    if (context->current == nullptr) {
        const aErr err = sNextFrame(context, deadline);
        if (err != aErrNone) {
            return err;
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

aErr sClientGet(char* byte, void* pointer)
{
    return sClientTake(static_cast<ClientContext*>(pointer), byte, Clock::now() + kGetWait);
}

aErr sClientGetWithin(char* byte, int ms, void* pointer)
{
    return sClientTake(static_cast<ClientContext*>(pointer), byte, Clock::now() + std::chrono::milliseconds(ms));
}

aErr sClientPut(const char*, void*)
{
    // The link writes whole packets: the server takes each frame as one packet.
    return aErrUnimplemented;
}

// Sends the frame without blocking, a bounded number of times 1 ms apart; the frame stays
// the caller's. 0 or the last ZeroMQ error.
int sSend(ClientContext* context, zframe_t* frame)
{
    int error = 0;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(context->server.lock);
            zframe_t* sending = frame;
            const int rc = zframe_send(&sending, context->server.socket, ZFRAME_REUSE | ZFRAME_DONTWAIT);
            error = rc == 0 ? 0 : zmq_errno();
            if (error == 0) {
                // A reply is on its way: a sleeping receiver wakes now, while the request
                // travels, so that the reply's wake-up is a cheap one (see wakeReceiver).
                context->server.wakeReceiver();
            } else {
                // The attempt may have taken the signal of a frame that came in meanwhile.
                context->server.wakeReceiverIfInput();
            }
        }
        if (error == 0) {
            return 0;
        }
        if (attempt + 1 < kSendAttempts) {
            aTime_MSSleep(kSendRetryMs);
        }
    }
    return error != 0 ? error : -1;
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
    const int error = sSend(context, frame);
    zframe_destroy(&frame);
    if (error != 0) {
        aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "--Client send error outgoing->frontend: %d\n", error);
        aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "(%s)\n", zmq_strerror(error));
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

aErr sBuild(ClientContext* context, uint32_t address, uint16_t port)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) {
        return aErrParam;
    }
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "aStream_CreateClient address: %s\n", text);
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (socket == nullptr) {
        return aErrMemory;
    }
    const aErr opened = context->server.open(socket);
    if (opened != aErrNone) {
        return opened;
    }
    const int rc = zsock_connect(context->server.socket, "tcp://%s:%u", text, static_cast<unsigned>(port));
    if (rc != 0) {
        aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
        return aErrConnection;
    }
    aDEBUG_PRINTF(aDEBUG_ZMQ_CLIENT, "Client connected to port: %u - rc: %d\n", static_cast<unsigned>(port), rc);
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
    aStream_OfferReadWithin(sClientGet, sClientGetWithin);
    if (made == nullptr) {
        sFree(context);
        return aErrResource;
    }
    *stream = made;
    return aErrNone;
}
