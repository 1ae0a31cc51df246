#pragma once

// A fixed ring for exactly one producer thread and one consumer thread. head is the
// slot last written, tail the slot last read; the slot at tail is never written, so at
// most capacity - 1 items wait at once. Each side publishes its index with an atomic
// exchange and reads the other's, so neither ever takes a lock or allocates.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Quorvane {

template <typename T>
class LocklessQueue_SPSC {
public:
    explicit LocklessQueue_SPSC(uint16_t capacity)
        : m_capacity(capacity), m_slots(capacity > 0 ? new T[capacity] : nullptr)
    {
    }
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    uint16_t capacity() const { return m_capacity; }

    // Producer only. False when the queue is full; item is then left untouched.
    bool push(T&& item)
    {
        if (m_capacity < 2) {
            return false;
        }
        const uint16_t head = m_head.load(std::memory_order_relaxed);
        const uint16_t next = advance(head);
        if (next == m_tail.load(std::memory_order_acquire)) {
            return false;
        }
        m_slots[next] = std::move(item);
        m_head.exchange(next, std::memory_order_acq_rel);
        return true;
    }

    // Consumer only. False when the queue is empty.
    bool pop(T& item)
    {
        const uint16_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire)) {
            return false;
        }
        const uint16_t next = advance(tail);
        item = std::move(m_slots[next]);
        // Whatever the moved-from slot still holds goes now, not when the ring wraps.
        m_slots[next] = T();
        m_tail.exchange(next, std::memory_order_acq_rel);
        return true;
    }

private:
    uint16_t advance(uint16_t index) const
    {
        const uint16_t next = static_cast<uint16_t>(index + 1);
        return next == m_capacity ? 0 : next;
    }

    const uint16_t m_capacity;
    std::unique_ptr<T[]> m_slots;
    std::atomic<uint16_t> m_head{0};
    std::atomic<uint16_t> m_tail{0};
};

} // namespace Quorvane
