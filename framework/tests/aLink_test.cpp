// The link facade from settings against the module peer over loopback TCP: packets both ways
// with their checks of address and size, the module-address query, heartbeats and device
// notifications handed to delegates on the link thread, and facades that are empty (moved
// to) or whose connection never started, which act unconnected without touching anything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "LinkedModule.h"
#include "PeerTcpListener.h"
#include "ProcessProbes.h"
#include "VoskPeer.h"
#include "WaitUntil.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aModule.h"
#include "aSettings.h"

namespace {

using testkit::PeerPacket;
using testkit::VoskPeer;
using testkit::waitUntil;
using testkit::fw::LinkedModule;
using testkit::fw::msSince;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 4;

class Facade : public ::testing::Test {
protected:
    void SetUp() override
    {
        net.peer.setHeartbeatPeriod(50);
        ASSERT_TRUE(net.link->isConnected(2000));
    }
    LinkedModule net;
    aLink& link() { return *net.link; }
};

TEST_F(Facade, PacketsBothWays)
{
    net.peer.onCommand(0x30, [](const PeerPacket& r) {
        Bytes data = r.data;
        data.push_back(0x99);
        return std::vector<PeerPacket>{{kModule, {0x31, 7}}, {kModule, data}};
    });
    const uint8_t out[] = {0x30, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(link().sendPacket(kModule, 7, out), aErrNone);
    const auto got = net.peer.waitForPacket(VoskPeer::commandIs(0x30), 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet, (PeerPacket{kModule, Bytes(out, out + 7)}));

    // The first packet of that command is taken; the other stays.
    uint8_t data[8] = {};
    uint8_t length = 0xEE;
    ASSERT_EQ(link().receivePacket(kModule, 0x30, length, data), aErrNone);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0x30, 1, 2, 3, 4, 5, 6, 0x99}));
    ASSERT_EQ(link().receivePacket(kModule, 0x31, length, data), aErrNone);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0x31, 7}));

    length = 0xEE;
    const auto start = Clock::now();
    EXPECT_EQ(link().receivePacket(kModule, 0x31, length, data), aErrTimeout);
    EXPECT_EQ(length, 0);
    EXPECT_GE(msSince(start), 250);
}

TEST_F(Facade, PacketsThatCannotGo)
{
    const uint8_t data[29] = {0x30};
    struct Case {
        const char* name;
        uint8_t address;
        uint8_t length;
        aErr result;
    };
    const Case cases[] = {
        {"29 bytes", kModule, 29, aErrParam},
        {"28 bytes: more than a packet carries", kModule, 28, aErrSize},
        {"9 bytes", kModule, 9, aErrSize},
        {"odd address", 3, 1, aErrPacket},
        {"address 0", 0, 1, aErrPacket},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link().sendPacket(c.address, c.length, data), c.result) << c.name;
    }
    uint8_t in[8] = {};
    uint8_t length = 0;
    EXPECT_EQ(link().receivePacket(3, 0x30, length, in), aErrPacket);
    EXPECT_EQ(link().receivePacket(0, 0x30, length, in), aErrPacket);
    // No buffer: refused before a packet is taken, which stays for a caller with one.
    net.peer.injectPacket({kModule, {0x30, 5}});
    EXPECT_EQ(link().receivePacket(kModule, 0x30, length, nullptr), aErrParam);
    ASSERT_EQ(link().receivePacket(kModule, 0x30, length, in), aErrNone);
    EXPECT_EQ(Bytes(in, in + length), (Bytes{0x30, 5}));
    net.settle();
    EXPECT_TRUE(net.requests().empty());
}

TEST_F(Facade, ModuleAddressIsTheFirstToAnswer)
{
    EXPECT_EQ(link().getModuleAddress(), kModule);
}

TEST(FacadeUnconnected, EmptyOrNeverStartedFacadesTouchNothing)
{
    LinkedModule net;
    net.peer.setHeartbeatPeriod(50);
    ASSERT_TRUE(net.link->isConnected(2000));

    // Settings that lead nowhere: the start returns its code, the facade stays unconnected.
    testkit::VoskPeer closedPeer(4);
    uint16_t closedPort = 0;
    {
        testkit::PeerTcpListener gone(closedPeer);
        closedPort = gone.port();
    }
    aSettings nowhere("facade-no-such.cfg");
    ASSERT_EQ(nowhere.setKey("linktype", "ip"), aErrNone);
    ASSERT_EQ(nowhere.setKey("ip_address", "127.0.0.1"), aErrNone);
    ASSERT_EQ(nowhere.setKey("ip_port", std::to_string(closedPort).c_str()), aErrNone);
    ASSERT_EQ(nowhere.setKey("timeout", "200"), aErrNone);
    aLink neverStarted(nowhere, "nowhere");
    aLink empty(std::move(*net.link));

    for (aLink* link : {&neverStarted, &empty}) {
        const uint8_t data[2] = {0x30, 1};
        uint8_t in[8] = {};
        uint8_t length = 0;
        EXPECT_FALSE(link->isConnected(0));
        EXPECT_FALSE(link->isConnected(30));
        EXPECT_EQ(link->getModuleAddress(), 0);
        EXPECT_EQ(link->sendPacket(kModule, 2, data), aErrConnection);
        EXPECT_EQ(link->receivePacket(kModule, 0x30, length, in), aErrConnection);
        aModule module(*link, kModule);
        uint8_t count = 0;
        EXPECT_EQ(module.classQuantity(3, count, 50), aErrConnection);
    }
    // Assignment changes nothing: the target keeps its connection.
    EXPECT_EQ(&(*net.link = std::move(empty)), net.link.get());
    EXPECT_TRUE(net.link->isConnected(1000));
    net.settle();
    EXPECT_TRUE(net.requests().empty());
}

// ---------------------------------------------------------------------------------
// Delegates, called on the link thread while the host replaces them.

class Recorder : public aLinkDelegate, public aNotifyDelegate {
public:
    void heartbeat(bool) override { ++beats; }
    void notify(const uint8_t* data, uint8_t length) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        notes.emplace_back(data, data + length);
    }
    std::vector<Bytes> notifications()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return notes;
    }
    std::atomic<int> beats{0};

private:
    std::mutex mutex;
    std::vector<Bytes> notes;
};

// Members go in the reverse order of their declaration. The lock the link thread takes to
// call a delegate must still be there while the connection, going, stops that thread.
TEST(FacadeUnconnected, TheDelegateLockOutlivesTheConnection)
{
    std::unique_ptr<aLink::impl> part(new aLink::impl());
    EXPECT_TRUE(std::less<const void*>()(&part->delegateLock, &part->connection));
}

TEST_F(Facade, DelegatesGetHeartbeatsAndNotifications)
{
    Recorder first;
    Recorder second;
    EXPECT_EQ(link().setDelegate(&first), nullptr);
    EXPECT_TRUE(waitUntil([&] { return first.beats.load() >= 2; }, 2000));
    EXPECT_EQ(link().setDelegate(&second), &first);
    EXPECT_TRUE(waitUntil([&] { return second.beats.load() >= 2; }, 2000));

    EXPECT_EQ(net.module->setNotifyDelegate(&first), nullptr);
    net.peer.sendNotify({1, 2, 3});
    EXPECT_TRUE(waitUntil([&] { return !first.notifications().empty(); }, 2000));
    EXPECT_EQ(first.notifications(), (std::vector<Bytes>{{1, 2, 3}}));

    // Swapped back and forth while notifications and heartbeats keep coming.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (uint8_t i = 0; i < 50 && !stop.load(); ++i) {
            net.peer.sendNotify({i});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 200; ++i) {
        (void)net.module->setNotifyDelegate(i % 2 == 0 ? &second : &first);
        (void)link().setDelegate(i % 2 == 0 ? &first : &second);
    }
    stop.store(true);
    flood.join();
    EXPECT_EQ(net.module->setNotifyDelegate(nullptr), &first);
    EXPECT_EQ(link().setDelegate(nullptr), &second);
}

// A delegate that stays inside its call for a while.
class Slow : public aLinkDelegate, public aNotifyDelegate {
public:
    void heartbeat(bool) override { stay(); }
    void notify(const uint8_t*, uint8_t) override { stay(); }
    std::atomic<bool> entered{false};
    std::atomic<bool> inside{false};

private:
    void stay()
    {
        inside.store(true);
        entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        inside.store(false);
    }
};

TEST_F(Facade, ARemovedDelegateIsNoLongerInUse)
{
    // The host may destroy a delegate as soon as its removal returns: a call under way ends
    // first.
    Slow beats;
    link().setDelegate(&beats);
    ASSERT_TRUE(waitUntil([&] { return beats.entered.load(); }, 2000));
    ASSERT_TRUE(waitUntil([&] { return beats.inside.load(); }, 2000));
    EXPECT_EQ(link().setDelegate(nullptr), &beats);
    EXPECT_FALSE(beats.inside.load());

    Slow notes;
    net.module->setNotifyDelegate(&notes);
    net.peer.sendNotify({1});
    ASSERT_TRUE(waitUntil([&] { return notes.inside.load(); }, 2000));
    EXPECT_EQ(net.module->setNotifyDelegate(nullptr), &notes);
    EXPECT_FALSE(notes.inside.load());
}

} // namespace
