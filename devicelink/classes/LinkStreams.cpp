// Link: streamed values, their cache and the worker that runs their callbacks.

#include <algorithm>
#include <chrono>
#include <system_error>

#include "Link.h"
#include "LinkImpl.h"
#include "aLink.h"
#include "aTime.h"

namespace Quorvane {
namespace Morvellan {

namespace {

// A key field of 255 matches any value in a query. Registrations store it as their subindex.
constexpr uint8_t kAny = 0xFF;
// Stream control is command 93. The reply to an enable or disable request comes back with 0x40
// added to the request option.
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;
constexpr uint8_t kStreamQuery = 0x41; // get of option 1
constexpr uint8_t kStreamIndex = 0x20;
// The worker sleeps this long whenever the queue is empty.
constexpr uint64_t kWorkerIdleMs = 1;

// Every combination of wildcard index, option, command and subindex; never the address.
constexpr uint64_t kWildcardMasks[] = {
    0xFF,         0xFF00,         0xFFFF,         0xFF0000,       0xFF00FF,
    0xFFFF00,     0xFFFFFF,       0xFF00000000,   0xFF000000FF,   0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000,   0xFF00FF00FF,   0xFF00FFFF00,   0xFF00FFFFFF,
};

// Data length of a sample of each type (index = type); 0 for none.
constexpr uint8_t kSampleLength[] = {0, 14, 15, 17, 0, 15, 16, 18};

// The five fields of a key. The order does not matter for matching.
constexpr Link::STREAM_KEY kKeyFields[] = {Link::STREAM_KEY_MODULE_ADDRESS, Link::STREAM_KEY_CMD,
                                           Link::STREAM_KEY_OPTION, Link::STREAM_KEY_INDEX,
                                           Link::STREAM_KEY_SUBINDEX};

// Only the query's 255 fields act as wildcards; a 255 in key matches only 255. For example, a
// query with index 255 takes keys with any index but the same other fields.
bool keyMatches(uint64_t key, uint64_t query)
{
    for (Link::STREAM_KEY field : kKeyFields) {
        const uint8_t wanted = Link::getStreamKeyElement(query, field);
        if (wanted != kAny && wanted != Link::getStreamKeyElement(key, field)) {
            return false;
        }
    }
    return true;
}

// getStreamStatus uses this to leave out registration entries, whose subindex is 255.
bool hasWildcard(uint64_t key)
{
    for (Link::STREAM_KEY field : kKeyFields) {
        if (Link::getStreamKeyElement(key, field) == kAny) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---- keys and samples ------------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex)
{
    // Bits 0-7 hold the index, 8-15 the option, 16-23 the command, 24-31 the address and 32-39 the
    // subindex. For example, address 2, command 8, option 1, index 0 and subindex 255 give
    // 0xFF02080100.
    return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(address) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

// Reverses createStreamKey one field at a time. An element outside the enum yields 0.
uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element)
{
    switch (element) {
    case STREAM_KEY_MODULE_ADDRESS:
        return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_CMD:
        return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION:
        return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX:
        return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX:
        return static_cast<uint8_t>(key >> 32);
    }
    return 0;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high != nullptr) {
        *high = static_cast<uint32_t>(timestamp >> 32);
    }
    if (low != nullptr) {
        *low = static_cast<uint32_t>(timestamp);
    }
}

// A nonzero last byte makes the packet part of a byte sequence before its type byte, data[3], is
// looked at.
Link::STREAM_PACKET Link::getStreamPacketType(const aPacket* packet)
{
    if (!aUEI_isStreamPacket(packet)) {
        return STREAM_PACKET_UNKNOWN;
    }
    // A sequence number or the continue bit in the last byte: part of a byte sequence.
    if (packet->data[packet->length - 1] != 0) {
        return STREAM_PACKET_BYTES;
    }
    const uint8_t type = packet->data[3];
    if (type < STREAM_PACKET_U8 || type > STREAM_PACKET_U32_SUBINDEX) {
        return STREAM_PACKET_UNKNOWN;
    }
    return static_cast<STREAM_PACKET>(type);
}

bool Link::isStreamPacket(const aPacket* packet)
{
    return getStreamPacketType(packet) != STREAM_PACKET_UNKNOWN;
}

bool Link::isSubindexType(STREAM_PACKET type)
{
    return type == STREAM_PACKET_U8_SUBINDEX || type == STREAM_PACKET_U16_SUBINDEX ||
           type == STREAM_PACKET_U32_SUBINDEX;
}

// A sample also needs the exact data length listed for its type.
bool Link::isStreamSample(const aPacket* packet)
{
    const STREAM_PACKET type = getStreamPacketType(packet);
    return type != STREAM_PACKET_UNKNOWN && type != STREAM_PACKET_BYTES &&
           packet->length == kSampleLength[type];
}

// Data layout: four header bytes, then a subindex byte for subindex types, then an 8-byte
// timestamp, then a 1-, 2- or 4-byte value. Outputs are written only on success, and each may be
// null.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex)
{
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (type == STREAM_PACKET_UNKNOWN) {
        return aErrPacket;
    }
    if (type == STREAM_PACKET_BYTES) {
        return aErrSize;
    }
    if (packet->length != kSampleLength[type]) {
        return aErrPacket;
    }
    size_t at = 4;
    uint8_t sub = 0;
    if (isSubindexType(type)) {
        sub = packet->data[at++];
    }
    // The timestamp is two 32-bit halves, high half first.
    const uint64_t stamp = static_cast<uint64_t>(aUEI_RetrieveInt(packet->data + at)) << 32 |
                           aUEI_RetrieveInt(packet->data + at + 4);
    at += 8;
    uint32_t sample = 0;
    switch (type) {
    case STREAM_PACKET_U8:
    case STREAM_PACKET_U8_SUBINDEX:
        sample = packet->data[at];
        break;
    case STREAM_PACKET_U16:
    case STREAM_PACKET_U16_SUBINDEX:
        sample = aUEI_RetrieveShort(packet->data + at);
        break;
    case STREAM_PACKET_U32:
    case STREAM_PACKET_U32_SUBINDEX:
        sample = aUEI_RetrieveInt(packet->data + at);
        break;
    default:
        return aErrUnknown;
    }
    if (timestamp != nullptr) {
        *timestamp = stamp;
    }
    if (value != nullptr) {
        *value = sample;
    }
    if (subindex != nullptr) {
        *subindex = sub;
    }
    return aErrNone;
}

// ---- the filter on the inbound pump and the worker -------------------------------------

bool Link::impl::linkStreamFilter(const aPacket* packet, void* ref)
{
    // Runs as the link's packet filter. Returns false for a null ref or a non-stream packet, and
    // true for every stream packet. The option is masked to 6 bits and the index to 5, so flag
    // bits in those bytes do not split one stream into several keys.
    auto* self = static_cast<impl*>(ref);
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (self == nullptr || type == STREAM_PACKET_UNKNOWN) {
        return false;
    }
    // A stream without subindexes is cached under subindex 0.
    const uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
    const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                         packet->data[2] & 0x1F, subindex);
    uint32_t value = 0;
    // Byte sequences and samples of the wrong length still reach callbacks but leave cached values
    // unchanged.
    const bool sampled = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    // registerStreamCallback, getStreamValue and removeStreamFilter take this same lock, so they
    // never see the map half updated.
    std::lock_guard<std::mutex> guard(self->lock);
    auto exact = self->streams.find(key);
    const bool hadExact = exact != self->streams.end();
    if (hadExact) {
        self->queueAsyncCallback(exact->second, packet);
        if (sampled) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcardMatched = false;
    // Each mask sets some fields to 255 to look up registrations. A packet with subindex 3 reaches
    // a registration made by registerStreamCallback (subindex 255) through mask 0xFF00000000.
    for (uint64_t mask : kWildcardMasks) {
        // A field that is 255 already would find the exact entry a second time.
        if ((key | mask) == key) {
            continue;
        }
        auto wildcard = self->streams.find(key | mask);
        if (wildcard != self->streams.end()) {
            wildcardMatched = true;
            self->queueAsyncCallback(wildcard->second, packet);
        }
    }
    // A sample matched only through a wildcard gets its own exact entry, so getStreamValue can
    // find it. That entry has no callback, so later packets still call back only through the
    // wildcard entry.
    if (!hadExact && wildcardMatched && sampled) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        self->streams.emplace(key, std::move(entry));
    }
    return true;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet)
{
    // Entries made by enableStream, or created here from samples, have no callback and queue
    // nothing.
    if (!entry.callback) {
        return;
    }
    asyncPacket item;
    // The worker reads this copy after the filter has returned. If the copy fails, the sample is
    // dropped.
    item.packet.reset(aPacket_Copy(packet));
    if (!item.packet) {
        return;
    }
    item.callback = entry.callback;
    item.ref = entry.ref;
    // A full queue drops the sample; item frees its copy on the way out.
    queue.push(std::move(item));
}

// Runs on the worker thread as the queue's only consumer, while linkStreamFilter is its only
// producer. Each popped packet copy is freed when item goes out of scope at the end of the pass.
void Link::impl::asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stopped)
{
    // After a callback returns the stop future is checked before anything else: a
    // callback may have stopped this worker and even freed the Link (and the queue).
    while (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asyncPacket item;
        if (!queue->pop(item)) {
            aTime_MSSleep(kWorkerIdleMs);
            continue;
        }
        // The callback runs without lock held.
        item.callback(item.packet.get(), item.ref);
    }
}

aErr Link::impl::installStreamFilter(bool on)
{
    // Switching off always clears the map and stops the worker, even with no link held, but then
    // reports aErrConfiguration.
    if (!on) {
        const aErr err = removeStreamFilter();
        return linkId == 0 ? aErrConfiguration : err;
    }
    if (linkId == 0) {
        return aErrConfiguration;
    }
    // Each call installs the filter again, but the worker is only made once.
    const aErr err = aLink_InstallUserPacketFilter(linkId, linkStreamFilter, this);
    if (err != aErrNone) {
        return err;
    }
    filterInstalled = true;
    if (worker == nullptr) {
        try {
            // A promise yields only one future, which is why stopWorker replaces stop before the
            // worker can be started again.
            worker = new std::thread(asyncWork, &queue, stop.get_future());
        } catch (const std::exception&) {
            // Nobody would run the callbacks: take the filter down again.
            removeStreamFilter();
            return aErrResource;
        }
    }
    return aErrNone;
}

// The filter comes down first, then the map is cleared, then the worker stops, so no new items
// arrive while the queue is drained.
aErr Link::impl::removeStreamFilter()
{
    aErr err = aErrNone;
    if (filterInstalled && linkId != 0) {
        // Returns only once the pump is out of the filter, so nothing is queued after.
        err = aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    }
    filterInstalled = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        streams.clear();
    }
    stopWorker();
    return err;
}

void Link::impl::stopWorker()
{
    if (worker == nullptr) {
        return;
    }
    // Ready makes asyncWork leave its loop. join waits for any callback still running.
    stop.set_value();
    if (worker->get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own callbacks: it ends when that callback returns and
        // never pops again, so this thread is still the queue's only consumer.
        worker->detach();
    } else {
        worker->join();
    }
    delete worker;
    worker = nullptr;
    stop = std::promise<void>();
    // Samples still waiting belong to subscriptions that are gone.
    asyncPacket item;
    // Resetting item frees each leftover packet copy as soon as it is popped.
    while (queue.pop(item)) {
        item = asyncPacket();
    }
}

// ---- subscriptions and the cache -------------------------------------------------------

std::vector<uint64_t> Link::impl::matchingKeysLocked(uint64_t query) const
{
    // The caller must hold lock. filterActiveStreamKeys with lock false relies on its caller for
    // this.
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : streams) {
        if (keyMatches(key, query)) {
            keys.push_back(key);
        }
    }
    return keys;
}

void Link::impl::eraseMatching(uint8_t address, uint8_t command, uint8_t option, uint8_t index)
{
    std::lock_guard<std::mutex> guard(lock);
    // Subindex 255 erases every entry for the address, command, option and index: the registration
    // and any cached samples.
    for (uint64_t key : matchingKeysLocked(createStreamKey(address, command, option, index, kAny))) {
        streams.erase(key);
    }
}

// Steps in order: update the map, set the filter to match it, send the enable or disable request,
// await the reply, and roll back on failure. An odd address is refused; address 0 passes here.
aErr Link::registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* ref)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if ((address & 1) != 0) {
        return aErrParam;
    }
    bool empty = false;
    if (enable) {
        // There is one registration per address, command, option and index, so registering again
        // replaces the callback and ref.
        const uint64_t key = createStreamKey(address, command, option, index, kAny);
        std::lock_guard<std::mutex> guard(m_impl->lock);
        auto found = m_impl->streams.find(key);
        if (found != m_impl->streams.end()) {
            found->second.callback = std::move(callback);
            found->second.ref = ref;
        } else {
            StreamEntry entry;
            entry.key = key;
            entry.callback = std::move(callback);
            entry.ref = ref;
            m_impl->streams.emplace(key, std::move(entry));
        }
        // After an insert the map is never empty, so enabling always installs the filter.
        empty = m_impl->streams.empty();
    } else {
        // Disabling removes the filter, and stops the worker, only once no entries remain.
        m_impl->eraseMatching(address, command, option, index);
        std::lock_guard<std::mutex> guard(m_impl->lock);
        empty = m_impl->streams.empty();
    }
    err = m_impl->installStreamFilter(!empty);
    if (err != aErrNone) {
        return err;
    }

    uei request{};
    request.module = address;
    request.command = kStreamCommand;
    request.option = enable ? kStreamEnable : kStreamDisable;
    request.specifier = kStreamIndex;
    // Packs the stream's fields in the same order as the low 32 bits of its key.
    request.value.intVal = static_cast<uint32_t>(address) << 24 | static_cast<uint32_t>(command) << 16 |
                           static_cast<uint32_t>(option) << 8 | index;
    request.type = ueiTypeInt;
    err = sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply{};
    // An enable with option 0x81 expects a reply with option 0xC1. Bit 0x80 of the reply's
    // specifier flags a device error, whose code is in byteVal.
    err = receiveUEI(address, kStreamCommand, static_cast<uint8_t>(request.option | 0x40), 0, &reply);
    if (err == aErrNone && (reply.specifier & 0x80) != 0) {
        err = static_cast<aErr>(reply.value.byteVal);
    }
    // After a failed disable, the entries are already gone and only the filter check remains.
    if (err != aErrNone) {
        m_impl->eraseMatching(address, command, option, index);
        bool nowEmpty = false;
        {
            std::lock_guard<std::mutex> guard(m_impl->lock);
            nowEmpty = m_impl->streams.empty();
        }
        if (nowEmpty) {
            m_impl->removeStreamFilter();
        }
    }
    return err;
}

aErr Link::enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    // An empty callback still caches values but queues no callbacks.
    return registerStreamCallback(address, command, option, index, enable, streamCallback(), nullptr);
}

// Looks up the exact key, using subindex 0 for plain streams. The cached value is written out even
// when stale. A successful read clears fresh, so reading twice with no new sample gives
// aErrStreamStale the second time.
aErr Link::getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (value == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> guard(m_impl->lock);
    auto found = m_impl->streams.find(createStreamKey(address, command, option, index, subindex));
    if (found == m_impl->streams.end()) {
        return aErrNotFound;
    }
    *value = found->second.value;
    if (!found->second.fresh) {
        return aErrStreamStale;
    }
    found->second.fresh = false;
    return aErrNone;
}

// Lists the cached value of each matching sampled entry, fresh or not, and leaves fresh unchanged.
// Entries with any 255 field are left out.
aErr Link::getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           std::map<uint64_t, uint32_t>* status)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (status == nullptr) {
        return aErrParam;
    }
    status->clear();
    std::lock_guard<std::mutex> guard(m_impl->lock);
    const uint64_t query = createStreamKey(address, command, option, index, subindex);
    for (const auto& [key, entry] : m_impl->streams) {
        if (keyMatches(key, query) && !hasWildcard(key)) {
            (*status)[key] = entry.value;
        }
    }
    return aErrNone;
}

// No link check is made. With lock false, the caller must already hold the lock.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t address, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock)
{
    const uint64_t query = createStreamKey(address, command, option, index, subindex);
    if (!lock) {
        return m_impl->matchingKeysLocked(query);
    }
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->matchingKeysLocked(query);
}

aErr Link::isLinkStreaming(uint8_t address, uint8_t* state)
{
    aErr err = m_impl->checkLink();
    if (err != aErrNone) {
        return err;
    }
    if (state == nullptr) {
        return aErrParam;
    }
    uei request{};
    request.module = address;
    request.command = kStreamCommand;
    request.option = kStreamQuery;
    request.specifier = kStreamIndex;
    request.type = ueiTypeNone;
    err = sendUEI(request);
    if (err != aErrNone) {
        return err;
    }
    uei reply{};
    // The reply is awaited with option 1: the query's option with its top two bits cleared.
    err = receiveUEI(address, kStreamCommand, kStreamQuery & 0x3F, 0, &reply);
    if (err != aErrNone) {
        return err;
    }
    // Bit 0x80 of the specifier marks an error, whose code is in byteVal.
    if ((reply.specifier & 0x80) != 0) {
        return static_cast<aErr>(reply.value.byteVal);
    }
    *state = reply.value.byteVal;
    return aErrNone;
}

} // namespace Morvellan
} // namespace Quorvane
