#include "aError.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aThread.h"
#include "aTime.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testkit::waitFor;

// The processor time the calling thread has used.
int64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct PacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// A packet of command cmd whose second data byte tags it for the test.
PacketPtr makePacket(uint8_t cmd, uint8_t tag, uint8_t third = 0)
{
    const uint8_t data[3] = {cmd, tag, third};
    return PacketPtr(aPacket_CreateWithData(0x04, 3, data));
}

// Puts a tagged packet and checks that it was taken.
void put(uint64_t id, uint8_t cmd, uint8_t tag, uint8_t third = 0)
{
    PacketPtr packet = makePacket(cmd, tag, third);
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(aPacketFifo_Put(id, packet.get()), aErrNone);
}

// Tags of everything left in the FIFO, taken oldest first.
std::vector<uint8_t> drainTags(uint64_t id)
{
    std::vector<uint8_t> tags;
    while (PacketPtr packet{aPacketFifo_Get(id)}) {
        tags.push_back(packet->data[1]);
    }
    return tags;
}

// A FIFO for one test, destroyed afterwards unless the test already did.
class Fifo {
public:
    Fifo() : m_id(aPacketFifo_Create()) {}
    ~Fifo()
    {
        if (m_id != 0) {
            aPacketFifo_Destroy(&m_id);
        }
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    uint64_t id() const { return m_id; }
    uint64_t* address() { return &m_id; }

private:
    uint64_t m_id;
};

bool isCommand49(const aPacket* packet, void*)
{
    return packet->data[0] == 0x49;
}

bool always(const aPacket*, void*)
{
    return true;
}

bool oddTag(const aPacket* packet, void*)
{
    return (packet->data[1] & 1) != 0;
}

// Counts how often each tag was tested; the predicate runs under the FIFO's lock in
// the waiting thread, the test reads the counts while holding the same mutex.
struct TestLog {
    std::mutex mutex;
    std::map<uint8_t, int> tested;
    size_t total()
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& entry : tested) {
            n += static_cast<size_t>(entry.second);
        }
        return n;
    }
};

bool countingCommand49(const aPacket* packet, void* ref)
{
    auto* log = static_cast<TestLog*>(ref);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->tested[packet->data[1]]++;
    return packet->data[0] == 0x49;
}

TEST(aPacketFifoLife, IdentifiersAndDestroy)
{
    Fifo first;
    Fifo second;
    ASSERT_NE(first.id(), 0u);
    ASSERT_NE(second.id(), 0u);
    EXPECT_NE(first.id(), second.id());

    const uint64_t gone = first.id();
    put(gone, 0x10, 1);
    ASSERT_EQ(aPacketFifo_Destroy(first.address()), aErrNone);
    EXPECT_EQ(first.id(), 0u);

    PacketPtr packet = makePacket(0x10, 2);
    EXPECT_EQ(aPacketFifo_Put(gone, packet.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(gone), nullptr);
    EXPECT_EQ(aPacketFifo_Await(gone, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(gone, always, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(gone, always, nullptr, 10), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(gone, always, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(gone), 0u);

    uint64_t again = gone;
    EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
    EXPECT_EQ(again, gone);
    uint64_t none = 0;
    EXPECT_EQ(aPacketFifo_Destroy(&none), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);

    // Identifiers are not reused and the other FIFO is untouched.
    Fifo third;
    EXPECT_NE(third.id(), gone);
    put(second.id(), 0x10, 3);
    EXPECT_EQ(aPacketFifo_GetLength(second.id()), 1u);
}

TEST(aPacketFifoQueue, PutAndGetWorkOnCopiesInOrder)
{
    Fifo fifo;
    PacketPtr mine = makePacket(0x10, 1);
    ASSERT_EQ(aPacketFifo_Put(fifo.id(), mine.get()), aErrNone);
    mine->data[1] = 99; // the queued copy must not follow the caller's packet
    put(fifo.id(), 0x10, 2);
    put(fifo.id(), 0x10, 3);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id()), 3u);

    PacketPtr got(aPacketFifo_Get(fifo.id()));
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got.get(), mine.get());
    EXPECT_TRUE(aPacket_IsComplete(got.get()));
    EXPECT_EQ(got->address, 0x04);
    EXPECT_EQ(got->data[1], 1);
    EXPECT_EQ(drainTags(fifo.id()), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(aPacketFifo_Get(fifo.id()), nullptr);
}

TEST(aPacketFifoQueue, PutRefusesWhatIsNotAPacket)
{
    Fifo fifo;
    aPacket forged{};
    forged.check = 0x1234;
    aPacket oversized{};
    oversized.check = aPACKET_CHECK;
    oversized.address = 0x04;
    oversized.length = 200; // as left by an assembly that failed on its length byte
    struct Case {
        const char* label;
        const aPacket* packet;
    };
    const Case cases[] = {
        {"null", nullptr},
        {"bad check word", &forged},
        {"length above 28", &oversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(aPacketFifo_Put(fifo.id(), c.packet), aErrParam);
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id()), 0u);
}

TEST(aPacketFifoQueue, OverflowEmptiesTheQueue)
{
    Fifo fifo;
    PacketPtr packet = makePacket(0x10, 0);
    for (size_t i = 0; i < aPACKETFIFO_MAX_PACKETS; ++i) {
        ASSERT_EQ(aPacketFifo_Put(fifo.id(), packet.get()), aErrNone);
    }
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id()), aPACKETFIFO_MAX_PACKETS);
    EXPECT_EQ(aPacketFifo_Put(fifo.id(), packet.get()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id()), 0u);

    // It goes on working, and a selective waiter still sees what comes next.
    put(fifo.id(), 0x49, 7);
    PacketPtr next(aPacketFifo_AwaitFirst(fifo.id(), isCommand49, nullptr, 0));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->data[1], 7);
}

TEST(aPacketFifoQueue, GetFirstTakesOldestMatch)
{
    Fifo fifo;
    put(fifo.id(), 0x10, 1);
    put(fifo.id(), 0x49, 2);
    put(fifo.id(), 0x10, 3);
    put(fifo.id(), 0x49, 4);

    PacketPtr got(aPacketFifo_GetFirst(fifo.id(), isCommand49, nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[1], 2);
    EXPECT_EQ(aPacketFifo_GetFirst(fifo.id(), nullptr, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(fifo.id()), 3u);
    EXPECT_EQ(drainTags(fifo.id()), (std::vector<uint8_t>{1, 3, 4}));
    EXPECT_EQ(aPacketFifo_GetFirst(fifo.id(), always, nullptr), nullptr);
}

TEST(aPacketFifoQueue, DrainPackets)
{
    struct Case {
        const char* label;
        aPacketPredicate predicate;
        size_t removed;
        std::vector<uint8_t> left;
    };
    const Case cases[] = {
        {"all", always, 3, {}},
        {"odd tags", oddTag, 2, {2}},
        {"no predicate", nullptr, 0, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fifo fifo;
        for (uint8_t tag = 1; tag <= 3; ++tag) {
            put(fifo.id(), 0x10, tag);
        }
        EXPECT_EQ(aPacketFifo_DrainPackets(fifo.id(), c.predicate, nullptr), c.removed);
        EXPECT_EQ(drainTags(fifo.id()), c.left);
    }
}

// A new FIFO's window is serial 0: every packet queued in it must still be tested.
TEST(aPacketFifoAwaitFirst, TestsPacketsOfANewFifo)
{
    Fifo fifo;
    put(fifo.id(), 0x49, 1);
    PacketPtr got(aPacketFifo_AwaitFirst(fifo.id(), isCommand49, nullptr, 0));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[1], 1);
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo.id(), isCommand49, nullptr, 0), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo.id(), nullptr, nullptr, 0), nullptr);
}

TEST(aPacketFifoAwaitFirst, TestsEachPacketOnceAndKeepsTheRest)
{
    Fifo fifo;
    put(fifo.id(), 0x10, 1);
    put(fifo.id(), 0x11, 2);
    ASSERT_NE(PacketPtr(aPacketFifo_Get(fifo.id())), nullptr); // window now past serial 0
    put(fifo.id(), 0x12, 3);

    TestLog log;
    PacketPtr result;
    std::thread waiter([&] {
        result.reset(aPacketFifo_AwaitFirst(fifo.id(), countingCommand49, &log, 10000));
    });
    ASSERT_TRUE(waitFor([&] { return log.total() == 2; }));
    put(fifo.id(), 0x13, 4);
    ASSERT_TRUE(waitFor([&] { return log.total() == 3; }));
    put(fifo.id(), 0x14, 5);
    put(fifo.id(), 0x49, 6);
    waiter.join();

    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->data[1], 6);
    EXPECT_EQ(log.tested, (std::map<uint8_t, int>{{2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
    EXPECT_EQ(drainTags(fifo.id()), (std::vector<uint8_t>{2, 3, 4, 5}));
}

// A wait made of parts (each one call) that share a cursor tests each packet once over all
// of them; a new wait, with a cursor of its own, tests what is queued again.
TEST(aPacketFifoAwaitFirst, PartsOfOneWaitSharingACursorTestEachPacketOnce)
{
    Fifo fifo;
    put(fifo.id(), 0x10, 1);
    put(fifo.id(), 0x11, 2);
    TestLog log;
    uint64_t cursor = 0;
    for (uint64_t part : {0, 5, 0}) {
        EXPECT_EQ(aPacketFifo_AwaitFirstAfter(fifo.id(), countingCommand49, &log, part, &cursor), nullptr);
    }
    put(fifo.id(), 0x49, 3);
    PacketPtr got(aPacketFifo_AwaitFirstAfter(fifo.id(), countingCommand49, &log, 0, &cursor));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[1], 3);
    EXPECT_EQ(log.tested, (std::map<uint8_t, int>{{1, 1}, {2, 1}, {3, 1}}));

    uint64_t another = 0;
    EXPECT_EQ(aPacketFifo_AwaitFirstAfter(fifo.id(), countingCommand49, &log, 0, &another), nullptr);
    EXPECT_EQ(log.tested, (std::map<uint8_t, int>{{1, 2}, {2, 2}, {3, 1}}));
    EXPECT_EQ(aPacketFifo_AwaitFirstAfter(fifo.id(), countingCommand49, &log, 0, nullptr), nullptr);
    EXPECT_EQ(drainTags(fifo.id()), (std::vector<uint8_t>{1, 2}));
}

// The same waiting cases for both kinds of wait.
TEST(aPacketFifoWait, WakesTimesOutAndEnds)
{
    using Wait = std::function<aPacket*(uint64_t id, uint64_t ms)>;
    struct Waiter {
        const char* label;
        Wait wait;
        bool selective; // leaves packets of other commands queued
    };
    const Waiter waiters[] = {
        {"Await", [](uint64_t id, uint64_t ms) { return aPacketFifo_Await(id, ms); }, false},
        {"AwaitFirst",
            [](uint64_t id, uint64_t ms) {
                return aPacketFifo_AwaitFirst(id, isCommand49, nullptr, ms);
            },
            true},
    };
    for (const auto& w : waiters) {
        SCOPED_TRACE(w.label);
        {
            SCOPED_TRACE("time-out");
            Fifo fifo;
            const uint64_t start = aTime_GetMonotonicMSTicks();
            EXPECT_EQ(w.wait(fifo.id(), 100), nullptr);
            const uint64_t took = aTime_GetMonotonicMSTicks() - start;
            EXPECT_GE(took, 100u);
            EXPECT_LT(took, 2000u);
        }
        {
            SCOPED_TRACE("already queued");
            Fifo fifo;
            put(fifo.id(), 0x49, 1);
            PacketPtr got(w.wait(fifo.id(), 0));
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->data[1], 1);
        }
        // A huge wait must mean "long", not wrap round into the past; a put ends it.
        for (uint64_t ms : {uint64_t{10000}, UINT64_MAX}) {
            SCOPED_TRACE("put during a wait of " + std::to_string(ms));
            Fifo fifo;
            std::atomic<bool> returned{false};
            PacketPtr got;
            std::thread waiter([&] {
                got.reset(w.wait(fifo.id(), ms));
                returned = true;
            });
            aTime_MSSleep(50);
            EXPECT_FALSE(returned.load());
            const uint64_t start = aTime_GetMonotonicMSTicks();
            put(fifo.id(), 0x49, 2);
            waiter.join();
            EXPECT_LT(aTime_GetMonotonicMSTicks() - start, 2000u);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->data[1], 2);
        }
        {
            SCOPED_TRACE("destroyed during the wait");
            Fifo fifo;
            if (w.selective) {
                put(fifo.id(), 0x10, 3); // tested and rejected before the wait
            }
            const uint64_t id = fifo.id();
            PacketPtr got = makePacket(0, 0);
            std::atomic<bool> returned{false};
            std::thread waiter([&] {
                got.reset(w.wait(id, UINT64_MAX));
                returned = true;
            });
            aTime_MSSleep(50);
            EXPECT_FALSE(returned.load());
            const uint64_t start = aTime_GetMonotonicMSTicks();
            ASSERT_EQ(aPacketFifo_Destroy(fifo.address()), aErrNone);
            waiter.join();
            EXPECT_LT(aTime_GetMonotonicMSTicks() - start, 2000u);
            EXPECT_EQ(got, nullptr);
        }
    }
}

// A waiter first watches the FIFO for a short while before it sleeps. Puts and destroys
// that land in that window, as replies mostly do, must be handled as during the sleep: the
// awaited packet taken, others left queued, a destroy ending the wait.
TEST(aPacketFifoWait, WhatArrivesWhileTheWaiterWatchesIsHandledAsDuringItsSleep)
{
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // From before the waiter looks to well after its watch has turned into a sleep.
        const auto lag = std::chrono::microseconds(round % 20 * 20);
        {
            Fifo fifo;
            PacketPtr got;
            const uint64_t start = aTime_GetMonotonicMSTicks();
            std::thread waiter([&] { got.reset(aPacketFifo_Await(fifo.id(), 2000)); });
            std::this_thread::sleep_for(lag);
            put(fifo.id(), 0x49, 1);
            waiter.join();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->data[1], 1);
            // Not left to the time-out: the put was seen.
            EXPECT_LT(aTime_GetMonotonicMSTicks() - start, 1000u);
        }
        {
            Fifo fifo;
            PacketPtr got;
            std::thread waiter([&] { got.reset(aPacketFifo_AwaitFirst(fifo.id(), isCommand49, nullptr, 2000)); });
            const uint64_t start = aTime_GetMonotonicMSTicks();
            std::this_thread::sleep_for(lag);
            put(fifo.id(), 0x10, 2);
            put(fifo.id(), 0x49, 3);
            waiter.join();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->data[1], 3);
            EXPECT_LT(aTime_GetMonotonicMSTicks() - start, 1000u);
            EXPECT_EQ(aPacketFifo_GetLength(fifo.id()), 1u);
        }
        {
            Fifo fifo;
            const uint64_t id = fifo.id();
            PacketPtr got = makePacket(0, 0);
            const uint64_t start = aTime_GetMonotonicMSTicks();
            std::thread waiter([&] { got.reset(aPacketFifo_Await(id, 2000)); });
            std::this_thread::sleep_for(lag);
            ASSERT_EQ(aPacketFifo_Destroy(fifo.address()), aErrNone);
            waiter.join();
            EXPECT_EQ(got, nullptr);
            EXPECT_LT(aTime_GetMonotonicMSTicks() - start, 1000u);
        }
    }
}

// Producers, consumers of both kinds and a destroy, all at once: every packet put before
// the destroy is handed out exactly once, and nothing hangs or races.
// Replies bounce between two threads through two FIFOs while every core is taken by a
// busy thread. A waiter that gave its core away while watching would get it back only
// after a busy thread's whole time slice (milliseconds), so each exchange would cost
// that; one that keeps its core sees the reply within microseconds.
TEST(aPacketFifoWait, AWatchingWaiterKeepsItsCoreOnABusyMachine)
{
    Fifo there;
    Fifo back;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    const uint64_t thereId = there.id(); // the destroy below clears there's own copy
    std::thread echo([&] {
        while (PacketPtr packet{aPacketFifo_Await(thereId, 2000)}) {
            if (aPacketFifo_Put(back.id(), packet.get()) != aErrNone) {
                break;
            }
        }
    });
    std::vector<int64_t> micros;
    for (int i = 0; i < 60; ++i) {
        const auto start = std::chrono::steady_clock::now();
        put(there.id(), 0x49, static_cast<uint8_t>(i));
        PacketPtr reply{aPacketFifo_Await(back.id(), 2000)};
        if (reply == nullptr) {
            break;
        }
        micros.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
    aPacketFifo_Destroy(there.address());
    echo.join();
    ASSERT_EQ(micros.size(), 60u) << "a reply did not come";
    std::sort(micros.begin(), micros.end());
    EXPECT_LT(micros[micros.size() / 2], 1500) << "median exchange in microseconds";
}

// The same bouncing with both threads on one CPU. A waiter that watches for the reply
// there only holds the core the other thread needs to put it: the watch always runs out,
// and every look spent on it is processor time lost (the whole exchange waits for it).
// Waiters that learn this stop watching, so the exchanges cost next to no processor time.
TEST(aPacketFifoWait, WaitersOnOneCpuStopWatchingForPutsThatCannotCome)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        GTEST_SKIP() << "cannot keep the test to one CPU";
    }
    Fifo there;
    Fifo back;
    constexpr int kExchanges = 200;
    std::atomic<int64_t> echoCpuNs{0};
    const uint64_t thereId = there.id(); // the destroy below clears there's own copy
    std::thread echo([&] { // started after the pinning: it shares the CPU
        while (PacketPtr packet{aPacketFifo_Await(thereId, 2000)}) {
            if (aPacketFifo_Put(back.id(), packet.get()) != aErrNone) {
                break;
            }
        }
        echoCpuNs = threadCpuNs();
    });
    const int64_t start = threadCpuNs();
    int exchanged = 0;
    for (; exchanged < kExchanges; ++exchanged) {
        put(there.id(), 0x49, static_cast<uint8_t>(exchanged));
        PacketPtr reply{aPacketFifo_AwaitFirst(back.id(), always, nullptr, 2000)};
        if (reply == nullptr) {
            break;
        }
    }
    const int64_t callerNs = threadCpuNs() - start;
    aPacketFifo_Destroy(there.address());
    echo.join();
    sched_setaffinity(0, sizeof before, &before);
    ASSERT_EQ(exchanged, kExchanges) << "a reply did not come";
    // Watching out every wait would cost 400 looks of 200 us, 80 ms; the learning costs
    // a few of them.
    EXPECT_LT((callerNs + echoCpuNs.load()) / 1000000, 20) << "processor time of the exchanges in ms";
}

TEST(aPacketFifoConcurrency, ProducersConsumersAndDestroy)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 200; // well under the queue limit even with slow readers
    Fifo fifo;
    const uint64_t id = fifo.id();

    std::mutex seenMutex;
    std::map<int, std::vector<int>> seen; // producer -> sequence numbers received
    auto record = [&](const aPacket* packet) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen[packet->data[1]].push_back(packet->data[2]);
    };
    std::atomic<int> received{0};
    constexpr int kTotal = kProducers * kPerProducer;

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer 0 sends command 0x49, the others other commands.
                put(id, p == 0 ? 0x49 : 0x10, static_cast<uint8_t>(p), static_cast<uint8_t>(i));
            }
        });
    }
    // A lost packet must fail the test, not hang it.
    const uint64_t giveUp = aTime_GetMonotonicMSTicks() + 20000;
    auto more = [&] { return received.load() < kTotal && aTime_GetMonotonicMSTicks() < giveUp; };
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (more()) {
                if (PacketPtr packet{aPacketFifo_Await(id, 20)}) {
                    record(packet.get());
                    received++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (more()) {
            if (PacketPtr packet{aPacketFifo_AwaitFirst(id, isCommand49, nullptr, 20)}) {
                record(packet.get());
                received++;
            }
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    threads.clear();
    ASSERT_EQ(received.load(), kTotal);
    for (int p = 0; p < kProducers; ++p) {
        std::vector<int> got = seen[p];
        std::sort(got.begin(), got.end());
        std::vector<int> expected(kPerProducer);
        for (int i = 0; i < kPerProducer; ++i) {
            expected[static_cast<size_t>(i)] = i;
        }
        EXPECT_EQ(got, expected) << "producer " << p;
    }

    // Now waiters of both kinds and late putters race a destroy.
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            PacketPtr a{aPacketFifo_Await(id, UINT64_MAX)};
            PacketPtr b{aPacketFifo_AwaitFirst(id, isCommand49, nullptr, UINT64_MAX)};
            ended++;
        });
        threads.emplace_back([&] {
            PacketPtr packet = makePacket(0x10, 0);
            while (aPacketFifo_Put(id, packet.get()) == aErrNone) {
                aThread_Yield();
            }
            ended++;
        });
    }
    aTime_MSSleep(20);
    uint64_t copy = id;
    aErr rivalResult = aErrUnknown;
    std::thread rival([&] { rivalResult = aPacketFifo_Destroy(&copy); });
    const aErr destroyed = aPacketFifo_Destroy(fifo.address());
    rival.join();
    // Exactly one of the two destroys does the work; the other finds nothing.
    EXPECT_EQ(std::min(destroyed, rivalResult), aErrNone);
    EXPECT_EQ(std::max(destroyed, rivalResult), aErrNotFound);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ended.load(), 6);
}

}  // namespace
