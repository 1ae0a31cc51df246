#include "aPacketFifo.h"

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

// A reply mostly arrives within tens of microseconds of its request. A waiter first
// watches the put counter for a while, so that it takes the reply without paying for a
// wake-up by the putting thread (on a virtual machine that costs more than the whole
// exchange), and only then sleeps on the condition. Watching pays only while the putting
// thread runs on another core meanwhile: on one CPU, or beside busy threads, the watcher
// holds the very core the putter needs, and every look is time lost. So each FIFO learns:
// a watch that ends with a put restores the whole budget, one that runs out halves it,
// down to none. Then a whole watch is tried again after kLookProbeFirst waits, and after
// twice as many each time it fails (up to kLookProbeLast), so that a machine whose cores
// come free again is noticed while one that stays busy pays next to nothing for it.
constexpr uint32_t kLookMaxUs = 200;
constexpr uint32_t kLookMinUs = 10;
constexpr uint32_t kLookProbeFirst = 16;
constexpr uint32_t kLookProbeLast = 1024;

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
    // How long (microseconds) a waiter watches for a put before it sleeps, learnt from the
    // waits before (sLookBudget), and the waits since looking was last tried.
    std::atomic<uint32_t> lookUs{kLookMaxUs};
    std::atomic<uint32_t> unlooked{0};
    std::atomic<uint32_t> probeEvery{kLookProbeFirst};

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

// A moment's rest between two looks of a watching waiter, without leaving its core.
inline void sRest()
{
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 30; ++i) {
        __builtin_ia32_pause();
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 30; ++i) {
        asm volatile("yield" ::: "memory");
    }
#endif
}

// The watch this wait may spend before sleeping.
std::chrono::microseconds sLookBudget(PacketFifo& fifo)
{
    uint32_t us = fifo.lookUs.load(std::memory_order_relaxed);
    if (us == 0 && fifo.unlooked.fetch_add(1, std::memory_order_relaxed) + 1 >=
                       fifo.probeEvery.load(std::memory_order_relaxed)) {
        fifo.unlooked.store(0, std::memory_order_relaxed);
        // Counted as failed until it pays (sLearnLook), so the next one comes later.
        fifo.probeEvery.store(std::min(fifo.probeEvery.load(std::memory_order_relaxed) * 2, kLookProbeLast),
                              std::memory_order_relaxed);
        us = kLookMaxUs;
    }
    return std::chrono::microseconds(us);
}

void sLearnLook(PacketFifo& fifo, bool paid)
{
    if (paid) {
        fifo.lookUs.store(kLookMaxUs, std::memory_order_relaxed);
        fifo.probeEvery.store(kLookProbeFirst, std::memory_order_relaxed);
        return;
    }
    const uint32_t half = fifo.lookUs.load(std::memory_order_relaxed) / 2;
    fifo.lookUs.store(half < kLookMinUs ? 0 : half, std::memory_order_relaxed);
}

// Watches, without the FIFO's mutex, until something was put after `seen` was read, the
// FIFO was destroyed, or `end` passed; true when a put came.
bool sSpinForPut(const PacketFifo& fifo, uint64_t seen, Clock::time_point end)
{
    while (fifo.nextSerial.load() == seen && fifo.active.load()) {
        if (Clock::now() >= end) {
            return false;
        }
        sRest();
    }
    return true;
}

// Watches (see kLookMaxUs) while the queue holds nothing new and the watch, ending at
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
    const bool put = sSpinForPut(fifo, seen, lookEnd);
    // A watch cut short by the caller's own deadline says nothing about the putter.
    if (put || lookEnd < deadline) {
        sLearnLook(fifo, put);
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
// sLookBudget), then asleep. Returns with lock held on the FIFO's mutex.
void sAwaitPacket(PacketFifo& fifo, std::unique_lock<std::mutex>& lock, uint64_t ms)
{
    const Clock::time_point deadline = sDeadline(ms);
    if (fifo.queue.empty()) {
        sLookUnlocked(fifo, lock, std::min(Clock::now() + sLookBudget(fifo), deadline), deadline);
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
    if (predicate == nullptr) {
        return nullptr;
    }
    const Clock::time_point deadline = sDeadline(ms);
    const std::shared_ptr<PacketFifo> fifo = sLookup(id);
    if (!fifo) {
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(fifo->mutex);
    std::optional<Clock::time_point> lookEnd; // set by the first wait
    // Every packet queued now or later has a serial at or above the window; each is tested
    // once, so a waiter on a busy FIFO only looks at what is new since its last scan.
    uint64_t nextToTest = fifo->window.load();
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
        if (!fifo->active || Clock::now() >= deadline) {
            return nullptr;
        }
        if (!lookEnd) {
            lookEnd = std::min(Clock::now() + sLookBudget(*fifo), deadline);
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
