// Discovery: the USB walk through the fake libusb, the UDP request of Ethernet devices
// against the test responder, the sharing-server searches (loopback multicast and beacon)
// against test peers, the beacon-interface lock and the parsers of what the network sends;
// and the host-wide turn at the UDP reply port that two discoveries at once take one after the
// other.
// The binary uses the fixed discovery ports and holds the "discovery_ports" lock.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryResponder.h"
#include "DiscoveryTurn.h"
#include "NetNamespace.h"
#include "OutputCapture.h"
#include "OwnSerial.h"
#include "PrivateNetwork.h"
#include "aDebug.h"
#include "TempDir.h"
#include "aDiscovery.h"
#include "aDiscoveryTurn.h"
#include "fake_libusb.h"

// ThreadSanitizer cannot see the synchronisation inside libzmq and CZMQ (lock-free queues
// between their own threads, in libraries built without it), so it reports their internal
// hand-overs as races. Those are not ours; races in our code still show.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;
using testkit::Datagram;
namespace fakeusb = testkit::fakeusb;

// INADDR_LOOPBACK in network byte order, the order in which discovery records hold their
// addresses.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Whole milliseconds elapsed on the steady clock, used for the timing bounds below.
long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Dotted text to a network-order address. Text that does not parse leaves the zeroed address, so
// the result is 0.
uint32_t ip(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Records every device offered; counts them (or not) and stops after `stopAfter` of them.
struct Collector {
    std::vector<linkSpec> specs;
    bool count = true;
    size_t stopAfter = SIZE_MAX;

    std::set<uint32_t> serials() const
    {
        std::set<uint32_t> result;
        for (const auto& spec : specs) {
            result.insert(spec.serialNumber);
        }
        return result;
    }
    const linkSpec* find(uint32_t serial) const
    {
        for (const auto& spec : specs) {
            if (spec.serialNumber == serial) {
                return &spec;
            }
        }
        return nullptr;
    }
};

// Copies every offered record, whatever it holds. *found tells discovery whether the record counts
// toward its result. The return asks it to go on while fewer than stopAfter records have come, so
// with stopAfter 1 the first record already returns false.
bool collect(const linkSpec* spec, bool* found, void* ref)
{
    Collector* collector = static_cast<Collector*>(ref);
    collector->specs.push_back(*spec);
    *found = collector->count;
    return collector->specs.size() < collector->stopAfter;
}

// A found record, destroyed at the end of the scope.
struct Found {
    // Takes ownership of a record from FindModule or FindFirstModule. Null is allowed, and the
    // destructor then does nothing; copying is deleted so the record is destroyed only once.
    explicit Found(linkSpec* found) : spec(found) {}
    ~Found()
    {
        if (spec != nullptr) {
            aLinkSpec_Destroy(&spec);
        }
    }
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    linkSpec* spec;
};

// Turns debug output on at the given level for its scope. At the end of the scope it switches
// fully off, whatever the state was before.
class DebugOn {
public:
    explicit DebugOn(uint32_t level)
    {
        aMorvellanDebuggingEnable = true;
        aMorvellanDebuggingLevel = level;
    }
    ~DebugOn()
    {
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
    }
};

// The reply of the worked example: module 4, port 0x270F, serial 0x12345678, model 14.
const Datagram kExampleReply = {0x55, 4, 0x0F, 0x27, 0x78, 0x56, 0x34, 0x12, 9, 9, 9, 9, 14, 7, 7, 7};

// ---- USB ----

class UsbDiscoveryTest : public ::testing::Test {
protected:
    // The fake USB device list is emptied before and after each test, so plugged devices never
    // carry over between tests.
    void SetUp() override { fakeusb::reset(); }
    void TearDown() override { fakeusb::reset(); }
};

TEST_F(UsbDiscoveryTest, ReportsTheMakersDevicesWithAnEightDigitSerialNumber)
{
    struct Case {
        const char* what;
        fakeusb::Device device;
        bool reported;
    };
    // A device based on fakeusb::morvellanDevice, with its serial string and product ID replaced.
    auto maker = [](const char* serial, uint16_t product = 0x0113) {
        fakeusb::Device device = fakeusb::morvellanDevice(0);
        device.serial = serial;
        device.productId = product;
        return device;
    };
    // Takes the device by value, applies the change and returns the changed copy, so a case can
    // alter one field inline.
    auto withField = [](fakeusb::Device device, auto change) {
        change(device);
        return device;
    };
    // A device is reported only with the maker's vendor ID, a product ID other than the two
    // refused here, and a serial string of exactly eight hexadecimal digits in either case that
    // can be read. A device with no interface at all is still reported.
    const std::vector<Case> cases = {
        {"a device of the maker", maker("1234ABCD"), true},
        {"lower-case digits", maker("00c0ffee", 0x0004), true},
        {"no interface at all (the transport's business)",
         withField(maker("0BADF00D"), [](fakeusb::Device& d) { d.interfaces.clear(); }), true},
        {"another vendor", withField(maker("11111111"), [](fakeusb::Device& d) { d.vendorId = 0x1234; }), false},
        {"product ID 0x8001", maker("22222222", 0x8001), false},
        {"product ID 0x8000", maker("22222223", 0x8000), false},
        {"serial of 7 characters", maker("3333333"), false},
        {"serial of 9 characters", maker("444444444"), false},
        {"serial that is not hexadecimal", maker("5555555G"), false},
        {"no serial string", maker(""), false},
        {"descriptor unreadable",
         withField(maker("66666666"), [](fakeusb::Device& d) { d.descriptorResult = LIBUSB_ERROR_IO; }), false},
        {"cannot be opened",
         withField(maker("77777777"), [](fakeusb::Device& d) { d.openResult = LIBUSB_ERROR_ACCESS; }), false},
        {"serial string unreadable",
         withField(maker("88888888"), [](fakeusb::Device& d) { d.serialResult = LIBUSB_ERROR_PIPE; }), false},
    };
    std::set<uint32_t> expected;
    for (const Case& c : cases) {
        fakeusb::plug(c.device);
        if (c.reported) {
            // Expected serials come from the same cases, with each reported string read as
            // hexadecimal, so "00c0ffee" becomes 0x00C0FFEE.
            expected.insert(static_cast<uint32_t>(std::stoul(c.device.serial, nullptr, 16)));
        }
    }

    Collector collector;
    // The return value counts the records whose callback set *found; here that is every record,
    // since Collector counts by default.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &collector, 0), expected.size());
    EXPECT_EQ(collector.serials(), expected);
    EXPECT_EQ(collector.specs.size(), expected.size()); // each once

    const linkSpec* spec = collector.find(0x1234ABCD);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->address, 0x1234ABCDu); // the serial number here too
    EXPECT_EQ(spec->module, 0);
    EXPECT_EQ(spec->router, 0);
    EXPECT_EQ(spec->routerSerialNumber, 0u);
    EXPECT_EQ(spec->model, 0x13); // the product ID's low byte
    ASSERT_NE(collector.find(0x00C0FFEE), nullptr);
    EXPECT_EQ(collector.find(0x00C0FFEE)->model, 0x04);

    // Every handle opened and every device reference taken during the walk must be released again,
    // including for the cases that failed.
    EXPECT_EQ(fakeusb::openHandles(), 0);
    EXPECT_EQ(fakeusb::liveDevices(), 0);
}

TEST_F(UsbDiscoveryTest, TheCallbackDecidesWhatCountsAndWhenToStop)
{
    for (uint32_t serial : {0x10u, 0x20u, 0x30u}) {
        fakeusb::plug(fakeusb::morvellanDevice(serial));
    }
    Collector stopping;
    stopping.stopAfter = 1;
    // The callback returns false after the first record, and the count stops at 1.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &stopping, 0), 1);
    EXPECT_EQ(stopping.specs.size(), 1u);

    Collector notCounting;
    notCounting.count = false;
    // The callback saw all three records but counted none, and the return value counts only
    // records marked found.
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &notCounting, 0), 0);
    EXPECT_EQ(notCounting.specs.size(), 3u);

    EXPECT_EQ(fakeusb::openHandles(), 0);
    EXPECT_EQ(fakeusb::liveDevices(), 0);

    Collector nothing;
    // A type with no search behind it here (SERIAL, or 0) offers nothing, and a null callback
    // gives 0.
    EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, collect, &nothing, 0), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(0), collect, &nothing, 0), 0);
    EXPECT_TRUE(nothing.specs.empty());
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, nullptr, nullptr, 0), 0);
}

TEST_F(UsbDiscoveryTest, FindModuleHandsTheCallerARecordOrNothing)
{
    // Serial number 0 is plugged in too, so FindFirstModule has to pass over it.
    for (uint32_t serial : {0x00u, 0xABCD0001u, 0xABCD0002u}) {
        fakeusb::plug(fakeusb::morvellanDevice(serial));
    }
    {
        Found found(aDiscovery_FindModule(USB, 0xABCD0002, 0));
        ASSERT_NE(found.spec, nullptr);
        EXPECT_EQ(found.spec->type, USB);
        EXPECT_EQ(found.spec->serialNumber, 0xABCD0002u);
        EXPECT_EQ(found.spec->address, 0xABCD0002u);
    }
    // A serial number that no device has gives null, so there is nothing to free.
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x99999999, 0), nullptr);
    {
        Found first(aDiscovery_FindFirstModule(USB, 0));
        ASSERT_NE(first.spec, nullptr);
        EXPECT_EQ(first.spec->serialNumber, 0xABCD0001u); // serial number 0 does not count
    }
    EXPECT_EQ(fakeusb::openHandles(), 0);
}

// ---- UDP request of Ethernet devices ----

// The replies are counted and the exchange timed: on a network of the test's own, where no
// user's device and no second run of the suite answers, nor holds the reply port.
class UdpDiscoveryTest : public ::testing::Test {
protected:
    // Skips the whole fixture when a private network cannot be set up; otherwise a responder
    // answers discovery requests at that network's address.
    void SetUp() override
    {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
        network = net.address();
        responder = std::make_unique<testkit::DiscoveryResponder>(network);
        ASSERT_EQ(responder->error(), "");
    }

    testkit::PrivateNetwork net;
    uint32_t network = 0;
    std::unique_ptr<testkit::DiscoveryResponder> responder;
};

TEST_F(UdpDiscoveryTest, AReplyBecomesATcpipRecordFromItsSenderAndShortRepliesAreIgnored)
{
    // The first 13 bytes reach the model but not the full layout, so they are dropped just like
    // the two-byte reply; only the complete example becomes a record.
    responder->addReply(Datagram(kExampleReply.begin(), kExampleReply.begin() + 13)); // model but no full layout
    responder->addReply(kExampleReply);
    responder->addReply({0x01, 0x02});

    Collector collector;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &collector, 0), 1);
    ASSERT_EQ(collector.specs.size(), 1u);
    const linkSpec& spec = collector.specs[0];
    EXPECT_EQ(spec.type, TCPIP);
    EXPECT_EQ(spec.serialNumber, 0x12345678u);
    EXPECT_EQ(spec.module, 4);
    // router and routerSerialNumber repeat the module and serial number of the same reply.
    EXPECT_EQ(spec.router, 4);
    EXPECT_EQ(spec.routerSerialNumber, 0x12345678u);
    EXPECT_EQ(spec.model, 14);
    EXPECT_EQ(spec.port, 0x270F);
    EXPECT_EQ(spec.address, network); // the responder answered from this host

    const auto requests = responder->requests();
    ASSERT_FALSE(requests.empty());
    // The request expected is sixteen bytes, with a first byte of 1 and the rest zero.
    Datagram request(16, 0);
    request[0] = 1;
    EXPECT_EQ(requests.front(), request);
}

TEST_F(UdpDiscoveryTest, TheCallbackEndsTheExchangeAtOnce)
{
    responder->addDevice({0x0A0A0A0A, 2, 8000, 4});
    responder->addDevice({0x0B0B0B0B, 2, 8001, 4});
    Collector collector;
    collector.stopAfter = 1;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &collector, 0), 1);
    // Well under the time a full exchange waits for replies, so returning false from the callback
    // ends the exchange at once.
    EXPECT_LT(msSince(start), 1500); // no wait for more replies
    EXPECT_EQ(collector.specs.size(), 1u);
}

TEST_F(UdpDiscoveryTest, RepliesThatNeverStopCannotHoldDiscoveryPastFiveSeconds)
{
    responder->addDevice({0x0C0C0C0C, 2, 8000, 4});
    // The responder keeps sending short replies, so replies never stop. The exchange must still
    // end near five seconds (4.8 to 6.5 s allowed), with the one real device counted and the short
    // replies ignored.
    responder->keepSending({0xEE, 0xEE, 0xEE}, 300);
    Collector collector;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collect, &collector, 0), 1);
    const long took = msSince(start);
    EXPECT_GE(took, 4800);
    EXPECT_LT(took, 6500);
}

TEST_F(UdpDiscoveryTest, FindModuleTakesTheWantedDevice)
{
    // The device with serial number 0 is added first, and FindFirstModule must pass over it here
    // as in the USB search.
    responder->addDevice({0x00000000, 2, 8000, 4});
    responder->addDevice({0x0D0D0D01, 6, 8001, 5});
    responder->addDevice({0x0D0D0D02, 8, 8002, 6});
    {
        Found found(aDiscovery_FindModule(TCPIP, 0x0D0D0D02, 0));
        ASSERT_NE(found.spec, nullptr);
        EXPECT_EQ(found.spec->type, TCPIP);
        EXPECT_EQ(found.spec->module, 8);
        EXPECT_EQ(found.spec->port, 8002);
    }
    {
        Found first(aDiscovery_FindFirstModule(TCPIP, 0));
        ASSERT_NE(first.spec, nullptr);
        EXPECT_EQ(first.spec->serialNumber, 0x0D0D0D01u);
    }
    // A serial number that no responder device has gives null.
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0E0E0E0E, 0), nullptr);
}

TEST(UdpDiscoveryPrivateNetworkTest, WithOnlyLoopbackNoRequestGoesOutAndNothingIsAwaited)
{
    // Timed: on a host of the test's own, whose reply port no other discovery holds.
    testkit::PrivateNetwork own;
    if (!own.ok()) {
        GTEST_SKIP() << own.error();
    }
    // A fresh network namespace in which only loopback comes up, so discovery has no interface to
    // send a request on. It must return 0 in well under 500 ms instead of waiting for replies.
    testkit::NetNamespace host;
    if (!host.ok()) {
        GTEST_SKIP() << host.error();
    }
    if (!host.shell("ip link set lo up")) {
        GTEST_SKIP() << "cannot bring the namespace's loopback interface up (is iproute2 there?)";
    }
    Collector collector;
    uint8_t count = 0xFF;
    const auto start = Clock::now();
    host.run([&] { count = aDiscovery_EnumerateModules(TCPIP, collect, &collector, 0); });
    EXPECT_EQ(count, 0);
    EXPECT_LT(msSince(start), 500);
    EXPECT_TRUE(collector.specs.empty());
}

TEST(UdpDiscoveryPrivateNetworkTest, ADeviceOnAnotherHostIsReportedAtItsOwnAddress)
{
    // On a host of the test's own, whose reply port no other discovery holds.
    testkit::PrivateNetwork own;
    if (!own.ok()) {
        GTEST_SKIP() << own.error();
    }
    testkit::NetNamespace device;
    testkit::NetNamespace host;
    if (!device.ok() || !host.ok()) {
        GTEST_SKIP() << device.error();
    }
    if (!testkit::linkByVeth(device, "10.0.0.5", host, "10.0.0.6")) {
        GTEST_SKIP() << "no veth pair between the namespaces (is iproute2 there?)";
    }
    std::unique_ptr<testkit::DiscoveryResponder> responder;
    // The responder is built inside the device namespace so that its socket belongs there; it is
    // used from this thread afterwards.
    device.run([&] { responder = std::make_unique<testkit::DiscoveryResponder>(ip("10.0.0.5")); });
    ASSERT_EQ(responder->error(), "");
    responder->addReply(kExampleReply);

    Collector collector;
    uint8_t count = 0;
    host.run([&] { count = aDiscovery_EnumerateModules(TCPIP, collect, &collector, 0); });
    EXPECT_EQ(count, 1);
    ASSERT_EQ(collector.specs.size(), 1u);
    // The record's address is that of the reply's sender in the other namespace.
    EXPECT_EQ(collector.specs[0].address, ip("10.0.0.5"));
    EXPECT_EQ(collector.specs[0].serialNumber, 0x12345678u);
    EXPECT_EQ(collector.specs[0].port, 0x270F);
}

// ---- One UDP request at a time on a host ----

std::string fileText(const std::string& path)
{
    // The whole file as bytes in binary mode, so the null padding of the lock's note is kept; a
    // missing file gives empty text.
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

// Records of other devices are offered but neither counted nor kept. The callback asks to stop
// once seen equals wanted, so a search ends as soon as all three own devices are in. onFirst runs
// before the first serial is inserted, while the search is still under way.
bool collectOwn(const linkSpec* spec, bool* found, void* ref)
{
    auto* own = static_cast<OwnDevices*>(ref);
    if (own->wanted.count(spec->serialNumber) != 0) {
        if (own->seen.empty() && own->onFirst) {
            own->onFirst();
        }
        own->seen.insert(spec->serialNumber);
        *found = true;
    }
    return own->seen != own->wanted;
}

class DiscoveryTurnTest : public UdpDiscoveryTest {
protected:
    // When the base SetUp skips, this one must return as well, because responder is then null.
    // Three devices with this run's own serial numbers answer on ports 8000, 8001 and 8002.
    void SetUp() override
    {
        UdpDiscoveryTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        for (uint8_t i = 0; i < 3; ++i) {
            responder->addDevice({testkit::ownSerial(i), 2, static_cast<uint16_t>(8000 + i), 4});
            serials.insert(testkit::ownSerial(i));
        }
    }
    // Sends the lock back to its default path after a test that moved it.
    void TearDown() override { aDiscoveryTurn_SetPathForTesting(nullptr); }

    // A lock of this test's own, so that a second run of the suite never waits for it.
    std::string privateLock()
    {
        // The lock file lies inside this test's TempDir, which privateLock hands to discovery.
        const std::string path = dir.file("turn.lock");
        aDiscoveryTurn_SetPathForTesting(path.c_str());
        return path;
    }

    std::set<uint32_t> serials;
    testkit::TempDir dir;
};

// Both would bind the reply port at once, and each reply would reach only one of them.
TEST_F(DiscoveryTurnTest, TwoAtOnceBothSeeAllTheirDevices)
{
    // Four rounds, each releasing both searches at once through a shared future, to make an
    // overlap likely in every round.
    for (int round = 0; round < 4; ++round) {
        OwnDevices first{serials};
        OwnDevices second{serials};
        std::promise<void> go;
        std::shared_future<void> start(go.get_future());
        auto search = [start](OwnDevices* own) {
            start.wait();
            const uint8_t count = aDiscovery_EnumerateModules(TCPIP, collectOwn, own, 0);
            // LastTurnError is read on the search's own thread right after it ends; both searches
            // must report all three devices and aErrNone.
            return std::make_pair(count, aDiscovery_LastTurnError());
        };
        auto one = std::async(std::launch::async, search, &first);
        auto other = std::async(std::launch::async, search, &second);
        go.set_value();
        EXPECT_EQ(one.get(), std::make_pair(uint8_t{3}, aErrNone)) << "round " << round;
        EXPECT_EQ(other.get(), std::make_pair(uint8_t{3}, aErrNone)) << "round " << round;
        EXPECT_EQ(first.seen, serials) << "round " << round;
        EXPECT_EQ(second.seen, serials) << "round " << round;
    }
}

// The host's lock, as the framework library's discovery holds it, is waited for.
TEST_F(DiscoveryTurnTest, ADiscoveryHoldingTheHostsLockIsWaitedFor)
{
    // Holds the host-wide lock with a note like one another process would leave, and a second
    // thread releases it after one second.
    testkit::HeldDiscoveryTurn holder(testkit::kDiscoveryTurnPath, "pid 1 (another)");
    ASSERT_TRUE(holder.held());
    std::thread releaser([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        holder.release();
    });
    OwnDevices own{serials};
    const auto start = Clock::now();
    const uint8_t count = aDiscovery_EnumerateModules(TCPIP, collectOwn, &own, 0);
    const long took = msSince(start);
    releaser.join();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(own.seen, serials);
    EXPECT_EQ(aDiscovery_LastTurnError(), aErrNone);
    // The search could only begin after the release, so it took at least about a second.
    EXPECT_GE(took, 950);
}

TEST_F(DiscoveryTurnTest, AHolderPastTheWaitIsNamedAndNothingIsSearched)
{
    // A private lock, so the long wait depends only on this test's holder.
    const std::string path = privateLock();
    // What another user left in the note is shown as printable text only.
    testkit::HeldDiscoveryTurn holder(path, "pid 4242 (rogue\x1b[2J)\n");
    ASSERT_TRUE(holder.held());
    OwnDevices own{serials};
    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    const auto start = Clock::now();
    const uint8_t count = aDiscovery_EnumerateModules(TCPIP, collectOwn, &own, 0);
    const long took = msSince(start);
    // The control bytes in the holder's note, the escape and the newline, each appear as '?' in
    // the message.
    EXPECT_EQ(capture.err(), "Discovery failed: another discovery on this host (pid 4242 (rogue?[2J)?) kept the "
                             "device reply port for more than 6 s\n");
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(own.seen.empty());
    EXPECT_EQ(aDiscovery_LastTurnError(), aErrBusy);
    // The longest exchange and a second; room for a loaded machine above it.
    EXPECT_GE(took, 5950);
    EXPECT_LT(took, 7500);
    // A search of a type that needs no turn clears the record.
    aDiscovery_EnumerateModules(USB, collectOwn, &own, 0);
    EXPECT_EQ(aDiscovery_LastTurnError(), aErrNone);
}

// Whatever another user put at the lock's name is neither followed, truncated, created nor
// waited on: the discovery refuses it at once and says why.
TEST_F(DiscoveryTurnTest, AnUnusableLockFileIsRefusedAndLeftAlone)
{
    const std::string path = privateLock();
    const std::string victim = dir.file("victim");
    // Each case plants something at the lock's path. Discovery must then fail within a second with
    // aErrIO and the stated message, and leave the victim unchanged, or still absent where none
    // was planted. Links fail at opening; a pipe or a second hard link is refused after opening.
    const struct {
        const char* label;
        std::function<void()> plant;
        std::string victimAfter; // empty: must not exist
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink(path.c_str());
        ::unlink(victim.c_str());
        // Both names were cleared just before, so each case plants on empty ground.
        c.plant();
        OwnDevices own{serials};
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        const auto start = Clock::now();
        EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, collectOwn, &own, 0), 0);
        EXPECT_LT(msSince(start), 1000);
        EXPECT_EQ(capture.err(), c.message);
        EXPECT_EQ(aDiscovery_LastTurnError(), aErrIO);
        EXPECT_TRUE(own.seen.empty());
        // Where no victim was planted, none may have been created through the link.
        if (c.victimAfter.empty()) {
            EXPECT_NE(::access(victim.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(fileText(victim), c.victimAfter);
        }
    }
}

// The note names this process while it searches; afterwards the file stays (a new one would
// let two discoveries lock different files), open to every user's discovery, its note gone.
TEST_F(DiscoveryTurnTest, TheLockNamesItsHolderAndStaysOpenToEveryone)
{
    const std::string path = privateLock();
    std::string noteWhileSearching;
    OwnDevices own{serials};
    // Reads the lock file at the first own device, while the search still holds the turn.
    own.onFirst = [&] { noteWhileSearching = fileText(path); };
    // The umask is 022 during the search, so the 0666 checked below shows the mode was set on
    // purpose: 0666 created under this mask alone would be 0644.
    const mode_t saved = ::umask(022);
    const uint8_t count = aDiscovery_EnumerateModules(TCPIP, collectOwn, &own, 0);
    ::umask(saved);
    EXPECT_EQ(count, 3);

    // The note reads "pid <pid> (<short program name>)", padded with nulls to
    // aDiscoveryTurn_kNoteSize; afterwards the file keeps that size, all nulls.
    std::string expected = "pid " + std::to_string(::getpid()) + " (" + program_invocation_short_name + ")";
    expected.resize(aDiscoveryTurn_kNoteSize, '\0');
    EXPECT_EQ(noteWhileSearching, expected);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 0777, 0666u);
    EXPECT_EQ(fileText(path), std::string(aDiscoveryTurn_kNoteSize, '\0'));
}

// ---- Sharing servers: loopback multicast ----

std::unique_ptr<testkit::MulticastServerPeer> serverPeer(uint16_t offset, const Datagram& answer)
{
    // Starts a multicast sharing-server peer at the given port offset that answers with the given
    // bytes. A setup error is reported as a test failure, but the peer is still returned.
    auto peer = std::make_unique<testkit::MulticastServerPeer>(offset, answer);
    EXPECT_EQ(peer->error(), "") << "offset " << offset;
    return peer;
}

// The servers are counted, and their ports are fixed: on a network of the test's own, where
// no other program's sharing server and no second run of the suite holds one.
class AetherMulticastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
    }

    testkit::PrivateNetwork net;
};

TEST_F(AetherMulticastTest, TheLoopbackSearchReportsEachLocalServerOnce)
{
    const Datagram magic = {0xBA, 0xDC, 0xCD, 0xAB};
    // The peers are 0x51 twice (ports 5000 and 5001), 0x52 at an address outside loopback, 20
    // bytes that form no record, a record with one byte too many, and 0x53 at offset 49. Only 0x51
    // and 0x53 are reported, and 0x51 with the first port found.
    std::vector<std::unique_ptr<testkit::MulticastServerPeer>> peers;
    peers.push_back(serverPeer(0, testkit::linkSpecBytes(testkit::serverLinkSpec(0x51, kLoopback, 5000))));
    peers.push_back(serverPeer(2, testkit::linkSpecBytes(testkit::serverLinkSpec(0x51, kLoopback, 5001))));
    peers.push_back(serverPeer(4, testkit::linkSpecBytes(testkit::serverLinkSpec(0x52, ip("192.0.2.77"), 5002))));
    peers.push_back(serverPeer(6, Datagram(20, 0x51)));
    Datagram tooLong = testkit::linkSpecBytes(testkit::serverLinkSpec(0x54, kLoopback, 5004));
    tooLong.push_back(0);
    peers.push_back(serverPeer(7, tooLong));
    peers.push_back(serverPeer(49, testkit::linkSpecBytes(testkit::serverLinkSpec(0x53, kLoopback, 5003, 9))));

    // Interface 0 and the loopback address must both give the same two servers.
    for (uint32_t networkInterface : {0u, kLoopback}) {
        Collector collector;
        EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &collector, networkInterface), 2);
        EXPECT_EQ(collector.serials(), (std::set<uint32_t>{0x51, 0x53}));
        ASSERT_EQ(collector.specs.size(), 2u);
        EXPECT_EQ(collector.find(0x51)->port, 5000); // the first port found
        EXPECT_EQ(collector.find(0x53)->type, AETHER);
        EXPECT_EQ(collector.find(0x53)->model, 9);
    }
    for (const auto& peer : peers) {
        const auto requests = peer->requests();
        // Every peer was asked with the same request bytes, including the peers whose answers were
        // dropped.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), magic);
    }
}

TEST_F(AetherMulticastTest, FindModuleFindsALocalServerOrNothing)
{
    // One local server on offset 1; FindModule must return it by serial number with its port and
    // loopback address.
    auto peer = serverPeer(1, testkit::linkSpecBytes(testkit::serverLinkSpec(0x61, kLoopback, 6001)));
    {
        Found found(aDiscovery_FindModule(AETHER, 0x61, 0));
        ASSERT_NE(found.spec, nullptr);
        EXPECT_EQ(found.spec->port, 6001);
        EXPECT_EQ(found.spec->address, kLoopback);
    }
    EXPECT_EQ(aDiscovery_FindModule(AETHER, 0x62, 0), nullptr);
}

TEST(AetherPrivateNetworkTest, WithoutMulticastOnLoopbackTheSearchEndsAtOnce)
{
    testkit::NetNamespace host; // its loopback interface stays down
    if (!host.ok()) {
        GTEST_SKIP() << host.error();
    }
    Collector collector;
    uint8_t count = 0xFF;
    std::string out;
    const auto start = Clock::now();
    {
        // Discovery debug output is on and captured, so the test can see whether any request was
        // sent.
        DebugOn debug(aDEBUG_DISCOVERY);
        testkit::OutputCapture capture;
        // Calls the AETHER search directly inside the namespace whose loopback is down.
        host.run([&] { count = aDiscovery_Enumerate_aEtherModules(collect, &collector, 0); });
        out = capture.out();
    }
    EXPECT_EQ(count, 0);
    EXPECT_LT(msSince(start), 1000);
    // The first port that cannot be opened ends the search: no port is taken for a
    // server's and asked.
    EXPECT_EQ(out.find("Unknown Error sending request message"), std::string::npos) << out;
}

// ---- Sharing servers: beacon ----

// The servers heard are counted: on a network of the test's own, where no other program's
// sharing server and no second run of the suite sends its beacon.
class AetherBeaconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
        network = net.address();
    }

    testkit::PrivateNetwork net;

    // A beacon peer at the private network's address that sends the given bytes; a setup error is
    // reported, and the peer is still returned.
    std::unique_ptr<testkit::BeaconPeer> beacon(const Datagram& bytes)
    {
        auto peer = std::make_unique<testkit::BeaconPeer>(testkit::ipText(network), bytes);
        EXPECT_EQ(peer->error(), "");
        return peer;
    }

    uint32_t network = 0;
};

TEST_F(AetherBeaconTest, ABeaconSearchReportsEachServerOnceAndRestoresTheInterface)
{
    // 0x71 twice with the same port, then 0x72, then 30 bytes that form no record; two servers are
    // expected.
    std::vector<std::unique_ptr<testkit::BeaconPeer>> peers;
    peers.push_back(beacon(testkit::linkSpecBytes(testkit::serverLinkSpec(0x71, network, 7001))));
    peers.push_back(beacon(testkit::linkSpecBytes(testkit::serverLinkSpec(0x71, network, 7001))));
    peers.push_back(beacon(testkit::linkSpecBytes(testkit::serverLinkSpec(0x72, network, 7002))));
    peers.push_back(beacon(Datagram(30, 0x71)));

    // The interface is set to "*" beforehand, so the check afterwards shows the search put that
    // value back.
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    zBeaconInterface_unlock();

    Collector collector;
    EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &collector, network), 2);
    EXPECT_EQ(collector.serials(), (std::set<uint32_t>{0x71, 0x72}));
    EXPECT_EQ(collector.specs.size(), 2u);
    ASSERT_NE(collector.find(0x72), nullptr);
    EXPECT_EQ(collector.find(0x72)->port, 7002);

    EXPECT_STREQ(zBeaconInterface_get(), "*");
    // The lock is free again.
    auto other = std::async(std::launch::async, [] { return zBeaconInterface_setAndLock(""); });
    // Another thread must get the lock within a second of the search ending.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    zBeaconInterface_unlock();
}

TEST_F(AetherBeaconTest, FindModuleStopsAtTheWantedServer)
{
    auto peer = beacon(testkit::linkSpecBytes(testkit::serverLinkSpec(0x81, network, 8101)));
    const auto start = Clock::now();
    Found found(aDiscovery_FindModule(AETHER, 0x81, network));
    ASSERT_NE(found.spec, nullptr);
    EXPECT_EQ(found.spec->port, 8101);
    // Under two seconds, because the search ends once the wanted server is heard.
    EXPECT_LT(msSince(start), 2000);
}

// ---- Beacon-interface lock ----

bool lockIsFree()
{
    // Tries to take the beacon lock with empty text from another thread, giving it one second.
    // When it is taken, it is released again here, so true means the lock was free.
    auto other = std::async(std::launch::async, [] { return zBeaconInterface_setAndLock(""); });
    if (other.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        return false; // (it unlocks itself below once it gets through)
    }
    const bool locked = other.get();
    if (locked) {
        zBeaconInterface_unlock();
    }
    return locked;
}

TEST(BeaconInterfaceLockTest, TakesADottedAddressEmptyTextOrStarAndNothingElse)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    // Accepted are a dotted IPv4 address, empty text and "*". Refused are an interface name, three
    // parts, a part above 255, a trailing space and null, and a refused text must not leave the
    // lock held.
    const Case cases[] = {
        {"10.1.2.3", true}, {"", true},        {"*", true},          {"eth0", false},
        {"10.1.2", false},  {"10.1.2.300", false}, {"10.1.2.3 ", false}, {nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string name = c.text != nullptr ? c.text : "(null)";
        EXPECT_EQ(zBeaconInterface_setAndLock(c.text), c.accepted) << name;
        if (c.accepted) {
            EXPECT_STREQ(zBeaconInterface_get(), c.text);
            zBeaconInterface_unlock();
        }
        EXPECT_TRUE(lockIsFree()) << name;

        // The backup form accepts the same texts, and an accepted one is undone with
        // restoreAndUnlock.
        EXPECT_EQ(zBeaconInterface_backupSetAndLock(c.text), c.accepted) << name;
        if (c.accepted) {
            zBeaconInterface_restoreAndUnlock();
        }
        EXPECT_TRUE(lockIsFree()) << name;
    }
}

TEST(BeaconInterfaceLockTest, BackupSetSavesTheSettingAndRestorePutsItBack)
{
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.1"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.0.0.2"));
    EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.2");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "10.0.0.1");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.1");
    EXPECT_TRUE(lockIsFree());
}

TEST(BeaconInterfaceLockTest, AHolderKeepsOthersWaitingUntilItUnlocks)
{
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.3"));
    zBeaconInterface_unlock();

    using Take = const char* (*)();
    // Both getters that lock must hold off a setter on another thread until this thread unlocks.
    for (Take take : {&zBeaconInterface_getAndLock, &zBeaconInterface_getBackupAndLock}) {
        ASSERT_NE(take(), nullptr);
        const auto start = Clock::now();
        auto other = std::async(std::launch::async, [] { return zBeaconInterface_setAndLock("10.0.0.4"); });
        // After 200 ms the setter is still blocked and the value is unchanged.
        EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.3");
        zBeaconInterface_unlock();
        EXPECT_TRUE(other.get());
        EXPECT_GE(msSince(start), 200);
        EXPECT_STREQ(zBeaconInterface_get(), "10.0.0.4");
        // Taken by the other thread, given back here: the lock is not tied to a thread.
        zBeaconInterface_unlock();
        ASSERT_TRUE(zBeaconInterface_setAndLock("10.0.0.3"));
        zBeaconInterface_unlock();
    }
    EXPECT_TRUE(lockIsFree());
}

TEST(BeaconInterfaceLockTest, ItsDebugLinesPrintUnderTheirOwnBit)
{
    struct Case {
        uint32_t level;
        std::string expected;
    };
    // Under aDEBUG_PACKETS nothing prints; under aDEBUG_BEACON_LOCK one line prints for each step
    // of locking and unlocking.
    const Case cases[] = {
        {aDEBUG_PACKETS, ""},
        {aDEBUG_BEACON_LOCK,
         "zBeaconInterface_setAndLock PRE-LOCK\nzBeaconInterface_setAndLock LOCKED\nzBeaconInterface_unlock: "
         "UNLOCKING\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        {
            DebugOn debug(c.level);
            testkit::OutputCapture capture;
            ASSERT_TRUE(zBeaconInterface_setAndLock(""));
            zBeaconInterface_unlock();
            out = capture.out();
        }
        EXPECT_EQ(out, c.expected) << "level " << c.level;
    }
}

// ---- Interfaces ----

TEST(InterfaceListTest, ListsTheHostsNetworkAddressWithinTheRoomGiven)
{
    // Null output, or room for zero addresses, gives 0.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 5), 0u);
    uint32_t addresses[50] = {};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 0), 0u);
    // The host's first address besides loopback; 0 means there is none, and the rest of the test
    // is skipped.
    const uint32_t network = testkit::firstNetworkAddress();
    if (network == 0) {
        GTEST_SKIP() << "no network interface besides loopback";
    }
    const uint32_t count = aDiscovery_GetIPv4Interfaces(addresses, 50);
    ASSERT_GE(count, 1u);
    EXPECT_NE(std::find(addresses, addresses + count, network), addresses + count);

    // With room for one address, one is written and the sentinel after it stays untouched.
    uint32_t one[2] = {0, 0xFFFFFFFF};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 1), 1u);
    EXPECT_EQ(one[1], 0xFFFFFFFFu); // nothing past max
}

TEST(InterfaceListTest, ConvertWritesDottedTextIntoARoomyBufferOnly)
{
    struct Case {
        uint32_t address;
        uint32_t size;
        const char* expected; // null: refused
    };
    const Case cases[] = {
        {ip("127.0.0.1"), 16, "127.0.0.1"},
        {ip("255.255.255.255"), 16, "255.255.255.255"},
        {ip("192.0.2.2"), 32, "192.0.2.2"},
        {ip("10.0.0.1"), 15, nullptr},
        {ip("10.0.0.1"), 0, nullptr},
    };
    for (const Case& c : cases) {
        char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        const uint32_t length = aDiscovery_ConvertIPv4Interface(c.address, buffer, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(length, 0u);
            // A refused call zeroes every byte of the given size and nothing past it.
            for (uint32_t i = 0; i < c.size; ++i) {
                EXPECT_EQ(buffer[i], '\0') << "byte " << i;
            }
            EXPECT_EQ(buffer[c.size], 'x'); // nothing past the size
        } else {
            // The length returned leaves out the terminator.
            EXPECT_EQ(length, std::strlen(c.expected));
            EXPECT_STREQ(buffer, c.expected);
        }
    }
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLoopback, nullptr, 16), 0u);
}

// ---- Parsers ----

TEST(DiscoveryParserTest, ATcpipReplyNeedsItsWholeLayout)
{
    // Each of these lengths falls short of the 16-byte example reply, so each is refused.
    for (size_t length : {size_t(0), size_t(12), size_t(13), size_t(15)}) {
        linkSpec spec;
        EXPECT_FALSE(aDiscovery_ParseTCPIPReply(kExampleReply.data(), length, ip("10.0.0.5"), &spec)) << length;
    }
    // Bytes past the layout are ignored, so 40 bytes parse the same as 16.
    const Datagram longer = [] {
        Datagram bytes = kExampleReply;
        bytes.resize(40, 0xAA);
        return bytes;
    }();
    for (const Datagram* reply : {&kExampleReply, &longer}) {
        linkSpec spec;
        ASSERT_TRUE(aDiscovery_ParseTCPIPReply(reply->data(), reply->size(), ip("10.0.0.5"), &spec));
        EXPECT_EQ(spec.type, TCPIP);
        EXPECT_EQ(spec.serialNumber, 0x12345678u);
        EXPECT_EQ(spec.module, 4);
        EXPECT_EQ(spec.router, 4);
        EXPECT_EQ(spec.routerSerialNumber, 0x12345678u);
        EXPECT_EQ(spec.port, 0x270F);
        EXPECT_EQ(spec.model, 14);
        // The address comes from the caller's argument, not from the reply's bytes.
        EXPECT_EQ(spec.address, ip("10.0.0.5"));
    }
}

TEST(DiscoveryParserTest, AServerAnswerIsExactlyOneRecordWhosePathEndsInsideIt)
{
    // An answer exactly the size of linkSpec, with the first 28 bytes zero apart from the type and
    // every byte after them 'A'. The path therefore arrives without a terminator, and the parsed
    // path must end inside its field, one byte short of its size.
    Datagram answer(sizeof(linkSpec), 'A'); // a path that runs to the last byte
    std::memset(answer.data(), 0, 28);
    answer[0] = SERIAL;
    linkSpec spec;
    ASSERT_TRUE(aDiscovery_ParseLinkSpec(answer.data(), answer.size(), &spec));
    EXPECT_EQ(spec.type, SERIAL);
    EXPECT_EQ(std::strlen(spec.path), sizeof spec.path - 1);

    // Every length other than exactly sizeof(linkSpec) is refused, one byte more or less included.
    for (size_t length : {size_t(0), size_t(20), sizeof(linkSpec) - 1, sizeof(linkSpec) + 1}) {
        Datagram other(length, 0);
        EXPECT_FALSE(aDiscovery_ParseLinkSpec(other.data(), other.size(), &spec)) << length;
    }
}

} // namespace
