// The single-producer single-consumer ring behind Link's callback worker.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "LocklessQueue_SPSC.h"

using Quorvane::LocklessQueue_SPSC;

namespace {

TEST(LocklessQueue_SPSC, HoldsOneItemLessThanItsCapacityInOrder)
{
    struct Case {
        uint16_t capacity;
        size_t holds;
    };
    // Each case pairs a capacity with how many pushes must succeed before one fails: one slot
    // stays empty, so 500 holds 499, while 1 and 0 hold nothing; 65535 is the largest uint16_t
    // capacity.
    const Case cases[] = {{500, 499}, {2, 1}, {1, 0}, {0, 0}, {65535, 65534}};
    for (const Case& c : cases) {
        LocklessQueue_SPSC<int> queue(c.capacity);
        // Three rounds, so the indices wrap past the end of the ring.
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 0; i < c.holds; ++i) {
                int item = static_cast<int>(i);
                ASSERT_TRUE(queue.push(std::move(item))) << c.capacity << " item " << i;
            }
            int extra = -1;
            // With the ring full, one more push must be refused.
            EXPECT_FALSE(queue.push(std::move(extra))) << c.capacity;
            for (size_t i = 0; i < c.holds; ++i) {
                int item = -1;
                ASSERT_TRUE(queue.pop(item)) << c.capacity;
                ASSERT_EQ(item, static_cast<int>(i)) << c.capacity;
            }
            int none = -1;
            EXPECT_FALSE(queue.pop(none)) << c.capacity;
            // A failed pop leaves its argument untouched.
            EXPECT_EQ(none, -1);
        }
    }
}

TEST(LocklessQueue_SPSC, OwnsWhatItHolds)
{
    // The use count of this pointer tells how many copies the queue still keeps.
    auto tracked = std::make_shared<int>(7);
    {
        LocklessQueue_SPSC<std::shared_ptr<int>> queue(3);
        auto first = tracked;
        auto second = tracked;
        ASSERT_TRUE(queue.push(std::move(first)));
        ASSERT_TRUE(queue.push(std::move(second)));
        auto refused = tracked;
        // Capacity 3 holds two items, so this third push fails.
        EXPECT_FALSE(queue.push(std::move(refused)));
        EXPECT_EQ(refused, tracked) << "a refused item stays with the caller";
        refused.reset();
        // The test's own pointer plus the two queued copies make three.
        EXPECT_EQ(tracked.use_count(), 3);

        std::shared_ptr<int> out;
        ASSERT_TRUE(queue.pop(out));
        out.reset();
        EXPECT_EQ(tracked.use_count(), 2) << "a popped item leaves nothing behind in its slot";
    }
    // Destroying the queue releases the one item still waiting in it.
    EXPECT_EQ(tracked.use_count(), 1) << "items still waiting go with the queue";

    LocklessQueue_SPSC<std::unique_ptr<int>> moveOnly(4);
    // Push takes an rvalue, so a move-only type can pass through the ring.
    ASSERT_TRUE(moveOnly.push(std::make_unique<int>(5)));
    std::unique_ptr<int> out;
    ASSERT_TRUE(moveOnly.pop(out));
    EXPECT_EQ(*out, 5);
}

TEST(LocklessQueue_SPSC, OneProducerAndOneConsumerThread)
{
    constexpr int kItems = 200000;
    // A ring of 64 is far smaller than kItems, so the producer often finds it full and the
    // consumer often finds it empty, driving both yield loops.
    LocklessQueue_SPSC<std::unique_ptr<int>> queue(64);
    std::vector<int> received;
    received.reserve(kItems);
    std::thread consumer([&] {
        // Only the consumer touches received until join, after which this thread reads it.
        while (received.size() < static_cast<size_t>(kItems)) {
            std::unique_ptr<int> item;
            if (queue.pop(item)) {
                received.push_back(*item);
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < kItems; ++i) {
        auto item = std::make_unique<int>(i);
        while (!queue.push(std::move(item))) {
            std::this_thread::yield();
        }
    }
    consumer.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
    // Items must arrive in the exact order they were pushed.
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(received[i], i);
    }
}

} // namespace
