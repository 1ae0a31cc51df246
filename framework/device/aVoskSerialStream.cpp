// Tunnelled byte streams: a module's serial ports and its relay channel as streams, their
// records in the reference's per-address chains, and the delivery of what the module sends
// for them.
#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "aIOInternal.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aStreamBuffer.h"
#include "acpException.h"
#include "acpMutex.h"
#include "acpOSFactory.h"
#include "aVoskInternal.h"
#include "aVoskTunnelInternal.h"

namespace {

// Data bytes a serial packet carries after [75, port], and a relay packet after [59].
constexpr size_t kSerialChunk = 6;
constexpr size_t kRelayChunk = 7;
// The inbound buffer grows by this much at a time: tunnel traffic comes a few bytes a packet.
constexpr size_t kInboundGrowth = 32;
// Between looks at the count, the ack wait rests this long: an ack comes over a link that
// polls in milliseconds anyway, and a caller must not burn a core for a whole second.
constexpr std::chrono::microseconds kAckLookPause{250};

aVoskTunnel* sRecord(void* context)
{
    return static_cast<aVoskTunnel*>(context);
}

// One operation of a stream: while it lasts the release leaves the record's parts alone.
// Counted before "detached" is looked at, so that either the operation sees the release or
// the release sees the operation and waits for it.
class Use {
public:
    explicit Use(aVoskTunnel* record) : mRecord(record)
    {
        mRecord->users.fetch_add(1);
        mDetached = mRecord->detached.load();
    }
    ~Use() { mRecord->users.fetch_sub(1); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool detached() const { return mDetached; }

private:
    aVoskTunnel* mRecord;
    bool mDetached;
};

// Lowers the count by one unless it is 0 already: a stray or repeated ack must not make it
// wrap to 255, which would fail every later write.
void sTakeBack(aVoskTunnel* record)
{
    uint8_t seen = record->outstanding.load();
    while (seen != 0 && !record->outstanding.compare_exchange_weak(seen, static_cast<uint8_t>(seen - 1))) {
    }
}

// Waits until every data packet of the record is acknowledged. Measured on the monotonic
// clock: it never restarts (the tick count does, every 10,000 s, where a deadline on it may
// come at once or never) and it needs nothing from the reference, which may be released
// while a writer waits here. Holds no lock of the reference: the ack arrives through the
// drain, which takes the drain lock.
aErr sAwaitSerialAck(aVoskTunnel* record)
{
    const uint64_t start = aIOInternal_MonotonicMS();
    for (;;) {
        if (record->detached.load()) {
            return aErrConnection;
        }
        if (record->outstanding.load() == 0) {
            return aErrNone;
        }
        if (aIOInternal_MonotonicMS() - start >= aVoskTunnel_kAckWaitMS) {
            return aErrTimeout;
        }
        std::this_thread::sleep_for(kAckLookPause);
    }
}

// One serial chunk: counted before it is sent, so an ack that overtakes the count cannot be
// lost; a chunk that failed or was never acknowledged takes its count back, so it does not
// hold up the writes after it.
aErr sSerialChunk(aVoskTunnel* record, const uint8_t* bytes, size_t n)
{
    uint8_t data[2 + kSerialChunk] = {aVoskTunnel_kSerialData, record->port};
    std::copy(bytes, bytes + n, data + 2);
    record->outstanding.fetch_add(1);
    aErr code = aVoskInternal_Send(record->link, record->address, data, static_cast<uint8_t>(2 + n));
    if (code == aErrNone) {
        code = sAwaitSerialAck(record);
    }
    if (code != aErrNone) {
        sTakeBack(record);
    }
    return code;
}

aErr sSRSGet(unsigned char* byte, void* context)
{
    aVoskTunnel* record = sRecord(context);
    const Use use(record);
    if (use.detached()) {
        return aErrConnection;
    }
    aErr code = aErrNone;
    record->lock->lock();
    aStream_Read(record->link->io, record->inbound, byte, 1, &code);
    record->lock->unlock();
    // Empty now, more may come: the reader polls.
    return code == aErrEOF ? aErrNotReady : code;
}

aErr sSRSSerialWrite(const unsigned char* data, size_t n, void* context)
{
    aVoskTunnel* record = sRecord(context);
    const Use use(record);
    if (use.detached()) {
        return aErrConnection;
    }
    // From a callback: the acknowledgements come through the drain the callback holds up.
    if (aVoskInternal_HoldsDrain(record->link)) {
        return aErrBusy;
    }
    for (size_t at = 0; at < n; at += kSerialChunk) {
        const aErr code = sSerialChunk(record, data + at, std::min(kSerialChunk, n - at));
        if (code != aErrNone) {
            return code;
        }
    }
    return aErrNone;
}

aErr sSRSSerialPut(const unsigned char* byte, void* context)
{
    return sSRSSerialWrite(byte, 1, context);
}

aErr sSRSRelayWrite(const unsigned char* data, size_t n, void* context)
{
    aVoskTunnel* record = sRecord(context);
    const Use use(record);
    if (use.detached()) {
        return aErrConnection;
    }
    aVosk* ref = record->link;
    // What the module sent so far is taken in first, so its relay bytes and acks are not
    // left behind the new traffic. The stream is read under the write lock, which a stream
    // change also holds; the drain checks it again under its own lock.
    aStream module = nullptr;
    {
        std::lock_guard<std::mutex> write(ref->writeLock);
        module = ref->moduleStream;
    }
    const aErr drained = aVosk_DrainStream(ref, module, &ref->modulePacket, 1, aPacketInternal_kModule, ref->inputList);
    if (drained != aErrNone) {
        return drained;
    }
    for (size_t at = 0; at < n; at += kRelayChunk) {
        const size_t chunk = std::min(kRelayChunk, n - at);
        uint8_t packet[1 + kRelayChunk] = {aVoskTunnel_kSerialRelay};
        std::copy(data + at, data + at + chunk, packet + 1);
        const aErr code = aVoskInternal_Send(record->link, record->address, packet, static_cast<uint8_t>(1 + chunk));
        if (code != aErrNone) {
            return code;
        }
    }
    return aErrNone;
}

aErr sSRSRelayPut(const unsigned char* byte, void* context)
{
    return sSRSRelayWrite(byte, 1, context);
}

void sFreeRecord(aVoskTunnel* record)
{
    record->~aVoskTunnel();
    aMemInternal_Free(record);
}

// Unlinks the record from its chain when it is there; the caller holds the drain lock.
void sUnlink(aVoskTunnel** head, aVoskTunnel* record)
{
    for (aVoskTunnel** at = head; *at != nullptr; at = &(*at)->next) {
        if (*at == record) {
            *at = record->next;
            record->next = nullptr;
            return;
        }
    }
}

// Frees what a record holds besides itself; the first error of the buffer's destroy.
aErr sFreeParts(void* io, aVoskTunnel* record)
{
    delete record->lock;
    record->lock = nullptr;
    aErr code = aErrNone;
    if (record->inbound != nullptr) {
        aStream_Destroy(io, record->inbound, &code);
        record->inbound = nullptr;
    }
    return code;
}

bool sCreate(aVosk* ref, uint8_t address, uint8_t port, aStream* out, aErr* err)
{
    if (!aVoskInternal_IsValid(ref) || out == nullptr || aVoskTunnel_Entry(address) < 0) {
        return aIOInternal_Report(err, aErrParam);
    }
    *out = nullptr;
    // From a callback: the chains are the drain's, which holds them for the callback.
    if (aVoskInternal_HoldsDrain(ref)) {
        return aIOInternal_Report(err, aErrBusy);
    }
    aVoskTunnel* record = nullptr;
    aStream stream = nullptr;
    aErr code = aVoskSerialStream_Create(ref, address, port, &stream, &record);
    if (code != aErrNone) {
        return aIOInternal_Report(err, code);
    }
    bool busy = false;
    {
        const aVoskInternal_DrainHold drain(ref);
        aVoskTunnel*& head = ref->tunnels[aVoskTunnel_Entry(address)];
        // The relay channel is the whole address's; a serial port takes one stream.
        for (aVoskTunnel* at = head; at != nullptr && !busy; at = at->next) {
            busy = port == aVoskTunnel_kRelayPort || at->port == port;
        }
        if (!busy) {
            record->next = head;
            head = record;
        }
    }
    if (busy) {
        aStream_Destroy(ref->io, stream, nullptr);
        return aIOInternal_Report(err, aErrBusy);
    }
    *out = stream;
    return aIOInternal_Report(err, aErrNone);
}

}  // namespace

int aVoskTunnel_Entry(uint8_t address)
{
    if (address == 0 || (address & 1) != 0 || address > 2 * aVoskInternal_kTunnelEntries) {
        return -1;
    }
    return address / 2 - 1;
}

aErr aVoskSerialStream_Create(aVosk* ref, uint8_t address, uint8_t port, aStream* out, aVoskTunnel** entry)
{
    void* block = aMemInternal_Alloc(sizeof(aVoskTunnel));
    if (block == nullptr) {
        return aErrMemory;
    }
    aVoskTunnel* record = new (block) aVoskTunnel();
    record->link = ref;
    record->address = address;
    record->port = port;
    aErr code = aErrNone;
    try {
        record->lock = acpOSFactory::mutex("stream");
    } catch (const acpException& e) {
        code = e.code;
    }
    if (code == aErrNone) {
        aStreamBuffer_Create(ref->io, kInboundGrowth, &record->inbound, &code);
    }
    const bool relay = port == aVoskTunnel_kRelayPort;
    if (code == aErrNone) {
        aStream_Create(ref->io, sSRSGet, relay ? sSRSRelayPut : sSRSSerialPut, relay ? sSRSRelayWrite : sSRSSerialWrite,
                       aVoskSerialStream_Delete, record, out, &code);
    }
    if (code != aErrNone) {
        sFreeParts(ref->io, record);
        sFreeRecord(record);
        return code;
    }
    *entry = record;
    return aErrNone;
}

aErr aVoskSerialStream_Delete(void* context)
{
    aVoskTunnel* record = sRecord(context);
    aErr code = aErrNone;
    {
        // Counted as a use, so a release that has not detached the record yet keeps the
        // reference alive until the record is out of its chain.
        const Use use(record);
        if (!use.detached()) {
            aVosk* ref = record->link;
            if (aVoskInternal_HoldsDrain(ref)) {
                // From a callback: refused, yet the stream's handle is gone all the same
                // (a destroy frees it whatever its delete answers), so the record is left to
                // the drain, which frees it once the callback has returned.
                record->left.store(true);
                ref->tunnelsLeft.fetch_add(1);
                return aErrBusy;
            }
            const aVoskInternal_DrainHold drain(ref);
            // Looked at again under the lock: a release may have taken the record meanwhile.
            if (!record->detached.load()) {
                const int entry = aVoskTunnel_Entry(record->address);
                if (entry >= 0) {
                    sUnlink(&ref->tunnels[entry], record);
                }
                // Freed under the lock: once it is let go the reference may be released.
                code = sFreeParts(ref->io, record);
                record->partsGone.store(true);
            }
        }
    }
    if (code != aErrNone) {
        return code;
    }
    // Detached: the release frees the parts once no use is left, then lets go of the record.
    // Its wait is bounded by the operations it waits for, each of which ends within its own
    // time-out.
    while (!record->partsGone.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sFreeRecord(record);
    return aErrNone;
}

bool aVoskTunnel_IsTunnelPacket(const aPacket* packet)
{
    if (packet->length < 2) {
        return false;
    }
    const uint8_t command = packet->data[0];
    if (command == aVoskTunnel_kSerialData) {
        // Data needs a byte after the port; an acknowledgement is the port with bit 7 alone.
        return packet->length >= 3 || (packet->data[1] & 0x80) != 0;
    }
    return command == aVoskTunnel_kRelayData;
}

aErr aVoskTunnel_Deliver(aVosk* ref, const aPacket* packet)
{
    const int entry = aVoskTunnel_Entry(packet->address);
    if (entry < 0) {
        return aErrNone;
    }
    const bool relay = packet->data[0] == aVoskTunnel_kRelayData;
    // Serial ports match on the low 7 bits (bit 7 marks an ack), so the relay record (255)
    // never takes serial traffic; relay bytes go to the relay record wherever it sits in the
    // chain, since later serial streams go in front of it.
    const uint8_t port = relay ? aVoskTunnel_kRelayPort : static_cast<uint8_t>(packet->data[1] & 0x7F);
    aVoskTunnel* record = ref->tunnels[entry];
    while (record != nullptr && record->port != port) {
        record = record->next;
    }
    if (record == nullptr) {
        return aErrNone;
    }
    if (!relay && (packet->data[1] & 0x80) != 0) {
        sTakeBack(record);
        return aErrNone;
    }
    const uint8_t from = relay ? 1 : 2;
    aErr code = aErrNone;
    record->lock->lock();
    aStream_Write(ref->io, record->inbound, packet->data + from, packet->length - from, &code);
    record->lock->unlock();
    return code;
}

aErr aVoskTunnel_DetachAll(aVosk* ref)
{
    // Taken out of the chains and marked under the drain lock; freed outside it, since an
    // operation under way (a relay write drains) may need the lock to finish.
    aVoskTunnel* taken = nullptr;
    {
        const aVoskInternal_DrainHold drain(ref);
        for (aVoskTunnel*& head : ref->tunnels) {
            while (aVoskTunnel* record = head) {
                head = record->next;
                record->next = taken;
                taken = record;
                record->detached.store(true);
            }
        }
    }
    aErr first = aErrNone;
    while (aVoskTunnel* record = taken) {
        taken = record->next;
        record->next = nullptr;
        // Each operation ends on its own: an ack wait sees "detached", sends and reads are
        // bounded by the module stream.
        while (record->users.load() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const aErr code = sFreeParts(ref->io, record);
        if (first == aErrNone) {
            first = code;
        }
        record->link = nullptr;
        // The last touch: the stream's delete may free the record from here on.
        record->partsGone.store(true);
    }
    return first;
}

void aVoskTunnel_FreeLeft(aVosk* ref)
{
    for (aVoskTunnel*& head : ref->tunnels) {
        for (aVoskTunnel** at = &head; *at != nullptr;) {
            aVoskTunnel* record = *at;
            if (!record->left.load()) {
                at = &record->next;
                continue;
            }
            *at = record->next;
            (void)sFreeParts(ref->io, record);
            sFreeRecord(record);
            ref->tunnelsLeft.fetch_sub(1);
        }
    }
}

bool aVosk_CreateRelayStream(aVosk* ref, uint8_t address, aStream* out, aErr* err)
{
    return sCreate(ref, address, aVoskTunnel_kRelayPort, out, err);
}

bool aVosk_CreateSerialStream(aVosk* ref, uint8_t address, uint8_t port, aStream* out, aErr* err)
{
    // The drain matches ports on their low 7 bits: a stream for a higher port would never get
    // its data or acks.
    if (port > 127) {
        return aIOInternal_Report(err, aErrParam);
    }
    return sCreate(ref, address, port, out, err);
}
