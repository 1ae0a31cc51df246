#include "aPacketFifo.h"

#include "aWatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// A queued packet and the serial number it was given when put. The packet is held by
// value: the queue owns it outright, and a put costs no allocation of its own.
struct SerialPacket {
    uint64_t serial;
    aPacket packet;
};

struct PacketFifo {
    std::deque<SerialPacket> queue; // oldest first, serials increasing
    std::condition_variable changed;
    std::mutex mutex;
    // Changed under mutex; read without it by waiters watching for puts.
    std::atomic<bool> active{true};
    // Serial of the oldest queued packet, or the next serial to give when empty.
    std::atomic<uint64_t> window{0};
    std::atomic<uint64_t> nextSerial{0};
    // How long a waiter watches for a put before it sleeps, learnt from the waits before.
    aWatchBudget look;

    // Call with mutex held, after every change of the queue.
    void updateWindow()
    {
        window.store(queue.empty() ? nextSerial.load() : queue.front().serial);
    }
};

struct Dictionary {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<PacketFifo>> fifos;
};

// Made on first use and never destroyed: a pump thread may still look up its FIFOs while
// static objects are torn down at exit.
Dictionary& sDictionary()
{
    static Dictionary* dictionary = new Dictionary;
    return *dictionary;
}

std::atomic<uint64_t> sNextIdentifier{1};

std::shared_ptr<PacketFifo> sLookup(uint64_t id)
{
    Dictionary& dictionary = sDictionary();
    std::lock_guard<std::mutex> lock(dictionary.mutex);
    const auto found = dictionary.fifos.find(id);
    return found == dictionary.fifos.end() ? nullptr : found->second;
}

// now + ms, saturated at the clock's range so that a huge wait means "for ever" and never
// wraps round into the past.
Clock::time_point sDeadline(uint64_t ms)
{
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // Keep a day in hand so the platform's conversion of the deadline cannot overflow.
    constexpr int64_t kMargin = 86400000;
    const uint64_t limit =
        room.count() > kMargin ? static_cast<uint64_t>(room.count() - kMargin) : 0;
    const uint64_t wait = std::min(ms, limit);
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(wait));
}

// Watches (see aWatchBudget) while the queue holds nothing new and the watch, ending at
// lookEnd, lasts; learns from how it ended. Call with lock held on fifo's mutex; it is
// held again on return.
void sLookUnlocked(PacketFifo& fifo, std::unique_lock<std::mutex>& lock, Clock::time_point lookEnd,
                   Clock::time_point deadline)
{
    if (!fifo.active || Clock::now() >= lookEnd) {
        return;
    }
    const uint64_t seen = fifo.nextSerial.load();
    lock.unlock();
    // Until something was put after `seen` was read or the FIFO was destroyed. A watcher
    // that lost its core stops: a put that came meanwhile came because it made room for
    // its putter.
    const aWatched how = aWatch_Until([&] { return fifo.nextSerial.load() != seen || !fifo.active.load(); },
                                      [lookEnd] { return lookEnd; });
    const bool put = how == aWatched::atOnce || how == aWatched::came;
    // A watch cut short by the caller's own deadline says nothing about the putter.
    if (how == aWatched::lostCore) {
        fifo.look.lostCore();
    } else if (put || lookEnd < deadline) {
        fifo.look.learn(put);
    }
    lock.lock();
}

// Copies out the element at position and removes it; on a failed copy it stays queued.
// Call with the FIFO's mutex held.
aPacket* sTake(PacketFifo& fifo, std::deque<SerialPacket>::iterator position)
{
    aPacket* copy = aPacket_Copy(&position->packet);
    if (copy != nullptr) {
        fifo.queue.erase(position);
        fifo.updateWindow();
    }
    return copy;
}

}  // namespace

uint64_t aPacketFifo_Create()
{
    try {
        auto fifo = std::make_shared<PacketFifo>();
        uint64_t id = sNextIdentifier.fetch_add(1);
        if (id == 0) {
            id = sNextIdentifier.fetch_add(1);
        }
        Dictionary& dictionary = sDictionary();
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        dictionary.fifos.emplace(id, std::move(fifo));
        return id;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id)
{
    if (id == nullptr) {
        return aErrParam;
    }
    std::shared_ptr<PacketFifo> fifo;
    {
        Dictionary& dictionary = sDictionary();
        std::lock_guard<std::mutex> lock(dictionary.mutex);
        const auto found = dictionary.fifos.find(*id);
        if (found == dictionary.fifos.end()) {
            return aErrNotFound;
        }
        fifo = std::move(found->second);
        dictionary.fifos.erase(found);
    }
    {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        fifo->queue.clear();
        fifo->updateWindow();
        fifo->active = false;
    }
    fifo->changed.notify_all();
    *id = 0;
    return aErrNone;
}

size_t aPacketFifo_GetLength(uint64_t id)
{
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.size();
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet)
{
    // The stored copy is what aPacket_Copy would make: complete, the unused data zero.
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA) {
        return aErrParam;
    }
    SerialPacket element{0, aPacket{}};
    element.packet.check = aPACKET_CHECK;
    element.packet.address = packet->address;
    element.packet.length = packet->length;
    element.packet.bytesReceived = static_cast<uint8_t>(packet->length + 2);
    std::copy_n(packet->data, packet->length, element.packet.data);

    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return aErrParam;
    }
    {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        // Destroyed between the lookup and here: it is gone for this caller too.
        if (!fifo->active) {
            return aErrParam;
        }
        element.serial = fifo->nextSerial.load();
        try {
            fifo->queue.push_back(element);
        } catch (const std::bad_alloc&) {
            return aErrResource;
        }
        fifo->nextSerial.store(element.serial + 1);
        if (fifo->queue.size() > aPACKETFIFO_MAX_PACKETS) {
            // Nobody is reading: start again from empty rather than grow without bound.
            fifo->queue.clear();
            fifo->updateWindow();
            return aErrNone;
        }
        fifo->updateWindow();
    }
    fifo->changed.notify_all();
    return aErrNone;
}

aPacket* aPacketFifo_Get(uint64_t id)
{
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (fifo->queue.empty()) {
        return nullptr;
    }
    return sTake(*fifo, fifo->queue.begin());
}

namespace {

// Waits until the FIFO holds a packet, it goes, or ms pass: first watching (see
// aWatchBudget), then asleep. Returns with lock held on the FIFO's mutex.
void sAwaitPacket(PacketFifo& fifo, std::unique_lock<std::mutex>& lock, uint64_t ms)
{
    const Clock::time_point deadline = sDeadline(ms);
    if (fifo.queue.empty()) {
        sLookUnlocked(fifo, lock, std::min(Clock::now() + fifo.look.next(), deadline), deadline);
    }
    fifo.changed.wait_until(lock, deadline, [&] { return !fifo.queue.empty() || !fifo.active; });
}

} // namespace

aPacket* aPacketFifo_Await(uint64_t id, uint64_t ms)
{
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(fifo->mutex);
    sAwaitPacket(*fifo, lock, ms);
    if (fifo->queue.empty()) {
        return nullptr;
    }
    return sTake(*fifo, fifo->queue.begin());
}

bool aPacketFifo_AwaitAny(uint64_t id, uint64_t ms)
{
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return false;
    }
    std::unique_lock<std::mutex> lock(fifo->mutex);
    sAwaitPacket(*fifo, lock, ms);
    return !fifo->queue.empty();
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketPredicate predicate, void* ref)
{
    if (predicate == nullptr) {
        return nullptr;
    }
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it) {
        if (predicate(&it->packet, ref)) {
            return sTake(*fifo, it);
        }
    }
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketPredicate predicate, void* ref, uint64_t ms)
{
    // Every packet queued now or later has a serial at or above 0; each is tested once, so
    // a waiter on a busy FIFO only looks at what is new since its last scan.
    uint64_t nextToTest = 0;
    return aPacketFifo_AwaitFirstAfter(id, predicate, ref, ms, &nextToTest);
}

aPacket* aPacketFifo_AwaitFirstAfter(uint64_t id, aPacketPredicate predicate, void* ref, uint64_t ms,
                                     uint64_t* nextToTestInOut)
{
    if (predicate == nullptr || nextToTestInOut == nullptr) {
        return nullptr;
    }
    const Clock::time_point deadline = ms == 0 ? Clock::time_point() : sDeadline(ms);
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(fifo->mutex);
    std::optional<Clock::time_point> lookEnd; // set by the first wait
    uint64_t& nextToTest = *nextToTestInOut;
    for (;;) {
        auto& queue = fifo->queue;
        auto it = std::lower_bound(queue.begin(), queue.end(), nextToTest,
            [](const SerialPacket& element, uint64_t serial) { return element.serial < serial; });
        for (; it != queue.end(); ++it) {
            nextToTest = it->serial + 1;
            if (predicate(&it->packet, ref)) {
                return sTake(*fifo, it);
            }
        }
        // A look without a wait (a caller's between its reads) needs no clock.
        if (!fifo->active || ms == 0 || Clock::now() >= deadline) {
            return nullptr;
        }
        if (!lookEnd) {
            lookEnd = std::min(Clock::now() + fifo->look.next(), deadline);
        }
        if (Clock::now() < *lookEnd) {
            sLookUnlocked(*fifo, lock, *lookEnd, deadline);
            continue;
        }
        // Woken by a put or a destroy; after the deadline the loop scans once more.
        fifo->changed.wait_until(lock, deadline);
    }
}

size_t aPacketFifo_DrainPackets(uint64_t id, aPacketPredicate predicate, void* ref)
{
    if (predicate == nullptr) {
        return 0;
    }
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(fifo->mutex);
    auto& queue = fifo->queue;
    const auto kept = std::remove_if(queue.begin(), queue.end(),
        [&](const SerialPacket& element) { return predicate(&element.packet, ref); });
    const size_t removed = static_cast<size_t>(queue.end() - kept);
    queue.erase(kept, queue.end());
    fifo->updateWindow();
    return removed;
}
