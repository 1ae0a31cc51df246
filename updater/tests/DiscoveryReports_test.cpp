// The device listings of -D: USB devices through the fake libusb with emulated modules behind
// it, Ethernet devices found by real UDP discovery, and the modules behind a routing module;
// then the built program's -D output for the network roads. Uses the fixed discovery ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "DiscoveryReports.h"
#include "DiscoveryResponder.h"
#include "Emulator.h"
#include "EmulatorScript.h"
#include "EmulatorTcpListener.h"
#include "LabelName.h"
#include "LoopbackListen.h"
#include "Log.h"
#include "LogCapture.h"
#include "OutputCapture.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TcpRelay.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aDefs.h"
#include "aDiscoveryTurn.h"
#include "aVersion.h"
#include "fake_libusb.h"

namespace {

using testkit::Emulator;
using testkit::EmulatorModule;
using testkit::requestsOf;
namespace fakeusb = testkit::fakeusb;
using Bytes = std::vector<uint8_t>;

// The exact first line the built program prints; the program tests compare whole outputs against
// strings that start with it, so it must match the binary's banner character for character.
const std::string kBanner = "Updater (Version: 2.10.6 Mar 15 2024)\n";

// Keeps only the info and error texts, tagged "I:" or "E:" so a test can tell them apart and match
// error lines with a pattern; progress and spinner calls are dropped, so an empty list means
// nothing was told to the user.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { messages.push_back(std::string("I:") + text); }
    void error_message(const char* text) override { messages.push_back(std::string("E:") + text); }

    // In call order; a test that runs several cases clears it before each one.
    std::vector<std::string> messages;
};

// What a listed device should hold.
struct Expected {
    uint32_t serial;
    // For a device reached directly this equals its own bus address unless the device reports a
    // router of its own, as the third USB device does with 12.
    int32_t module;
    int32_t router;
    // 0 for devices listed directly; for a module behind a router it is the bus address the module
    // answered on.
    uint16_t routedAddress;
    uint32_t build;
    uint8_t major, minor;
    uint32_t patch;
    // Empty where the model could not be read.
    std::string modelName;
    // 0 when every read succeeded; otherwise the code the failing read returned, such as 9, 5 or 6
    // in the fault cases.
    int32_t error;
};

// Uses EXPECT rather than ASSERT so every wrong field is reported at once, and the trace tags each
// failure with the serial in hex.
void expectDevice(const DeviceInfo& d, const Expected& e)
{
    SCOPED_TRACE(testing::Message() << "device " << std::hex << e.serial);
    EXPECT_EQ(d.spec.serialNumber, e.serial);
    EXPECT_EQ(d.spec.module, e.module);
    EXPECT_EQ(d.spec.router, e.router);
    EXPECT_EQ(d.routedModuleAddress, e.routedAddress);
    EXPECT_EQ(d.buildNumber, e.build);
    EXPECT_EQ(d.versionMajor, e.major);
    EXPECT_EQ(d.versionMinor, e.minor);
    EXPECT_EQ(d.versionPatch, e.patch);
    EXPECT_EQ(d.modelName, e.modelName);
    EXPECT_EQ(d.error, e.error);
}

// Every value the host set for routeToMe on the emulator's own module, in order.
std::vector<uint8_t> routeToMeHistory(const Emulator& emu)
{
    // Only non-link-level writes to the emulator's own address, four bytes long, with 3 first and
    // kRouteToMe with bit 0x80 second, count; the value is the last byte, so routing and then
    // handing back yields {1, 0}.
    std::vector<uint8_t> values;
    for (const auto& received : emu.packets()) {
        const Bytes& d = received.packet.data;
        if (!received.linkLevel() && received.packet.address == emu.options().address && d.size() == 4 &&
            d[0] == 3 && d[1] == (0x80 | EmulatorModule::kRouteToMe)) {
            values.push_back(d[3]);
        }
    }
    return values;
}

// The bus addresses the host probed with an I2C write, and the speeds it asked for.
void probes(const Emulator& emu, std::vector<int>& addresses, std::set<int>& speeds)
{
    // A request counts as a probe when it has at least five bytes, byte 1 is 0 and byte 2 is even;
    // byte 2 is the address and byte 4 the speed, so {x, 0, 0x08, y, 3} records address 8 and
    // speed 3.
    for (const Bytes& d : requestsOf(emu, 8)) {
        if (d.size() >= 5 && d[1] == 0 && (d[2] & 1) == 0 && d[2] != 1) {
            // Kept in request order with repeats, so a test can check both the order and that no
            // address is probed twice.
            addresses.push_back(d[2]);
            // A set, so a thousand probes at one speed collapse to a single entry.
            speeds.insert(d[4]);
        }
    }
}

// Modules placed behind a router get address 0 here because addModuleBehind supplies their bus
// address.
Emulator::Options module(uint8_t address, uint32_t serial, uint8_t model, uint32_t version, uint32_t build)
{
    Emulator::Options o;
    o.address = address;
    o.serial = serial;
    o.model = model;
    o.version = version;
    o.build = build;
    return o;
}

// The entries of these serial numbers, in list order: another program on this machine may
// answer network discovery too, and its devices are none of these tests' business.
DeviceList only(const DeviceList& devices, const std::set<uint32_t>& serials)
{
    // Keeps the input order and every entry whose serial matches, so a device listed over both USB
    // and the network appears twice.
    DeviceList out;
    for (const DeviceInfo& d : devices) {
        if (serials.count(d.spec.serialNumber) != 0) {
            out.push_back(d);
        }
    }
    return out;
}

// ---- USB ---------------------------------------------------------------------------------

class UsbDevices : public ::testing::Test {
protected:
    // Reset both before and after, so no device plugged by one test is still on the fake bus for
    // the next.
    void SetUp() override { fakeusb::reset(); }
    void TearDown() override { fakeusb::reset(); }

    // An emulated module on the fake bus; the USB product id carries its model.
    std::shared_ptr<Emulator> plug(const Emulator::Options& options, int claimResult = LIBUSB_SUCCESS)
    {
        // The returned emulator is also held by the pipe, so callers that ignore the return still
        // leave the device answering.
        auto emu = std::make_shared<Emulator>(options);
        fakeusb::Device device = fakeusb::morvellanDevice(options.serial);
        device.productId = options.model;
        // A failing value such as LIBUSB_ERROR_BUSY makes the device impossible to open while it
        // still shows on the bus.
        device.claimResult = claimResult;
        fakeusb::attachPipe(fakeusb::plug(device), emu);
        return emu;
    }

    // Declared before the updater so both exist when its constructor takes the display and
    // dir.path().
    RecordingDisplay display;
    testkit::TempDir dir;
    Updater updater{"http://127.0.0.1:1/", dir.path(), display};
};

// Plug order is bus order, and the listing is expected in that order with the unopenable device in
// the middle.
TEST_F(UsbDevices, ListsEveryDeviceInOrderAndKeepsTheOneThatCannotBeOpened)
{
    plug(module(2, 0x40F5849A, 4, aVersion_Pack(2, 10, 6), 99528558));
    // Claiming fails, so only what the bus itself shows, serial and product id, can be known about
    // this one.
    plug(module(4, 0x0BADBEEF, 4, aVersion_Pack(1, 0, 0), 1), LIBUSB_ERROR_BUSY);
    auto third = plug(module(6, 0x1000BEEF, 13, aVersion_Pack(3, 1, 4), 7));
    // The listing must report the router the device gives, not its own address.
    third->device().setValue(EmulatorModule::kRouter, 12);

    const DeviceList devices = updater.Discover_Devices(USB);

    ASSERT_EQ(devices.size(), 3u);
    // With kRouter left alone, the router field equals the module address, 2 for this device.
    expectDevice(devices[0], {0x40F5849A, 2, 2, 0, 99528558, 2, 10, 6, aDefs_GetModelName(4), 0});
    EXPECT_EQ(devices[1].spec.serialNumber, 0x0BADBEEFu);
    EXPECT_NE(devices[1].error, 0) << "a device that cannot be connected keeps the reason";
    EXPECT_EQ(devices[1].buildNumber, 0u);
    EXPECT_EQ(devices[1].versionMajor, 0);
    // The model still comes through because plug puts it in the USB product id, which needs no
    // connection.
    EXPECT_EQ(devices[1].modelName, aDefs_GetModelName(4));
    expectDevice(devices[2], {0x1000BEEF, 6, 12, 0, 7, 3, 1, 4, aDefs_GetModelName(13), 0});
    for (const DeviceInfo& d : devices) {
        EXPECT_EQ(d.spec.type, USB);
    }
    // Checked after the busy device too: a failed open must not leave a handle behind.
    EXPECT_EQ(fakeusb::openHandles(), 0) << "every device is let go after its turn";
    EXPECT_TRUE(display.messages.empty());
}

// ---- Routed listing ----------------------------------------------------------------------

constexpr uint32_t kRouterSerial = 0xD272031D;
// An even address inside the probed range, so the router's own address must be skipped by the
// probe loop.
constexpr uint8_t kRouterAddress = 6;

// Every test here starts with a router on USB at address 6 with modules behind it at 2, 8, 252 and
// 254.
class RoutedDevices : public UsbDevices {
protected:
    void SetUp() override
    {
        UsbDevices::SetUp();
        // Listed modules take their router serial from this one.
        router = plug(module(kRouterAddress, kRouterSerial, 4, aVersion_Pack(2, 0, 0), 1));
        router->addModuleBehind(2, module(0, 0x00000102, 9, aVersion_Pack(1, 2, 3), 102));
        router->addModuleBehind(8, module(0, 0x00000108, 13, aVersion_Pack(2, 11, 0), 108));
        router->addModuleBehind(252, module(0, 0x00000252, 4, aVersion_Pack(3, 0, 1), 252));
        // beyond the probed range
        router->addModuleBehind(254, module(0, 0x00000254, 4, aVersion_Pack(1, 0, 0), 254));
    }

    // Routing was handed back exactly once and the router let go.
    void expectRoutingReleased()
    {
        // Exactly one set to 1 and one back to 0: a second release or a missing one both fail.
        EXPECT_EQ(routeToMeHistory(*router), (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(router->device().value(EmulatorModule::kRouteToMe), 0u);
        EXPECT_EQ(fakeusb::openHandles(), 0);
    }

    std::shared_ptr<Emulator> router;
};

TEST_F(RoutedDevices, ListsTheModulesBehindTheRouterAndProbesOnlyEvenBusAddresses)
{
    // Captures the updater's debug log for the order checks at the end.
    updatertest::LogCapture log(Log::DEBUG_Updater);
    const DeviceList devices = updater.Discover_MVLNetwork_Devices(kRouterSerial, USB);

    // Three, not four: the module at 254 lies past the last probed address.
    ASSERT_EQ(devices.size(), 3u);
    // Address 2 gives module 2, router 6, routed address 2, build 102 and version 1.2.3, all from
    // the emulated module.
    expectDevice(devices[0], {0x102, 2, kRouterAddress, 2, 102, 1, 2, 3, aDefs_GetModelName(9), 0});
    expectDevice(devices[1], {0x108, 8, kRouterAddress, 8, 108, 2, 11, 0, aDefs_GetModelName(13), 0});
    expectDevice(devices[2], {0x252, 252, kRouterAddress, 252, 252, 3, 0, 1, aDefs_GetModelName(4), 0});
    for (const DeviceInfo& d : devices) {
        EXPECT_EQ(d.spec.type, USB);
        EXPECT_EQ(d.spec.routerSerialNumber, kRouterSerial);
    }
    EXPECT_EQ(devices[0].spec.model, 9);

    std::vector<int> probed;
    std::set<int> speeds;
    probes(*router, probed, speeds);
    std::vector<int> wanted;
    // Even addresses 2 through 252 without 6: 126 minus 1, so 125 probes in rising order.
    for (int a = 2; a <= 252; a += 2) {
        if (a != kRouterAddress) {
            wanted.push_back(a);
        }
    }
    EXPECT_EQ(probed, wanted) << "never 0, odd addresses, 254 or the router's own";
    // Every probe asked for the same speed, 3.
    EXPECT_EQ(speeds, std::set<int>{3});
    expectRoutingReleased();
    EXPECT_TRUE(display.messages.empty());

    const std::string text = log.text();
    // rfind at position 0 tests that the log begins with this text.
    EXPECT_EQ(text.rfind("Found Link Module", 0), 0u) << text;
    // 0x04 gets no answer, 0x08 answers and gives its serial, then the search goes on at 0x0a;
    // 0x06 is absent because the router's own address is not searched.
    EXPECT_NE(text.find("Searching Address 0x04\nSearching Address 0x08\nAttempt Connect on address: 0x08\n"
                        "Got Serial [0x00000108]\nSearching Address 0x0a\n"),
              std::string::npos)
        << text;
}

TEST_F(RoutedDevices, ModulesThatAnswerBadlyAreMarkedOrLeftOut)
{
    // Each fault sits on a module of its own, so one listing covers them all.
    struct Case {
        // The trace label naming the fault.
        const char* label;
        uint8_t address;
        // Applied after the module is added, since it targets the module at the given address.
        std::function<void(Emulator&, uint8_t)> fault;
        // Whether the module may appear at all: a module whose serial cannot be read is left out.
        bool listed;
        // 0 where the build reply had the wrong length, 100 plus the address where it was read.
        uint32_t build;
        // The code the refused read returned; a wrong-length build reply leaves it 0.
        int32_t error;
        // Whether the model name is expected, or an empty string.
        bool modelRead;
    } cases[] = {
        {"build reply of 5 bytes", 4, [](Emulator& e, uint8_t a) { e.setReplyResize(0x49, -1, a); }, true, 0, 0, true},
        {"build reply of 7 bytes", 10, [](Emulator& e, uint8_t a) { e.setReplyResize(0x49, 1, a); }, true, 0, 0, true},
        {"model refused", 12, [](Emulator& e, uint8_t a) { e.setError(3, EmulatorModule::kModel, 9, a); }, true, 112,
         9, false},
        {"serial number refused", 14,
         [](Emulator& e, uint8_t a) { e.setError(3, EmulatorModule::kSerialNumber, 9, a); }, false, 0, 0, false},
    };
    for (Case& c : cases) {
        // Serial and build follow the address: address 12 gives serial 0x10C and build 112.
        router->addModuleBehind(c.address, module(0, 0x100u + c.address, 13, aVersion_Pack(2, 11, 0), 100u + c.address));
        c.fault(*router, c.address);
    }

    const DeviceList devices = updater.Discover_MVLNetwork_Devices(kRouterSerial, USB);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DeviceInfo* found = nullptr;
        // Matched by routed address; if two entries shared one, the last would be checked.
        for (const DeviceInfo& d : devices) {
            if (d.routedModuleAddress == c.address) {
                found = &d;
            }
        }
        if (!c.listed) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->spec.serialNumber, 0x100u + c.address);
        EXPECT_EQ(found->buildNumber, c.build);
        EXPECT_EQ(found->error, c.error);
        // The version read comes before or apart from the faulted read, so it still shows 2.11.0.
        EXPECT_EQ(found->versionMinor, 11) << "the version is read all the same";
        EXPECT_EQ(found->modelName, c.modelRead ? aDefs_GetModelName(13) : "");
    }
    // Three healthy modules from SetUp at 2, 8 and 252, plus the three listed faulty ones at 4, 10
    // and 12; address 14 is missing.
    EXPECT_EQ(devices.size(), 6u) << "the healthy modules are all there";
    // The faults must not stop routing being handed back once.
    expectRoutingReleased();
}

TEST_F(RoutedDevices, RouterThatCannotServeGivesAnEmptyList)
{
    // a second router that refuses to route, and a third that cannot be opened
    auto refusing = plug(module(2, 0x0000AAAA, 4, aVersion_Pack(1, 0, 0), 1));
    // A module behind it, so a probe would find something if probing ever started.
    refusing->addModuleBehind(4, module(0, 0x0000AAA4, 4, aVersion_Pack(1, 0, 0), 1));
    // Setting routeToMe on this router fails with error 7.
    refusing->setError(3, EmulatorModule::kRouteToMe, 7);
    // Both extra routers sit at bus address 2; only their serials tell them apart.
    plug(module(2, 0x0000BBBB, 4, aVersion_Pack(1, 0, 0), 1), LIBUSB_ERROR_BUSY);

    struct Case {
        const char* label;
        uint32_t serial;
        // Matched against the whole message with regex_match.
        std::string message; // a pattern; empty: no message at all
    } cases[] = {
        {"router not found", 0x0000CCCC, ""},
        {"router cannot be connected", 0x0000BBBB, "E:Error -?[1-9][0-9]* on connectFromSpec"},
        {"router refuses to route", 0x0000AAAA, "E:Error 7 on route to me"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared per case so each check sees only the messages of its own listing.
        display.messages.clear();
        EXPECT_TRUE(updater.Discover_MVLNetwork_Devices(c.serial, USB).empty());
        if (c.message.empty()) {
            EXPECT_TRUE(display.messages.empty());
        } else {
            ASSERT_EQ(display.messages.size(), 1u);
            // The pattern accepts any nonzero code, so the test does not depend on which libusb
            // error the busy claim turns into.
            EXPECT_TRUE(std::regex_match(display.messages[0], std::regex(c.message))) << display.messages[0];
        }
        // Checked after every case: even a failed routed listing must close the router.
        EXPECT_EQ(fakeusb::openHandles(), 0);
    }
    // The refused attempt shows as a single 1 with no 0 after it.
    EXPECT_EQ(routeToMeHistory(*refusing), std::vector<uint8_t>{1}) << "nothing to hand back after a refusal";
    EXPECT_TRUE(requestsOf(*refusing, 8).empty()) << "no probing without routing";
}

TEST_F(RoutedDevices, LinkTypeIsFoundOverUsbWithoutAskingTheNetwork)
{
    updatertest::LogCapture log(Log::DEBUG_Network_Link);
    // Timed because the network search waits far longer than 1.5 seconds; finishing sooner shows
    // USB was asked first and answered.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_discover_link_type(kRouterSerial), USB);
    // the network search waits for silence much longer than this
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The serial appears in the log as eight upper-case hex digits.
    EXPECT_EQ(log.text(), "NETWORK: Found device [D272031D] via link type [1]\n");

    // and the routed listing finds its router that way too
    EXPECT_EQ(updater.Discover_MVLNetwork_Devices(kRouterSerial, 0).size(), 3u);
    expectRoutingReleased();
}

// ---- TCP/IP ------------------------------------------------------------------------------

using testkit::EthernetDevice;

// The program lists every device that answers: on a network of the test's own, where no user's
// device and no second run of the suite answers. The program runs there too (started from
// this thread).
class NetworkDevices : public UsbDevices {
protected:
    // Nothing below runs on a machine where the private network cannot be set up; the test is
    // skipped, not failed.
    void SetUp() override
    {
        UsbDevices::SetUp();
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
        // Both emulated devices and the responder bind to this one address, which the listing must
        // report back.
        network = net.address();
        first = std::make_unique<EthernetDevice>(network, module(6, 0x11223344, 4, aVersion_Pack(2, 10, 6), 99528558));
        second = std::make_unique<EthernetDevice>(network, module(8, 0x55667788, 13, aVersion_Pack(1, 2, 3), 42));
        // A port of 0 would mean the relay is not listening, and every later read would fail.
        ASSERT_NE(first->relay->port(), 0);
        ASSERT_NE(second->relay->port(), 0);
        responder = std::make_unique<testkit::DiscoveryResponder>(network);
        ASSERT_EQ(responder->error(), "");
        // Added in this order, which is the order the listings below expect.
        responder->addDevice(first->answer());
        responder->addDevice(second->answer());
        // The bracketed form the program prints in its address column.
        address = "[" + testkit::ipText(network) + "]";
    }

    // Takes the arguments by value, puts the built binary first and "-i" with the test directory
    // last, so the program works in the same directory as the in-process updater.
    testkit::ProcessResult runUpdater(std::vector<std::string> args)
    {
        args.insert(args.begin(), UPDATER_BINARY);
        args.insert(args.end(), {"-i", dir.path()});
        return testkit::runProcess(args);
    }

    testkit::PrivateNetwork net;
    uint32_t network = 0;
    std::string address;
    std::unique_ptr<EthernetDevice> first;
    std::unique_ptr<EthernetDevice> second;
    // The three devices stay null until SetUp has checked the network.
    std::unique_ptr<testkit::DiscoveryResponder> responder;
};

TEST_F(NetworkDevices, ListsEthernetDevicesAndUsbOnesFirstWhenBothAreAsked)
{
    // Filtered to the two test serials, so anything else answering discovery cannot change the
    // count.
    const DeviceList tcp = only(updater.Discover_Devices(TCPIP), {0x11223344, 0x55667788});
    ASSERT_EQ(tcp.size(), 2u);
    // Over the network the router equals the module for these devices: 6 and 6, 8 and 8.
    expectDevice(tcp[0], {0x11223344, 6, 6, 0, 99528558, 2, 10, 6, aDefs_GetModelName(4), 0});
    expectDevice(tcp[1], {0x55667788, 8, 8, 0, 42, 1, 2, 3, aDefs_GetModelName(13), 0});
    for (const DeviceInfo& d : tcp) {
        EXPECT_EQ(d.spec.type, TCPIP);
        EXPECT_EQ(d.spec.address, network);
    }
    // Reads go to the relay's port, which the discovery answer carries.
    EXPECT_EQ(tcp[0].spec.port, first->relay->port());

    // the first device is on USB as well: both links searched, USB first
    plug(module(6, 0x11223344, 4, aVersion_Pack(2, 10, 6), 99528558));
    const DeviceList both = only(updater.Discover_Devices(0), {0x11223344, 0x55667788});
    ASSERT_EQ(both.size(), 3u);
    // USB comes before the network, so the same device appears first as USB and again as TCPIP.
    EXPECT_EQ(both[0].spec.type, USB);
    EXPECT_EQ(both[0].spec.serialNumber, 0x11223344u);
    EXPECT_EQ(both[0].buildNumber, 99528558u);
    EXPECT_EQ(both[1].spec.type, TCPIP);
    EXPECT_EQ(both[1].spec.serialNumber, 0x11223344u);
    EXPECT_EQ(both[2].spec.serialNumber, 0x55667788u);
    EXPECT_TRUE(display.messages.empty());
}

TEST_F(NetworkDevices, FailedReadsLeaveTheirMark)
{
    struct Case {
        const char* label;
        std::function<void(Emulator&)> fault;
        Expected expected;
    } cases[] = {
        {"build reply of 5 bytes", [](Emulator& e) { e.setReplyResize(0x49, -1); },
         {0x7E000001, 2, 2, 0, 0, 2, 10, 6, "", 0}},
        {"build reply of 7 bytes", [](Emulator& e) { e.setReplyResize(0x49, 1); },
         {0x7E000002, 2, 2, 0, 0, 2, 10, 6, "", 0}},
        // the version is the first read: the link record keeps what discovery said
        {"version refused", [](Emulator& e) { e.setError(3, EmulatorModule::kVersion, 5); },
         {0x7E000003, 2, 2, 0, 4711, 0, 0, 0, "", 5}},
        {"router refused", [](Emulator& e) { e.setError(3, EmulatorModule::kRouter, 6); },
         {0x7E000004, 4, 2, 0, 4711, 2, 10, 6, "", 6}},
    };
    // Holds the faulty devices so they live until the listing below.
    std::vector<std::unique_ptr<EthernetDevice>> faulty;
    for (Case& c : cases) {
        // discovery says module 2; the device itself answers 4 where it gets that far
        auto device = std::make_unique<EthernetDevice>(network, module(4, c.expected.serial, 4, aVersion_Pack(2, 10, 6), 4711));
        c.fault(*device->emu);
        // A copy of the device's own answer with the module changed to 2, so discovery and the
        // device disagree.
        testkit::DiscoveryDevice answer = device->answer();
        answer.module = 2;
        responder->addDevice(answer);
        faulty.push_back(std::move(device));
        // Every case expects the model of 4, filled in here rather than in the table.
        c.expected.modelName = aDefs_GetModelName(4);
        // Where no read failed the device's own answer, 4, replaces discovery's 2 for module and
        // router; with the version refused both stay 2, with the router refused the module is
        // already 4 and the router stays 2.
        if (c.expected.error == 0) {
            c.expected.module = 4;
            c.expected.router = 4;
        }
    }

    // The four serials 0x7E000001 to 0x7E000004, so devices from SetUp and any others are filtered
    // out.
    std::set<uint32_t> serials;
    for (const Case& c : cases) {
        serials.insert(c.expected.serial);
    }
    const DeviceList devices = only(updater.Discover_Devices(TCPIP), serials);

    // Listing order is the order the answers were added to the responder, which is the table
    // order.
    ASSERT_EQ(devices.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        expectDevice(devices[i], cases[i].expected);
    }
}

TEST_F(NetworkDevices, ProgramListsTheNetwork)
{
    // Compares the whole of stdout: serials in eight hex digits, modules and routers in two, then
    // model, version with build, and address.
    const testkit::ProcessResult r = runUpdater({"-D", "-t", "TCP"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kBanner +
                         "Searching for Morvellan devices\n"
                         "Discovered Devices: (TCPIP)\n"
                         "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n"
                         "    11223344  06       06      Dravik         2.10.6 (99528558) " +
                         address +
                         "\n"
                         "    55667788  08       08      Pemmar         1.2.3 (42) " +
                         address + "\n");
}

// A discovery answer naming a port where nothing listens: the entry says it could not be
// read, with its address, and never passes for a device running firmware 0.0.0.
TEST_F(NetworkDevices, ProgramShowsADeviceItCouldNotReadAsAnError)
{
    // Binds a free port on the private address and closes it at once, so the port is known and
    // nothing listens there.
    uint16_t closedPort = 0;
    const int fd = testkit::listenOnLoopback(1, closedPort, network);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Advertises serial 0BADBEEF at the closed port next to the two working devices.
    responder->addDevice({0x0BADBEEF, 2, closedPort, 4});

    const testkit::ProcessResult r = runUpdater({"-D", "-t", "TCP"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Finds the start of the error line, which begins at a line start with the serial in place of
    // a version.
    const size_t at = r.out.find("\n    0BADBEEF  [Error (");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The line alone, without its leading newline and without the newline that ends it.
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    const std::string tail = "): Is someone else connected to this device?] " + address;
    // std::min keeps substr in range when the line is shorter than the expected tail; the whole
    // line is compared then and the check fails.
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
    // The unreadable device must not show the zero version and build of an empty record.
    EXPECT_EQ(r.out.find("0.0.0 (0)"), std::string::npos) << r.out;
}

TEST_F(NetworkDevices, ProgramListsTheModulesBehindANetworkRouter)
{
    // Modules behind the first network device at 2 and 10, so the routed listing goes through its
    // relay.
    first->emu->addModuleBehind(2, module(0, 0x00000102, 4, aVersion_Pack(1, 2, 3), 102));
    first->emu->addModuleBehind(10, module(0, 0x0000010A, 4, aVersion_Pack(2, 0, 17), 110));

    // Only the router's serial is given; the program has to find which link reaches it.
    const testkit::ProcessResult r = runUpdater({"-D", "-r", "11223344"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Module 0A and router 06: the routed address and the first device's address of 6.
    EXPECT_EQ(r.out, kBanner +
                         "Searching for Morvellan Network devices connected to 11223344\n"
                         "Discovered Devices: (Unknown)\n"
                         "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n"
                         "    00000102  02       06      Dravik         1.2.3 (102) " +
                         address +
                         "\n"
                         "    0000010A  0A       06      Dravik         2.0.17 (110) " +
                         address + "\n");
    // The program sets routing and hands it back once, like the in-process listing.
    EXPECT_EQ(routeToMeHistory(*first->emu), (std::vector<uint8_t>{1, 0}));
}

// Two programs listing the network at once each list every device: one waits for the other's
// turn at the reply port instead of taking half of the replies.
TEST_F(NetworkDevices, TwoProgramsAtOnceEachListEveryDevice)
{
    std::vector<std::string> lines;
    for (const auto& device : {first.get(), second.get()}) {
        // "\n", four spaces, eight hex digits and two spaces make 15 characters, plus the
        // terminating NUL: 16.
        char line[16];
        std::snprintf(line, sizeof line, "\n    %08X  ", device->answer().serial);
        lines.push_back(line);
    }
    // Devices that take a moment to answer: a second program would start listening before
    // the first one's answers came.
    responder->replyAfter(400);
    // Two rounds, so a turn left held by one run would break the next.
    for (int round = 0; round < 2; ++round) {
        // std::launch::async forces a thread of its own for each run, so the two programs really
        // run at the same time.
        auto one = std::async(std::launch::async, [this] { return runUpdater({"-D", "-t", "TCP"}); });
        auto other = std::async(std::launch::async, [this] { return runUpdater({"-D", "-t", "TCP"}); });
        // get waits for each run; both results must hold every line.
        for (const testkit::ProcessResult& r : {one.get(), other.get()}) {
            EXPECT_EQ(r.exitCode, 0) << "round " << round << ": " << r.err;
            for (const std::string& line : lines) {
                EXPECT_NE(r.out.find(line), std::string::npos) << "round " << round << ": " << r.out;
            }
        }
    }
}

// A discovery that could not take its turn at the reply port (here: the lock file is a
// planted symbolic link, refused at once) makes the engine say the network was not searched,
// whichever listing asked; one that searched, or needed no turn (USB), does not.
TEST_F(NetworkDevices, ADiscoveryRefusedItsTurnIsToldApartFromAnEmptyNetwork)
{
    // A lock file that is a symbolic link is refused at once, so the turn is never taken.
    const std::string lock = dir.file("turn.lock");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), lock.c_str()), 0);
    // Every discovery from here on uses the planted path until it is reset below.
    aDiscoveryTurn_SetPathForTesting(lock.c_str());
    // The first network device's serial, used as the router for the routed cases.
    const uint32_t router = first->answer().serial;
    const struct {
        const char* label;
        std::function<DeviceList()> list;
        bool refused;
    } cases[] = {
        {"network listing", [&] { return updater.Discover_Devices(TCPIP); }, true},
        {"USB listing", [&] { return updater.Discover_Devices(USB); }, false},
        {"both links", [&] { return updater.Discover_Devices(0); }, true},
        {"routed listing over the network", [&] { return updater.Discover_MVLNetwork_Devices(router, TCPIP); }, true},
        {"routed listing, link type searched", [&] { return updater.Discover_MVLNetwork_Devices(router, 0); }, true},
    };
    {
        // Kept for all cases; the refusal prints a line of the library's own each time.
        testkit::OutputCapture quiet; // the library's own line on the error stream
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_TRUE(c.list().empty());
            // The flag describes the last listing only: the USB case right after a refused network
            // case must read false.
            EXPECT_EQ(updater.Discovery_Refused(), c.refused);
        }
    }
    // nullptr brings back the default lock path.
    aDiscoveryTurn_SetPathForTesting(nullptr);
    // With the default path the network is searched again and the first device is found.
    EXPECT_FALSE(only(updater.Discover_Devices(TCPIP), {router}).empty());
    EXPECT_FALSE(updater.Discovery_Refused());
}

} // namespace
