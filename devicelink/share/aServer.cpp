#include "aServer.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "aDebug.h"
#include "aDiscovery.h"
#include "aLinkInternal.h"
#include "aLinkSpec.h"
#include "aMulticast.h"
#include "aPacketFifo.h"
#include "aCzmq.h"
#include "aServerDiscovery.h"
#include "aTime.h"
#include "zBeaconInterface.h"

namespace {

constexpr int kPollMs = 1000;
// How long the sync worker waits for each response of the device.
constexpr uint64_t kResponseWaitMs = 2000;
// It waits in slices this long so that a destroy need not wait out a silent device.
constexpr uint64_t kAwaitSliceMs = 50;
// A multi-packet response is numbered in 7 bits: more pieces than that is a device gone
// wrong, and the worker stops taking them.
constexpr size_t kMaxResponses = 128;
// Requests queued for the sync worker, at most: as many as a ZeroMQ socket would hold.
constexpr size_t kMaxRequests = 1000;
// The broker takes at most this many client messages before it looks at its other inputs.
constexpr int kClientBatch = 64;

// A client's multi-packet (UEIBytes) request is collected until its last piece; a pool
// that never completes is dropped after this many further UEI requests from anyone.
constexpr int32_t kPoolTimeToLive = 2000;

constexpr size_t kStreamBufferSize = 4096;
// A batch leaves once it holds more than this; with records of at most 30 bytes the
// buffer never overflows.
constexpr size_t kStreamFlushAbove = 4065;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableLength = 7;

// Frames are [address][length][data]: 2 to 30 bytes.
constexpr size_t kMinFrame = 2;
constexpr size_t kMaxFrame = 2 + aPACKET_MAX_DATA;
// ZeroMQ refuses (and disconnects) a peer whose message is longer than this, so an
// untrusted client cannot make the server hold large messages.
constexpr int64_t kMaxClientMessage = 256;

constexpr int kFlushSignal = 5;

// Discovery (the rest is in aServerDiscovery.h): how long the beacon publishes after a
// search was heard.
constexpr uint64_t kPublishMs = 2000;
// A multicast receive that fails faster than this did not wait: pause before the next.
constexpr uint64_t kQuickFailureMs = 500;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

using ClientId = std::vector<uint8_t>;

struct Pool {
    ClientId id;
    std::vector<aPacket> packets;
    uint8_t last = 0;
    int32_t ttl = kPoolTimeToLive;
};

} // namespace

struct aServer {
    // The served link; holding the entry keeps its link object alive as long as the server.
    std::shared_ptr<aLinkEntry> entry;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t address = 0;
    // Broker only.
    uint64_t publishTime = 0;
    bool publishing = false;
    zactor_t* broker = nullptr;
    zactor_t* syncWorker = nullptr;
    zactor_t* discovery = nullptr;
    bool beaconMode = false;
    uint16_t port = 0;
    // The clients' ROUTER. The broker receives on it; the sync worker sends each response
    // on it itself, so that a reply crosses no other thread on its way out.
    aCzmqShared router;
    zsock_t* streamFront = nullptr; // bound: the broker's end
    zsock_t* streamBack = nullptr;  // connected: the stream filter's end (inbound pump)
    int streamPort = 0;
    // The stream filter's, on the link's inbound pump.
    uint8_t streamBuffer[kStreamBufferSize] = {};
    uint16_t streamFill = 0;
    uint32_t answerAddress = 0;
    // Broker only.
    std::list<Pool> pools;
    // Requests for the sync worker, oldest first.
    std::mutex requestLock;
    std::condition_variable requestReady;
    std::deque<aPacket> requests;
    // Under requestLock: a request runs, on the sync worker or the broker (see sForward).
    bool running = false;
    // The clients waiting for a response, in request order: the broker adds each client
    // as it hands its request over, the sync worker takes them as responses come.
    std::mutex replyLock;
    std::deque<ClientId> replies;
    int16_t expected = 0; // under replyLock
    // Tells the sync worker to stop waiting for a response, the multicast worker to wait
    // for its end.
    std::atomic<bool> stopping{false};
    // The multicast port held, set by the multicast worker; 0 when none.
    std::atomic<uint16_t> discoveryPort{0};
    // The actors' front ends are used by whoever flushes or destroys; one at a time.
    std::mutex pipeLock;
};

namespace {

std::string sText(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) {
        return std::string();
    }
    return std::string(text);
}

// One packet as the bytes of one frame, [address][length][data]; their count.
size_t sWireOf(const aPacket& packet, uint8_t (&wire)[kMaxFrame])
{
    const uint8_t length = std::min(packet.length, aPACKET_MAX_DATA);
    wire[0] = packet.address;
    wire[1] = length;
    std::memcpy(wire + 2, packet.data, length);
    return 2u + length;
}

// A frame is a packet only when its length byte says exactly how many data bytes follow:
// anything else from a peer is refused rather than guessed at.
bool _zFrame_To_aPacket(const uint8_t* bytes, size_t size, aPacket* packet)
{
    if (bytes == nullptr || size < kMinFrame || size > kMaxFrame || bytes[1] != size - 2) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        return false;
    }
    *packet = aPacket{};
    packet->check = aPACKET_CHECK;
    packet->address = bytes[0];
    packet->length = bytes[1];
    packet->bytesReceived = static_cast<uint8_t>(size);
    std::memcpy(packet->data, bytes + 2, packet->length);
    return true;
}

// Whether the device answers this packet. The broker queues a client for a reply and the
// sync worker awaits one by this same test, so the two never disagree about who is next.
bool _isResponseRequired(const aPacket& packet)
{
    if (packet.address == aPACKET_ADDRESS_FORCE_ROUTE) {
        return false;
    }
    return !(aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) && aUEI_getBytesContinue(&packet) != 0);
}

// Sends bytes as one frame; 0, or -1 when ZeroMQ would not take it.
int sSendBytes(zsock_t* socket, const uint8_t* bytes, size_t size, int flags)
{
    zframe_t* frame = zframe_new(bytes, size);
    if (frame == nullptr) {
        return -1;
    }
    const int rc = zframe_send(&frame, socket, flags);
    zframe_destroy(&frame); // still here only when the send failed
    return rc;
}

// [id][bytes] to one client. False only when the client is gone (the ROUTER knows no such
// peer any more); a client that is there but not reading just misses the message.
bool sSendToClient(aServer* server, const ClientId& id, const uint8_t* bytes, size_t size)
{
    std::lock_guard<std::mutex> lock(server->router.lock);
    bool there = true;
    if (sSendBytes(server->router.socket, id.data(), id.size(), ZFRAME_MORE | ZFRAME_DONTWAIT) != 0 ||
        sSendBytes(server->router.socket, bytes, size, ZFRAME_DONTWAIT) != 0) {
        const int error = zmq_errno();
        there = error != EHOSTUNREACH;
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to send to client: %s\n", zmq_strerror(error));
    }
    server->router.wakeReceiverIfInput();
    return there;
}

linkSpec sAdvertised(const aServer* server)
{
    linkSpec spec{};
    spec.type = AETHER;
    // Searchers look devices up by their serial number, never by this process's table.
    spec.serialNumber = server->entry->transport;
    spec.model = server->model.load();
    spec.address = server->answerAddress;
    spec.port = server->port;
    return spec;
}

// ---- broker ----

struct Broker {
    aServer* server;
    // In beacon mode the discovery actor; the broker never looks at a multicast worker.
    zactor_t* beacon;
    std::vector<ClientId> subscribers;
};

// Queues a request for the sync worker; false when its queue is full.
bool sQueueRequest(aServer* server, const aPacket& packet)
{
    {
        std::lock_guard<std::mutex> lock(server->requestLock);
        if (server->requests.size() >= kMaxRequests) {
            return false;
        }
        try {
            server->requests.push_back(packet);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    server->requestReady.notify_one();
    return true;
}

void sRunRequest(aServer* server, const aPacket& packet);

// The request that ran is over.
void sRan(aServer* server)
{
    std::lock_guard<std::mutex> queue(server->requestLock);
    server->running = false;
}

// Hands a packet to the sync worker. The client waits for a reply only when the worker
// will await one, and only when the worker has the packet. Its place is taken under the
// reply lock, which the worker needs to answer, so that even a quick response finds it.
void sForward(Broker& broker, const aPacket& packet, const ClientId& id)
{
    aServer* server = broker.server;
    if (packet.address == aPACKET_ADDRESS_FORCE_ROUTE && packet.length == 1) {
        // Routing is the local link's business; a remote client must not turn it off.
        aDEBUG_PRINTF(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
        return;
    }
    const bool required = _isResponseRequired(packet);
    std::unique_lock<std::mutex> replies(server->replyLock);
    try {
        if (required) {
            server->replies.push_back(id);
        }
    } catch (const std::bad_alloc&) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to send packet out!");
        return;
    }
    // With nothing queued and the sync worker idle, the broker runs the request itself:
    // one thread fewer to wake on the request's way to the device. Not when this thread
    // has work that must not wait behind a slow device: stream batches for subscribers, or
    // a beacon's searchers. Other clients' messages wait in the ROUTER meanwhile, as their
    // requests would have waited in the queue.
    if (broker.subscribers.empty() && broker.beacon == nullptr) {
        std::unique_lock<std::mutex> queue(server->requestLock);
        if (server->requests.empty() && !server->running) {
            server->running = true;
            queue.unlock();
            replies.unlock();
            sRunRequest(server, packet);
            sRan(server);
            return;
        }
    }
    if (!sQueueRequest(server, packet)) {
        if (required) {
            server->replies.pop_back();
        }
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to send packet out!");
    }
}

// Every UEI request ages the pending pools; one already at 0 is given up.
void sAgePools(aServer* server)
{
    for (auto it = server->pools.begin(); it != server->pools.end();) {
        if (it->ttl <= 0) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "setUEIBytes is stale, destroying");
            it = server->pools.erase(it);
        } else {
            --it->ttl;
            ++it;
        }
    }
}

// A multi-packet request reaches the device only once complete, as one run of packets, so
// another client's request cannot fall between its pieces. True when the packet was taken
// (or dropped) here.
bool sPoolPacket(Broker& broker, const aPacket& packet, const ClientId& id)
{
    aServer* server = broker.server;
    sAgePools(server);
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    const bool more = aUEI_getBytesFullPacket(&packet) && aUEI_getBytesContinue(&packet) != 0;
    auto pool = std::find_if(server->pools.begin(), server->pools.end(), [&](const Pool& p) { return p.id == id; });
    if (pool != server->pools.end()) {
        if (sequence != pool->last + 1) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
            return true;
        }
        pool->packets.push_back(packet);
        if (more) {
            pool->last = sequence;
            return true;
        }
        for (const aPacket& piece : pool->packets) {
            sForward(broker, piece, id);
        }
        server->pools.erase(pool);
        return true;
    }
    if (packet.length == aPACKET_MAX_DATA && more && sequence == 0) {
        try {
            Pool started;
            started.id = id;
            started.packets.push_back(packet);
            server->pools.push_back(std::move(started));
        } catch (const std::bad_alloc&) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to keep setUEIBytes");
        }
        return true;
    }
    return false;
}

void sHandleClient(Broker& broker, zmsg_t* message)
{
    // Exactly [identity][frame]; anything else is not a client of ours speaking.
    if (zmsg_size(message) != 2) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Dropping message of %d frames\n", static_cast<int>(zmsg_size(message)));
        zmsg_destroy(&message);
        return;
    }
    zframe_t* idFrame = zmsg_first(message);
    zframe_t* frame = zmsg_next(message);
    aPacket packet;
    if (!_zFrame_To_aPacket(zframe_data(frame), zframe_size(frame), &packet)) {
        zmsg_destroy(&message);
        return;
    }
    ClientId id;
    try {
        id.assign(zframe_data(idFrame), zframe_data(idFrame) + zframe_size(idFrame));
    } catch (const std::bad_alloc&) {
        zmsg_destroy(&message);
        return;
    }
    zmsg_destroy(&message);

    if (packet.length == kStreamEnableLength && packet.data[0] == kStreamCommand) {
        if (packet.data[1] == kStreamEnableOption) {
            if (std::find(broker.subscribers.begin(), broker.subscribers.end(), id) == broker.subscribers.end()) {
                try {
                    broker.subscribers.push_back(id);
                    aDEBUG_PRINTF(aDEBUG_SERVER, "Added stream entry");
                } catch (const std::bad_alloc&) {
                }
            }
        } else {
            aDEBUG_PRINTF(aDEBUG_SERVER, "unknown stream enable: %d\n", packet.data[1]);
        }
    }
    if (aUEI_isUEIPayload(&packet) && sPoolPacket(broker, packet, id)) {
        return;
    }
    sForward(broker, packet, id);
}

void sHandleStreamBatch(Broker& broker)
{
    aServer* server = broker.server;
    zframe_t* batch = zframe_recv(server->streamFront);
    if (batch == nullptr) {
        return;
    }
    // A subscriber that has gone is dropped here: clients come and go, the list must not
    // keep them all.
    std::erase_if(broker.subscribers, [&](const ClientId& id) {
        if (sSendToClient(server, id, zframe_data(batch), zframe_size(batch))) {
            return false;
        }
        aDEBUG_PRINTF(aDEBUG_SERVER, "Removed stream entry");
        return true;
    });
    zframe_destroy(&batch);
}

void sHandleBeacon(Broker& broker)
{
    aServer* server = broker.server;
    zmsg_t* message = zmsg_recv(broker.beacon);
    if (message == nullptr) {
        return;
    }
    if (server->model.load() == 0) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.");
        zmsg_destroy(&message);
        return;
    }
    char* sender = zmsg_popstr(message);
    zframe_t* text = zmsg_pop(message);
    if (text != nullptr && zframe_size(text) == kBeaconTextLength &&
        std::memcmp(zframe_data(text), kBeaconText, kBeaconTextLength) == 0) {
        if (!server->publishing) {
            const linkSpec spec = sAdvertised(server);
            zsock_send(broker.beacon, "sbi", "PUBLISH", reinterpret_cast<const byte*>(&spec), sizeof spec,
                       kBeaconIntervalMs);
            server->publishing = true;
            aDEBUG_PRINTF(aDEBUG_SERVER, "Beacon publishing to %s\n", sender != nullptr ? sender : "?");
        }
        // Answered for as long as searchers keep asking.
        server->publishTime = aTime_GetMonotonicMSTicks();
    }
    zstr_free(&sender);
    zframe_destroy(&text);
    zmsg_destroy(&message);
}

// Takes the client messages waiting on the ROUTER, at most kClientBatch; how many it took.
int sTakeClients(Broker& broker)
{
    aServer* server = broker.server;
    int taken = 0;
    while (taken < kClientBatch) {
        zmsg_t* message = nullptr;
        {
            std::lock_guard<std::mutex> lock(server->router.lock);
            message = zmsg_recv(server->router.socket); // returns at once: see aCzmqShared
        }
        if (message == nullptr) {
            break;
        }
        ++taken;
        sHandleClient(broker, message);
    }
    return taken;
}

void _serverWorker_broker(zsock_t* pipe, void* argument)
{
    aServer* server = static_cast<aServer*>(argument);
    Broker broker{server, server->beaconMode ? server->discovery : nullptr, {}};
    // The pipe, the stream pair and the beacon are the broker's alone and polled as ZeroMQ
    // sockets; the ROUTER, shared with the sync worker, by its descriptors (aCzmqShared).
    zmq_pollitem_t items[5] = {};
    items[0] = zmq_pollitem_t{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0};
    items[1] = zmq_pollitem_t{zsock_resolve(server->streamFront), 0, ZMQ_POLLIN, 0};
    server->router.pollItems(items + 2);
    int count = 4;
    if (broker.beacon != nullptr) {
        items[count++] = zmq_pollitem_t{zsock_resolve(broker.beacon), 0, ZMQ_POLLIN, 0};
    }
    zsock_signal(pipe, 0);
    // The broker sleeps as soon as it finds nothing: a thread that spins for the next
    // message holds a core the others need for this request, and on a loaded machine a
    // spinner that yields gets its core back only after a whole time slice, far longer
    // than the wake-up it saves. The sleep is settled before the look (see aCzmqShared).
    for (;;) {
        server->router.receiverSleeping = true;
        const int taken = sTakeClients(broker);
        const bool sleep = taken == 0;
        server->router.receiverSleeping = sleep;
        const int ready = zmq_poll(items, count, sleep ? kPollMs : 0);
        server->router.receiverSleeping = false;
        if (ready < 0) {
            if (zmq_errno() == ETERM) {
                break;
            }
            continue;
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            const int signal = aCzmq_TakeSignal(pipe);
            if (signal != kFlushSignal) {
                break;
            }
            aDEBUG_PRINTF(aDEBUG_SERVER, "Flushing FIFO");
            std::lock_guard<std::mutex> replies(server->replyLock);
            server->replies.clear();
            server->expected = 0;
        }
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            sHandleStreamBatch(broker);
        }
        if ((items[3].revents & ZMQ_POLLIN) != 0) {
            server->router.takeWake();
        }
        if (count > 4 && (items[4].revents & ZMQ_POLLIN) != 0) {
            sHandleBeacon(broker);
        }
        if (server->publishing && aTime_GetMonotonicMSTicks() - server->publishTime > kPublishMs) {
            zstr_sendx(broker.beacon, "SILENCE", nullptr);
            server->publishing = false;
            aDEBUG_PRINTF(aDEBUG_SERVER, "Beacon silenced");
        }
    }
    aDEBUG_PRINTF(aDEBUG_SERVER, "broker task exit");
}

// ---- sync worker ----

// The two outcomes of a request for the reply queue, applied in the order the worker
// meets them. The head of the queue is the client whose request the worker ran: with
// SERVER_CMD_INCOMING_PACKETS it stays there for count responses, with
// SERVER_CMD_DROPPED_PACKET it loses its place. Call with replyLock held.
void sDeliverCommand(aServer* server, uint8_t command, uint16_t count)
{
    if (server->replies.empty()) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "no id to pop");
        return;
    }
    if (command == SERVER_CMD_INCOMING_PACKETS) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Num packets coming: %d\n", static_cast<int>(count));
        // The head stays for the first response; one more place for each further one.
        try {
            for (uint16_t i = 1; i < count; ++i) {
                server->replies.push_front(server->replies.front());
            }
        } catch (const std::bad_alloc&) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to keep the client for its responses");
        }
        server->expected = static_cast<int16_t>(std::min<int>(count, 0x7FFF));
        if (count == 0) {
            server->replies.pop_front();
        }
        return;
    }
    server->replies.pop_front();
    aDEBUG_PRINTF(aDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(server->replies.size()));
}

// One response to the client at the head of the reply queue. Call with replyLock held.
void sDeliverResponse(aServer* server, const aPacket& response)
{
    if (server->replies.empty()) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "no id to pop");
        return;
    }
    const ClientId id = std::move(server->replies.front());
    server->replies.pop_front();
    uint8_t wire[kMaxFrame];
    const size_t size = sWireOf(response, wire);
    sSendToClient(server, id, wire, size);
    if (server->expected == 0) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Error, sending more packets then expected");
    } else {
        --server->expected;
    }
}

// The next inbound packet of the link within ms, or null (also once the server stops).
aPacket* sAwaitInbound(aServer* server, uint64_t ms)
{
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + ms;
    while (!server->stopping.load()) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) {
            break;
        }
        // Read each time: a reset of the link makes new FIFOs.
        aLinkObject* link = server->entry->link.get();
        const uint64_t slice = std::min(deadline - now, kAwaitSliceMs);
        if (link->inFifo.load() == 0) {
            aTime_MSSleep(slice);
            continue;
        }
        // As any awaiting caller of the link, the worker reads the device itself while the
        // link lets it: the response then crosses no other thread on its way in.
        aPacket* packet = aLink_CallerAwait(link, nullptr, nullptr, slice);
        if (packet != nullptr) {
            return packet;
        }
    }
    return nullptr;
}

void sRunRequest(aServer* server, const aPacket& packet)
{
    const bool required = _isResponseRequired(packet);
    const aErr err = aLink_Send(server->entry->link.get(), &packet);
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
        // Only a request the broker queued a client for has a place to give up.
        if (required) {
            std::lock_guard<std::mutex> replies(server->replyLock);
            sDeliverCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        }
        return;
    }
    if (!required) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "don't wait on this packet");
        return;
    }
    std::vector<aPacket*> responses;
    responses.reserve(kMaxResponses);
    while (responses.size() < kMaxResponses) {
        aPacket* response = sAwaitInbound(server, kResponseWaitMs);
        if (response == nullptr) {
            break;
        }
        responses.push_back(response);
        if (!(aUEI_isUEIPayload(response) && aUEI_getBytesFullPacket(response) && aUEI_getBytesContinue(response))) {
            break;
        }
    }
    std::lock_guard<std::mutex> replies(server->replyLock);
    if (responses.empty()) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to AWAIT packet");
        sDeliverCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sDeliverCommand(server, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(responses.size()));
    for (aPacket*& response : responses) {
        sDeliverResponse(server, *response);
        aPacket_Destroy(&response);
    }
}

// The next request, or false when none came within wait or the server is stopping. The
// worker sleeps for it at once, for the broker's reason. A request taken is marked as
// running before the queue is let go: the broker, which runs a request itself only when
// the queue is empty and none runs, never goes ahead of it.
bool sTakeRequest(aServer* server, aPacket* request, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(server->requestLock);
    server->requestReady.wait_for(lock, wait,
                                  [server] { return !server->requests.empty() || server->stopping.load(); });
    if (server->stopping.load() || server->requests.empty()) {
        return false;
    }
    *request = server->requests.front();
    server->requests.pop_front();
    server->running = true;
    return true;
}

void _serverWorker_syncCommands(zsock_t* pipe, void* argument)
{
    aServer* server = static_cast<aServer*>(argument);
    zsock_signal(pipe, 0);
    // Requests come through the request queue, the end through `stopping`, which the
    // destroy sets (waking the queue) before it tells the pipe.
    while (!server->stopping.load()) {
        aPacket request;
        if (sTakeRequest(server, &request, std::chrono::milliseconds(kPollMs))) {
            sRunRequest(server, request);
            sRan(server);
        }
    }
    zsock_set_rcvtimeo(pipe, kPollMs);
    aCzmq_TakeSignal(pipe);
}

// ---- stream filter (on the link's inbound pump) ----

void sSendStreamBatch(aServer* server)
{
    if (sSendBytes(server->streamBack, server->streamBuffer, server->streamFill, ZFRAME_DONTWAIT) != 0) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to send stream batch: %s\n", zmq_strerror(zmq_errno()));
    }
    server->streamFill = 0;
}

bool _streamingPacketFilter(const aPacket* packet, void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    if (!aVALIDPACKET(packet) || server == nullptr) {
        return false;
    }
    if (aUEI_isStreamPacket(packet)) {
        const uint8_t length = std::min(packet->length, aPACKET_MAX_DATA);
        const size_t record = 2u + length;
        if (server->streamFill + record > kStreamBufferSize) {
            sSendStreamBatch(server);
        }
        uint8_t* at = server->streamBuffer + server->streamFill;
        at[0] = packet->address;
        at[1] = length;
        std::memcpy(at + 2, packet->data, length);
        server->streamFill = static_cast<uint16_t>(server->streamFill + record);
        if (server->streamFill > kStreamFlushAbove) {
            sSendStreamBatch(server);
        }
        return true;
    }
    // The device's heartbeat is the clock that sends what is left.
    if (packet->length == 2 && packet->data[0] == 0 && server->streamFill > 0) {
        sSendStreamBatch(server);
    }
    return false;
}

void sInstallFilter(aServer* server)
{
    aLinkObject* link = server->entry->link.get();
    aMutex_Lock(link->userFilterMutex);
    link->userFilter = _streamingPacketFilter;
    link->userFilterRef = server;
    aMutex_Unlock(link->userFilterMutex);
}

// Takes the filter down only when it is still this server's. Once this returns the pump
// no longer calls it, so the stream pair can go.
void sRemoveFilter(aServer* server)
{
    aLinkObject* link = server->entry->link.get();
    if (link->userFilterMutex == nullptr) {
        return;
    }
    aMutex_Lock(link->userFilterMutex);
    if (link->userFilter == _streamingPacketFilter && link->userFilterRef == server) {
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    aMutex_Unlock(link->userFilterMutex);
}

// ---- multicast worker ----

void sCloseMulticast(aMulticastSocket*& receiver, aMulticastSocket*& sender)
{
    if (receiver != nullptr) {
        aMulticast_Destroy(&receiver);
    }
    if (sender != nullptr) {
        aMulticast_Destroy(&sender);
    }
}

// True when the pipe spoke within ms.
bool sPipeSpoke(zpoller_t* poller, zsock_t* pipe, int ms)
{
    void* which = zpoller_wait(poller, ms);
    if (which != pipe) {
        return zpoller_terminated(poller);
    }
    aCzmq_TakeSignal(pipe);
    return true;
}

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* argument)
{
    aServer* server = static_cast<aServer*>(argument);
    in_addr group{};
    inet_pton(AF_INET, kServerGroup, &group);
    aMulticastSocket* receiver = nullptr;
    aMulticastSocket* sender = nullptr;
    // The port held tells searchers a server is here: take the first one free.
    uint16_t offset = 0;
    for (uint16_t tried = 0; tried < kServerPorts && receiver == nullptr; ++tried) {
        receiver = aMulticast_Create(kLoopback, group.s_addr, static_cast<uint16_t>(kServerPortBase + tried), false);
        offset = tried;
    }
    if (receiver != nullptr) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Discovery port offset: %d\n", offset);
        sender = aMulticast_Create(kLoopback, group.s_addr, static_cast<uint16_t>(kServerReplyPortBase + offset), true);
        server->discoveryPort = static_cast<uint16_t>(kServerPortBase + offset);
    }
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    zsock_signal(pipe, 0);
    if (poller == nullptr || receiver == nullptr || sender == nullptr) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "No multicast discovery");
        aCzmq_TakeSignal(pipe);
        zpoller_destroy(&poller);
        sCloseMulticast(receiver, sender);
        return;
    }
    zpoller_set_nonstop(poller, true);
    for (;;) {
        // One byte more than the request, so that a longer datagram is not taken for one.
        uint8_t request[sizeof kServerMagic + 1];
        const uint64_t start = aTime_GetMonotonicMSTicks();
        const int got = aMulticast_Receive(receiver, request, sizeof request);
        if (got == static_cast<int>(sizeof kServerMagic) &&
            std::memcmp(request, &kServerMagic, sizeof kServerMagic) == 0) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "We got the multicast magic value");
            if (server->model.load() != 0) {
                const linkSpec spec = sAdvertised(server);
                const int sent = aMulticast_Send(sender, &spec, sizeof spec);
                aDEBUG_PRINTF(aDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
            } else {
                aDEBUG_PRINTF(aDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.");
            }
        } else if (got >= 0) {
            aDEBUG_PRINTF(aDEBUG_SERVER, "We something else on multicast");
        }
        // The receive itself waits up to a second; the pipe is only looked at, unless the
        // receive failed at once and would otherwise spin, or the server is ending (the
        // end is on its way).
        const bool quickFailure = got < 0 && aTime_GetMonotonicMSTicks() - start < kQuickFailureMs;
        if (sPipeSpoke(poller, pipe, quickFailure || server->stopping.load() ? kPollMs : 0)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    sCloseMulticast(receiver, sender);
}

// Wakes the multicast worker from its receive with a datagram of no meaning, so that a
// destroy need not wait out the receive's second.
void sNudgeMulticast(const aServer* server)
{
    const uint16_t port = server->discoveryPort.load();
    if (port == 0) {
        return;
    }
    in_addr group{};
    inet_pton(AF_INET, kServerGroup, &group);
    aMulticastSocket* nudge = aMulticast_Create(kLoopback, group.s_addr, port, true);
    if (nudge != nullptr) {
        const uint8_t nothing = 0;
        aMulticast_Send(nudge, &nothing, sizeof nothing);
        aMulticast_Destroy(&nudge);
    }
}

// ---- start ----

// Beacon mode: a CZMQ beacon on the chosen interface that listens for searchers.
aErr sStartBeacon(aServer* server, uint32_t firstInterface)
{
    if (server->address == kLoopback || server->address == 0) {
        server->address = firstInterface;
    }
    const std::string text = sText(server->address);
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Setting interface for user: (s)%s - (i)%d\n", text.c_str(),
                  static_cast<int>(server->address));
    // The interface is read when the beacon is configured; the lock keeps a search from
    // changing it meanwhile.
    if (text.empty() || !zBeaconInterface_setAndLock(text.c_str())) {
        return aErrResource;
    }
    server->discovery = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (server->discovery != nullptr) {
        zsock_set_rcvtimeo(server->discovery, kBeaconConfigureWaitMs);
        zsock_send(server->discovery, "si", "CONFIGURE", kBeaconPort);
        hostname = zstr_recv(server->discovery);
    }
    zBeaconInterface_unlock();
    if (hostname == nullptr || hostname[0] == '\0') {
        zstr_free(&hostname);
        return aErrResource;
    }
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "Beacon hostname(Server): %s - Port: %d\n", hostname, kBeaconPort);
    in_addr reported{};
    server->answerAddress = inet_pton(AF_INET, hostname, &reported) == 1 ? reported.s_addr : server->address;
    zstr_free(&hostname);
    zsock_send(server->discovery, "sb", "SUBSCRIBE", kBeaconText, kBeaconTextLength);
    zsock_set_rcvtimeo(server->discovery, kBeaconReceiveMs);
    server->beaconMode = true;
    return aErrNone;
}

aErr sStart(aServer* server)
{
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    if (router == nullptr || server->router.open(router) != aErrNone) {
        return aErrResource;
    }
    zsock_set_maxmsgsize(server->router.socket, kMaxClientMessage);
    // A send to a client that has gone fails (EHOSTUNREACH) instead of vanishing, so that the
    // broker can tell a stream subscriber is no more.
    zsock_set_router_mandatory(server->router.socket, 1);
    // The stream filter sends its batches without waiting, so that a full queue never
    // holds up the link's inbound pump.
    if (aCzmq_MakePair(&server->streamFront, &server->streamBack, &server->streamPort) != aErrNone) {
        return aErrResource;
    }

    uint32_t interfaces[kMaxInterfaces];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "_configureInterface found count: %d\n", static_cast<int>(count));
    if (server->localOnly || count == 0) {
        server->answerAddress = kLoopback;
    } else if (sStartBeacon(server, interfaces[0]) != aErrNone) {
        return aErrResource;
    }

    const std::string bindText = server->localOnly ? std::string("127.0.0.1") : sText(server->address);
    const int port = bindText.empty() ? -1 : zsock_bind(server->router.socket, "tcp://%s:*", bindText.c_str());
    aDEBUG_PRINTF(aDEBUG_DISCOVERY, "_findPortAndBindSocket: %d - %s\n", port, bindText.c_str());
    if (port <= 0) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Could not find open port");
        return aErrResource;
    }
    server->port = static_cast<uint16_t>(port);
    if (server->localOnly) {
        server->address = kLoopback;
    }

    server->broker = zactor_new(_serverWorker_broker, server);
    server->syncWorker = zactor_new(_serverWorker_syncCommands, server);
    if (server->broker == nullptr || server->syncWorker == nullptr) {
        return aErrResource;
    }
    if (!server->beaconMode) {
        server->discovery = zactor_new(_serverWorker_multicastDiscovery, server);
        if (server->discovery == nullptr) {
            return aErrResource;
        }
    }
    sInstallFilter(server);
    // What came in before the server ran answers nobody's request.
    aPacketFifo_DrainPackets(server->entry->link->inFifo.load(), drainAll, nullptr);
    return aErrNone;
}

} // namespace

aServer* aServer_Create(int32_t linkId, uint32_t address, bool localOnly)
{
    auto entry = aLink_GetEntry(linkId);
    if (!entry || !entry->link) {
        aDEBUG_PRINTF(aDEBUG_SERVER, "Could not find device Item");
        return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (server == nullptr) {
        return nullptr;
    }
    server->entry = std::move(entry);
    server->localOnly = localOnly;
    server->address = address != 0 ? address : kLoopback;
    return server;
}

aErr aServer_Start(aServer* server)
{
    if (server == nullptr) {
        return aErrParam;
    }
    aDEBUG_PRINTF(aDEBUG_SERVER, "_initServer:");
    aCzmq_KeepSignals();
    return sStart(server);
}

aErr aServer_Destroy(aServer** pointer)
{
    if (pointer == nullptr || *pointer == nullptr) {
        return aErrParam;
    }
    aServer* server = *pointer;
    *pointer = nullptr;
    aDEBUG_PRINTF(aDEBUG_SERVER, "PIPE! - Task");
    sRemoveFilter(server);
    {
        std::lock_guard<std::mutex> lock(server->requestLock);
        server->stopping = true;
    }
    server->requestReady.notify_all();
    {
        std::lock_guard<std::mutex> pipes(server->pipeLock);
        // zactor_destroy tells each actor to end and waits until it has.
        zactor_destroy(&server->syncWorker);
        zactor_destroy(&server->broker);
        if (!server->beaconMode) {
            sNudgeMulticast(server);
        }
        zactor_destroy(&server->discovery);
    }
    server->router.close();
    zsock_destroy(&server->streamFront);
    zsock_destroy(&server->streamBack);
    server->pools.clear();
    aDEBUG_PRINTF(aDEBUG_SERVER, "server task exit");
    delete server;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port)
{
    if (server == nullptr || port == nullptr) {
        return aErrParam;
    }
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* address)
{
    if (server == nullptr || address == nullptr) {
        return aErrParam;
    }
    *address = server->address;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, int address)
{
    if (server == nullptr) {
        return aErrParam;
    }
    server->moduleAddress = static_cast<uint8_t>(address);
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, int model)
{
    if (server == nullptr) {
        return aErrParam;
    }
    server->model = static_cast<uint8_t>(model);
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server)
{
    aDEBUG_PRINTF(aDEBUG_SERVER, "aServer_FlushFIFO");
    if (server == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> pipes(server->pipeLock);
    if (server->broker == nullptr) {
        return aErrNotReady;
    }
    zsock_signal(server->broker, kFlushSignal);
    return aErrNone;
}
