// The link's packet log: a ring of traffic records both pumps append to and a reader drains.

#include <cstdio>
#include <mutex>

#include "aLinkInternal.h"

namespace {

// The raw object behind an entry, or null when the identifier has none; it stays valid only while
// the caller keeps holding entry.
aLinkObject* sLinkOf(const std::shared_ptr<aLinkEntry>& entry)
{
    return entry ? entry->link.get() : nullptr;
}

// Runs use on the link's packet log with the log's mutex held and answers what it answers:
// aErrParam for an unknown link, aErrNotReady while the link has no log yet.
template <typename Use>
aErr sWithLog(int32_t id, Use use)
{
    const auto entry = aLink_GetEntry(id);
    aLinkObject* link = sLinkOf(entry);
    if (link == nullptr) {
        return aErrParam;
    }
    // The mutex is published before the log, so a null mutex means Enable never got that far, and
    // there is nothing to lock yet.
    aMutex* mutex = link->logMutex.load(std::memory_order_acquire);
    if (mutex == nullptr) {
        return aErrNotReady;
    }
    aMutex_Lock(mutex);
    // Loaded again under the mutex: the log is taken down only under it, so this pointer stays
    // good while use runs.
    aPacketLog* log = link->log.load(std::memory_order_acquire);
    const aErr result = log != nullptr ? use(log) : aErrNotReady;
    aMutex_Unlock(mutex);
    return result;
}

} // namespace

void aLink_LogPacket(aLinkObject* link, uint8_t direction, const aPacket* packet)
{
    // Checked without the lock so that a link without a log costs each packet nothing; a log seen
    // here implies its mutex was stored before it.
    if (link->log.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    aMutex* mutex = link->logMutex.load(std::memory_order_acquire);
    uint8_t wire[2 + aPACKET_MAX_DATA];
    // Clamped to the data array's size; a record is address, length, then data, so a 3-byte packet
    // gives a 5-byte record.
    const uint8_t length = packet->length <= aPACKET_MAX_DATA ? packet->length : aPACKET_MAX_DATA;
    wire[0] = packet->address;
    wire[1] = length;
    for (uint8_t i = 0; i < length; ++i) {
        wire[2 + i] = packet->data[i];
    }
    // The record is built before locking, keeping the pumps' time under the mutex short.
    aMutex_Lock(mutex);
    // Loaded again, since the log may have been taken down between the unlocked check and the
    // lock.
    aPacketLog* log = link->log.load(std::memory_order_acquire);
    if (log != nullptr) {
        aPacketLog_Put(log, direction, 2u + length, wire);
    }
    aMutex_Unlock(mutex);
}

aErr aLink_PacketDebug_SetLogSize(int32_t id, int32_t size)
{
    const auto entry = aLink_GetEntry(id);
    aLinkObject* link = sLinkOf(entry);
    // A negative size passes here and becomes 0 below, which Enable then replaces with the
    // default.
    if (link == nullptr || size > static_cast<int64_t>(aPACKETLOG_MAX_SIZE)) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> config(link->configLock);
    // The size only feeds aPacketLog_Create, so it is fixed once a log exists.
    if (link->log.load(std::memory_order_acquire) != nullptr) {
        return aErrBusy;
    }
    link->logSize = size > 0 ? size : 0;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(int32_t id)
{
    const auto entry = aLink_GetEntry(id);
    aLinkObject* link = sLinkOf(entry);
    if (link == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> config(link->configLock);
    if (link->logSize == 0) {
        link->logSize = static_cast<int32_t>(aPACKETLOG_DEFAULT_SIZE);
    }
    aMutex* mutex = link->logMutex.load(std::memory_order_acquire);
    if (mutex == nullptr) {
        char name[1025];
        // The object's address makes the name distinct among live links.
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        mutex = aMutex_Create(name);
        if (mutex == nullptr) {
            return aErrResource;
        }
        // configLock keeps two Enables from each making a mutex; the release store puts the mutex
        // before any log.
        link->logMutex.store(mutex, std::memory_order_release);
    }
    aMutex_Lock(mutex);
    aPacketLog* log = link->log.load(std::memory_order_acquire);
    aErr result = aErrNone;
    if (log == nullptr) {
        log = aPacketLog_Create(static_cast<uint32_t>(link->logSize));
        if (log == nullptr) {
            result = aErrResource;
        } else {
            // Set before the release store, so a pump that acquires the log finds it enabled.
            log->enabled = true;
            link->log.store(log, std::memory_order_release);
        }
    } else {
        // An existing log is only switched back on; it keeps the size it was made with.
        log->enabled = true;
    }
    aMutex_Unlock(mutex);
    return result;
}

aErr aLink_PacketDebug_Disable(int32_t id)
{
    return sWithLog(id, [](aPacketLog* log) {
        log->enabled = false;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(int32_t id, int* direction, uint32_t* length, uint8_t* buf)
{
    return sWithLog(id, [&](aPacketLog* log) {
        // Checked inside use, so an unknown link or a missing log is reported ahead of bad
        // arguments.
        if (direction == nullptr || length == nullptr || buf == nullptr) {
            return aErrParam;
        }
        return aPacketLog_Get(log, direction, length, buf);
    });
}

aErr aLink_PacketDebug_Write(int32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes)
{
    return sWithLog(id, [&](aPacketLog* log) {
        // A null buffer is accepted only for an empty record.
        return bytes == nullptr && length > 0 ? aErrParam : aPacketLog_Put(log, direction, length, bytes);
    });
}
