// The link table and the life cycle of a link, over scripted streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedStream.h"
#include "aLinkTestSupport.h"
#include "aPacketFifo.h"

using namespace linktest;

namespace {

bool commandIs49(const aPacket* p, void*)
{
    return p->length > 0 && p->data[0] == 0x49;
}

bool never(const aPacket*, void*)
{
    return false;
}

// Test: each call on a link that is not in the table returns a fixed "none" value instead of
// acting. Calls that return a packet are compared as "not null", so a missing link must give 0 for
// them.
TEST(LinkTableTest, OperationsOnAMissingLinkGiveTheirNoneValue)
{
    const aPacket p = packet(0x04, {0x01});
    uint8_t buf[8];
    int direction = 0;
    uint32_t length = sizeof buf;
    // 0 is what aLink_Create returns when it fails. 987654 is a large id that no create in this
    // test handed out.
    for (int32_t id : {0, 987654}) {
        SCOPED_TRACE("id " + std::to_string(id));
        // Each case wraps its call so that it returns long. Status codes, error codes and null
        // checks can then be compared in one table.
        struct Case {
            const char* name;
            std::function<long()> call;
            long expected;
        };
        // The "none" values differ between calls. GetStatus reports no stream, Init gives 0,
        // ForceRoute gives aErrNotFound, and the rest that return codes give aErrParam.
        const Case cases[] = {
            {"GetStatus", [&] { return long{aLink_GetStatus(id)}; }, aLINK_STATUS_NO_STREAM},
            {"PutPacket", [&] { return long{aLink_PutPacket(id, &p)}; }, aErrParam},
            {"GetPacket", [&] { return long{aLink_GetPacket(id) != nullptr}; }, 0},
            {"AwaitPacket", [&] { return long{aLink_AwaitPacket(id, 10) != nullptr}; }, 0},
            {"GetFirst", [&] { return long{aLink_GetFirst(id, commandIs49, nullptr) != nullptr}; }, 0},
            {"AwaitFirst", [&] { return long{aLink_AwaitFirst(id, commandIs49, nullptr, 10) != nullptr}; }, 0},
            {"DrainPackets", [&] { return static_cast<long>(aLink_DrainPackets(id, drainAll, nullptr)); }, 0},
            {"InstallUserPacketFilter", [&] { return long{aLink_InstallUserPacketFilter(id, never, nullptr)}; },
             aErrParam},
            {"Init", [&] { return long{aLink_Init(id, nullptr)}; }, 0},
            {"Start", [&] { return long{aLink_Start(id)}; }, aErrParam},
            {"Sync", [&] { return long{aLink_Sync(id)}; }, aErrParam},
            {"ForceRoute", [&] { return long{aLink_ForceRoute(id, true)}; }, aErrNotFound},
            {"Reset", [&] { return long{aLink_Reset(id)}; }, aErrParam},
            {"PacketDebug_SetLogSize", [&] { return long{aLink_PacketDebug_SetLogSize(id, 64)}; }, aErrParam},
            {"PacketDebug_Enable", [&] { return long{aLink_PacketDebug_Enable(id)}; }, aErrParam},
            {"PacketDebug_Disable", [&] { return long{aLink_PacketDebug_Disable(id)}; }, aErrParam},
            {"PacketDebug_Read", [&] { return long{aLink_PacketDebug_Read(id, &direction, &length, buf)}; },
             aErrParam},
            {"PacketDebug_Write", [&] { return long{aLink_PacketDebug_Write(id, 3, 1, buf)}; }, aErrParam},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.call(), c.expected) << c.name;
        }
        // Destroy takes the id by address. For a missing link it must refuse and leave the
        // caller's id as it was, whereas a successful destroy zeroes it.
        int32_t copy = id;
        EXPECT_EQ(aLink_Destroy(&copy), aErrParam);
        EXPECT_EQ(copy, id);
    }
    // Null pointers must be refused without a crash. Stop returns nothing, so only its survival is
    // checked here.
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    aLink_Stop(nullptr);
}

// Test: a null stream gives no link (id 0). Each stream gets its own synced link, and destroying
// one link frees only its stream and leaves the other running.
TEST(LinkTableTest, CreateOverAStreamStartsALinkThatIsNeverShared)
{
    EXPECT_EQ(aLink_Create(nullptr), 0);

    testkit::ScriptedStream first;
    testkit::ScriptedStream second;
    int32_t a = aLink_Create(first.create());
    int32_t b = aLink_Create(second.create());
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(aLink_GetStatus(a), aLINK_STATUS_SYNCED);
    EXPECT_EQ(aLink_GetStatus(b), aLINK_STATUS_SYNCED);
    // waitWritten waits up to 1000 ms for that many written bytes. Starting the link writes the
    // force-route-on packet.
    EXPECT_TRUE(first.waitWritten(kForceRouteOn.size(), 1000));

    // The old id is kept because Destroy zeroes a. Afterwards that id must read as a missing link.
    const int32_t oldA = a;
    EXPECT_EQ(aLink_Destroy(&a), aErrNone);
    EXPECT_EQ(a, 0);
    EXPECT_TRUE(first.deleted());
    // Destroy turns the route off as its last write before the stream is freed.
    EXPECT_EQ(first.writes().back(), kForceRouteOff);
    EXPECT_EQ(aLink_GetStatus(oldA), aLINK_STATUS_NO_STREAM);
    EXPECT_EQ(aLink_GetStatus(b), aLINK_STATUS_SYNCED);
    EXPECT_FALSE(second.deleted());
    EXPECT_EQ(aLink_Destroy(&b), aErrNone);
    EXPECT_TRUE(second.deleted());
}

TEST(LinkLifecycleTest, StartIsIdempotentAndRestartsAStoppedLink)
{
    testkit::ScriptedStream stream;
    LinkHolder link(aLink_Create(stream.create()));
    ASSERT_NE(link, 0);
    // entryOf exposes the table entry, so the test can check the link's pump threads and status
    // directly.
    auto entry = entryOf(link);
    aThread* inbound = entry->link->inThread;
    // A second Start on a running link must keep the existing inbound pump rather than start
    // another.
    EXPECT_EQ(aLink_Start(link), aErrNone);
    EXPECT_EQ(entry->link->inThread, inbound);

    // aLink_Stop takes the link object itself, not its id.
    aLink_Stop(entry->link.get());
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_STOPPED);
    EXPECT_EQ(entry->link->inThread, nullptr);
    EXPECT_EQ(entry->link->outThread, nullptr);
    EXPECT_EQ(stream.writes().back(), kForceRouteOff);

    // Drops the record of earlier writes, so front() below is the first packet written after the
    // restart.
    stream.clearWritten();
    EXPECT_EQ(aLink_Start(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_TRUE(stream.waitWritten(kForceRouteOn.size(), 1000));
    EXPECT_EQ(stream.writes().front(), kForceRouteOn);
}

// A stop of a link whose pumps never ran does not leave it "stopping": it reads stopped,
// or without stream when it has none.
TEST(LinkLifecycleTest, StopOfALinkWithoutPumps)
{
    struct Case {
        const char* name;
        bool withStream;
        int32_t statusBefore; // forced before the stop; -1 leaves what init set
        int32_t statusAfter;
    };
    // The last two cases force statuses that a running pump would set onto a link whose pumps are
    // down. Stop must still end at stopped.
    const Case cases[] = {
        {"initialised without stream", false, -1, aLINK_STATUS_NO_STREAM},
        {"initialised with stream", true, -1, aLINK_STATUS_STOPPED},
        {"sync asked while stopped", true, aLINK_STATUS_SYNCING, aLINK_STATUS_STOPPED},
        {"io error left over", true, aLINK_STATUS_IO_ERROR, aLINK_STATUS_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScriptedStream original;
        testkit::ScriptedStream replacement;
        LinkHolder link(aLink_Create(original.create()));
        ASSERT_NE(link, 0);
        auto entry = entryOf(link);
        // A second init takes down the pumps and frees the stream it replaces.
        EXPECT_EQ(aLink_Init(link, c.withStream ? replacement.create() : nullptr), link);
        EXPECT_TRUE(original.deleted());
        EXPECT_EQ(entry->link->inThread, nullptr);
        if (c.statusBefore >= 0) {
            entry->link->status = c.statusBefore;
        }
        aLink_Stop(entry->link.get());
        EXPECT_EQ(aLink_GetStatus(link), c.statusAfter);
        EXPECT_FALSE(entry->link->running);
        // A link that has a stream can be started again and syncs. Without a stream, Start fails
        // with aErrConnection and the status stays no stream.
        if (c.withStream) {
            EXPECT_EQ(aLink_Start(link), aErrNone);
            EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
        } else {
            EXPECT_EQ(aLink_Start(link), aErrConnection);
            EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_NO_STREAM);
        }
    }
}

// Test: ForceRoute queues a link-level packet that the pump writes. Two calls must appear on the
// stream in call order.
TEST(LinkLifecycleTest, ForceRouteQueuesTheLinkLevelPacket)
{
    testkit::ScriptedStream stream;
    LinkHolder link(aLink_Create(stream.create()));
    ASSERT_NE(link, 0);
    // Waits for the 3 bytes written at start-up before clearing, so they cannot land in the record
    // after the clear. The 6 bytes awaited below are the two 3-byte packets.
    ASSERT_TRUE(stream.waitWritten(3, 1000));
    stream.clearWritten();
    EXPECT_EQ(aLink_ForceRoute(link, false), aErrNone);
    EXPECT_EQ(aLink_ForceRoute(link, true), aErrNone);
    ASSERT_TRUE(stream.waitWritten(6, 1000));
    EXPECT_EQ(stream.writes(), (std::vector<Bytes>{kForceRouteOff, kForceRouteOn}));
}

// Test: a reset of a link over a stream the caller supplied fails with aErrParam after its
// retries. The stream is freed, and the link stays in the table with no stream and no pumps.
TEST(LinkLifecycleTest, ResetOfALinkOverACallersStreamEndsDownWithoutPumps)
{
    testkit::ScriptedStream stream;
    LinkHolder link(aLink_Create(stream.create()));
    ASSERT_NE(link, 0);
    auto entry = entryOf(link);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_Reset(link), aErrParam);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1800)); // twenty attempts, 100 ms apart
    // The upper bound catches a reset that hangs far past its attempts.
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));

    EXPECT_TRUE(stream.deleted());
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_NO_STREAM);
    EXPECT_FALSE(entry->link->running);
    EXPECT_EQ(entry->link->inThread, nullptr);
    EXPECT_EQ(entry->link->outThread, nullptr);
    // The link refuses to send, its waits return null at once, and Start fails for lack of a
    // stream. Destroy still succeeds because the id is still in the table.
    const aPacket p = packet(0x04, {0x01});
    EXPECT_EQ(aLink_PutPacket(link, &p), aErrParam);
    EXPECT_EQ(aLink_AwaitFirst(link, never, nullptr, 100), nullptr);
    EXPECT_EQ(aLink_Start(link), aErrConnection);
    EXPECT_EQ(aLink_Destroy(&link.id()), aErrNone);
}

// Fixture: each test gets a fresh scripted stream and a link created over it, plus its table entry
// for direct inspection.
class AwaitFirstTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This is done in SetUp rather than the constructor because ASSERT_NE can only be used in
        // a function returning void.
        link.id() = aLink_Create(stream.create());
        ASSERT_NE(link, 0);
        entry = entryOf(link);
    }

    testkit::ScriptedStream stream;
    LinkHolder link;
    std::shared_ptr<aLinkEntry> entry;
};

TEST_F(AwaitFirstTest, TakesTheFirstMatchAndLeavesTheRest)
{
    // The waiter blocks on another thread. take turns the returned packet into its Bytes.
    auto waiter = std::async(std::launch::async, [&] { return take(aLink_AwaitFirst(link, commandIs49, nullptr, 2000)); });
    // The 20 ms sleep lets the waiter block before the bytes arrive, so the wake-up path is what
    // gets exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // There are three frames, each address 0x04, a length byte, then that many data bytes: {04 01
    // 10}, {04 02 49 07}, {04 01 11}. Only the second has 0x49 as its first data byte.
    stream.pushBytes({0x04, 0x01, 0x10, 0x04, 0x02, 0x49, 0x07, 0x04, 0x01, 0x11});
    EXPECT_EQ(waiter.get(), (Bytes{0x04, 0x02, 0x49, 0x07}));
    // The two packets that did not match stay queued in arrival order.
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x04, 0x01, 0x10}));
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x04, 0x01, 0x11}));
}

TEST_F(AwaitFirstTest, GivesNothingAtOnceUnlessRunningAndSynchronised)
{
    stream.pushBytes({0x05}); // a framing error: synchronising, and nobody answers
    ASSERT_TRUE(statusBecomes(link, aLINK_STATUS_SYNCING, 1000));
    auto start = std::chrono::steady_clock::now();
    // While the link is syncing, AwaitFirst returns null at once instead of waiting out its 1000
    // ms.
    EXPECT_EQ(aLink_AwaitFirst(link, never, nullptr, 1000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // The same holds once the link is stopped.
    aLink_Stop(entry->link.get());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(link, never, nullptr, 1000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(AwaitFirstTest, NoticesAStopLongBeforeItsDeadline)
{
    // The deadline is 10 s. The stop after 100 ms must end the wait within 1 s.
    auto waiter = std::async(std::launch::async, [&] { return aLink_AwaitFirst(link, never, nullptr, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stop = std::chrono::steady_clock::now();
    aLink_Stop(entry->link.get());
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(1000));
}

// Each call holds its own reference to the link it works on: a destroy on one thread
// never frees what another thread is still using, and later calls see no link.
TEST(LinkSharingTest, DestroyWhileOtherThreadsUseTheLink)
{
    // Five rounds repeat the race to make a bad interleaving more likely.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testkit::ScriptedStream stream;
        int32_t id = aLink_Create(stream.create());
        ASSERT_NE(id, 0);
        // Enabling packet debug gives PacketDebug_Read a log to work on while the destroy runs.
        ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
        std::atomic<bool> stop{false};
        std::vector<std::thread> users;
        for (int t = 0; t < 4; ++t) {
            // Each thread calls every kind of operation in a loop and ignores the results, because
            // the link may vanish between any two calls.
            users.emplace_back([&, t] {
                const aPacket p = packet(0x04, {0x10, static_cast<uint8_t>(t)});
                uint8_t buf[64];
                while (!stop) {
                    aLink_PutPacket(id, &p);
                    aLink_GetStatus(id);
                    aPacket* got = aLink_AwaitFirst(id, never, nullptr, 2);
                    aPacket_Destroy(&got);
                    got = aLink_GetPacket(id);
                    aPacket_Destroy(&got);
                    int direction = 0;
                    uint32_t length = sizeof buf;
                    aLink_PacketDebug_Read(id, &direction, &length, buf);
                    aLink_InstallUserPacketFilter(id, never, nullptr);
                    aLink_ForceRoute(id, true);
                }
            });
        }
        // Two inbound packets give the gets and waits something to take.
        stream.pushBytes({0x04, 0x01, 0x20, 0x04, 0x01, 0x21});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int32_t old = id;
        // Destroy zeroes the variable it is given. The copy leaves id unchanged for the user
        // threads, so their later calls reach a missing link.
        int32_t victim = id;
        EXPECT_EQ(aLink_Destroy(&victim), aErrNone);
        // The user threads run for 10 ms after the destroy, so calls on the removed id are
        // exercised too.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
        for (auto& user : users) {
            user.join();
        }
        EXPECT_EQ(aLink_GetStatus(old), aLINK_STATUS_NO_STREAM);
        EXPECT_TRUE(stream.deleted());
    }
}

// Test: four threads each create and destroy five links. No create may fail, and no id may be
// handed out twice.
TEST(LinkSharingTest, ConcurrentCreatesAndDestroysKeepIdentifiersApart)
{
    constexpr int kThreads = 4;
    std::vector<std::future<std::vector<int32_t>>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [] {
            std::vector<int32_t> ids;
            for (int i = 0; i < 5; ++i) {
                testkit::ScriptedStream stream;
                int32_t id = aLink_Create(stream.create());
                ids.push_back(id);
                // Pushing a 0 marks a link that was not synced, and the count check below fails on
                // it. A failed create already records 0 as its id.
                if (aLink_GetStatus(id) != aLINK_STATUS_SYNCED) {
                    ids.push_back(0);
                }
                aLink_Destroy(&id);
            }
            return ids;
        }));
    }
    std::vector<int32_t> all;
    for (auto& worker : workers) {
        auto ids = worker.get();
        all.insert(all.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), 0);
    // After sorting, adjacent_find finds any id that appears twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

} // namespace
