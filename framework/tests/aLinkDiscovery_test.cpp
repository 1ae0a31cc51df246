// Finding devices: node names and reply datagrams as they come from outside; the USB listing
// of a node directory; the network search against a device responder over loopback
// (sDiscover's multicast leaves through this host's own address, 127.0.0.1 here), over the
// Ethernet interface (aFindTCPModules' plain send loops back there) and between two private
// networks; the host-wide turn at the reply port, shared with the program's discovery; and the
// facade opened by serial number over both transports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceDiscoveryResponder.h"
#include "DiscoveryTurn.h"
#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "NetNamespace.h"
#include "OutputCapture.h"
#include "OwnSerial.h"
#include "PeerPty.h"
#include "PeerTcpListener.h"
#include "PrivateNetwork.h"
#include "ProcessProbes.h"
#include "ProcessRunner.h"
#include "PtyDevice.h"
#include "TempDir.h"
#include "VoskPeer.h"
#include "aLink.h"
#include "aLinkDiscoveryInternal.h"
#include "aLinkInternal.h"
#include "aSettings.h"
#include "aStreamDeviceInternal.h"
#include "acpException.h"

namespace {

using testkit::DiscoveryDevice;
using testkit::DiscoveryResponder;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::msSince;
using testkit::fw::NodeDirectory;
using Spec = aLink::specifier;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopbackHost = 0x7F000001u;

// Short network waits for the tests that only need the search to end, not its full time.
class ShortWaits {
public:
    ShortWaits(uint32_t receiveMs = 300, uint32_t totalMs = 1500)
    {
        aLinkDiscoveryInternal_SetWaits(receiveMs, totalMs);
    }
    ~ShortWaits() { aLinkDiscoveryInternal_SetWaits(0, 0); }
    ShortWaits(const ShortWaits&) = delete;
    ShortWaits& operator=(const ShortWaits&) = delete;
};

// What a search reported, and whether to go on after each.
struct Found {
    std::vector<Spec> specs;
    std::vector<acpVosk::linkspec> linkspecs;
    bool goOn = true;
};

bool collect(Spec& spec, void* ref)
{
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(spec);
    return found->goOn;
}

void collectLinkspec(acpVosk::linkspec& spec, void* ref)
{
    static_cast<Found*>(ref)->linkspecs.push_back(spec);
}

void touch(const std::string& path)
{
    std::ofstream(path).put('\n');
}

// ---------------------------------------------------------------------------------
// Outside input: node names and reply datagrams

TEST(aLinkDiscovery_Input, TakesOnlyNodeNamesOfOneToEightHexDigits)
{
    const struct {
        const char* name;
        bool device;
        uint32_t serial;
    } cases[] = {
        {"morvellan.1F", true, 31},
        {"morvellan.0000001f", true, 31},
        {"morvellan.DEADBEEF", true, 0xDEADBEEF},
        {"morvellan.0", true, 0},
        {"morvellan.", false, 0},
        {"morvellan.123456789", false, 0},
        {"morvellan.0x1F", false, 0},
        {"morvellan. 1F", false, 0},
        {"morvellan.1F ", false, 0},
        {"morvellan.-1", false, 0},
        {"morvellan.+1F", false, 0},
        {"morvellan.1G", false, 0},
        {"morvellan.1F.old", false, 0},
        {"Morvellan.1F", false, 0},
        {"xmorvellan.1F", false, 0},
        {"morvellan1F", false, 0},
        {"ttyUSB0", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t serial = 0xA5A5A5A5;
        EXPECT_EQ(aLinkDiscoveryInternal_NodeSerial(c.name, &serial), c.device) << c.name;
        EXPECT_EQ(serial, c.device ? c.serial : 0xA5A5A5A5u) << c.name;
    }
}

TEST(aLinkDiscovery_Input, ReadsA16ByteReplyAndNothingElse)
{
    std::vector<uint8_t> reply(16, 0xEE);
    reply[1] = 4;
    reply[2] = 0x0F;
    reply[3] = 0x27;
    reply[4] = 0x78;
    reply[5] = 0x56;
    reply[6] = 0x34;
    reply[7] = 0x12;
    reply[12] = 14;
    Spec spec(Spec::undefined);
    ASSERT_TRUE(aLinkDiscoveryInternal_ParseReply(reply.data(), reply.size(), 0x0A000005, spec));
    EXPECT_EQ(spec.type, Spec::TCPIP);
    EXPECT_EQ(spec.serial, 0x12345678u);
    EXPECT_EQ(spec.module, 4);
    EXPECT_EQ(spec.router, 4);
    EXPECT_EQ(spec.extra, 0x78);
    EXPECT_EQ(spec.address, 0x0A000005u);
    EXPECT_EQ(spec.port, 0x270F);

    for (size_t length : {0, 1, 15, 17, 64}) {
        std::vector<uint8_t> other(length > 0 ? length : 1, 0x11);
        Spec untouched(Spec::USB);
        EXPECT_FALSE(aLinkDiscoveryInternal_ParseReply(other.data(), length, 0x0A000005, untouched)) << length;
        EXPECT_EQ(untouched.type, Spec::USB) << length;
        EXPECT_EQ(untouched.serial, 0u) << length;
    }
}

// ---------------------------------------------------------------------------------
// USB: the node directory

class aLinkDiscovery_USB : public ::testing::Test {
protected:
    NodeDirectory nodes;
    LibRef io;

    void SetUp() override
    {
        // In byte order of the names: the listing reports in that order.
        for (const char* name : {"morvellan.0000ABCD", "morvellan.123456789", "morvellan.1F", "morvellan.xyz",
                                 "ttyUSB0"}) {
            touch(nodes.file(name));
        }
    }
};

TEST_F(aLinkDiscovery_USB, ReportsEveryDeviceNodeWhateverTheCallbackAnswers)
{
    for (bool goOn : {true, false}) {
        Found found;
        found.goOn = goOn;
        EXPECT_EQ(aLink::sDiscover(Spec::USB, collect, &found), aErrNone);
        ASSERT_EQ(found.specs.size(), 2u) << goOn;
        const uint32_t serials[] = {0xABCD, 0x1F};
        for (size_t i = 0; i < 2; ++i) {
            const Spec& spec = found.specs[i];
            EXPECT_EQ(spec.type, Spec::USB);
            EXPECT_EQ(spec.serial, serials[i]);
            EXPECT_EQ(spec.address, serials[i]);
            EXPECT_EQ(spec.module, 0);
            EXPECT_EQ(spec.router, 0);
            EXPECT_EQ(spec.extra, 0);
            EXPECT_EQ(spec.port, 0);
        }
    }
}

TEST_F(aLinkDiscovery_USB, TheModuleSearchReportsLinkspecsWithTheirUsbId)
{
    for (bool throughConnection : {false, true}) {
        Found found;
        const bool ok = throughConnection ? acpVosk::sFindModules(io, acpVosk::linkspec::USB, collectLinkspec, &found)
                                          : aFindUSBModules(io, collectLinkspec, &found);
        EXPECT_TRUE(ok);
        ASSERT_EQ(found.linkspecs.size(), 2u);
        const uint32_t serials[] = {0xABCD, 0x1F};
        for (size_t i = 0; i < 2; ++i) {
            const acpVosk::linkspec& spec = found.linkspecs[i];
            EXPECT_EQ(spec.type, acpVosk::linkspec::USB);
            EXPECT_EQ(spec.serialNumber, serials[i]);
            EXPECT_EQ(spec.usbId, serials[i]);
            EXPECT_EQ(spec.moduleAddress, 0u);
            EXPECT_EQ(spec.routerAddress, 0u);
            EXPECT_EQ(spec.ipAddress, 0u);
            EXPECT_EQ(spec.ipPort, 0);
        }
    }
    Found none;
    EXPECT_FALSE(acpVosk::sFindModules(io, static_cast<acpVosk::linkspec::transport>(3), collectLinkspec, &none));
    EXPECT_TRUE(none.linkspecs.empty());
}

// The listing fails when an entry cannot be looked up after the directory read: the callback
// puts a plain file where the directory was, so the next look-up finds no directory on its
// way. (An entry that is merely gone by then is left out of the listing instead.)
std::string gReplaceDirectory;

void replaceDirectory()
{
    if (!gReplaceDirectory.empty()) {
        std::rename(gReplaceDirectory.c_str(), (gReplaceDirectory + ".away").c_str());
        touch(gReplaceDirectory);
    }
}

TEST_F(aLinkDiscovery_USB, AListingFailureThrowsListingDirectory)
{
    for (bool moduleSearch : {false, true}) {
        gReplaceDirectory = nodes.path();
        try {
            if (moduleSearch) {
                aFindUSBModules(io, [](acpVosk::linkspec&, void*) { replaceDirectory(); }, nullptr);
            } else {
                aLink::sDiscover(
                    Spec::USB,
                    [](Spec&, void*) {
                        replaceDirectory();
                        return true;
                    },
                    nullptr);
            }
            ADD_FAILURE() << "no exception, module search " << moduleSearch;
        } catch (const acpException& e) {
            EXPECT_EQ(e.code, aErrIO);
            EXPECT_STREQ(e.message, "listing directory");
        }
        std::remove(gReplaceDirectory.c_str());
        std::rename((gReplaceDirectory + ".away").c_str(), gReplaceDirectory.c_str());
        gReplaceDirectory.clear();
    }
}

TEST(aLinkDiscovery_USBDirectory, AMissingDirectoryListsNothing)
{
    NodeDirectory nodes;
    aStreamInternal_SetNodeDirectory((nodes.path() + "/gone").c_str());
    Found found;
    EXPECT_EQ(aLink::sDiscover(Spec::USB, collect, &found), aErrNone);
    EXPECT_TRUE(found.specs.empty());
}

// ---------------------------------------------------------------------------------
// The search's own library reference

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

TEST(aLinkDiscovery_Reference, IsReleasedOnEveryRoad)
{
    NodeDirectory nodes;
    touch(nodes.file("morvellan.1F"));
    const auto throwing = [](Spec&, void*) -> bool { throw 7; };
    ShortWaits waits(50, 50);
    const auto runAll = [&] {
        Found found;
        (void)aLink::sDiscover(static_cast<Spec::transport>(7), collect, &found);
        (void)aLink::sDiscover(Spec::undefined, collect, &found);
        (void)aLink::sDiscover(Spec::USB, collect, &found);
        try {
            (void)aLink::sDiscover(Spec::USB, throwing, nullptr);
        } catch (int) {
        }
    };
    runAll();  // first-use allocations of the library out of the way
    const size_t before = heapInUse();
    for (int i = 0; i < 200; ++i) {
        runAll();
    }
    // A reference kept per call would leave 200 * 4 records of 16 bytes and more.
    EXPECT_LT(heapInUse(), before + 4096);
}

TEST(aLinkDiscovery_Reference, ItsFailureIsTheResult)
{
    NodeDirectory nodes;
    touch(nodes.file("morvellan.1F"));
    Found found;
    aErr code = aErrNone;
    {
        FailAllocations fail(0, 1);
        code = aLink::sDiscover(Spec::USB, collect, &found);
    }
    EXPECT_EQ(code, aErrMemory);
    EXPECT_TRUE(found.specs.empty());
}

// ---------------------------------------------------------------------------------
// Network: sDiscover over loopback

// The replies are counted, the requests too, the searches timed and the reply port held: on
// a network of the test's own, where no user's device and no second run of the suite answers,
// asks or holds the reply port.
class aLinkDiscovery_Network : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
    }

    testkit::PrivateNetwork net;
};

std::vector<uint8_t> request()
{
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = 1;
    return bytes;
}

TEST_F(aLinkDiscovery_Network, StopsAtTheDeviceTheCallbackTakes)
{
    DiscoveryResponder responder(testkit::loopbackAddress());
    ASSERT_EQ(responder.error(), "");
    responder.addDevice({0x12345678, 4, 0x270F, 14});
    responder.addDevice({0x0BADCAFE, 6, 8000, 14});
    ShortWaits waits;
    Found found;
    found.goOn = false;
    EXPECT_EQ(aLink::sDiscover(Spec::TCPIP, collect, &found), aErrNone);
    ASSERT_EQ(found.specs.size(), 1u);
    const Spec& spec = found.specs[0];
    EXPECT_EQ(spec.type, Spec::TCPIP);
    EXPECT_EQ(spec.serial, 0x12345678u);
    EXPECT_EQ(spec.module, 4);
    EXPECT_EQ(spec.router, 4);
    EXPECT_EQ(spec.extra, 0x78);
    EXPECT_EQ(spec.address, kLoopbackHost);
    EXPECT_EQ(spec.port, 0x270F);
    EXPECT_EQ(responder.requests(), std::vector<testkit::Datagram>{request()});
}

TEST_F(aLinkDiscovery_Network, ReportsEveryReplyOf16BytesUntilTheWaitRunsOut)
{
    DiscoveryResponder responder(testkit::loopbackAddress());
    ASSERT_EQ(responder.error(), "");
    responder.addReply(testkit::Datagram(15, 0x02));
    responder.addDevice({0x11111111, 2, 1000, 0});
    responder.addReply(testkit::Datagram(17, 0x02));
    responder.addReply(testkit::Datagram(64, 0x02));
    responder.addDevice({0x22222222, 8, 2000, 0});
    ShortWaits waits;
    Found found;
    EXPECT_EQ(aLink::sDiscover(Spec::TCPIP, collect, &found), aErrTimeout);
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(found.specs[0].serial, 0x11111111u);
    EXPECT_EQ(found.specs[1].serial, 0x22222222u);
    EXPECT_EQ(found.specs[1].port, 2000);
}

// The full waits: one receive of 2 s with nothing coming ends the search.
TEST_F(aLinkDiscovery_Network, TimesOutAfterTwoSecondsWithoutReplies)
{
    DiscoveryResponder responder(testkit::loopbackAddress());
    ASSERT_EQ(responder.error(), "");
    Found found;
    const auto start = Clock::now();
    EXPECT_EQ(aLink::sDiscover(Spec::TCPIP, collect, &found), aErrTimeout);
    const long took = msSince(start);
    EXPECT_GE(took, 1900);
    // Short of a second receive wait, with room for a loaded machine.
    EXPECT_LT(took, 3800);
    EXPECT_TRUE(found.specs.empty());
    EXPECT_EQ(responder.requests().size(), 1u);
}

// A device that never stops answering cannot hold the search past 5 s: replies the
// callback goes on after (the full waits), or datagrams of another size (a shorter end, so
// the test stays short).
TEST_F(aLinkDiscovery_Network, AFloodStillEndsInTime)
{
    const struct {
        size_t size;
        uint32_t totalMs;
    } cases[] = {{16, 0}, {15, 1000}};
    for (const auto& c : cases) {
        ShortWaits waits(2000, c.totalMs);
        const long expected = c.totalMs == 0 ? 5000 : c.totalMs;
        auto responder = std::make_unique<DiscoveryResponder>(testkit::loopbackAddress());
        ASSERT_EQ(responder->error(), "");
        responder->keepSending(testkit::Datagram(c.size, 0x03), 1);
        Found found;
        const auto start = Clock::now();
        auto search = std::async(std::launch::async, [&] { return aLink::sDiscover(Spec::TCPIP, collect, &found); });
        const bool ended =
            search.wait_for(std::chrono::milliseconds(expected + 1500)) == std::future_status::ready;
        const long took = msSince(start);
        // Without its end the search would run as long as the flood: stop the flood.
        responder.reset();
        EXPECT_TRUE(ended) << c.size;
        EXPECT_EQ(search.get(), aErrTimeout) << c.size;
        EXPECT_GE(took, expected - 100) << c.size;
        EXPECT_EQ(found.specs.size() > 10, c.size == 16) << c.size;
    }
}

// The reply port held elsewhere: the receiving socket cannot be made.
TEST_F(aLinkDiscovery_Network, ASocketFailureIsTheResult)
{
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(aLinkDiscoveryInternal_kReplyPort);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ShortWaits waits;
    Found found;
    EXPECT_EQ(aLink::sDiscover(Spec::TCPIP, collect, &found), aErrIO);
    LibRef io;
    EXPECT_FALSE(aFindTCPModules(io, collectLinkspec, &found));
    ::close(holder);
    EXPECT_FALSE(aFindTCPModules(nullptr, collectLinkspec, &found));
    EXPECT_TRUE(found.specs.empty());
    EXPECT_TRUE(found.linkspecs.empty());
}

// ---------------------------------------------------------------------------------
// Network: the module search over the Ethernet interface and between private networks

void expectLinkspec(const acpVosk::linkspec& spec, const DiscoveryDevice& device, uint32_t address)
{
    EXPECT_EQ(spec.type, acpVosk::linkspec::IP);
    EXPECT_EQ(spec.serialNumber, device.serial);
    EXPECT_EQ(spec.moduleAddress, device.module);
    EXPECT_EQ(spec.routerAddress, device.module);
    EXPECT_EQ(spec.usbId, 0u);
    EXPECT_EQ(spec.ipAddress, address);
    EXPECT_EQ(spec.ipPort, device.port);
}

TEST(aLinkDiscovery_ModuleSearch, FindsEveryDeviceOnTheEthernetInterface)
{
    // Every device found is counted: on a network of the test's own.
    testkit::PrivateNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    const uint32_t ethernet = net.address();
    DiscoveryResponder responder(ethernet);
    ASSERT_EQ(responder.error(), "");
    const DiscoveryDevice first{0x12345678, 4, 0x270F, 14};
    const DiscoveryDevice second{0x00C0FFEE, 10, 8001, 14};
    responder.addDevice(first);
    responder.addReply(testkit::Datagram(15, 0x02));
    responder.addDevice(second);
    ShortWaits waits;
    LibRef io;
    for (bool throughConnection : {false, true}) {
        Found found;
        EXPECT_TRUE(throughConnection ? acpVosk::sFindModules(io, acpVosk::linkspec::IP, collectLinkspec, &found)
                                      : aFindTCPModules(io, collectLinkspec, &found));
        ASSERT_EQ(found.linkspecs.size(), 2u);
        expectLinkspec(found.linkspecs[0], first, ntohl(ethernet));
        expectLinkspec(found.linkspecs[1], second, ntohl(ethernet));
    }
    EXPECT_EQ(responder.requests(), (std::vector<testkit::Datagram>{request(), request()}));
}

TEST(aLinkDiscovery_ModuleSearch, FindsADeviceInAnotherNetwork)
{
    // On a host of the test's own, whose reply port no other discovery holds.
    testkit::PrivateNetwork own;
    if (!own.ok()) {
        GTEST_SKIP() << own.error();
    }
    testkit::NetNamespace device;
    testkit::NetNamespace host;
    if (!device.ok() || !host.ok()) {
        GTEST_SKIP() << "no private network namespaces: " << device.error();
    }
    if (!testkit::linkByVeth(device, "10.0.0.5", host, "10.0.0.6") ||
        !host.shell("ip route add 224.0.0.0/4 dev vethB")) {
        GTEST_SKIP() << "no veth pair between the namespaces (is iproute2 there?)";
    }
    std::unique_ptr<DiscoveryResponder> responder;
    device.run([&] { responder = std::make_unique<DiscoveryResponder>(htonl(0x0A000005)); });
    ASSERT_EQ(responder->error(), "");
    const DiscoveryDevice only{0x0A0B0C0D, 2, 8000, 14};
    responder->addDevice(only);
    ShortWaits waits;
    LibRef io;
    Found found;
    bool ok = false;
    host.run([&] { ok = aFindTCPModules(io, collectLinkspec, &found); });
    EXPECT_TRUE(ok);
    ASSERT_EQ(found.linkspecs.size(), 1u);
    expectLinkspec(found.linkspecs[0], only, 0x0A000005);
}

// ---------------------------------------------------------------------------------
// One network search at a time on a host

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This run's own devices among those that answer (a network may hold others); the search
// stops once all of them are in. onFirst runs at the first one, while the search is on.
struct OwnDevices {
    explicit OwnDevices(const std::set<uint32_t>& serials) : wanted(serials) {}
    std::set<uint32_t> wanted;
    std::set<uint32_t> seen;
    std::function<void()> onFirst;
};

bool collectOwn(Spec& spec, void* ref)
{
    auto* own = static_cast<OwnDevices*>(ref);
    if (own->wanted.count(spec.serial) != 0) {
        if (own->seen.empty() && own->onFirst) {
            own->onFirst();
        }
        own->seen.insert(spec.serial);
    }
    return own->seen != own->wanted;
}

// On a host of the test's own (its network and its turn at the reply port), where no second
// run of the suite holds the turn or answers.
class aLinkDiscovery_Turn : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
        ASSERT_EQ(responder.error(), "");
        for (uint8_t i = 0; i < 3; ++i) {
            responder.addDevice({testkit::ownSerial(i), 2, static_cast<uint16_t>(8000 + i), 14});
            serials.insert(testkit::ownSerial(i));
        }
    }
    void TearDown() override { aLinkDiscoveryInternal_SetTurnPath(nullptr); }

    // A lock of this test's own, so that a second run of the suite never waits for it.
    std::string privateLock()
    {
        const std::string path = dir.file("turn.lock");
        aLinkDiscoveryInternal_SetTurnPath(path.c_str());
        return path;
    }

    testkit::PrivateNetwork net;
    DiscoveryResponder responder{testkit::loopbackAddress()};
    std::set<uint32_t> serials;
    testkit::TempDir dir;
};

// Both would bind the reply port at once, and each reply would reach only one of them.
TEST_F(aLinkDiscovery_Turn, TwoSearchesAtOnceBothSeeAllTheirDevices)
{
    for (int round = 0; round < 4; ++round) {
        OwnDevices first(serials);
        OwnDevices second(serials);
        std::promise<void> go;
        std::shared_future<void> start(go.get_future());
        auto search = [start](OwnDevices* own) {
            start.wait();
            return aLink::sDiscover(Spec::TCPIP, collectOwn, own);
        };
        auto one = std::async(std::launch::async, search, &first);
        auto other = std::async(std::launch::async, search, &second);
        go.set_value();
        EXPECT_EQ(one.get(), aErrNone) << "round " << round;
        EXPECT_EQ(other.get(), aErrNone) << "round " << round;
        EXPECT_EQ(first.seen, serials) << "round " << round;
        EXPECT_EQ(second.seen, serials) << "round " << round;
    }
}

// The host's lock, as the link library's discovery holds it, is waited for.
TEST_F(aLinkDiscovery_Turn, ADiscoveryHoldingTheHostsLockIsWaitedFor)
{
    testkit::HeldDiscoveryTurn holder(testkit::kDiscoveryTurnPath, "pid 1 (another)");
    ASSERT_TRUE(holder.held());
    std::thread releaser([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        holder.release();
    });
    OwnDevices own(serials);
    const auto start = Clock::now();
    const aErr code = aLink::sDiscover(Spec::TCPIP, collectOwn, &own);
    const long took = msSince(start);
    releaser.join();
    EXPECT_EQ(code, aErrNone);
    EXPECT_EQ(own.seen, serials);
    EXPECT_GE(took, 950);
}

TEST_F(aLinkDiscovery_Turn, AHolderPastTheWaitIsNamedAndNothingIsSearched)
{
    const std::string path = privateLock();
    // What another user left in the note is shown as printable text only.
    testkit::HeldDiscoveryTurn holder(path, "pid 4242 (rogue\x1b[2J)\n");
    ASSERT_TRUE(holder.held());
    OwnDevices own(serials);
    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    const auto start = Clock::now();
    const aErr code = aLink::sDiscover(Spec::TCPIP, collectOwn, &own);
    const long took = msSince(start);
    EXPECT_EQ(capture.err(), "Discovery failed: another discovery on this host (pid 4242 (rogue?[2J)?) kept the "
                             "device reply port for more than 6 s\n");
    EXPECT_EQ(code, aErrBusy);
    EXPECT_TRUE(own.seen.empty());
    // The longest search and a second; room for a loaded machine above it.
    EXPECT_GE(took, 5950);
    EXPECT_LT(took, 7500);
}

// Whatever another user put at the lock's name is neither followed, truncated, created nor
// waited on: both searches refuse it at once and say why.
TEST_F(aLinkDiscovery_Turn, AnUnusableLockFileIsRefusedAndLeftAlone)
{
    const std::string path = privateLock();
    const std::string victim = dir.file("victim");
    const struct {
        const char* label;
        std::function<void()> plant;
        std::string victimAfter;  // empty: must not exist
        std::string message;
    } cases[] = {
        {"symbolic link to a file",
         [&] {
             dir.write("victim", "keep me");
             ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
         },
         "keep me", "Failed to open the discovery lock " + path + " (Too many levels of symbolic links)\n"},
        {"symbolic link to nothing", [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }, "",
         "Failed to open the discovery lock " + path + " (Too many levels of symbolic links)\n"},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "",
         "The discovery lock " + path + " is not a plain file of its own\n"},
        {"second name of a file",
         [&] {
             dir.write("victim", "keep me");
             ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
         },
         "keep me", "The discovery lock " + path + " is not a plain file of its own\n"},
    };
    LibRef io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink(path.c_str());
        ::unlink(victim.c_str());
        c.plant();
        OwnDevices own(serials);
        Found found;
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        const auto start = Clock::now();
        EXPECT_EQ(aLink::sDiscover(Spec::TCPIP, collectOwn, &own), aErrIO);
        EXPECT_FALSE(aFindTCPModules(io, collectLinkspec, &found));
        EXPECT_LT(msSince(start), 1000);
        EXPECT_EQ(capture.err(), c.message + c.message);
        EXPECT_TRUE(own.seen.empty());
        EXPECT_TRUE(found.linkspecs.empty());
        if (c.victimAfter.empty()) {
            EXPECT_NE(::access(victim.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(fileText(victim), c.victimAfter);
        }
    }
}

// The note names this process while it searches; afterwards the file stays (a new one would
// let two searches lock different files), open to every user's discovery, its note gone.
TEST_F(aLinkDiscovery_Turn, TheLockNamesItsHolderAndStaysOpenToEveryone)
{
    const std::string path = privateLock();
    std::string noteWhileSearching;
    OwnDevices own(serials);
    own.onFirst = [&] { noteWhileSearching = fileText(path); };
    const mode_t saved = ::umask(022);
    const aErr code = aLink::sDiscover(Spec::TCPIP, collectOwn, &own);
    ::umask(saved);
    EXPECT_EQ(code, aErrNone);

    std::string expected = "pid " + std::to_string(::getpid()) + " (" + program_invocation_short_name + ")";
    expected.resize(testkit::kDiscoveryTurnNoteSize, '\0');
    EXPECT_EQ(noteWhileSearching, expected);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 0777, 0666u);
    EXPECT_EQ(fileText(path), std::string(testkit::kDiscoveryTurnNoteSize, '\0'));
}

// The program's discovery (the link library's) waits while a search of this library holds
// the turn: it must not listen at the reply port before the search has let go of it. (The
// program's request goes out of the Ethernet interface; whatever answers there, it lists.)
TEST_F(aLinkDiscovery_Turn, TheProgramsDiscoveryWaitsForASearchOfThisLibrary)
{
#ifndef UPDATER_BINARY
    GTEST_SKIP() << "built without the Updater program";
#else
    if (testkit::firstNetworkAddress() == 0) {
        GTEST_SKIP() << "no interface besides loopback to carry the program's request";
    }
    std::promise<void> holding;
    OwnDevices own(serials);
    own.onFirst = [&] {
        holding.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    };
    Clock::time_point released;
    auto search = std::async(std::launch::async, [&] {
        const aErr code = aLink::sDiscover(Spec::TCPIP, collectOwn, &own);
        released = Clock::now();
        return code;
    });
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const testkit::ProcessResult program = testkit::runProcess({UPDATER_BINARY, "-D", "-t", "TCP", "-i", dir.path()});
    const Clock::time_point ended = Clock::now();
    EXPECT_EQ(search.get(), aErrNone);
    EXPECT_EQ(own.seen, serials);
    EXPECT_EQ(program.exitCode, 0) << program.err;
    // Its exchange, which ends with 2 s of quiet, began only once the search had let go.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - released).count(), 1500);
#endif
}

// ---------------------------------------------------------------------------------
// The facade opened by serial number

// A link found and started: it must see the peer's heartbeat and get a reply to a packet.
void expectTalks(aLink& link)
{
    ASSERT_NE(aLinkInternal_Connection(&link), nullptr);
    EXPECT_TRUE(link.isConnected(3000));
    const uint8_t valGet[] = {0x11, 3};
    ASSERT_EQ(link.sendPacket(4, 2, valGet), aErrNone);
    uint8_t data[8] = {};
    uint8_t length = 0;
    ASSERT_EQ(link.receivePacket(4, 0x82, length, data), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), (std::vector<uint8_t>{0x82, 3, 1, 2}));
}

void expectUnconnected(aLink& link)
{
    aLink::impl* part = aLinkInternal_Impl(&link);
    ASSERT_NE(part, nullptr);
    EXPECT_FALSE(part->started);
    EXPECT_EQ(aLinkInternal_Connection(&link), nullptr);
    EXPECT_FALSE(link.isConnected(0));
    const uint8_t valGet[] = {0x11, 3};
    EXPECT_EQ(link.sendPacket(4, 2, valGet), aErrConnection);
    EXPECT_EQ(link.getModuleAddress(), 0);
    // Nothing was written for a device never found.
    ASSERT_NE(part->ownSettings, nullptr);
    char* linktype = nullptr;
    ASSERT_EQ(part->ownSettings->getString("linktype", linktype, "(none)"), aErrNone);
    EXPECT_STREQ(linktype, "(none)");
}

class aLinkDiscovery_BySerial : public ::testing::Test {
protected:
    testkit::VoskPeer peer{4};

    void SetUp() override
    {
        peer.module(4).setVal(3, 0x0102, 2);
        peer.setHeartbeatPeriod(100);
    }
};

TEST_F(aLinkDiscovery_BySerial, OpensTheUsbNodeOfTheSerialNumber)
{
    testkit::PeerPty pty(peer);
    NodeDirectory nodes;
    // The first node in name order leads nowhere: only the wanted one may be opened.
    nodes.link(0x00000001, nodes.file("nothing-there"));
    nodes.link(0x1234ABCD, pty.slavePath());
    aLink link(Spec::USB, 0x1234ABCD, "unused");
    expectTalks(link);
}

TEST_F(aLinkDiscovery_BySerial, WithoutASerialNumberOpensTheFirstUsbNode)
{
    testkit::PeerPty pty(peer);
    NodeDirectory nodes;
    nodes.link(0x00000002, pty.slavePath());
    nodes.link(0x00000003, nodes.file("nothing-there"));
    aLink link(Spec::USB, 0, "unused");
    expectTalks(link);
}

TEST_F(aLinkDiscovery_BySerial, AMissingUsbSerialLeavesTheLinkUnconnected)
{
    testkit::PeerPty pty(peer);
    NodeDirectory nodes;
    nodes.link(0x00000002, pty.slavePath());
    aLink link(Spec::USB, 0x00000005, "unused");
    expectUnconnected(link);
}

// A listing that fails part way (here an entry whose full path is too long to look at) is a
// failed discovery like any other: no exception, no connection.
TEST_F(aLinkDiscovery_BySerial, AFailedUsbListingReachesTheCaller)
{
    NodeDirectory nodes;
    // Nested so that the directory itself opens but no entry in it can be looked at.
    std::vector<std::string> dirs;
    std::string deep = nodes.path();
    while (deep.size() < 4000) {
        deep += "/" + std::string(std::min<size_t>(200, 4000 - deep.size()), 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << std::strerror(errno);
        dirs.push_back(deep);
    }
    const int dir = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0) << std::strerror(errno);
    const std::string name(150, 'n');
    const int file = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(file, 0) << std::strerror(errno);
    if (file >= 0) {
        ::close(file);
    }
    aStreamInternal_SetNodeDirectory(deep.c_str());
    try {
        aLink link(Spec::USB, 0, "unused");
        ADD_FAILURE() << "a listing that failed was taken for a search that found nothing";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrIO) << testkit::fw::errName(e.code);
        EXPECT_STREQ(e.message, "listing directory");
    }
    ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    for (auto at = dirs.rbegin(); at != dirs.rend(); ++at) {
        ::rmdir(at->c_str());
    }
}

// The serial numbers are the test's own only on a network of its own: elsewhere a second run of
// the suite answers for the same ones.
TEST_F(aLinkDiscovery_BySerial, OpensTheNetworkDeviceOfTheSerialNumber)
{
    testkit::PrivateNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    testkit::PeerTcpListener tcp(peer);
    DiscoveryResponder responder(testkit::loopbackAddress());
    ASSERT_EQ(responder.error(), "");
    // The first device's port has no listener: only the wanted one may be opened.
    responder.addDevice({0x00000007, 4, 1, 0});
    responder.addDevice({0x00ABCDEF, 4, tcp.port(), 0});
    ShortWaits waits;
    aLink link(Spec::TCPIP, 0x00ABCDEF, "unused");
    expectTalks(link);
}

TEST_F(aLinkDiscovery_BySerial, AMissingNetworkDeviceLeavesTheLinkUnconnected)
{
    testkit::PrivateNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << net.error();
    }
    DiscoveryResponder responder(testkit::loopbackAddress());
    ASSERT_EQ(responder.error(), "");
    responder.addDevice({0x00000007, 4, 1, 0});
    ShortWaits waits;
    for (Spec::transport how : {Spec::TCPIP, Spec::undefined}) {
        aLink link(how, 0x00ABCDEF, "unused");
        expectUnconnected(link);
    }
}

}  // namespace
