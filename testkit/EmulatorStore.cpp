// Store slots of an emulated module (command 4): slots keyed by store and slot number,
// opened under a handle for reading or writing. A write lands in the slot only when the
// slot is closed, as on the device, so a transfer the host never closes changes nothing.
#include "EmulatorModule.h"

#include <algorithm>
#include <stdexcept>

#include "aError.h"

namespace testkit {

namespace {

constexpr uint8_t kStore = 4;
constexpr uint8_t kCapacity = 1;
constexpr uint8_t kSize = 2;
constexpr uint8_t kOpenRead = 3;
constexpr uint8_t kOpenWrite = 4;
constexpr uint8_t kRead = 6;
constexpr uint8_t kWrite = 7;
constexpr uint8_t kClose = 8;
// Largest read chunk; a read answers fewer bytes only when the content is nearly used up.
constexpr size_t kChunk = 25;

} // namespace

std::vector<EmulatorPacket> EmulatorModule::store(const Bytes& request)
{
    // Every failure is one reply built by errorReply from the request, so its layout follows the
    // command's own error form.
    const auto fail = [&](aErr code) { return Replies{reply(errorReply(request, static_cast<uint8_t>(code)))}; };
    if (request.size() < 3)
        return fail(aErrShortCommand);
    const uint8_t option = request[1];
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (option) {
    case kCapacity:
    case kSize:
    case kOpenRead:
    case kOpenWrite: {
        // Slot-addressed options take exactly store and slot: one byte less is a short command,
        // any extra byte is a parameter error.
        if (request.size() != 4)
            return fail(request.size() < 4 ? aErrShortCommand : aErrParam);
        const std::pair<uint8_t, uint8_t> key = {request[2], request[3]};
        const auto found = m_slots.find(key);
        if (found == m_slots.end())
            return fail(aErrIndexRange);
        Bytes data = {kStore, option, key.first, key.second};
        if (option == kCapacity || option == kSize) {
            // The reply carries the capacity, or the current content length, as two bytes; 300
            // bytes of content gives 0x01, 0x2C.
            putBE(data, option == kCapacity ? found->second.capacity : static_cast<uint32_t>(found->second.content.size()), 2);
            return {reply(std::move(data))};
        }
        // A slot may be open under one handle at a time, whether for reading or for writing.
        if (std::any_of(m_open.begin(), m_open.end(), [&](const auto& open) { return open.second.slot == key; }))
            return fail(aErrBusy);
        if (m_open.size() >= kMaxOpenSlots)
            return fail(aErrResource);
        // The handle search skips 0 and handles in use; the uint8_t wraps from 255 to 0, which is
        // skipped again, so the search goes on at 1. With at most kMaxOpenSlots open, a free
        // handle is always found.
        while (m_nextHandle == 0 || m_open.count(m_nextHandle) != 0)
            ++m_nextHandle;
        const uint8_t handle = m_nextHandle++;
        const bool writing = option == kOpenWrite;
        // A read works on a copy of the content taken at open time. A write starts empty, so
        // closing it replaces the whole content rather than patching it.
        m_open[handle] = OpenSlot{key, writing, 0, writing ? Bytes{} : found->second.content};
        data.push_back(handle);
        return {reply(std::move(data))};
    }
    case kRead:
    case kWrite:
    case kClose: {
        // The entry check already ensured request[2] exists for read, write and close.
        const uint8_t handle = request[2];
        const auto open = m_open.find(handle);
        if (open == m_open.end())
            return fail(aErrParam);
        OpenSlot& slot = open->second;
        Bytes data = {kStore, option, handle};
        if (option == kRead) {
            if (request.size() != 3)
                return fail(aErrParam);
            if (slot.writing)
                return fail(aErrPermission);
            // For 60 bytes of content, reads answer 25, 25 and 10 bytes, then replies with no data
            // once the position reaches the end.
            const size_t n = std::min(kChunk, slot.bytes.size() - slot.position);
            const auto from = slot.bytes.begin() + static_cast<std::ptrdiff_t>(slot.position);
            data.insert(data.end(), from, from + static_cast<std::ptrdiff_t>(n));
            slot.position += n;
            return {reply(std::move(data))};
        }
        if (option == kWrite) {
            if (!slot.writing)
                return fail(aErrPermission);
            const auto target = m_slots.find(slot.slot);
            // The capacity is looked up at every write, so a setSlot between writes changes the
            // limit for the rest of the transfer.
            const size_t capacity = target == m_slots.end() ? 0 : target->second.capacity;
            // An oversized write is refused whole and nothing is buffered: with capacity 1024 and
            // 1010 bytes buffered, 20 more bytes fail with overrun.
            if (slot.bytes.size() + (request.size() - 3) > capacity)
                return fail(aErrOverrun);
            uint8_t sum = 0;
            // The sum of the data bytes, modulo 256, is echoed so the host can check what arrived.
            for (size_t i = 3; i < request.size(); ++i)
                sum = static_cast<uint8_t>(sum + request[i]);
            slot.bytes.insert(slot.bytes.end(), request.begin() + 3, request.end());
            data.push_back(sum);
            return {reply(std::move(data))};
        }
        if (request.size() != 3)
            return fail(aErrParam);
        // Only closing a write commits its bytes to the slot; closing a read just frees the
        // handle.
        if (slot.writing) {
            const auto target = m_slots.find(slot.slot);
            if (target != m_slots.end())
                target->second.content = std::move(slot.bytes);
        }
        m_open.erase(open);
        data.push_back(0);
        return {reply(std::move(data))};
    }
    default:
        return fail(aErrInvalidOption);
    }
}

void EmulatorModule::setSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> content)
{
    // Content is cut before the lock is taken. Replacing a slot leaves open handles alone, so a
    // write open on it still commits into the new slot when closed.
    if (content.size() > capacity)
        content.resize(capacity);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots[{store, slot}] = Slot{capacity, std::move(content)};
}

std::vector<uint8_t> EmulatorModule::slot(uint8_t store, uint8_t slot) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_slots.find({store, slot});
    if (found == m_slots.end())
        throw std::invalid_argument("EmulatorModule: no such store slot");
    return found->second.content;
}

size_t EmulatorModule::openSlots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.size();
}

} // namespace testkit
