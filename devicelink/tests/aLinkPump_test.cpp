// The packet pumps: framing, synchronisation, heartbeats, the user filter and the
// outbound drain at stop, over scripted streams.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedStream.h"
#include "aLinkTestSupport.h"
#include "aPacketFifo.h"

using namespace linktest;

namespace {

// A started link over a scripted stream, with the force route on of the start already
// written and forgotten.
class PumpTest : public ::testing::Test {
protected:
    // The stream's first write must be the force route on; clearing it lets each test count its
    // own writes from zero.
    void SetUp() override
    {
        link.id() = aLink_Create(stream.create());
        ASSERT_NE(link, 0);
        ASSERT_TRUE(stream.waitWritten(kForceRouteOn.size(), 1000));
        ASSERT_EQ(stream.writes().front(), kForceRouteOn);
        stream.clearWritten();
        entry = entryOf(link);
        ASSERT_TRUE(entry);
    }

    // True once at least n sync requests have been written within timeoutMs.
    bool syncRequestsWritten(size_t n, int timeoutMs)
    {
        return waitUntil([&] { return countEqual(stream.writes(), kSyncRequest) >= n; }, timeoutMs);
    }

    // True once the given bytes have gone out as one whole write.
    bool written(const Bytes& bytes, int timeoutMs)
    {
        return waitUntil([&] { return countEqual(stream.writes(), bytes) > 0; }, timeoutMs);
    }

    testkit::ScriptedStream stream;
    LinkHolder link;
    std::shared_ptr<aLinkEntry> entry;
};

TEST_F(PumpTest, SyncSendsSixRequestsAndCompletesOnTwoAnswers)
{
    // aLink_Sync blocks until the handshake ends, so it runs on its own thread while the test
    // plays the device.
    auto sync = std::async(std::launch::async, [&] { return aLink_Sync(link); });
    ASSERT_TRUE(syncRequestsWritten(6, 1000));
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCING);

    // Two matching answers, each an even address followed by a zero; the address, 0x06, is kept as
    // syncAddress.
    stream.pushBytes({0x06, 0x00, 0x06, 0x00});
    EXPECT_EQ(sync.get(), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_EQ(entry->link->syncAddress, 0x06);
    // The device answered within the first second, so no second round of six requests went out.
    EXPECT_EQ(countEqual(stream.writes(), kSyncRequest), 6u);

    // Packets flow again after the handshake.
    stream.pushBytes({0x06, 0x01, 0x42});
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x06, 0x01, 0x42}));
}

TEST_F(PumpTest, FramingErrorResynchronisesWithoutBeingAsked)
{
    stream.pushBytes({0x04, 0x01, 0x33, 0x05}); // a packet, then an odd address
    ASSERT_TRUE(syncRequestsWritten(6, 1000));
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCING);
    // The packet completed before the bad byte is kept and still delivered.
    EXPECT_EQ(take(aLink_GetPacket(link)), (Bytes{0x04, 0x01, 0x33}));

    stream.pushBytes({0x06, 0x00, 0x06, 0x00});
    EXPECT_TRUE(statusBecomes(link, aLINK_STATUS_SYNCED, 1000));
    EXPECT_EQ(countEqual(stream.writes(), kSyncRequest), 6u);
}

// A sync the device never answers: requests go out again once a second, not on every
// empty read, and the sync gives up after two seconds with both FIFOs emptied.
TEST_F(PumpTest, SyncWithSilentDeviceRepeatsRequestsOncePerSecondAndEmptiesFifos)
{
    stream.pushBytes({0x04, 0x01, 0x33});
    // A packet waits in the inbound FIFO so the test can see the failed sync empty it.
    ASSERT_TRUE(waitUntil([&] { return aPacketFifo_GetLength(entry->link->inFifo) == 1; }, 1000));

    const auto start = std::chrono::steady_clock::now();
    auto sync = std::async(std::launch::async, [&] { return aLink_Sync(link); });
    ASSERT_TRUE(syncRequestsWritten(6, 500));
    // Six requests within the first half second and no more in the next 600 ms show that the
    // resend waits for the quiet second and does not follow each empty read.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(countEqual(stream.writes(), kSyncRequest), 6u);

    EXPECT_EQ(sync.get(), aErrNotReady);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    const size_t requests = countEqual(stream.writes(), kSyncRequest);
    // About two seconds at six requests a round allows two or three rounds, which is 12 to 18
    // requests.
    EXPECT_GE(requests, 12u);
    EXPECT_LE(requests, 18u);
    EXPECT_EQ(aPacketFifo_GetLength(entry->link->inFifo), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(entry->link->outFifo), 0u);
}

TEST_F(PumpTest, StreamErrorMarksStatusSixUntilNextSync)
{
    // The next read returns an error instead of a byte.
    stream.pushResult(aErrIO);
    ASSERT_TRUE(statusBecomes(link, aLINK_STATUS_IO_ERROR, 1000));

    // Bytes that arrive later are still delivered.
    stream.pushBytes({0x04, 0x01, 0x33});
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x04, 0x01, 0x33}));
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_IO_ERROR);

    auto sync = std::async(std::launch::async, [&] { return aLink_Sync(link); });
    ASSERT_TRUE(syncRequestsWritten(6, 1000));
    stream.pushBytes({0x06, 0x00, 0x06, 0x00});
    EXPECT_EQ(sync.get(), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
}

TEST_F(PumpTest, InboundFifoRefusingAPacketMarksStatusEight)
{
    // Destroyed through a copy of the id, so the link's own field still holds it and the pump's
    // next add to the inbound FIFO fails.
    uint64_t inbound = entry->link->inFifo;
    ASSERT_EQ(aPacketFifo_Destroy(&inbound), aErrNone);
    stream.pushBytes({0x04, 0x01, 0x33});
    EXPECT_TRUE(statusBecomes(link, aLINK_STATUS_FIFO_ERROR, 1000));
}

// A stream that answers "no byte" at once must not make the idle pump spin, and a byte
// that comes after a long silence is still picked up promptly.
TEST(PumpPacingTest, IdleLinkOverAStreamThatNeverWaitsDoesNotSpin)
{
    testkit::ScriptedStream stream;
    // Reads return at once with no byte, so only the pump's own pacing keeps the call rate down.
    stream.setIdleWait(0);
    LinkHolder link(aLink_Create(stream.create()));
    ASSERT_NE(link, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = stream.getCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(stream.getCalls() - before, 200); // a 10 ms pause at most between reads

    const auto start = std::chrono::steady_clock::now();
    stream.pushBytes({0x04, 0x01, 0x33});
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x04, 0x01, 0x33}));
    // A byte that comes after the silence must still be delivered within 200 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// The heartbeat callback takes only a bool and no context, so its results go to globals. They are
// atomic because the pump thread calls the callback while the test reads them.
std::atomic<int> gHeartbeatCalls{0};
std::atomic<bool> gHeartbeatBit{false};

void recordHeartbeat(bool bit)
{
    gHeartbeatBit = bit;
    ++gHeartbeatCalls;
}

TEST_F(PumpTest, HeartbeatsAreAnsweredAndNeverQueued)
{
    struct Case {
        uint8_t x;
        uint8_t answer;
        bool callbackBit;
    };
    // Each row gives the heartbeat's last byte, the last byte of the answer the pump must write (1
    // gives 3, 0 gives 2, 5 gives 7), and the bit the callback must receive.
    const Case cases[] = {{1, 3, true}, {0, 2, false}, {5, 7, true}};
    entry->link->heartbeatCallback = recordHeartbeat;
    for (const Case& c : cases) {
        SCOPED_TRACE("x = " + std::to_string(c.x));
        stream.clearWritten();
        const int calls = gHeartbeatCalls;
        stream.pushBytes({0x06, 0x02, 0x00, c.x});
        EXPECT_TRUE(written({0x06, 0x02, 0x00, c.answer}, 1000));
        EXPECT_TRUE(waitUntil([&] { return gHeartbeatCalls == calls + 1; }, 1000));
        EXPECT_EQ(gHeartbeatBit, c.callbackBit);
        // The answer is the only write, and the heartbeat never reaches the inbound FIFO.
        EXPECT_EQ(stream.writes().size(), 1u);
        EXPECT_EQ(aLink_GetPacket(link), nullptr);
    }
    // Cleared so the pump stops calling into this test's function.
    entry->link->heartbeatCallback = nullptr;
}

// Shared between the filter, which runs on the pump thread, and the test; the mutex guards seen.
struct FilterLog {
    std::mutex mutex;
    std::vector<Bytes> seen;
    bool consumeAll = false;
};

// Records every packet it is shown, in wire form, and returns true to consume the packet. It takes
// every packet when consumeAll is set, and otherwise only those whose first data byte is 0x10.
bool recordingFilter(const aPacket* p, void* ref)
{
    auto* log = static_cast<FilterLog*>(ref);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->seen.push_back(wire(*p));
    return log->consumeAll || p->data[0] == 0x10;
}

TEST_F(PumpTest, UserFilterSeesEveryPacketFirst)
{
    const Bytes consumed{0x04, 0x01, 0x10};
    const Bytes passed{0x04, 0x01, 0x20};
    const Bytes heartbeat{0x06, 0x02, 0x00, 0x01};
    const Bytes answer{0x06, 0x02, 0x00, 0x03};
    struct Case {
        const char* name;
        bool install;
        bool consumeAll;
        std::vector<Bytes> queued;
        bool answered;
    };
    // queued lists the packets expected in the FIFO before the final end marker. answered tells
    // whether the heartbeat must be answered, which it is not when the filter consumes it.
    const Case cases[] = {
        {"no filter", false, false, {consumed, passed}, true},
        {"filter takes command 0x10", true, false, {passed}, true},
        {"filter takes everything", true, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterLog log;
        log.consumeAll = c.consumeAll;
        // Passing a null filter also removes any filter the previous case installed.
        ASSERT_EQ(aLink_InstallUserPacketFilter(link, c.install ? recordingFilter : nullptr, &log), aErrNone);
        stream.clearWritten();
        Bytes input = consumed;
        input.insert(input.end(), passed.begin(), passed.end());
        input.insert(input.end(), heartbeat.begin(), heartbeat.end());
        input.insert(input.end(), passed.begin(), passed.end()); // marks the end of the input
        stream.pushBytes(input);

        std::vector<Bytes> queued;
        // Stops one packet after the expected ones, at the end marker. When everything is consumed
        // nothing arrives, so a shorter 300 ms wait ends the loop.
        for (aPacket* p; (p = aLink_AwaitPacket(link, c.consumeAll ? 300 : 1000)) != nullptr;) {
            queued.push_back(take(p));
            if (queued.size() == c.queued.size() + 1) {
                break;
            }
        }
        std::vector<Bytes> expected = c.queued;
        if (!c.consumeAll) {
            expected.push_back(passed);
        }
        EXPECT_EQ(queued, expected);
        if (c.answered) {
            EXPECT_TRUE(written(answer, 1000));
        }
        EXPECT_EQ(countEqual(stream.writes(), answer), c.answered ? 1u : 0u);
        // Removed before the log is read and before this case's local log goes out of scope, since
        // the filter holds a pointer to it.
        ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
        std::lock_guard<std::mutex> lock(log.mutex);
        // The filter sees all four packets, the heartbeat included, whether or not it consumes
        // them.
        EXPECT_EQ(log.seen, c.install ? (std::vector<Bytes>{consumed, passed, heartbeat, passed})
                                      : std::vector<Bytes>{});
    }
}

// A stream whose writes can be held at a gate, so a stop provably finds packets still
// queued: the outbound pump is stuck writing the first one while the stop begins.
struct GatedStream {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;   // the next write waits for the gate
    bool waiting = false; // a write is waiting at the gate
    bool open = false;
    aErr laterResult = aErrNone; // result of every write after the gated one
    bool gatedDone = false;
    std::vector<Bytes> writes;
    int attempts = 0;

    // Reads never yield a byte and pause 1 ms each, so the inbound pump stays idle.
    static aErr get(char*, void*)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return aErrNotReady;
    }

    // Counts every attempt. An armed write blocks until open is set and is then recorded. After
    // that gated write, a failing laterResult is returned without recording; any other write is
    // recorded.
    static aErr write(const char* data, size_t n, void* context)
    {
        auto* self = static_cast<GatedStream*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        ++self->attempts;
        if (self->armed) {
            self->armed = false;
            self->waiting = true;
            self->changed.notify_all();
            self->changed.wait(lock, [self] { return self->open; });
            self->gatedDone = true;
        } else if (self->gatedDone && self->laterResult != aErrNone) {
            return self->laterResult;
        }
        self->writes.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
        self->changed.notify_all();
        return aErrNone;
    }

    static aErr del(void*) { return aErrNone; }
};

TEST(PumpStopTest, PacketsQueuedAtStopAreWrittenUntilTheFirstWriteError)
{
    struct Case {
        const char* name;
        aErr laterResult;
        size_t writtenAfterGate; // packets written once the gate opened
        int attempts;            // write calls after the force route on of the start
    };
    // With no failure, the gated packet, the other nine and the force route off make 11 attempts.
    // With aErrIO, the gated packet and the first failing write make 2, and nothing further is
    // attempted, not even the force route off.
    const Case cases[] = {
        {"all written, then force route off", aErrNone, 10, 11},
        {"drain ends at the first failing write", aErrIO, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatedStream gated;
        gated.laterResult = c.laterResult;
        int32_t id = aLink_Create(
            aStream_Create(GatedStream::get, nullptr, GatedStream::write, GatedStream::del, &gated));
        ASSERT_NE(id, 0);
        auto entry = entryOf(id);
        {
            std::unique_lock<std::mutex> lock(gated.mutex);
            // Waits for the link's first write, the force route on, before arming, so that the
            // gate catches the first packet instead.
            ASSERT_TRUE(gated.changed.wait_for(lock, std::chrono::seconds(1), [&] { return gated.writes.size() == 1; }));
            EXPECT_EQ(gated.writes[0], kForceRouteOn);
            gated.armed = true;
        }
        std::vector<Bytes> sent;
        for (uint8_t i = 0; i < 10; ++i) {
            const aPacket p = packet(0x04, {0x30, i});
            sent.push_back(wire(p));
            ASSERT_EQ(aLink_PutPacket(id, &p), aErrNone);
        }
        {
            std::unique_lock<std::mutex> lock(gated.mutex);
            // Confirms the pump is blocked holding the first packet, with the other nine still
            // queued.
            ASSERT_TRUE(gated.changed.wait_for(lock, std::chrono::seconds(1), [&] { return gated.waiting; }));
        }
        // aLink_Stop is called on the link object directly and on its own thread, so the test can
        // open the gate while the stop runs.
        std::thread stopper([&] { aLink_Stop(entry->link.get()); });
        // running goes false once the stop has begun, so the queued packets are still waiting when
        // the gate opens.
        EXPECT_TRUE(waitUntil([&] { return !entry->link->running; }, 1000));
        {
            std::lock_guard<std::mutex> lock(gated.mutex);
            gated.open = true;
        }
        gated.changed.notify_all();
        stopper.join();
        EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_STOPPED);

        std::vector<Bytes> expected{kForceRouteOn, sent[0]};
        if (c.writtenAfterGate > 0) {
            expected.insert(expected.end(), sent.begin() + 1, sent.end());
            expected.push_back(kForceRouteOff);
        }
        {
            std::lock_guard<std::mutex> lock(gated.mutex);
            EXPECT_EQ(gated.attempts - 1, c.attempts);
            EXPECT_EQ(gated.writes, expected);
        }
        // Destroyed within the iteration, before gated goes out of scope, because the stream holds
        // its address.
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
}

// The inbound pump's per-byte step, driven without threads on a stopped link.
class StepTest : public ::testing::Test {
protected:
    // The link is stopped at once so no pump thread runs and sInPipeStep can be called directly.
    // The outbound FIFO is then emptied of whatever the start queued.
    void SetUp() override
    {
        link.id() = aLink_Create(stream.create());
        ASSERT_NE(link, 0);
        entry = entryOf(link);
        object = entry->link.get();
        aLink_Stop(object);
        ASSERT_FALSE(object->running);
        aPacketFifo_DrainPackets(object->outFifo, drainAll, nullptr);
    }

    // Empties the outbound FIFO and counts the sync requests in it. Other packets are dropped, so
    // a second call sees only what was queued since.
    size_t queuedSyncRequests()
    {
        size_t n = 0;
        while (aPacket* p = aPacketFifo_Get(object->outFifo)) {
            n += take(p) == kSyncRequest ? 1 : 0;
        }
        return n;
    }

    // Hands each byte to the inbound step as a successful read.
    void feed(const Bytes& bytes)
    {
        for (uint8_t b : bytes) {
            sInPipeStep(object, aErrNone, b);
        }
    }

    testkit::ScriptedStream stream;
    LinkHolder link;
    std::shared_ptr<aLinkEntry> entry;
    aLinkObject* object = nullptr;
};

TEST_F(StepTest, SyncStateMachine)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t status;
        int32_t state;
        size_t requests; // sync requests queued, the six of the start included
    };
    // Each case begins with sStartSync, which queues six requests and waits for the first byte.
    // Two matching answers, each an even address and a zero, finish the sync. A different second
    // address, a non-zero length or a non-zero final byte falls back to kSyncStateStart without
    // queueing more. The next byte then begins a new round of six, and so does an odd or zero
    // first address, giving 12.
    const Case cases[] = {
        {"two answers", {0x06, 0x00, 0x06, 0x00}, aLINK_STATUS_SYNCED, kSyncStateIdle, 6},
        {"another module address", {0x0A, 0x00, 0x0A, 0x00}, aLINK_STATUS_SYNCED, kSyncStateIdle, 6},
        {"second address differs", {0x06, 0x00, 0x08}, aLINK_STATUS_SYNCING, kSyncStateStart, 6},
        {"the byte after a mismatch restarts", {0x06, 0x00, 0x08, 0x06}, aLINK_STATUS_SYNCING, kSyncStateByte1, 12},
        {"odd address", {0x07}, aLINK_STATUS_SYNCING, kSyncStateByte1, 12},
        {"zero address", {0x00}, aLINK_STATUS_SYNCING, kSyncStateByte1, 12},
        {"non-zero length", {0x06, 0x05}, aLINK_STATUS_SYNCING, kSyncStateStart, 6},
        {"non-zero final byte", {0x06, 0x00, 0x06, 0x01}, aLINK_STATUS_SYNCING, kSyncStateStart, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sStartSync(object);
        EXPECT_EQ(object->status, aLINK_STATUS_SYNCING);
        EXPECT_EQ(object->syncState, kSyncStateByte1);
        feed(c.bytes);
        EXPECT_EQ(object->status, c.status);
        EXPECT_EQ(object->syncState, c.state);
        EXPECT_EQ(queuedSyncRequests(), c.requests);
        // Sync answers never reach the inbound FIFO.
        EXPECT_EQ(aPacketFifo_GetLength(object->inFifo), 0u);
        // Reset so the next sStartSync begins from idle; the queued requests were already drained
        // by queuedSyncRequests.
        object->syncState = kSyncStateIdle;
    }
}

TEST_F(StepTest, SyncAskedForStartsOnTheNextByteOrEmptyRead)
{
    struct Case {
        const char* name;
        aErr result;
    };
    const Case cases[] = {{"byte", aErrNone}, {"empty read", aErrNotReady}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object->status = aLINK_STATUS_SYNCING; // what aLink_Sync does
        object->syncState = kSyncStateIdle;
        // Either a byte or an empty read is enough for the step to start the pending sync and
        // queue six requests.
        sInPipeStep(object, c.result, 0x06);
        EXPECT_EQ(object->syncState, kSyncStateByte1);
        EXPECT_EQ(queuedSyncRequests(), 6u);
        // Within the quiet second further empty reads queue nothing more.
        for (int i = 0; i < 100; ++i) {
            sInPipeStep(object, aErrNotReady, 0);
        }
        EXPECT_EQ(queuedSyncRequests(), 0u);
    }
}

TEST_F(StepTest, FramingErrorsDiscardThePartialPacketAndStartSync)
{
    struct Case {
        const char* name;
        Bytes bytes;
        size_t delivered;
    };
    // Each case begins synced. Bytes after the error are read by the sync and may start further
    // rounds, so at least six requests are expected. delivered counts the packets completed before
    // the error.
    const Case cases[] = {
        {"odd address", {0x07}, 0},
        {"zero address", {0x00}, 0},
        {"length above 28", {0x04, 29}, 0},
        {"odd address after a packet", {0x04, 0x01, 0x33, 0x05}, 1},
        {"sync request address", {0xAD, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object->status = aLINK_STATUS_SYNCED;
        object->syncState = kSyncStateIdle;
        feed(c.bytes);
        EXPECT_EQ(object->status, aLINK_STATUS_SYNCING);
        EXPECT_GE(queuedSyncRequests(), 6u);
        EXPECT_EQ(aPacketFifo_DrainPackets(object->inFifo, drainAll, nullptr), c.delivered);
        // No partially assembled packet is left over to join the next bytes.
        EXPECT_EQ(object->assembly->bytesReceived, 0);
    }
}

} // namespace
