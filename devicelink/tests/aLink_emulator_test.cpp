// Links to the emulated device over its real transports: a loopback TCP connection, the
// fake libusb's bulk pipes and a pty serial port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Emulator.h"
#include "EmulatorPty.h"
#include "EmulatorScript.h"
#include "EmulatorTcpListener.h"
#include "aLinkTestSupport.h"
#include "aPacketFifo.h"
#include "fake_libusb.h"

using namespace linktest;
using testkit::Emulator;

namespace {

constexpr uint8_t kEcho = 0x30;

bool isEchoReply(const aPacket* p, void*)
{
    return p->length >= 1 && p->data[0] == kEcho;
}

// The emulator answers command 0x30 with the request's second byte plus one.
std::shared_ptr<Emulator> makeEmulator(Emulator::Options options = {})
{
    auto emu = std::make_shared<Emulator>(options);
    emu->onCommand(kEcho, [](const Emulator::Packet& request) {
        const uint8_t value = request.data.size() > 1 ? request.data[1] : 0;
        return std::vector<Emulator::Packet>{{request.address, {kEcho, static_cast<uint8_t>(value + 1)}}};
    });
    return emu;
}

// One request and its reply through the link's packet interface.
Bytes roundTrip(int32_t id, uint8_t address, uint8_t value)
{
    const aPacket request = packet(address, {kEcho, value});
    if (aLink_PutPacket(id, &request) != aErrNone) {
        return {};
    }
    return take(aLink_AwaitFirst(id, isEchoReply, nullptr, 1000));
}

bool isForceRoute(const Emulator::Received& r)
{
    return r.kind == Emulator::Kind::ForceRoute;
}

class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
        link.id() = aLink_CreateTCPIP(listener->address(), listener->port());
        ASSERT_NE(link, 0);
    }

    std::shared_ptr<Emulator> emu = makeEmulator();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    LinkHolder link;
};

TEST_F(TcpLinkTest, CreationTurnsForcedRoutingOnAndCarriesRequestsAndReplies)
{
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    ASSERT_TRUE(emu->waitForPacket(isForceRoute, 1000));
    EXPECT_EQ(emu->forceRoute(), std::optional<bool>(true));
    EXPECT_EQ(emu->count(Emulator::kindIs(Emulator::Kind::Sync)), 0u); // no handshake for TCP/IP

    for (uint8_t value : {0x00, 0x41, 0xFE}) {
        EXPECT_EQ(roundTrip(link, 2, value), (Bytes{0x02, 0x02, kEcho, static_cast<uint8_t>(value + 1)}));
    }
}

TEST_F(TcpLinkTest, HeartbeatsAreAnsweredByTheLink)
{
    emu->sendHeartbeat(1);
    emu->sendHeartbeat(0);
    ASSERT_TRUE(emu->waitForCount(Emulator::kindIs(Emulator::Kind::HeartbeatAnswer), 2, 1000));
    EXPECT_EQ(emu->heartbeatAnswers(), (std::vector<uint8_t>{3, 2}));
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_F(TcpLinkTest, GarbageFromTheDeviceIsFollowedByResynchronisation)
{
    ASSERT_EQ(roundTrip(link, 2, 1), (Bytes{0x02, 0x02, kEcho, 2}));
    emu->inject({0x05, 0x11});
    ASSERT_TRUE(emu->waitForCount(Emulator::kindIs(Emulator::Kind::Sync), 6, 1000));
    EXPECT_TRUE(statusBecomes(link, aLINK_STATUS_SYNCED, 1000));
    EXPECT_EQ(entryOf(link)->link->syncAddress, emu->options().address);
    EXPECT_EQ(roundTrip(link, 2, 7), (Bytes{0x02, 0x02, kEcho, 8}));
}

TEST_F(TcpLinkTest, DeviceGoingAwayTakesTheLinkOutOfSync)
{
    ASSERT_EQ(roundTrip(link, 2, 1), (Bytes{0x02, 0x02, kEcho, 2}));
    listener.reset(); // connection and listening socket gone: nothing to reconnect to
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(link) != aLINK_STATUS_SYNCED; }, 3000));
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_IO_ERROR);
    EXPECT_TRUE(roundTrip(link, 2, 1).empty());
}

TEST_F(TcpLinkTest, DestroyTurnsForcedRoutingOffOnTheDevice)
{
    ASSERT_TRUE(emu->waitForPacket(isForceRoute, 1000));
    ASSERT_EQ(aLink_Destroy(&link.id()), aErrNone);
    EXPECT_EQ(link, 0);
    EXPECT_TRUE(waitUntil([&] { return emu->forceRouteHistory() == std::vector<uint8_t>{1, 0}; }, 1000));
}

TEST_F(TcpLinkTest, SameAddressAndPortShareOneLinkAnotherPortDoesNot)
{
    auto otherEmu = makeEmulator();
    testkit::EmulatorTcpListener other(*otherEmu);

    int32_t same = aLink_CreateTCPIP(listener->address(), listener->port());
    EXPECT_EQ(same, link);
    EXPECT_EQ(entryOf(link)->useCount, 2);
    int32_t different = aLink_CreateTCPIP(other.address(), other.port());
    ASSERT_NE(different, 0);
    EXPECT_NE(different, link);
    EXPECT_EQ(roundTrip(different, 2, 9), (Bytes{0x02, 0x02, kEcho, 10}));
    EXPECT_EQ(otherEmu->count(Emulator::commandIs(kEcho)), 1u);
    EXPECT_EQ(emu->count(Emulator::commandIs(kEcho)), 0u);

    // The first destroy of a shared link only gives up one use.
    EXPECT_EQ(aLink_Destroy(&same), aErrNone);
    EXPECT_EQ(same, 0);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_EQ(roundTrip(link, 2, 3), (Bytes{0x02, 0x02, kEcho, 4}));
    EXPECT_EQ(aLink_Destroy(&different), aErrNone);
}

TEST_F(TcpLinkTest, ConcurrentCreatesOfOneDeviceShareOneLink)
{
    std::vector<std::future<int32_t>> creators;
    for (int i = 0; i < 4; ++i) {
        creators.push_back(std::async(std::launch::async, [&] {
            return aLink_CreateTCPIP(listener->address(), listener->port());
        }));
    }
    std::vector<int32_t> ids;
    for (auto& creator : creators) {
        ids.push_back(creator.get());
    }
    for (int32_t id : ids) {
        EXPECT_EQ(id, link);
    }
    EXPECT_EQ(entryOf(link)->useCount, 5);
    // The listener's thread accepts some time after the kernel completed the connection.
    EXPECT_TRUE(listener->waitForAccepts(1, 2000));
    EXPECT_EQ(listener->acceptCount(), 1u);
    for (int32_t id : ids) {
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
}

// A caller awaiting its reply reads the stream itself while the pump rests, over TCP as over
// USB: it must still do all the pump does with what comes in before and after its reply.
constexpr uint8_t kOther = 0x31;

bool isOtherReply(const aPacket* p, void*)
{
    return p->length >= 1 && p->data[0] == kOther;
}

class ReadingCallerTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        testkit::fakeusb::reset();
        if (GetParam() == "tcp") {
            listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
            link.id() = aLink_CreateTCPIP(listener->address(), listener->port());
        } else {
            const int device = testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(emu->options().serial));
            testkit::fakeusb::attachPipe(device, emu);
            link.id() = aLink_CreateUSB(emu->options().serial);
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

    std::shared_ptr<Emulator> emu = makeEmulator();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    LinkHolder link;
};

INSTANTIATE_TEST_SUITE_P(Transports, ReadingCallerTest, ::testing::Values("tcp", "usb"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

TEST_P(ReadingCallerTest, ACallerReadingForItselfAnswersHeartbeatsAndKeepsWhatIsNotItsOwn)
{
    ASSERT_EQ(roundTrip(link, 2, 1), (Bytes{0x02, 0x02, kEcho, 2}));
    // The reply comes late, a heartbeat and an unasked packet before it and another after it.
    emu->onCommand(kEcho, [this](const Emulator::Packet& request) {
        emu->sendHeartbeat(0);
        emu->injectPacket({request.address, {kOther, 1}});
        return std::vector<Emulator::Packet>{{request.address, {kEcho, 9}}, {request.address, {kOther, 2}}};
    });
    emu->setReplyDelay(30);
    EXPECT_EQ(roundTrip(link, 2, 8), (Bytes{0x02, 0x02, kEcho, 9}));
    EXPECT_TRUE(emu->waitForCount(Emulator::kindIs(Emulator::Kind::HeartbeatAnswer), 1, 1000));
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x02, 0x02, kOther, 1}));
    EXPECT_EQ(take(aLink_AwaitPacket(link, 1000)), (Bytes{0x02, 0x02, kOther, 2}));

    // Once callers stop awaiting, the pump takes the stream back: a heartbeat is answered
    // with no caller reading.
    emu->sendHeartbeat(1);
    EXPECT_TRUE(emu->waitForCount(Emulator::kindIs(Emulator::Kind::HeartbeatAnswer), 2, 1000));
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST_P(ReadingCallerTest, CallersAwaitingDifferentRepliesAtOnceEachGetTheirs)
{
    // The slow reply is asked for first, so that its caller is the one reading when the
    // quick one comes.
    emu->onCommand(kOther, [](const Emulator::Packet& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return std::vector<Emulator::Packet>{{request.address, {kOther, 7}}};
    });
    for (int round = 0; round < 5; ++round) {
        auto slow = std::async(std::launch::async, [this] {
            const aPacket request = packet(2, {kOther, 0});
            EXPECT_EQ(aLink_PutPacket(link, &request), aErrNone);
            const auto start = std::chrono::steady_clock::now();
            Bytes got = take(aLink_AwaitFirst(link, isOtherReply, nullptr, 2000));
            return std::make_pair(got, std::chrono::steady_clock::now() - start);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(roundTrip(link, 2, 3), (Bytes{0x02, 0x02, kEcho, 4}));
        // Handed on when it comes, not when the slow one ends its wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        const auto [got, took] = slow.get();
        EXPECT_EQ(got, (Bytes{0x02, 0x02, kOther, 7}));
        EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
}

TEST_F(TcpLinkTest, AConnectionLostUnderAReadingCallerIsMadeAgain)
{
    ASSERT_EQ(roundTrip(link, 2, 1), (Bytes{0x02, 0x02, kEcho, 2}));
    auto waiting = std::async(std::launch::async, [this] { return aLink_AwaitPacket(link, 300); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    emu->dropConnection();
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_TRUE(listener->waitForAccepts(2, 2000));
    EXPECT_TRUE(waitUntil([&] { return roundTrip(link, 2, 4) == Bytes{0x02, 0x02, kEcho, 5}; }, 3000));
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
}

TEST_P(ReadingCallerTest, DestroyEndsTheWaitOfACallerReadingForItself)
{
    const int32_t id = link;
    auto waiting = std::async(std::launch::async, [id] {
        const auto start = std::chrono::steady_clock::now();
        aPacket* got = aLink_AwaitPacket(id, 5000);
        return std::make_pair(got, std::chrono::steady_clock::now() - start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(aLink_Destroy(&link.id()), aErrNone);
    const auto [got, took] = waiting.get();
    EXPECT_EQ(got, nullptr);
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

bool takesEverything(const aPacket* p, void* ref)
{
    static_cast<std::vector<Bytes>*>(ref)->push_back(wire(*p));
    return true;
}

// A reset reconnects, replaces the FIFOs without leaking a second pair, and keeps what
// callers installed: the user filter and the packet log.
TEST_F(TcpLinkTest, ResetReconnectsAndKeepsFilterAndLog)
{
    auto entry = entryOf(link);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    const uint64_t oldIn = entry->link->inFifo;
    const uint64_t oldOut = entry->link->outFifo;
    uint64_t probe = aPacketFifo_Create();
    ASSERT_NE(probe, 0u);
    const uint64_t next = probe + 1;
    aPacketFifo_Destroy(&probe);

    EXPECT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_TRUE(listener->waitForAccepts(2, 1000));
    EXPECT_EQ(entry->link->inFifo, next);
    EXPECT_EQ(entry->link->outFifo, next + 1);
    const aPacket p = packet(2, {0x01});
    EXPECT_EQ(aPacketFifo_Put(oldIn, &p), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(oldOut, &p), aErrParam);
    EXPECT_TRUE(waitUntil([&] { return emu->forceRouteHistory().size() >= 3; }, 1000));

    EXPECT_EQ(roundTrip(link, 2, 5), (Bytes{0x02, 0x02, kEcho, 6}));
    uint8_t buf[64];
    int direction = 0;
    uint32_t length = sizeof buf;
    EXPECT_EQ(aLink_PacketDebug_Read(link, &direction, &length, buf), aErrNone);

    std::vector<Bytes> filtered;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, takesEverything, &filtered), aErrNone);
    EXPECT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_TRUE(roundTrip(link, 2, 5).empty());
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
    EXPECT_EQ(filtered, (std::vector<Bytes>{{0x02, 0x02, kEcho, 6}}));
}

class UsbLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testkit::fakeusb::reset();
        device = testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(emu->options().serial));
        testkit::fakeusb::attachPipe(device, emu);
    }

    void TearDown() override
    {
        testkit::fakeusb::reset();
    }

    std::shared_ptr<Emulator> emu = makeEmulator();
    int device = 0;
};

TEST_F(UsbLinkTest, CreationSynchronisesAndSharesBySerialNumber)
{
    int32_t first = aLink_CreateUSB(emu->options().serial);
    ASSERT_NE(first, 0);
    EXPECT_EQ(aLink_GetStatus(first), aLINK_STATUS_SYNCED);
    EXPECT_GE(emu->count(Emulator::kindIs(Emulator::Kind::Sync)), 2u);
    EXPECT_EQ(entryOf(first)->link->syncAddress, emu->options().address);
    EXPECT_EQ(emu->forceRoute(), std::optional<bool>(true));
    EXPECT_EQ(testkit::fakeusb::openHandles(), 1);

    int32_t second = aLink_CreateUSB(emu->options().serial);
    EXPECT_EQ(second, first);
    EXPECT_EQ(entryOf(first)->useCount, 2);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 1);

    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(first), aLINK_STATUS_SYNCED);
    EXPECT_EQ(roundTrip(first, 2, 0x20), (Bytes{0x02, 0x02, kEcho, 0x21}));
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
    EXPECT_EQ(emu->forceRouteHistory().back(), 0);
}

TEST_F(UsbLinkTest, PacketLogRecordsBothDirections)
{
    LinkHolder link(aLink_CreateUSB(emu->options().serial));
    ASSERT_NE(link, 0);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    ASSERT_EQ(roundTrip(link, 2, 0x44), (Bytes{0x02, 0x02, kEcho, 0x45}));

    // The request is recorded once written, which may be after its reply came in.
    std::vector<std::pair<int, Bytes>> records;
    waitUntil(
        [&] {
            uint8_t buf[64];
            int direction = 0;
            uint32_t length = sizeof buf;
            while (aLink_PacketDebug_Read(link, &direction, &length, buf) == aErrNone) {
                if (buf[0] != aPACKET_ADDRESS_FORCE_ROUTE) { // the creation's own may still be on its way
                    records.emplace_back(direction, Bytes(buf, buf + length));
                }
                length = sizeof buf;
            }
            return records.size() >= 2;
        },
        1000);
    std::sort(records.begin(), records.end());
    const std::vector<std::pair<int, Bytes>> expected{
        {aPACKETLOG_TO_DEVICE, {0x02, 0x02, kEcho, 0x44}},
        {aPACKETLOG_FROM_DEVICE, {0x02, 0x02, kEcho, 0x45}},
    };
    EXPECT_EQ(records, expected);
}

// A request on a running link leaves from its sender's own thread when nothing is queued
// ahead of it, so no hand-off to the outbound pump lies on its road: the fake hands what
// the host writes to the emulated device at once, before the send returns. Senders in
// several threads at once, some writing for themselves and some queueing behind a write
// under way, still reach the device each in its own order.
TEST_F(UsbLinkTest, SendersWriteTheirOwnRequestsAndKeepTheirOrder)
{
    LinkHolder link(aLink_CreateUSB(emu->options().serial));
    ASSERT_NE(link, 0);
    // The creation's own force route on goes through the pump; it leaves first.
    ASSERT_TRUE(waitUntil([&] { return emu->forceRoute() == std::optional<bool>(true); }, 1000));
    ASSERT_TRUE(waitUntil([&] { return aPacketFifo_GetLength(entryOf(link)->link->outFifo) == 0; }, 1000));
    // Taken once the queue is empty: the pump has finished its write and will not write
    // again while nothing is queued.
    { const std::lock_guard<std::mutex> pumpDone(entryOf(link)->link->writeLock); }

    constexpr uint8_t kQuiet = 0x31; // no handler: the device stays silent
    for (uint8_t i = 0; i < 20; ++i) {
        const aPacket request = packet(2, {kQuiet, 0, i});
        ASSERT_EQ(aLink_PutPacket(link, &request), aErrNone);
        EXPECT_EQ(testkit::requestsOf(*emu, kQuiet).size(), i + 1u) << "request " << int(i) << " not written yet";
    }

    constexpr int kSenders = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 1; t <= kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const aPacket request = packet(2, {kQuiet, static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
                EXPECT_EQ(aLink_PutPacket(link, &request), aErrNone);
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(waitUntil([&] { return testkit::requestsOf(*emu, kQuiet).size() == 20u + kSenders * kEach; }, 2000));
    std::vector<std::vector<int>> seen(kSenders + 1);
    for (const auto& request : testkit::requestsOf(*emu, kQuiet)) {
        seen[request[1]].push_back(request[2]);
    }
    for (int t = 1; t <= kSenders; ++t) {
        SCOPED_TRACE("sender " + std::to_string(t));
        std::vector<int> inOrder(kEach);
        for (int i = 0; i < kEach; ++i) {
            inOrder[i] = i;
        }
        EXPECT_EQ(seen[t], inOrder);
    }
}

TEST_F(UsbLinkTest, UnplugTakesTheLinkOutOfSyncAndDestroyReleasesTheDevice)
{
    int32_t id = aLink_CreateUSB(emu->options().serial);
    ASSERT_NE(id, 0);
    testkit::fakeusb::unplug(device);
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(id) != aLINK_STATUS_SYNCED; }, 3000));
    EXPECT_TRUE(statusBecomes(id, aLINK_STATUS_IO_ERROR, 3000));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
}

TEST_F(UsbLinkTest, NoDeviceNoLink)
{
    EXPECT_EQ(aLink_CreateUSB(emu->options().serial + 1), 0);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
}

class SerialLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<Emulator> emu = makeEmulator();
    testkit::EmulatorPty pty{*emu};
};

TEST_F(SerialLinkTest, OnlyTheKnownBaudRatesMakeALink)
{
    // Identifiers come from one counter: a failed create that took none left no entry.
    auto spareEmu = makeEmulator();
    testkit::EmulatorPty spare(*spareEmu);
    LinkHolder before(aLink_CreateSerial(0x5001, spare.slavePath().c_str(), 115200));
    ASSERT_NE(before, 0);
    for (int32_t baud : {14400, 0, -9600, 9601}) {
        SCOPED_TRACE(baud);
        EXPECT_EQ(aLink_CreateSerial(0x5002, pty.slavePath().c_str(), baud), 0);
    }
    EXPECT_EQ(aLink_CreateSerial(0x5002, nullptr, 9600), 0);
    LinkHolder link(aLink_CreateSerial(0x5002, pty.slavePath().c_str(), 9600));
    ASSERT_NE(link, 0);
    EXPECT_EQ(link, before + 1);
    EXPECT_EQ(aLink_CreateSerial(0x5004, "/nonexistent/tty", 9600), 0);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_EQ(roundTrip(link, 2, 0x10), (Bytes{0x02, 0x02, kEcho, 0x11}));
}

TEST_F(SerialLinkTest, ResetOpensTheSamePortAgain)
{
    LinkHolder link(aLink_CreateSerial(0x5003, pty.slavePath().c_str(), 115200));
    ASSERT_NE(link, 0);
    int32_t shared = aLink_CreateSerial(0x5003, "/ignored/when/shared", 9600);
    EXPECT_EQ(shared, link);
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);

    EXPECT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_EQ(roundTrip(link, 2, 0x60), (Bytes{0x02, 0x02, kEcho, 0x61}));
}

} // namespace
