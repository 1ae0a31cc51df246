#pragma once

// The private part of Link, shared by the source files that implement Link
// (Link.cpp, LinkStreams.cpp, LinkStoreSlots.cpp, LinkFactoryData.cpp,
// LinkPacketLog.cpp). Not for callers of Link.

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "aLogger.h"
#include "aPacket.h"

namespace Quorvane {
namespace Morvellan {

// Frees a packet the link layer or aPacket_Copy handed out.
struct PacketDeleter {
    void operator()(aPacket* packet) const;
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// One entry of the stream map.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;            // a sample arrived since the value was last read
    Link::streamCallback callback; // may be empty
    void* ref = nullptr;
    uint32_t value = 0;            // last sampled value
};

// One callback waiting for the worker.
struct asyncPacket {
    Link::streamCallback callback;
    void* ref = nullptr;
    PacketPtr packet;
};

class Link::impl {
public:
    static constexpr uint16_t kQueueSlots = 500;
    static constexpr size_t kMaxName = 1024;
    static constexpr uint64_t kReplyMs = 1000;

    impl(Link* owner, const char* name);
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    Link* owner;
    int32_t linkId = 0;
    aLogger* logger = nullptr;
    aEtherConfig config;
    std::map<uint64_t, StreamEntry> streams;
    std::thread* worker = nullptr;
    LocklessQueue_SPSC<asyncPacket> queue{kQueueSlots};
    std::promise<void> stop;
    mutable std::mutex lock;
    char* name = nullptr;
    linkSpec* specifier = nullptr;
    // True while linkStreamFilter, installed by this Link, is the link's packet filter,
    // so that leaving a shared link never removes another Link's filter.
    bool filterInstalled = false;
    // The link the logger drains; a logger made for an earlier link reads nothing.
    int32_t loggerLinkId = 0;

    // Connecting.
    aErr linkCreateHelper(linkSpec& spec);
    aErr connectHelper();
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    aErr waitForLink(int32_t polls);
    aErr setSpecifier(const linkSpec& spec);
    aErr getSpecifier(linkSpec* spec) const;
    const char* getName() const;

    // A link is held and synchronised.
    bool isRunning() const;
    // The checks every packet operation starts with: 25 without a running link, 24 for
    // a module address that is 0 or odd. The argument checks of the operation go between.
    aErr checkLink() const;
    static aErr checkAddress(uint8_t address);

    // Queues [command-and-data] to address; 0 when queued.
    aErr put(uint8_t address, const uint8_t* data, uint8_t length);
    // Awaits the first inbound packet the predicate takes; null after ms.
    PacketPtr await(aPacketPredicate predicate, void* ref, uint64_t ms);
    // put, then await; *err gets a failed put, and the reply is null when none came.
    PacketPtr exchange(uint8_t address, const uint8_t* data, uint8_t length, aPacketPredicate filter, void* ref,
                       uint64_t ms, aErr* err);
    // Both forms of Link::receiveUEI; *matched gets the reply the filter took.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                    aPacketPredicate filter, PacketPtr* matched);

    // Store slots (LinkStoreSlots.cpp).
    aErr slotQuery(uint8_t option, uint8_t address, uint8_t store, uint8_t slot, size_t* out);
    bool sOpenSlot(uint8_t address, uint8_t store, uint8_t slot, bool write, uint8_t* handle);
    aErr sCloseSlot(uint8_t address, uint8_t handle);

    // Factory data (LinkFactoryData.cpp).
    aErr checkFactoryRequest(uint8_t address, uint8_t selector, bool dataMissing) const;
    PacketPtr factoryExchange(uint8_t address, const uint8_t* data, uint8_t length, aErr* err);
    aErr closeFactoryTransfer(uint8_t address, size_t count);

    // Streams.
    aErr installStreamFilter(bool on);
    // Takes the filter down (when this Link put it up and still holds the link), clears
    // the map and stops the worker, whether or not a link is held.
    aErr removeStreamFilter();
    void stopWorker();
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    static void asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stopped);
    static bool linkStreamFilter(const aPacket* packet, void* ref);
    // Keys of the map whose fields equal the query's (255 in the query matches anything);
    // the caller holds lock.
    std::vector<uint64_t> matchingKeysLocked(uint64_t query) const;
    void eraseMatching(uint8_t address, uint8_t command, uint8_t option, uint8_t index);
};

} // namespace Morvellan
} // namespace Quorvane
