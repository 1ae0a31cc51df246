#include "aPacketLog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Longest record the one-byte length field can describe.
constexpr uint32_t kMaxRecordLength = 255;

// Bytes held by records; positions are below size, and the sum is taken in 64 bits so a
// ring near 4 GiB cannot overflow it.
uint32_t sUsed(const aPacketLog* log)
{
    const uint64_t size = log->size;
    return static_cast<uint32_t>((static_cast<uint64_t>(log->write) + size - log->read) % size);
}

uint32_t sAdvance(const aPacketLog* log, uint32_t position, uint32_t by)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(position) + by) % log->size);
}

// Copies n bytes into the ring from position on, wrapping at its end.
void sWrite(aPacketLog* log, uint32_t position, const uint8_t* bytes, uint32_t n)
{
    const uint32_t first = std::min(n, log->size - position);
    std::memcpy(log->ring + position, bytes, first);
    std::memcpy(log->ring, bytes + first, n - first);
}

// Copies n bytes out of the ring from position on, wrapping at its end.
void sRead(const aPacketLog* log, uint32_t position, uint8_t* bytes, uint32_t n)
{
    const uint32_t first = std::min(n, log->size - position);
    std::memcpy(bytes, log->ring + position, first);
    std::memcpy(bytes + first, log->ring, n - first);
}

}  // namespace

aPacketLog* aPacketLog_Create(uint32_t size)
{
    aPacketLog* log = new (std::nothrow) aPacketLog{false, nullptr, size, 0, 0};
    if (log == nullptr) {
        return nullptr;
    }
    // A ring of 0 bytes holds nothing: every put is refused as too long and every get
    // finds it empty.
    if (size > 0) {
        log->ring = new (std::nothrow) uint8_t[size];
        if (log->ring == nullptr) {
            delete log;
            return nullptr;
        }
    }
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes)
{
    if (log == nullptr || (bytes == nullptr && length > 0)) {
        return aErrParam;
    }
    if (length > kMaxRecordLength) {
        return aErrRange;
    }
    const uint32_t record = 2 + length;
    if (record >= log->size) {
        return aErrOverrun;
    }
    // Make room by losing the oldest records; one byte always stays free so that a full
    // ring is never mistaken for an empty one.
    if (log->read >= log->size || log->write >= log->size) {
        log->read = log->write = 0;
    }
    while (record >= log->size - sUsed(log)) {
        const uint32_t oldest = 2 + log->ring[sAdvance(log, log->read, 1)];
        // A record that runs past the newest byte means the positions no longer frame
        // records; start again from empty instead of walking round the ring.
        log->read = oldest <= sUsed(log) ? sAdvance(log, log->read, oldest) : log->write;
    }
    const uint8_t header[2] = {direction, static_cast<uint8_t>(length)};
    sWrite(log, log->write, header, 2);
    log->write = sAdvance(log, log->write, 2);
    if (length > 0) {
        sWrite(log, log->write, bytes, length);
        log->write = sAdvance(log, log->write, length);
    }
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, int* direction, uint32_t* length, uint8_t* buf)
{
    if (log == nullptr || direction == nullptr || length == nullptr
        || (buf == nullptr && *length > 0)) {
        return aErrParam;
    }
    if (log->size == 0 || log->read >= log->size || log->write >= log->size) {
        return aErrNotFound;
    }
    const uint32_t used = sUsed(log);
    if (used == 0) {
        return aErrNotFound;
    }
    const uint32_t recordLength = log->ring[sAdvance(log, log->read, 1)];
    if (used < 2 || 2 + recordLength > used) {
        // Positions that do not frame a record: nothing in the ring can be trusted.
        log->read = log->write;
        return aErrNotFound;
    }
    *direction = log->ring[log->read];
    const uint32_t capacity = *length;
    *length = recordLength;
    if (recordLength > capacity) {
        return aErrOverrun;
    }
    if (recordLength > 0) {
        sRead(log, sAdvance(log, log->read, 2), buf, recordLength);
    }
    log->read = sAdvance(log, log->read, 2 + recordLength);
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log)
{
    if (log == nullptr) {
        return aErrParam;
    }
    if (*log == nullptr) {
        return aErrNone;
    }
    aPacketLog* record = *log;
    *log = nullptr;
    record->enabled = false;
    delete[] record->ring;
    delete record;
    return aErrNone;
}
