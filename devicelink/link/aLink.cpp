// The link table. It sits in the link layer, below the sharing server, yet it includes the
// server's header: a link opened with sharing creates its server and the last close destroys
// it, while the server itself runs on links. Only this file crosses that way; the server's
// header declares plain functions and includes nothing of the layers above base.
#include "aLink.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "aDebug.h"
#include "aLinkInternal.h"
#include "aPacketFifo.h"
#include "aServer.h"
#include "aTime.h"

namespace {

constexpr uint32_t kStreamTransport = 0xFFFFFFFF;
constexpr uint64_t kStartWaitMs = 2000;
constexpr uint64_t kSyncWaitMs = 2000;
constexpr uint64_t kPollStepMs = 1;
constexpr uint64_t kSyncSettleMs = 100;
constexpr int kRecreateAttempts = 20;
constexpr uint64_t kRecreatePauseMs = 100;
// aLink_AwaitFirst waits in slices this long so that it notices a stopped link.
constexpr uint64_t kAwaitSliceMs = 50;

constexpr int32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// The table: entries newest first, guarded by the named mutex "aLink_Managed". Neither is
// ever freed, so links still open at exit do not race the static destructors.
struct Table {
    aMutex* mutex = aMutex_Create("aLink_Managed");
    std::mutex fallback; // only when the named mutex could not be made
    std::vector<std::shared_ptr<aLinkEntry>> entries;
    int32_t nextId = 1;
};

Table& sTable()
{
    static Table* table = new Table;
    return *table;
}

class TableLock {
public:
    TableLock() : mTable(sTable())
    {
        if (mTable.mutex == nullptr || aMutex_Lock(mTable.mutex) != aErrNone) {
            mTable.fallback.lock();
            mFallback = true;
        }
    }
    ~TableLock()
    {
        if (mFallback) {
            mTable.fallback.unlock();
        } else {
            aMutex_Unlock(mTable.mutex);
        }
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    Table& mTable;
    bool mFallback = false;
};

// One creation at a time, so two callers asking for the same device at once share one
// link instead of opening it twice.
std::mutex& sCreateLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::shared_ptr<aLinkEntry> sFindLocked(int32_t id)
{
    if (id == 0) {
        return nullptr;
    }
    for (const auto& entry : sTable().entries) {
        if (entry->id == id) {
            return entry;
        }
    }
    return nullptr;
}

std::shared_ptr<aLinkEntry> sCreateEntry(int32_t type, uint32_t transport, int32_t port, int32_t clientIndex = 0)
{
    std::shared_ptr<aLinkEntry> entry;
    try {
        entry = std::make_shared<aLinkEntry>();
        entry->link = std::make_shared<aLinkObject>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    entry->type = type;
    entry->transport = transport;
    entry->port = port;
    entry->clientIndex = clientIndex;
    entry->link->sendersWrite = type != aLINK_TYPE_STREAM;
    // Made with the object so that it exists before any caller can find the entry.
    char name[64];
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(entry->link.get()));
    entry->link->userFilterMutex = aMutex_Create(name);
    if (entry->link->userFilterMutex == nullptr) {
        return nullptr;
    }

    TableLock lock;
    Table& table = sTable();
    // Identifiers are never reused while an entry holds them, and never 0 or negative.
    do {
        entry->id = table.nextId;
        table.nextId = table.nextId < INT32_MAX ? table.nextId + 1 : 1;
    } while (sFindLocked(entry->id) != nullptr);
    entry->link->id = entry->id;
    try {
        table.entries.insert(table.entries.begin(), entry);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return entry;
}

// Finds the newest entry of this type and transport (and port, when asked) and takes one
// more use of it, in one step under the table lock. 0 when there is none; -1 when a
// sharing server runs on it (such a device is reached through the server only).
int32_t sShareExisting(int32_t type, uint32_t transport, bool matchPort, int32_t port, bool refuseServer)
{
    TableLock lock;
    for (const auto& entry : sTable().entries) {
        if (entry->type != type || entry->transport != transport || (matchPort && entry->port != port)) {
            continue;
        }
        if (refuseServer && entry->server != nullptr) {
            aDEBUG_PRINTF(aDEBUG_LINK,
                          "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
            return -1;
        }
        ++entry->useCount;
        return entry->id;
    }
    return 0;
}

// One more use of the link with this identifier, found and counted under the table lock;
// false when there is none.
bool sShareById(int32_t id)
{
    TableLock lock;
    auto entry = sFindLocked(id);
    if (!entry) {
        return false;
    }
    ++entry->useCount;
    return true;
}

// Takes the sharing server off the entry, under the table lock that sShareExisting reads
// it under; the caller destroys it.
aServer* sTakeServer(const std::shared_ptr<aLinkEntry>& entry)
{
    TableLock lock;
    aServer* server = entry->server;
    entry->server = nullptr;
    return server;
}

// Takes this server off the entry when it is the one there.
void sTakeServerIfOurs(const std::shared_ptr<aLinkEntry>& entry, const aServer* server)
{
    TableLock lock;
    if (entry->server == server) {
        entry->server = nullptr;
    }
}

// Puts a server on the entry; false when it already has one.
bool sPutServer(const std::shared_ptr<aLinkEntry>& entry, aServer* server)
{
    TableLock lock;
    if (entry->server != nullptr) {
        return false;
    }
    entry->server = server;
    return true;
}

void sSetLinked(const std::shared_ptr<aLinkEntry>& entry, int32_t linked)
{
    TableLock lock;
    entry->linkedId = linked;
}

void sSetUseCount(const std::shared_ptr<aLinkEntry>& entry, int16_t count)
{
    TableLock lock;
    entry->useCount = count;
}

bool sRemoveEntry(const std::shared_ptr<aLinkEntry>& entry)
{
    TableLock lock;
    auto& entries = sTable().entries;
    auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) {
        return false;
    }
    entries.erase(it);
    return true;
}

aErr sDestroyFifo(std::atomic<uint64_t>& fifo, const char* what)
{
    uint64_t id = fifo.exchange(0);
    if (id == 0) {
        return aErrNone; // nothing left to destroy (a reset that could not reopen the stream)
    }
    aErr err = aPacketFifo_Destroy(&id);
    if (err != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, "Error in File; %s on line; %d, %s: %d\n", __FILE__, __LINE__, what,
                      static_cast<int>(err));
    }
    return err;
}

void sRemoveLog(aLinkObject* link)
{
    aMutex* mutex = link->logMutex.load(std::memory_order_acquire);
    if (mutex == nullptr) {
        return;
    }
    aMutex_Lock(mutex);
    aPacketLog* log = link->log.exchange(nullptr, std::memory_order_acq_rel);
    aMutex_Unlock(mutex);
    if (log != nullptr) {
        aPacketLog_Destroy(&log);
    }
}

void sSetFilter(aLinkObject* link, aLinkPacketFilter filter, void* ref)
{
    aMutex_Lock(link->userFilterMutex);
    link->userFilter = filter;
    link->userFilterRef = ref;
    aMutex_Unlock(link->userFilterMutex);
}

// Gives the link this stream (none: null), destroying the one it had. Under the write lock,
// which a sender writing for itself holds, and the read lock, which a caller reading for
// itself holds; each of them has seen the link running.
void sReplaceStream(aLinkObject* link, aStream stream)
{
    std::scoped_lock streamLocks(link->readLock, link->writeLock);
    if (link->stream != nullptr && link->stream != stream) {
        aStream_Destroy(&link->stream);
    }
    link->stream = stream;
}

// Stops the pumps; the caller holds the life-cycle lock. A link whose pumps never ran is
// simply marked stopped (or without stream) rather than left "stopping".
void sStopLocked(aLinkObject* link)
{
    const int32_t status = link->status.load();
    if (status == aLINK_STATUS_STOPPED || status == aLINK_STATUS_STOPPING) {
        return;
    }
    link->status = aLINK_STATUS_STOPPING;
    if (link->inThread == nullptr && link->outThread == nullptr) {
        link->running = false;
        link->status = link->stream != nullptr ? aLINK_STATUS_STOPPED : aLINK_STATUS_NO_STREAM;
        return;
    }
    // Running is cleared first, so the put of the force route off wakes an outbound pump
    // waiting for packets and it ends at once; whatever is still queued then (the force
    // route off among it) is written here once the pumps are joined.
    link->running = false;
    aLink_QueueForceRoute(link, false);
    aLink_Wake(link);
    aLink_Unpark(link);

    int result = 0;
    if (link->inThread != nullptr && aThread_Destroy(&link->inThread) != 0) {
        result = aErrUnknown;
    }
    if (link->outThread != nullptr && aThread_Destroy(&link->outThread) != 0) {
        result = aErrUnknown;
    }
    link->inThread = nullptr;
    link->outThread = nullptr;
    {
        std::lock_guard<std::mutex> writing(link->writeLock);
        sOutPipeDrain(link);
    }
    // A caller reading the stream sees running cleared within its slice and lets it go.
    std::lock_guard<std::mutex> reading(link->readLock);
    link->inStarted = false;
    link->outStarted = false;
    aPacket_Reset(link->assembly);
    link->status = aLINK_STATUS_STOPPED;
    link->heartbeatState = kHeartbeatIdle;
    aDEBUG_PRINTF(aDEBUG_LINK, " leaving aLink_Stop(%d)==>%d\n", link->id, result);
}

// (Re)builds the link over stream, which it takes. A fresh init also drops the user
// filter and the packet log; a reset keeps both, since the callers that installed them
// still rely on them. Whatever the link held before is released, never leaked. The caller
// holds the life-cycle lock and the pumps are stopped. False when memory ran out.
bool sInitLocked(aLinkObject* link, aStream stream, bool fresh)
{
    sDestroyFifo(link->inFifo, "Error encountered destoying inFromModule fifo");
    sDestroyFifo(link->outFifo, "Error encountered destoying OutToModule fifo");
    link->running = false;
    sReplaceStream(link, stream);
    link->check = aLINK_CHECK;
    link->status = stream != nullptr ? aLINK_STATUS_STOPPED : aLINK_STATUS_NO_STREAM;
    link->inThread = nullptr;
    link->outThread = nullptr;
    link->inStarted = false;
    link->outStarted = false;
    link->inFifo = aPacketFifo_Create();
    link->outFifo = aPacketFifo_Create();
    link->heartbeatState = kHeartbeatIdle;
    link->syncState = kSyncStateIdle;
    if (link->assembly == nullptr) {
        link->assembly = aPacket_Create();
    } else {
        aPacket_Reset(link->assembly);
    }
    if (fresh) {
        link->heartbeatCallback = nullptr;
        sRemoveLog(link);
        {
            std::lock_guard<std::mutex> config(link->configLock);
            link->logSize = 0;
        }
        sSetFilter(link, nullptr, nullptr);
    }
    return link->inFifo != 0 && link->outFifo != 0 && link->assembly != nullptr;
}

aErr sStartLocked(aLinkObject* link)
{
    if (link->running) {
        return aErrNone;
    }
    if (link->stream == nullptr || link->destroyed) {
        return aErrConnection;
    }
    link->running = true;
    link->status = aLINK_STATUS_STARTING;
    link->heartbeatState = kHeartbeatIdle;
    link->inStarted = false;
    link->outStarted = false;
    // Callers read only where the pump can rest for them without looking again and again.
    link->callersRead = link->sendersWrite && aStream_CanReadWithin(link->stream) && link->callersQuiet.usable();
    link->lastAwaitNs = 0;
    {
        std::lock_guard<std::mutex> lock(link->wakeLock);
        link->wakeRequested = false;
    }
    link->inThread = aThread_Create(sInPipeProcess, link);
    if (link->inThread != nullptr) {
        link->outThread = aThread_Create(sOutPipeProcess, link);
    }
    if (link->inThread == nullptr || link->outThread == nullptr) {
        // Half started: take down whatever runs, so the link is not left "running"
        // with no pumps (a later start would then do nothing).
        sStopLocked(link);
        return aErrResource;
    }
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kStartWaitMs;
    while (!(link->inStarted && link->outStarted && link->status == aLINK_STATUS_SYNCED)) {
        if (aTime_GetMonotonicMSTicks() >= deadline) {
            return aErrIndexRange;
        }
        aTime_MSSleep(kPollStepMs);
    }
    return aLink_QueueForceRoute(link, true);
}

// Takes a link that never got handed out down again: out of the table, pumps stopped,
// everything released.
aErr sTeardown(const std::shared_ptr<aLinkEntry>& entry)
{
    aLinkObject* link = entry->link.get();
    if (link == nullptr) {
        return aErrUnknown;
    }
    sSetFilter(link, nullptr, nullptr);
    aErr result;
    {
        std::lock_guard<std::mutex> lifecycle(link->lifecycleLock);
        sStopLocked(link);
        link->destroyed = true;
        link->running = false;
        aServer* server = sTakeServer(entry);
        if (server != nullptr) {
            aServer_Destroy(&server);
        }
        if (entry->linkedId != 0) {
            int32_t linked = entry->linkedId;
            aLink_Destroy(&linked);
        }
        sDestroyFifo(link->inFifo, "Error encountered destoying inFromModule fifo");
        result = sDestroyFifo(link->outFifo, "Error encountered destoying OutToModule fifo");
        aPacket_Destroy(&link->assembly);
        sRemoveLog(link);
        sReplaceStream(link, nullptr);
        link->status = aLINK_STATUS_NO_STREAM;
    }
    // The mutexes and the object itself go with the last reference (aLinkObject's end).
    return result;
}

aErr sDiscard(const std::shared_ptr<aLinkEntry>& entry)
{
    sRemoveEntry(entry);
    return sTeardown(entry);
}

aErr sRecreateStream(const aLinkEntry& entry, aStream* stream)
{
    switch (entry.type) {
    case aLINK_TYPE_USB:
        return aStream_CreateUSB(entry.transport, stream);
    case aLINK_TYPE_TCPIP:
        return aStream_CreateSocket(entry.transport, static_cast<uint16_t>(entry.port), stream);
    case aLINK_TYPE_SERIAL:
        return aStream_CreateSerial(entry.serialPath.c_str(), entry.serialBaudIndex, 0, 0, 0, stream);
    case aLINK_TYPE_CLIENT:
        return aStream_CreateClient(entry.transport, static_cast<uint16_t>(entry.port), stream);
    default:
        // A stream the caller made cannot be made again.
        aDEBUG_PRINTF(aDEBUG_LINK, " recreate invalid stream type");
        return aErrParam;
    }
}

} // namespace

aLinkObject::~aLinkObject()
{
    uint64_t fifo = inFifo.exchange(0);
    if (fifo != 0) {
        aPacketFifo_Destroy(&fifo);
    }
    fifo = outFifo.exchange(0);
    if (fifo != 0) {
        aPacketFifo_Destroy(&fifo);
    }
    if (stream != nullptr) {
        aStream_Destroy(&stream);
    }
    if (assembly != nullptr) {
        aPacket_Destroy(&assembly);
    }
    aPacketLog* ring = log.exchange(nullptr);
    if (ring != nullptr) {
        aPacketLog_Destroy(&ring);
    }
    aMutex* mutex = logMutex.exchange(nullptr);
    if (mutex != nullptr) {
        aMutex_Destroy(&mutex);
    }
    if (userFilterMutex != nullptr) {
        aMutex_Destroy(&userFilterMutex);
    }
}

std::shared_ptr<aLinkEntry> aLink_GetEntry(int32_t id)
{
    TableLock lock;
    return sFindLocked(id);
}

void aLink_Wake(aLinkObject* link)
{
    {
        std::lock_guard<std::mutex> lock(link->wakeLock);
        link->wakeRequested = true;
    }
    link->wake.notify_one();
}

aErr aLink_QueueForceRoute(aLinkObject* link, bool on)
{
    aPacket packet{};
    packet.check = aPACKET_CHECK;
    packet.address = aPACKET_ADDRESS_FORCE_ROUTE;
    packet.length = 1;
    packet.bytesReceived = 3;
    packet.data[0] = on ? 1 : 0;
    return aPacketFifo_Put(link->outFifo, &packet);
}

int32_t aLink_Create(aStream stream)
{
    aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Create(%08X) OLD VERSION", kStreamTransport);
    if (stream == nullptr) {
        return 0;
    }
    // Links over a caller's stream are never shared, so they need no creation lock.
    auto entry = sCreateEntry(aLINK_TYPE_STREAM, kStreamTransport, 0);
    if (!entry) {
        aStream_Destroy(&stream);
        return 0;
    }
    if (aLink_Init(entry->id, stream) == 0) {
        sDiscard(entry);
        return 0;
    }
    if (aLink_Start(entry->id) != aErrNone) {
        sDiscard(entry);
        return 0;
    }
    sSetUseCount(entry, 1);
    return entry->id;
}

int32_t aLink_CreateUSB(uint32_t serial)
{
    std::lock_guard<std::mutex> create(sCreateLock());
    const int32_t shared = sShareExisting(aLINK_TYPE_USB, serial, false, 0, true);
    if (shared != 0) {
        return shared > 0 ? shared : 0;
    }
    auto entry = sCreateEntry(aLINK_TYPE_USB, serial, 0);
    if (!entry) {
        return 0;
    }
    aStream stream = nullptr;
    if (aStream_CreateUSB(serial, &stream) != aErrNone || stream == nullptr) {
        sDiscard(entry);
        return 0;
    }
    if (aLink_Init(entry->id, stream) == 0) {
        sDiscard(entry);
        return 0;
    }
    sSetUseCount(entry, 1);
    if (aLink_Start(entry->id) != aErrNone || aLink_Sync(entry->id) != aErrNone ||
        aLink_ForceRoute(entry->id, true) != aErrNone) {
        sDiscard(entry);
        return 0;
    }
    return entry->id;
}

// The common end of a network link's creation: the new entry takes the stream it was given,
// starts, and is handed out with one use; any failure takes the whole entry down again.
static int32_t sStartNewLink(const std::shared_ptr<aLinkEntry>& entry, aErr made, aStream stream)
{
    if (made != aErrNone || stream == nullptr) {
        sDiscard(entry);
        return 0;
    }
    if (aLink_Init(entry->id, stream) == 0 || aLink_Start(entry->id) != aErrNone) {
        sDiscard(entry);
        return 0;
    }
    sSetUseCount(entry, 1);
    return entry->id;
}

int32_t aLink_CreateTCPIP(uint32_t address, uint16_t port)
{
    std::lock_guard<std::mutex> create(sCreateLock());
    const int32_t shared = sShareExisting(aLINK_TYPE_TCPIP, address, true, port, false);
    if (shared != 0) {
        return shared;
    }
    auto entry = sCreateEntry(aLINK_TYPE_TCPIP, address, port);
    if (!entry) {
        return 0;
    }
    aStream stream = nullptr;
    const aErr made = aStream_CreateSocket(address, port, &stream);
    return sStartNewLink(entry, made, stream);
}

int32_t aLink_CreateSerial(uint32_t identifier, const char* path, int32_t baud)
{
    std::lock_guard<std::mutex> create(sCreateLock());
    const int32_t shared = sShareExisting(aLINK_TYPE_SERIAL, identifier, false, 0, false);
    if (shared != 0) {
        return shared;
    }
    const auto rate = std::find(std::begin(kBaudRates), std::end(kBaudRates), baud);
    if (rate == std::end(kBaudRates) || path == nullptr) {
        return 0;
    }
    auto entry = sCreateEntry(aLINK_TYPE_SERIAL, identifier, 0);
    if (!entry) {
        return 0;
    }
    try {
        entry->serialPath = path;
    } catch (const std::bad_alloc&) {
        sDiscard(entry);
        return 0;
    }
    entry->serialBaudIndex = static_cast<int32_t>(rate - std::begin(kBaudRates));
    aStream stream = nullptr;
    if (aStream_CreateSerial(path, entry->serialBaudIndex, 0, 0, 0, &stream) != aErrNone || stream == nullptr ||
        aLink_Init(entry->id, stream) == 0) {
        aDEBUG_PRINTF(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", entry->id);
        sDiscard(entry);
        return 0;
    }
    sSetUseCount(entry, 1);
    if (aLink_Start(entry->id) != aErrNone) {
        aDEBUG_PRINTF(aDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", entry->id);
        sDiscard(entry);
        return 0;
    }
    return entry->id;
}

int32_t aLink_CreateClient(uint32_t address, uint16_t port, int32_t id)
{
    if (id != 0) {
        if (!sShareById(id)) {
            aDEBUG_PRINTF(aDEBUG_LINK, "The provided ref is invalid.");
            return 0;
        }
        aDEBUG_PRINTF(aDEBUG_LINK, "Using existing link - ConnectThroughLinkModule");
        return id;
    }
    // Every call is a client of its own, told apart by its index; never shared, so no
    // creation lock.
    static std::atomic<int32_t> clients{0};
    auto entry = sCreateEntry(aLINK_TYPE_CLIENT, address, port, clients.fetch_add(1));
    if (!entry) {
        return 0;
    }
    aStream stream = nullptr;
    const aErr made = aStream_CreateClient(address, port, &stream);
    return sStartNewLink(entry, made, stream);
}

namespace {

constexpr int kIdentityTries = 5;
constexpr uint64_t kIdentityWaitMs = 1000;
constexpr uint64_t kIdentityPauseMs = 10;
// The system entity's model as a get request: command 3, option 8 with the get flag,
// index 0 with the request flag.
constexpr uint8_t kModelGet[] = {0x03, 0x48, 0x20};
constexpr uint8_t kSystemCommand = 0x03;
constexpr uint8_t kModelReplyLength = 4;

// Asks the device, through the server and its client link, for its module address and
// model, which the server needs before it lets itself be found. True once both came.
bool sLearnIdentity(int32_t client, aServer* server)
{
    const aPacket query = aPacket_Value(aPACKET_ADDRESS_SYNC, 0, nullptr);
    if (aLink_PutPacket(client, &query) != aErrNone) {
        return false;
    }
    aPacket* reply = aLink_AwaitPacket(client, kIdentityWaitMs);
    const bool addressed = reply != nullptr && reply->length == 0 && reply->address != 0;
    const uint8_t address = addressed ? reply->address : 0;
    aPacket_Destroy(&reply);
    if (!addressed) {
        return false;
    }
    aServer_SetModuleAddress(server, address);

    const aPacket get = aPacket_Value(address, sizeof kModelGet, kModelGet);
    if (aLink_PutPacket(client, &get) != aErrNone) {
        return false;
    }
    reply = aLink_AwaitPacket(client, kIdentityWaitMs);
    const bool modelled = reply != nullptr && reply->length == kModelReplyLength && reply->address == address &&
                          reply->data[0] == kSystemCommand;
    if (modelled) {
        aServer_SetModel(server, reply->data[3]);
    }
    aPacket_Destroy(&reply);
    return modelled;
}

// One server creation at a time, so two callers serving the same device at once cannot
// both find its link without a server.
std::mutex& sServeLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

int32_t aLink_CreateServer(uint32_t serial, uint16_t* port, uint32_t* address, bool localOnly)
{
    if (port == nullptr || address == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> serving(sServeLock());
    int32_t usb = aLink_CreateUSB(serial);
    if (usb == 0) {
        aDEBUG_PRINTF(aDEBUG_LINK, "FAIL: aLink_CreateUSB:");
        aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to create server");
        return 0;
    }
    auto entry = aLink_GetEntry(usb);
    aServer* server = aServer_Create(usb, *address, localOnly);
    int32_t client = 0;
    const char* failure = nullptr;
    uint32_t local = 0;
    if (!entry || server == nullptr) {
        failure = "FAIL: aServer_Create:";
    } else if (!sPutServer(entry, server)) {
        failure = "FAIL: aServer already running:";
    } else if (aServer_Start(server) != aErrNone) {
        failure = "FAIL: aServer_Start:";
    } else if (aServer_GetPort(server, port) != aErrNone || aServer_GetInterface(server, &local) != aErrNone) {
        failure = "FAIL: aServer_GetPort:";
    } else if ((client = aLink_CreateClient(local, *port, 0)) == 0) {
        failure = "FAIL: aLink_CreateClient:";
    } else {
        auto clientEntry = aLink_GetEntry(client);
        if (clientEntry) {
            // From here on the client link holds this call's use of the USB link.
            sSetLinked(clientEntry, usb);
        }
        failure = "FAIL: no identity from the device:";
        for (int attempt = 0; attempt < kIdentityTries; ++attempt) {
            if (sLearnIdentity(client, server)) {
                failure = nullptr;
                break;
            }
            aServer_FlushFIFO(server);
            aTime_MSSleep(kIdentityPauseMs);
        }
    }
    if (failure == nullptr) {
        *address = local;
        return client;
    }

    aDEBUG_PRINTF(aDEBUG_LINK, "%s", failure);
    aDEBUG_PRINTF(aDEBUG_SERVER, "Failed to create server");
    // Only what this call made goes: its server and its one use of the USB link, which
    // another user may share and keep running. Once the client link exists that use is
    // the client's, and destroying the client drops it.
    if (server != nullptr) {
        if (entry) {
            sTakeServerIfOurs(entry, server);
        }
        aServer_Destroy(&server);
    }
    if (client != 0) {
        aLink_Destroy(&client);
    } else {
        aLink_Destroy(&usb);
    }
    return 0;
}

int32_t aLink_Init(int32_t id, aStream stream)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return 0;
    }
    aLinkObject* link = entry->link.get();
    std::lock_guard<std::mutex> lifecycle(link->lifecycleLock);
    if (link->destroyed) {
        return 0;
    }
    sStopLocked(link);
    link->id = id;
    return sInitLocked(link, stream, true) ? id : 0;
}

aErr aLink_Start(int32_t id)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> lifecycle(entry->link->lifecycleLock);
    return sStartLocked(entry->link.get());
}

aErr aLink_Sync(int32_t id)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return aErrParam;
    }
    aLinkObject* link = entry->link.get();
    link->status = aLINK_STATUS_SYNCING;
    aLink_Wake(link);
    aErr result = aErrNotReady;
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kSyncWaitMs;
    for (;;) {
        if (link->status == aLINK_STATUS_SYNCED) {
            result = aErrNone;
            break;
        }
        if (aTime_GetMonotonicMSTicks() >= deadline) {
            break;
        }
        aTime_MSSleep(kPollStepMs);
    }
    aPacketFifo_DrainPackets(link->outFifo, drainAll, nullptr);
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link->inFifo, drainAll, nullptr);
    return result;
}

aErr aLink_ForceRoute(int32_t id, bool on)
{
    auto entry = aLink_GetEntry(id);
    if (!entry) {
        return aErrNotFound;
    }
    if (!entry->link) {
        return aErrParam;
    }
    return aLink_QueueForceRoute(entry->link.get(), on);
}

void aLink_Stop(aLinkObject* link)
{
    if (link == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lifecycle(link->lifecycleLock);
    sStopLocked(link);
}

aErr aLink_Reset(int32_t id)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return aErrParam;
    }
    aLinkObject* link = entry->link.get();
    std::lock_guard<std::mutex> lifecycle(link->lifecycleLock);
    if (link->destroyed) {
        return aErrParam;
    }
    sStopLocked(link);
    sDestroyFifo(link->inFifo, "Error encountered destoying inFromModule fifo");
    sDestroyFifo(link->outFifo, "Error encountered destoying OutToModule fifo");
    aDEBUG_PRINTF(aDEBUG_LINK, " Destroy stream");
    sReplaceStream(link, nullptr);

    aStream stream = nullptr;
    aErr err = aErrParam;
    for (int attempt = 1; attempt <= kRecreateAttempts; ++attempt) {
        err = sRecreateStream(*entry, &stream);
        if (err == aErrNone && stream != nullptr) {
            break;
        }
        if (err == aErrNone) {
            err = aErrResource;
        }
        stream = nullptr;
        if (attempt < kRecreateAttempts) {
            aTime_MSSleep(kRecreatePauseMs);
        }
    }
    if (stream == nullptr) {
        // No stream and no FIFOs: the link stays down, with no pump, until a later reset.
        aDEBUG_PRINTF(aDEBUG_LINK, " ERROR - could not recreate stream: %d\n", static_cast<int>(err));
        link->running = false;
        link->status = aLINK_STATUS_NO_STREAM;
        return err;
    }
    if (!sInitLocked(link, stream, false)) {
        return aErrResource;
    }
    return sStartLocked(link);
}

aErr aLink_Destroy(int32_t* id)
{
    if (id == nullptr) {
        return aErrParam;
    }
    std::shared_ptr<aLinkEntry> entry;
    {
        TableLock lock;
        entry = sFindLocked(*id);
        if (!entry) {
            return aErrParam;
        }
        --entry->useCount;
        if (entry->useCount > 0) {
            aDEBUG_PRINTF(aDEBUG_LINK, "aLink_Destroy use_count: %d\n", entry->useCount);
            *id = 0;
            return aErrNone;
        }
        auto& entries = sTable().entries;
        entries.erase(std::find(entries.begin(), entries.end(), entry));
    }
    *id = 0;
    return sTeardown(entry);
}

int32_t aLink_GetStatus(int32_t id)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return aLINK_STATUS_NO_STREAM;
    }
    return entry->link->status.load();
}

aErr aLink_PutPacket(int32_t id, const aPacket* packet)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return aErrParam;
    }
    return aLink_Send(entry->link.get(), packet);
}

aPacket* aLink_GetPacket(int32_t id)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return nullptr;
    }
    return aLink_CallerGet(entry->link.get(), nullptr, nullptr);
}

aPacket* aLink_AwaitPacket(int32_t id, uint64_t ms)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return nullptr;
    }
    return aLink_CallerAwait(entry->link.get(), nullptr, nullptr, ms);
}

aPacket* aLink_GetFirst(int32_t id, aPacketPredicate predicate, void* ref)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return nullptr;
    }
    if (predicate == nullptr) {
        return nullptr;
    }
    return aLink_CallerGet(entry->link.get(), predicate, ref);
}

aPacket* aLink_AwaitFirst(int32_t id, aPacketPredicate predicate, void* ref, uint64_t ms)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return nullptr;
    }
    aLinkObject* link = entry->link.get();
    if (!link->running || predicate == nullptr) {
        return nullptr;
    }
    const uint64_t start = aTime_GetMonotonicMSTicks();
    aPacket* packet = nullptr;
    // One cursor for all slices: a packet rejected once stays rejected for this wait.
    aLinkAwaitCursor cursor;
    while (packet == nullptr && link->running && link->status == aLINK_STATUS_SYNCED) {
        const uint64_t passed = aTime_GetMonotonicMSTicks() - start;
        if (passed >= ms) {
            break;
        }
        packet = aLink_CallerAwait(link, predicate, ref, std::min(ms - passed, kAwaitSliceMs), &cursor);
    }
    return packet;
}

size_t aLink_DrainPackets(int32_t id, aPacketPredicate predicate, void* ref)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return 0;
    }
    return aPacketFifo_DrainPackets(entry->link->inFifo, predicate, ref);
}

aErr aLink_InstallUserPacketFilter(int32_t id, aLinkPacketFilter filter, void* ref)
{
    auto entry = aLink_GetEntry(id);
    if (!entry || !entry->link) {
        return aErrParam;
    }
    sSetFilter(entry->link.get(), filter, ref);
    return aErrNone;
}
