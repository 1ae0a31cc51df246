#pragma once

// What the link table (aLink.cpp), the packet pumps (aLinkPump.cpp) and the packet-log
// functions (aLinkPacketDebug.cpp) share. Not for callers of the link layer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "aLink.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aPacketLog.h"
#include "aRest.h"
#include "aStream.h"
#include "aThread.h"

// The sharing server running on a link; made by the server's own module.
struct aServer;

// Called with bit 0 of each heartbeat answer's second data byte.
typedef void (*aLinkHeartbeatCallback)(bool);

// Sync states of the inbound pump.
constexpr int32_t kSyncStateIdle = 0;
constexpr int32_t kSyncStateStart = 1;
constexpr int32_t kSyncStateByte1 = 2;
constexpr int32_t kSyncStateByte2 = 3;
constexpr int32_t kSyncStateByte3 = 4;
constexpr int32_t kSyncStateByte4 = 5;

// Heartbeat states: idle, or answering an "up" (x = 0) or "down" (x = 1) heartbeat.
constexpr int32_t kHeartbeatIdle = 0;
constexpr int32_t kHeartbeatUp = 2;
constexpr int32_t kHeartbeatDown = 3;

// While synchronising, requests go out again only after the device stayed silent this long.
constexpr uint64_t kSyncQuietMs = 1000;

struct aLinkObject {
    uint16_t check = 0;
    int32_t id = 0;

    // Read by both pumps and by callers polling the link.
    std::atomic<bool> running{false};
    std::atomic<int32_t> status{aLINK_STATUS_STOPPED};

    // Replaced only while the pumps are stopped (init, reset, destroy), but read by
    // callers at any time.
    std::atomic<uint64_t> inFifo{0};
    std::atomic<uint64_t> outFifo{0};

    // Owned by the inbound pump while it runs; by the life-cycle owner otherwise.
    aPacket* assembly = nullptr;
    int32_t heartbeatState = kHeartbeatIdle;
    int32_t syncState = kSyncStateIdle;
    uint8_t syncAddress = 1;
    uint64_t lastByteMs = 0;      // monotonic: last byte received
    uint64_t lastSyncStartMs = 0; // monotonic: last time sync requests were queued
    std::atomic<aLinkHeartbeatCallback> heartbeatCallback{nullptr};

    // Used only by the pumps while running, and under lifecycleLock otherwise.
    aStream stream = nullptr;
    aThread* inThread = nullptr;
    aThread* outThread = nullptr;
    std::atomic<bool> inStarted{false};
    std::atomic<bool> outStarted{false};

    // The packet log is published to the pumps with release/acquire: its mutex first,
    // then the log, so a pump that sees the log also finds the mutex. Both are taken
    // down only under the mutex (the log) or at the object's end (the mutex).
    std::atomic<aPacketLog*> log{nullptr};
    std::atomic<aMutex*> logMutex{nullptr};
    int32_t logSize = 0; // under configLock

    // The filter and its ref change only under userFilterMutex, which the inbound pump
    // holds around each call of the filter. The mutex is made with the object and lives
    // as long as it.
    aLinkPacketFilter userFilter = nullptr;
    void* userFilterRef = nullptr;
    aMutex* userFilterMutex = nullptr;

    // Serialises writes to the stream: a sender's own (aLink_Send) and the outbound pump's.
    // The pump takes packets off the outbound FIFO only while it holds this lock, so a
    // sender that finds the FIFO empty under it knows nothing is waiting to leave first.
    // The stream is replaced or destroyed only under it as well.
    std::mutex writeLock;
    // Whether senders write for themselves: on the library's own transports, whose writes
    // are bounded. A stream a caller made may take any time to write, which its pump
    // bears rather than the sender. Set at creation.
    bool sendersWrite = false;

    // The stream's reader: the inbound pump, or a caller awaiting a packet. Over a stream
    // whose reads can be bounded (callersRead, set at start), an awaiting caller reads the
    // stream itself, running each byte through the pump's own step, so that a reply wakes
    // only the thread that waits for it rather than the pump and then that thread. The pump
    // leaves the stream to callers while one awaits, and for a moment after the last one
    // ended (so that a caller awaiting one reply after another keeps it), resting in
    // callersQuiet meanwhile. Each caller that ends an await puts the end of that rest off
    // (without waking the pump) when it is near, so the pump wakes once the callers have
    // been quiet for that moment, not again and again while they go on: whenever no caller
    // reads, the pump does, so input never waits for a caller to come back. A caller that
    // finds the pump reading waits in roleFree until it lets the lock go (after the byte it
    // reads, and then it rests); one that finds another caller reading waits on the FIFO,
    // where that caller puts what is not its own. Whoever reads holds readLock, and the
    // stream is replaced or destroyed only under it as well.
    std::mutex readLock;
    std::atomic<bool> callersRead{false};
    std::atomic<bool> pumpReading{false};  // the pump holds readLock for a read
    std::atomic<int32_t> roleWanted{0};    // callers waiting in roleFree
    std::mutex roleLock;
    std::condition_variable roleFree;
    std::atomic<int32_t> awaiting{0};      // callers inside an await that may read
    std::atomic<int64_t> lastAwaitNs{0};   // steady clock: when the last such await ended
    std::atomic<uint64_t> packetsIn{0};    // complete packets the reader has handled
    aRest callersQuiet;                   // the pump's rest while callers read
    std::atomic<int64_t> quietEndsNs{0};  // steady clock: when that rest was last set to end

    // Lets the outbound pump (after a write) and aLink_Stop cut short the inbound pump's
    // idle wait, so a reply to what was just sent is read at once.
    std::mutex wakeLock;
    std::condition_variable wake;
    bool wakeRequested = false;

    // Serialises start, stop, init, reset and destroy of this link.
    std::mutex lifecycleLock;
    bool destroyed = false; // under lifecycleLock
    // Serialises making the packet log and changing its size.
    std::mutex configLock;

    aLinkObject() = default;
    aLinkObject(const aLinkObject&) = delete;
    aLinkObject& operator=(const aLinkObject&) = delete;
    ~aLinkObject();
};

struct aLinkEntry {
    int32_t id = 0;
    int32_t linkedId = 0;      // the link a client link serves; destroyed with it
    aServer* server = nullptr; // sharing server on this link
    uint32_t transport = 0;    // USB serial, IPv4 address, serial-port identifier
    int32_t port = 0;
    int32_t clientIndex = 0;
    int32_t type = aLINK_TYPE_STREAM;
    int16_t useCount = 0;      // under the table lock
    std::shared_ptr<aLinkObject> link;
    // What a serial link needs to be opened again by aLink_Reset.
    std::string serialPath;
    int32_t serialBaudIndex = 0;
};

// The entry with this identifier, held for the caller's use; null when there is none.
std::shared_ptr<aLinkEntry> aLink_GetEntry(int32_t id);

// Wakes the inbound pump from its idle wait.
void aLink_Wake(aLinkObject* link);

// Sends a packet to the device: written to the stream at once by the calling thread when
// the link runs and nothing is queued ahead of it, else queued for the outbound pump. The
// result is the put's (a write error loses the packet only, as the pump's would).
aErr aLink_Send(aLinkObject* link, const aPacket* packet);

// Ends the inbound pump's rest while callers read the stream: they stopped, or the stream
// needs what only the pump does (a reconnect, an error pause).
void aLink_Unpark(aLinkObject* link);

// The packet waits of callers: predicate null takes the first packet. Await reads the
// stream on the caller's thread while it may (see readLock), else waits on the FIFO; Get
// first handles what has already arrived at the stream when no one else reads it.
// A wait made of several awaits (aLink_AwaitFirst's slices) passes the same cursor to each,
// so that no packet its predicate rejected is tested again (see aPacketFifo_AwaitFirstAfter).
struct aLinkAwaitCursor {
    uint64_t fifo = 0;       // the FIFO the cursor belongs to (a reset makes new ones)
    uint64_t nextToTest = 0;
};
aPacket* aLink_CallerAwait(aLinkObject* link, aPacketPredicate predicate, void* ref, uint64_t ms,
                           aLinkAwaitCursor* cursor = nullptr);
aPacket* aLink_CallerGet(aLinkObject* link, aPacketPredicate predicate, void* ref);

// Queues [0xAF][1][on] on the link's outbound FIFO.
aErr aLink_QueueForceRoute(aLinkObject* link, bool on);

// Pumps (aLinkPump.cpp). The thread functions take the link object.
void* sInPipeProcess(void* link);
void* sOutPipeProcess(void* link);
void sStartSync(aLinkObject* link);
// Writes what is still queued outbound, without log records, up to the first write
// error; aLink_Stop calls it once the outbound pump has ended, holding writeLock.
void sOutPipeDrain(aLinkObject* link);
bool drainAll(const aPacket* packet, void* ref);

// The inbound pump without its thread: sInPipeBegin is its start, sInPipeStep handles
// the outcome of one one-byte read (byte is meaningful only when result is aErrNone).
void sInPipeBegin(aLinkObject* link);
void sInPipeStep(aLinkObject* link, aErr result, uint8_t byte);

// Puts a record of the packet's wire bytes in the link's log, when it has one.
void aLink_LogPacket(aLinkObject* link, uint8_t direction, const aPacket* packet);
