// Who reads a link's stream, and when: a caller awaiting its reply reads it itself, the
// inbound pump whenever no caller does, and neither leaves a reply waiting at the host or
// spins past the caller's time. Over a loopback TCP connection and the fake libusb's bulk
// pipes, both to the emulated device.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Emulator.h"
#include "EmulatorTcpListener.h"
#include "OwnSerial.h"
#include "aLinkTestSupport.h"
#include "aPacketFifo.h"
#include "fake_libusb.h"

using namespace linktest;
using testkit::Emulator;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 0x30;
constexpr uint8_t kOther = 0x31;
constexpr uint8_t kNumbered = 0x32;

bool isEchoReply(const aPacket* p, void*)
{
    return p->length >= 1 && p->data[0] == kEcho;
}

// The reply to the request with this value, not a late one to an earlier request.
bool isEchoReplyTo(const aPacket* p, void* value)
{
    return p->length == 2 && p->data[0] == kEcho && p->data[1] == *static_cast<uint8_t*>(value) + 1;
}

// A serial number of this run's own for each device, so that no other device (nor a second
// run of the suite) answers for ours.
uint32_t nextOwnSerial()
{
    static std::atomic<uint32_t> next{0};
    return testkit::ownSerial(static_cast<uint8_t>(next++));
}

// The middle one of a set of timings, and the set for a failure's message (in microseconds,
// sorted), since one round on a busy machine says little and the set says what happened.
Clock::duration median(std::vector<Clock::duration> took)
{
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

std::string spread(std::vector<Clock::duration> took)
{
    std::sort(took.begin(), took.end());
    std::string text = "us:";
    for (const Clock::duration d : took) {
        text += " " + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    }
    return text;
}

std::chrono::nanoseconds threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class CallerReadTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        Emulator::Options options;
        options.serial = nextOwnSerial();
        emu = std::make_shared<Emulator>(options);
        emu->onCommand(kEcho, [](const Emulator::Packet& request) {
            const uint8_t value = request.data.size() > 1 ? request.data[1] : 0;
            return std::vector<Emulator::Packet>{{request.address, {kEcho, static_cast<uint8_t>(value + 1)}}};
        });
        testkit::fakeusb::reset();
        if (GetParam() == "tcp") {
            listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
            link.id() = aLink_CreateTCPIP(listener->address(), listener->port());
        } else {
            const int device = testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(options.serial));
            testkit::fakeusb::attachPipe(device, emu);
            link.id() = aLink_CreateUSB(options.serial);
        }
        ASSERT_NE(link, 0);
        ASSERT_TRUE(entryOf(link)->link->callersRead);
    }

    void TearDown() override
    {
        if (link != 0) {
            aLink_Destroy(&link.id());
        }
        testkit::fakeusb::reset();
    }

    aErr request(uint8_t value)
    {
        const aPacket p = packet(kAddress, {kEcho, value});
        return aLink_PutPacket(link, &p);
    }

    std::shared_ptr<Emulator> emu;
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    LinkHolder link;
};

INSTANTIATE_TEST_SUITE_P(Transports, CallerReadTest, ::testing::Values("tcp", "usb"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

// A caller that sends a request and then polls for the reply with awaits of 1 ms, pausing
// between them or not: the reply is read whether it comes during an await (the caller reads,
// and a read of the last part of a millisecond still looks at the device) or during a pause
// (the pump reads as soon as no caller does).
TEST_P(CallerReadTest, APollerWithAwaitsOfOneMillisecondGetsEveryReply)
{
    for (const int pauseMs : {0, 2, 5}) {
        SCOPED_TRACE("pause of " + std::to_string(pauseMs) + " ms between awaits");
        int replies = 0;
        for (uint8_t value = 0; value < 10; ++value) {
            ASSERT_EQ(request(value), aErrNone);
            const Clock::time_point end = Clock::now() + milliseconds(2000);
            Bytes got;
            while (got.empty() && Clock::now() < end) {
                got = take(aLink_AwaitFirst(link, isEchoReplyTo, &value, 1));
                if (got.empty() && pauseMs > 0) {
                    std::this_thread::sleep_for(milliseconds(pauseMs));
                }
            }
            if (got == Bytes{kAddress, 2, kEcho, static_cast<uint8_t>(value + 1)}) {
                ++replies;
            }
        }
        EXPECT_EQ(replies, 10);
        aLink_DrainPackets(link, drainAll, nullptr); // late replies do not count for the next
    }
}

// A getter that never awaits relies on the pump: once a caller's await is over, the pump
// reads again within a moment, so a reply is there for a get soon after it came.
TEST_P(CallerReadTest, AGetterPollingAfterAnAwaitHasItsReplySoon)
{
    constexpr int kReplyDelayMs = 2;
    constexpr uint8_t kRounds = 20;
    std::vector<Clock::duration> took;
    for (uint8_t value = 0; value < kRounds; ++value) {
        ASSERT_EQ(request(value), aErrNone);
        ASSERT_FALSE(take(aLink_AwaitFirst(link, isEchoReply, nullptr, 1000)).empty());
        emu->setReplyDelay(kReplyDelayMs);
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(request(value), aErrNone);
        Bytes got;
        while (got.empty() && Clock::now() - start < milliseconds(2000)) {
            got = take(aLink_GetFirst(link, isEchoReply, nullptr));
            if (got.empty()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        took.push_back(Clock::now() - start);
        emu->setReplyDelay(0);
        ASSERT_EQ(got, (Bytes{kAddress, 2, kEcho, static_cast<uint8_t>(value + 1)}));
    }
    // The reply comes after kReplyDelayMs; the pump looks again after a caller's await
    // within a millisecond or so. A pump that rested 10 ms after each await would make it
    // 10 ms at the least, every round; the margin below that is for a busy machine, whose
    // late wake-ups push the single rounds about but seldom the median.
    EXPECT_LT(median(took), milliseconds(kReplyDelayMs + 6)) << spread(took);
}

// With no caller reading at all, the pump does: a heartbeat that comes just after a caller's
// await is answered within a moment, not once some rest of the pump has run out.
TEST_P(CallerReadTest, AHeartbeatJustAfterAnAwaitIsAnsweredSoon)
{
    constexpr uint8_t kRounds = 20;
    std::vector<Clock::duration> took;
    for (uint8_t value = 0; value < kRounds; ++value) {
        ASSERT_EQ(request(value), aErrNone);
        ASSERT_FALSE(take(aLink_AwaitFirst(link, isEchoReply, nullptr, 1000)).empty());
        const size_t answered = emu->count(Emulator::kindIs(Emulator::Kind::HeartbeatAnswer));
        const Clock::time_point start = Clock::now();
        emu->sendHeartbeat(value & 1);
        ASSERT_TRUE(emu->waitForCount(Emulator::kindIs(Emulator::Kind::HeartbeatAnswer), answered + 1, 2000));
        took.push_back(Clock::now() - start);
    }
    // Well under a millisecond when idle; a pump resting 10 ms after an await makes it
    // 10 ms at the least, every round.
    EXPECT_LT(median(took), milliseconds(8)) << spread(took);
}

struct PredicateCalls {
    std::mutex lock;
    std::map<Bytes, int> byPacket;
};

bool countAndReject(const aPacket* p, void* ref)
{
    auto* calls = static_cast<PredicateCalls*>(ref);
    std::lock_guard<std::mutex> hold(calls->lock);
    ++calls->byPacket[wire(*p)];
    return false;
}

// A packet the predicate rejected is not tested again while the wait goes on, however the
// wait is cut into slices (the caller's reads, the link's own slices), so that a waiter on a
// busy FIFO does work for the new packets only.
TEST_P(CallerReadTest, AnAwaitTestsAQueuedPacketOnce)
{
    const Bytes unasked{kAddress, 2, kOther, 5};
    emu->injectPacket({kAddress, {kOther, 5}});
    auto entry = entryOf(link);
    ASSERT_TRUE(waitUntil([&] { return aPacketFifo_GetLength(entry->link->inFifo.load()) == 1; }, 2000));

    PredicateCalls calls;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(aLink_AwaitFirst(link, countAndReject, &calls, 1000), nullptr);
    EXPECT_GE(Clock::now() - start, milliseconds(990));
    EXPECT_EQ(calls.byPacket[unasked], 1);
    EXPECT_EQ(take(aLink_GetPacket(link)), unasked); // still queued
}

struct ReaderThreads {
    std::mutex lock;
    std::vector<std::thread::id> ofEchoReplies;
};

bool noteReader(const aPacket* p, void* ref)
{
    if (isEchoReply(p, nullptr)) {
        auto* readers = static_cast<ReaderThreads*>(ref);
        std::lock_guard<std::mutex> hold(readers->lock);
        readers->ofEchoReplies.push_back(std::this_thread::get_id());
    }
    return false;
}

// The user filter runs on the thread that read the packet: a caller awaiting one reply after
// another reads them itself, rather than have the pump read each and hand it over.
TEST_P(CallerReadTest, ACallerAwaitingOneReplyAfterAnotherReadsThemItself)
{
    ReaderThreads readers;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, noteReader, &readers), aErrNone);
    constexpr int kRounds = 20;
    for (uint8_t value = 0; value < kRounds; ++value) {
        ASSERT_EQ(request(value), aErrNone);
        ASSERT_EQ(take(aLink_AwaitFirst(link, isEchoReply, nullptr, 1000)),
                  (Bytes{kAddress, 2, kEcho, static_cast<uint8_t>(value + 1)}));
    }
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
    std::lock_guard<std::mutex> hold(readers.lock);
    ASSERT_EQ(readers.ofEchoReplies.size(), size_t(kRounds));
    // The first may meet the pump reading an idle link; from then on the caller keeps the stream.
    const auto byCaller = std::count(readers.ofEchoReplies.begin(), readers.ofEchoReplies.end(),
                                     std::this_thread::get_id());
    EXPECT_GE(byCaller, kRounds / 2);
}

// Over TCP only: the socket stream is where a reader watches for a reply after the last
// write. Over the fake USB pipe the emulated device runs on the writing thread, under the lock
// that the reader's transfer takes as well, so there the writer's own turns on a busy machine
// show in the reader's time.
class WriterBesideAnAwaitTest : public CallerReadTest {};
INSTANTIATE_TEST_SUITE_P(Transports, WriterBesideAnAwaitTest, ::testing::Values("tcp"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

// Another thread writing to a device that answers nothing must not stretch an await: each
// ends within a scheduler tick of its time, and spins for little of it. An await that the
// others' writes stretch spins on, its processor time close to its wall time (30 to 300 ms
// for one await in a few hundred): processor time is what a busy machine does not stretch,
// so that is judged await by await, and over all of them. Wall time on a busy machine also
// counts the time an await stood ready while others ran, so it is judged over all the
// awaits: the middle one within a tick of its time, and only a few beyond it.
TEST_P(WriterBesideAnAwaitTest, AnAwaitBesideAWriterToASilentDeviceKeepsToItsTime)
{
    constexpr int kAwaits = 250;
    constexpr auto kAwait = milliseconds(20);
    // A scheduler tick (4 ms here) and as much again.
    constexpr auto kTick = milliseconds(10);
    emu->setSilent(true);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        const aPacket p = packet(kAddress, {kOther, 0});
        while (writing) {
            aLink_PutPacket(link, &p);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<Clock::duration> took;
    std::chrono::nanoseconds mostCpu{};
    std::chrono::nanoseconds allCpu{};
    for (int i = 0; i < kAwaits; ++i) {
        const Clock::time_point start = Clock::now();
        const std::chrono::nanoseconds cpu = threadCpu();
        EXPECT_EQ(aLink_AwaitFirst(link, isEchoReply, nullptr, kAwait.count()), nullptr);
        took.push_back(Clock::now() - start);
        const std::chrono::nanoseconds used = threadCpu() - cpu;
        mostCpu = std::max(mostCpu, used);
        allCpu += used;
    }
    writing = false;
    writer.join();
    // Idle, an await takes a few hundred microseconds of processor time at the most; beside
    // busy loops now and then a few milliseconds.
    EXPECT_LE(mostCpu, kAwait) << std::chrono::duration_cast<std::chrono::microseconds>(mostCpu).count()
                               << " us of processor time in one await";
    EXPECT_LE(allCpu, kAwaits * kAwait / 20)
        << std::chrono::duration_cast<std::chrono::milliseconds>(allCpu).count() << " ms of processor time in all";
    EXPECT_LE(median(took), kAwait + kTick) << spread(took);
    const auto late = std::count_if(took.begin(), took.end(), [&](Clock::duration d) { return d > kAwait + kTick; });
    EXPECT_LE(late, kAwaits / 10) << spread(took);
}

// A stream that counts on the link for the order of its writes, as a device does: it keeps
// what it is given in a plain list, and notes a write that begins while another is under way.
// Its writes take a while, so that senders and the pump often want it at once.
struct OrderedStream {
    std::vector<Bytes> writes; // touched only by the one writer the link lets in
    std::atomic<int> inWrite{0};
    std::atomic<int> overlapped{0};

    static aErr get(char*, void*)
    {
        std::this_thread::sleep_for(milliseconds(1));
        return aErrNotReady;
    }
    static aErr write(const char* data, size_t n, void* context)
    {
        auto* self = static_cast<OrderedStream*>(context);
        if (self->inWrite.fetch_add(1) != 0) {
            ++self->overlapped;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        self->writes.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
        --self->inWrite;
        return aErrNone;
    }
    static aErr put(const char* byte, void* context) { return write(byte, 1, context); }
};

// Senders write their packets themselves when nothing is queued ahead of them, else queue
// them for the pump; the pump takes and writes them under the same write lock, so that writes
// never overlap and the device gets each sender's packets in the order they were sent.
TEST(CallerWrites, SendersAndThePumpWriteOneAtATimeAndInEachSendersOrder)
{
    auto device = std::make_unique<OrderedStream>();
    LinkHolder link(aLink_Create(aStream_Create(OrderedStream::get, OrderedStream::put, OrderedStream::write,
                                                nullptr, device.get())));
    ASSERT_NE(link, 0);
    // As over the library's own transports, whose writes are bounded.
    entryOf(link)->link->sendersWrite = true;

    // Fewer in all than the outbound FIFO holds, so that none is dropped should the pump
    // fall behind.
    constexpr int kSenders = 4;
    constexpr int kPackets = 240;
    static_assert(kSenders * kPackets < aPACKETFIFO_MAX_PACKETS);
    std::vector<std::thread> senders;
    for (uint8_t sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&link, sender] {
            for (int n = 0; n < kPackets; ++n) {
                const aPacket p = packet(kAddress, {kNumbered, sender, static_cast<uint8_t>(n >> 8),
                                                    static_cast<uint8_t>(n & 0xFF)});
                EXPECT_EQ(aLink_PutPacket(link, &p), aErrNone);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // A destroy writes what is still queued and ends the pumps: the list is the test's again.
    ASSERT_EQ(aLink_Destroy(&link.id()), aErrNone);

    EXPECT_EQ(device->overlapped.load(), 0);
    std::vector<int> next(kSenders, 0);
    int outOfOrder = 0;
    for (const Bytes& w : device->writes) {
        if (w.size() != 6 || w[2] != kNumbered || w[3] >= kSenders) {
            continue;
        }
        const int n = (w[4] << 8) | w[5];
        if (n != next[w[3]]) {
            ++outOfOrder;
        }
        next[w[3]] = n + 1;
    }
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(next, std::vector<int>(kSenders, kPackets));
}

} // namespace
