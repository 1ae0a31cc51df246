// Module against an emulated device over loopback TCP: connecting, address adoption,
// disconnect and reconnect, routed access behind a routing module, the echo test and the
// entity-inventory queries.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModuleTestSupport.h"
#include "OutputCapture.h"
#include "SystemClass.h"
#include "aDebug.h"

using namespace moduletest;
using Quorvane::Morvellan::SystemClass;

namespace {

// Command byte of the echo request. requestsOf filters the emulator's recorded requests by it, and
// scripted replies must begin with it.
constexpr uint8_t kEcho = 23;
// Command byte of the entity-inventory queries. Every inventory request and every well-formed
// reply starts with it.
constexpr uint8_t kInventory = 73;
// Value getStatus reports while the module holds no link: before any connect, after a refused
// connect and after disconnect. A connected module reports 2 instead.
constexpr int32_t kStatusNoLink = 8;

// Turns the debug groups on for a scope, and back off.
class DebugBits {
public:
    // The debug flag and level are process-wide globals, so every Module in the process prints
    // while one of these lives.
    explicit DebugBits(uint32_t bits)
    {
        aMorvellanDebuggingEnable = true;
        aMorvellanDebuggingLevel = bits;
    }
    // Resets to off and zero rather than to the values found on entry, so a nested DebugBits
    // ending turns debugging off for the outer scope too.
    ~DebugBits()
    {
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
    }
};

// Reads the serial number through a SystemClass bound to the module at index 0, which proves a
// full request/reply over the module's current link. On failure the EXPECT is recorded and the
// untouched 0 is returned, so the caller's comparison fails as well.
uint32_t serialThrough(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    return serial;
}

// ---------------------------------------------------------------------------------------
// Connecting

TEST(ModuleConnect, AdoptsTheAnsweringAddressOnlyInNetworkingMode)
{
    // One row per constructor address and networking flag, paired with the device's own address
    // and the address expected after connecting.
    struct Case {
        const char* name;
        uint8_t deviceAddress;
        uint8_t constructed;
        bool networking;
        uint8_t expected;
    };
    // Worked rows: device at 6, constructed as 2 with networking, ends at 6. The same pair without
    // networking stays 2. Constructed as 0 with networking, it takes the device's 4.
    const Case cases[] = {
        {"networking adopts the device's address", 6, 2, true, 6},
        {"networking keeps an address that answers", 6, 6, true, 6},
        {"without networking the address stays", 6, 2, false, 2},
        {"address 0 learns the device's", 4, 0, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator::Options options;
        options.address = c.deviceAddress;
        auto emu = std::make_shared<Emulator>(options);
        testkit::EmulatorTcpListener listener(*emu);
        // Three-argument form: the address, the networking flag, then 0.
        Module module(c.constructed, c.networking, 0);
        ASSERT_EQ(module.setConfig(directConfig()), aErrNone);

        ASSERT_EQ(module.connectFromSpec(tcpSpec(listener)), aErrNone);
        EXPECT_TRUE(module.isConnected());
        // 2 is the status of a running link, the counterpart of kStatusNoLink.
        EXPECT_EQ(module.getStatus(), 2);
        EXPECT_EQ(module.getModuleAddress(), c.expected);
        // The address query is the link-level [0xAD][0], asked only in networking mode.
        EXPECT_EQ(emu->count(Emulator::kindIs(Emulator::Kind::Sync)) > 0, c.networking);
    }
}

// The two-argument module behaves like networking mode: constructed as 2, it ends with the
// device's 8.
TEST(ModuleConnect, TheTwoConstructorsDifferInNetworkingModeOnly)
{
    auto emu = std::make_shared<Emulator>(Emulator::Options{.address = 8});
    testkit::EmulatorTcpListener listener(*emu);
    Module module(2, 0);
    EXPECT_EQ(module.getModuleAddress(), 2);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(module.connectFromSpec(tcpSpec(listener)), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 8);
}

// A module that never connected refuses with distinct codes: aErrNotFound for a missing specifier,
// aErrParam for null outputs, aErrConfiguration for reconnect, aErrConnection for device traffic.
// Disconnect still succeeds.
TEST(ModuleConnect, WithoutALinkEverythingIsRefusedQuietly)
{
    Module module(2, false, 0);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kStatusNoLink);
    linkSpec spec{};
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(module.getLinkSpecifier(nullptr), aErrParam);
    EXPECT_EQ(module.getConfig(nullptr), aErrParam);
    // Nothing to reconnect to.
    EXPECT_EQ(module.reconnect(), aErrConfiguration);
    EXPECT_EQ(module.disconnect(), aErrNone);
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(module.debug(data, sizeof data), aErrConnection);
    uint8_t quantity = 9;
    EXPECT_EQ(module.classQuantity(3, &quantity), aErrConnection);
    EXPECT_EQ(module.hasUEI(3, 1, 0, 0x40), aErrConnection);
}

// A serial number of 0 is refused with aErrParam for every link type. Status stays no-link and no
// specifier is stored, so nothing was attempted.
TEST(ModuleConnect, SerialNumberZeroIsRefusedBeforeAnyDiscovery)
{
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    for (linkType type : {USB, TCPIP, SERIAL, AETHER}) {
        EXPECT_EQ(module.connect(type, 0), aErrParam);
    }
    EXPECT_EQ(module.getStatus(), kStatusNoLink);
    linkSpec spec{};
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
}

TEST(ModuleConnect, ADeviceThatIsNotThereIsAConnectionError)
{
    // A port held by a socket that does not listen: refused, and nobody else can take it.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // Port 0 in the bound address lets the kernel pick a free port. getsockname then writes the
    // chosen port back into local.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &size), 0);
    linkSpec spec{};
    spec.type = TCPIP;
    // sin_addr is already in network order and is stored as is. The port is turned to host order
    // because spec.port is compared with listener ports in host order elsewhere.
    spec.address = local.sin_addr.s_addr;
    spec.port = ntohs(local.sin_port);
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    // The holder is bound but not listening, so the TCP connect is refused and surfaces as
    // aErrConnection, not a timeout.
    EXPECT_EQ(module.connectFromSpec(spec), aErrConnection);
    EXPECT_FALSE(module.isConnected());
    ::close(holder);
    // The failed attempt leaves nothing behind that would refuse the next one.
    auto emu = std::make_shared<Emulator>();
    testkit::EmulatorTcpListener listener(*emu);
    // The same module, after a failed connect, can still connect to a live listener.
    EXPECT_EQ(module.connectFromSpec(tcpSpec(listener)), aErrNone);
}

// Uses the fixture's connected module, emu and listener. A second connect is aErrBusy and a
// reconnect while connected is aErrConnection; both keep the existing link.
TEST_F(ConnectedModule, ConnectingAgainIsBusyAndLeavesTheLinkAlone)
{
    auto other = std::make_shared<Emulator>();
    testkit::EmulatorTcpListener otherListener(*other);

    EXPECT_EQ(module.connectFromSpec(tcpSpec(otherListener)), aErrBusy);
    EXPECT_EQ(module.reconnect(), aErrConnection);
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    // The specifier still names the fixture's listener, not the other one.
    EXPECT_EQ(spec.port, listener->port());
    EXPECT_EQ(serialThrough(module), emu->options().serial);
    // Counted only after an exchange: the listener's thread accepts a connection some time
    // after the kernel completed it.
    EXPECT_EQ(listener->acceptCount(), 1u);
    EXPECT_EQ(otherListener.acceptCount(), 0u);
}

// setConfig is refused with aErrPermission while connected. The held config is the one set before
// connecting, whose enabled and fallback are both false.
TEST_F(ConnectedModule, ConfigCannotChangeWhileConnected)
{
    aEtherConfig config;
    EXPECT_EQ(module.setConfig(config), aErrPermission);
    aEtherConfig held;
    ASSERT_EQ(module.getConfig(&held), aErrNone);
    EXPECT_FALSE(held.enabled);
    EXPECT_FALSE(held.fallback);
}

// After disconnect the module reports no link but keeps its specifier, which is what reconnect
// uses.
TEST_F(ConnectedModule, DisconnectKeepsTheSpecifierAndReconnectMakesANewLink)
{
    ASSERT_EQ(module.disconnect(), aErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), kStatusNoLink);
    // The device sees the link go: forced routing is turned off again.
    EXPECT_TRUE(testkit::waitFor([&] {
        // The emulator records force-route changes on its own thread, so the last entry is polled
        // for up to 2000 ms until it reads 0.
        const auto history = emu->forceRouteHistory();
        return !history.empty() && history.back() == 0;
    }, 2000));
    // A second disconnect on an already disconnected module still returns aErrNone.
    EXPECT_EQ(module.disconnect(), aErrNone);

    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, TCPIP);
    EXPECT_EQ(spec.port, listener->port());

    // Reconnect opens a fresh TCP connection from the kept specifier, so the listener must see a
    // second accept.
    ASSERT_EQ(module.reconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_TRUE(listener->waitForAccepts(2, 2000));
    EXPECT_EQ(serialThrough(module), emu->options().serial);
}

// ---------------------------------------------------------------------------------------
// Learning the module address (networking mode)

// Answers the address query from the n-th one on.
void answerSyncFrom(Emulator& emu, size_t n, std::thread& helper)
{
    // Answering starts off, so the first queries go unanswered until the helper switches it on.
    emu.setAnswerSync(false);
    // The thread holds emu by reference, so the caller must join it before the emulator is
    // destroyed.
    helper = std::thread([&emu, n] {
        // Waits until n - 1 queries have arrived, then turns answering on, so the n-th query is
        // the first answered. With n = 3, two queries go unanswered. If the count is never reached
        // within 10000 ms, answering stays off. Callers pass only non-zero n.
        if (emu.waitForCount(Emulator::kindIs(Emulator::Kind::Sync), n - 1, 10000)) {
            emu.setAnswerSync(true);
        }
    });
}

TEST(ModuleAutoNetwork, AModuleThatAnswersLateIsAdoptedOneThatNeverAnswersIsNot)
{
    struct Case {
        const char* name;
        // 0 means answering is never turned on; any other value is the first query that gets an
        // answer.
        size_t answersFrom; // 0: never
        aErr expected;
        uint8_t address;
        bool debugLine;
    };
    // "Never answers" ends in aErrNotReady, keeps the constructed address 2 and prints the
    // autoNetwork failure line. The late answer adopts the device's 6 silently.
    const Case cases[] = {
        {"answers the third query", 3, aErrNone, 6, false},
        {"never answers", 0, aErrNotReady, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto emu = std::make_shared<Emulator>(Emulator::Options{.address = 6});
        testkit::EmulatorTcpListener listener(*emu);
        std::thread helper;
        if (c.answersFrom != 0) {
            answerSyncFrom(*emu, c.answersFrom, helper);
        } else {
            emu->setAnswerSync(false);
        }
        Module module(2, true, 0);
        ASSERT_EQ(module.setConfig(directConfig()), aErrNone);

        // Preset to a code connect is not expected to return, so a skipped assignment shows up as
        // a mismatch.
        aErr result = aErrUnknown;
        std::string output;
        {
            // Debug output and capture live only in this inner scope, so only connect's printing
            // is captured, and debugging is off again before the checks.
            DebugBits debug(aDEBUG_AUTONET);
            testkit::OutputCapture capture;
            result = module.connectFromSpec(tcpSpec(listener));
            // Read before the capture is destroyed at the end of the scope.
            output = capture.out();
        }
        // Joined only when a helper was started. Joining before the checks ensures the thread no
        // longer touches emu when the loop iteration destroys it.
        if (helper.joinable()) {
            helper.join();
        }
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(module.getModuleAddress(), c.address);
        // The link itself is up either way.
        EXPECT_TRUE(module.isConnected());
        EXPECT_EQ(output.find("BOO! Failed to autoNetwork") != std::string::npos, c.debugLine) << output;
        const size_t queries = emu->count(Emulator::kindIs(Emulator::Kind::Sync));
        // When answers start at the n-th query, exactly n queries are sent. When none comes, the
        // module gives up after 4.
        EXPECT_EQ(queries, c.answersFrom != 0 ? c.answersFrom : 4u);
    }
}

// ---------------------------------------------------------------------------------------
// Routed access: a module behind a routing module shares the router's link

class RoutedModule : public ::testing::Test {
protected:
    // The modules behind the router must be added before the listener exists, so the first
    // accepted link already reaches them.
    void SetUp() override
    {
        emu->addModuleBehind(4, Emulator::Options{.serial = 0x104});
        emu->addModuleBehind(6, Emulator::Options{.serial = 0x106});
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
        ASSERT_EQ(router.setConfig(directConfig()), aErrNone);
        ASSERT_EQ(router.connectFromSpec(tcpSpec(*listener)), aErrNone);
    }

    // Declared before listener and router, so it is built first and destroyed last.
    std::shared_ptr<Emulator> emu = std::make_shared<Emulator>();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    // Constructed with address 0 in networking mode, so it learns the emulator's address on
    // connect; the test asserts that address is 2.
    Module router{0, true, 0};
};

TEST_F(RoutedModule, ModulesBehindTheRouterAreReachedThroughItsLink)
{
    // Confirms the router learned the emulator's address, 2, before modules are routed through it.
    ASSERT_EQ(router.getModuleAddress(), 2);
    // Made in networking mode: the takeover turns it off, so the address stays.
    Module first(4, true, 0);
    Module second(6, false, 0);
    // Taking over the router's connected link needs no config or connect of its own.
    ASSERT_EQ(first.connectThroughLinkModule(&router), aErrNone);
    ASSERT_EQ(second.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(first.isConnected());
    EXPECT_EQ(first.getModuleAddress(), 4);
    EXPECT_EQ(second.getModuleAddress(), 6);

    EXPECT_EQ(serialThrough(first), 0x104u);
    EXPECT_EQ(serialThrough(second), 0x106u);
    EXPECT_EQ(serialThrough(router), emu->options().serial);
    // One accept in total: every routed module uses the router's single TCP connection.
    EXPECT_EQ(listener->acceptCount(), 1u);

    // One module leaving does not take the shared link from the others.
    ASSERT_EQ(first.disconnect(), aErrNone);
    // Only the routed module's disconnect is undone; the router and the other routed module keep
    // their link.
    EXPECT_TRUE(router.isConnected());
    EXPECT_TRUE(second.isConnected());
    EXPECT_EQ(serialThrough(second), 0x106u);

    // No address query after the takeover, nor after a reconnect of the routed module.
    const size_t queries = emu->count(Emulator::kindIs(Emulator::Kind::Sync));
    // The count was taken just before this reconnect. It must not grow, and the address stays 4.
    ASSERT_EQ(first.reconnect(), aErrNone);
    EXPECT_EQ(first.getModuleAddress(), 4);
    EXPECT_EQ(emu->count(Emulator::kindIs(Emulator::Kind::Sync)), queries);
    EXPECT_EQ(serialThrough(first), 0x104u);
}

TEST_F(RoutedModule, TheRoutedSpecifierFollowsTheRoutersConfiguration)
{
    // Router config enabled or not, and the link type the routed module's specifier must then
    // carry.
    struct Case {
        const char* name;
        bool routerDirect;
        int32_t type;
    };
    // With the sharing server enabled the routed module becomes a client of the router's
    // link; without, it names the same device and the link table shares the link.
    const Case cases[] = {
        {"direct router", true, TCPIP},
        {"sharing router", false, AETHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh emulator per case keeps the listener's accept count at exactly one per router.
        auto emu2 = std::make_shared<Emulator>();
        emu2->addModuleBehind(4, Emulator::Options{.serial = 0x204});
        testkit::EmulatorTcpListener listener2(*emu2);
        Module router2(2, false, 0);
        aEtherConfig config = directConfig();
        // enabled switches the sharing server on for the "sharing router" case only.
        config.enabled = !c.routerDirect;
        config.port = 9123;
        ASSERT_EQ(router2.setConfig(config), aErrNone);
        // Connected from a specifier, so no sharing server is made for the router itself.
        ASSERT_EQ(router2.connectFromSpec(tcpSpec(listener2)), aErrNone);

        Module behind(4, false, 0);
        ASSERT_EQ(behind.connectThroughLinkModule(&router2), aErrNone);
        linkSpec spec{};
        ASSERT_EQ(behind.getLinkSpecifier(&spec), aErrNone);
        EXPECT_EQ(spec.type, c.type);
        // An AETHER specifier carries the config's address and sharing port 9123. A TCPIP
        // specifier carries the router's own listener port.
        if (c.type == AETHER) {
            EXPECT_EQ(spec.address, config.address);
            EXPECT_EQ(spec.port, 9123);
        } else {
            EXPECT_EQ(spec.port, listener2.port());
        }
        aEtherConfig copied;
        // The routed module copies the router's config along with the link, as the enabled flag
        // shows.
        ASSERT_EQ(behind.getConfig(&copied), aErrNone);
        EXPECT_EQ(copied.enabled, config.enabled);
        EXPECT_EQ(serialThrough(behind), 0x204u);
        // One accept either way: the routed module never opens a second TCP connection.
        EXPECT_EQ(listener2.acceptCount(), 1u);
    }
}

TEST_F(RoutedModule, RefusalsLeaveTheModuleUntouched)
{
    Module behind(4, false, 0);
    // A null router is aErrInitialization, the same code as a router whose link is gone.
    EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);

    // A router that was never connected has no specifier.
    Module neverConnected(2, false, 0);
    // A router that never connected has no specifier: aErrNotFound.
    EXPECT_EQ(behind.connectThroughLinkModule(&neverConnected), aErrNotFound);

    // One that was connected and let go has a specifier but no link.
    Module letGo(2, false, 0);
    ASSERT_EQ(letGo.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(letGo.connectFromSpec(tcpSpec(*listener)), aErrNone);
    ASSERT_EQ(letGo.disconnect(), aErrNone);
    // The disconnected router still has a specifier but no running link, so the takeover is
    // refused with aErrInitialization.
    EXPECT_EQ(behind.connectThroughLinkModule(&letGo), aErrInitialization);
    EXPECT_FALSE(behind.isConnected());

    // Already connected: nothing changes, not even the specifier.
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    linkSpec before{};
    ASSERT_EQ(behind.getLinkSpecifier(&before), aErrNone);
    auto emu2 = std::make_shared<Emulator>();
    testkit::EmulatorTcpListener listener2(*emu2);
    Module otherRouter(2, false, 0);
    ASSERT_EQ(otherRouter.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(otherRouter.connectFromSpec(tcpSpec(listener2)), aErrNone);
    // Already connected, a takeover through another router still returns aErrNone but changes
    // nothing.
    EXPECT_EQ(behind.connectThroughLinkModule(&otherRouter), aErrNone);
    linkSpec after{};
    ASSERT_EQ(behind.getLinkSpecifier(&after), aErrNone);
    EXPECT_EQ(after.port, before.port);
    // 0x104 is the module behind the fixture's router, so traffic still goes over the first
    // router's link.
    EXPECT_EQ(serialThrough(behind), 0x104u);
}

TEST_F(RoutedModule, ALinkThatWentDownIsGivenBackBeforeTheTakeover)
{
    // The module first reaches a device of its own, which then goes away: its link is
    // still held, but no longer running.
    auto lost = std::make_shared<Emulator>(Emulator::Options{.address = 4});
    // Held by pointer so the listener can be destroyed in mid-test, which drops the device.
    auto lostListener = std::make_unique<testkit::EmulatorTcpListener>(*lost);
    Module behind(4, false, 0);
    ASSERT_EQ(behind.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(behind.connectFromSpec(tcpSpec(*lostListener)), aErrNone);
    lostListener.reset();
    // Link loss is noticed asynchronously, so it is polled for up to 3000 ms.
    ASSERT_TRUE(testkit::waitFor([&] { return !behind.isConnected(); }, 3000));
    // Not the no-link status: the dead link is still held, which the takeover must release first.
    EXPECT_NE(behind.getStatus(), kStatusNoLink);

    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(behind.isConnected());
    EXPECT_EQ(serialThrough(behind), 0x104u);
    // Leaving again gives back the router's link only once: the router keeps it.
    ASSERT_EQ(behind.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(serialThrough(router), emu->options().serial);
}

// ---------------------------------------------------------------------------------------
// Echo test

TEST_F(ConnectedModule, EchoComesBackByteForByte)
{
    struct Case {
        const char* name;
        size_t length;
        aErr expected;
    };
    // 27 payload bytes are the most a single echo can carry. 28 is refused with aErrParam before
    // anything is sent.
    const Case cases[] = {
        {"nothing", 0, aErrNone},
        {"one byte", 1, aErrNone},
        {"the most a packet carries", 27, aErrNone},
        {"one byte too many", 28, aErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(c.length);
        for (size_t i = 0; i < data.size(); ++i) {
            // Each byte differs (0xA0 to 0xBA for 27 bytes), so a reordered or shifted echo would
            // not match.
            data[i] = static_cast<uint8_t>(0xA0 + i);
        }
        // Every length here fits the uint8_t parameter, so the cast drops nothing.
        EXPECT_EQ(module.debug(data.data(), static_cast<uint8_t>(data.size())), c.expected);
    }
    // Only the three that could be sent reached the device.
    const auto sent = requestsOf(*emu, kEcho);
    // The zero-length echo is sent too; only the 28-byte case stops before sending.
    ASSERT_EQ(sent.size(), 3u);
    // The third recorded request is the 27-byte one: the command byte plus 27 payload bytes makes
    // 28.
    EXPECT_EQ(sent[2].size(), 28u);
}

TEST_F(ConnectedModule, AnEchoThatDiffersIsAnIOError)
{
    struct Case {
        const char* name;
        Bytes reply;
        aErr expected;
    };
    // The reply must be the command byte followed by exactly the sent bytes. One missing, extra or
    // changed byte is aErrIO.
    const Case cases[] = {
        {"one byte short", {kEcho, 1, 2}, aErrIO},
        {"one byte long", {kEcho, 1, 2, 3, 4}, aErrIO},
        {"a byte changed", {kEcho, 1, 9, 3}, aErrIO},
        {"the same", {kEcho, 1, 2, 3}, aErrNone},
    };
    const uint8_t data[] = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration replaces the scripted reply, so only the current case's bytes come back.
        emu->onCommand(kEcho, scripted({c.reply}));
        EXPECT_EQ(module.debug(data, sizeof data), c.expected);
    }
}

TEST_F(ConnectedModule, AnEchoThatNeverComesIsATimeout)
{
    emu->setCommandSilent(kEcho, true);
    const uint8_t data[] = {1};
    // With the device silent, debug returns aErrTimeout rather than aErrIO.
    EXPECT_EQ(module.debug(data, sizeof data), aErrTimeout);
}

// ---------------------------------------------------------------------------------------
// Entity inventory (command 73)

TEST_F(ConnectedModule, InventoryQueriesGiveTheDevicesAnswers)
{
    // Class 8 gets 2 entities, and entity 1 of class 8 gets subclass quantity 5 and group 7.
    emu->device().setClassQuantity(8, 2);
    emu->device().setSubClassQuantity(8, 1, 5);
    emu->device().setEntityGroup(8, 1, 7);

    uint8_t value = 0xFF;
    EXPECT_EQ(module.classQuantity(3, &value), aErrNone);
    // Class 3 was not set here and reports the emulator's default of 1.
    EXPECT_EQ(value, 1);
    EXPECT_EQ(module.classQuantity(8, &value), aErrNone);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(module.classQuantity(0x5F, &value), aErrNone);
    // A class the device does not know reports a quantity of 0, not an error.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(module.subClassQuantity(8, 1, &value), aErrNone);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(module.entityGroup(8, 1, &value), aErrNone);
    EXPECT_EQ(value, 7);

    // hasUEI's result is the device's own answer.
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x40), aErrNone);     // the serial number can be read
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x80), aErrPermission); // but not written
    // Index 1 of the same option is past the end: aErrIndexRange.
    EXPECT_EQ(module.hasUEI(3, 9, 1, 0x40), aErrIndexRange);
    // Entity 5 of class 8 does not exist, since class 8 holds 2: aErrInvalidEntity.
    EXPECT_EQ(module.hasUEI(8, 0, 5, 0x40), aErrInvalidEntity);

    // The first inventory request, for classQuantity(3), is three bytes: the command, query kind 4
    // and the class.
    EXPECT_EQ(requestsOf(*emu, kInventory).front(), (Bytes{kInventory, 4, 3}));
    // Index 5 is the first hasUEI, after three class quantities, one subclass quantity and one
    // group. It carries kind 1, class, entity, index and flags.
    EXPECT_EQ(requestsOf(*emu, kInventory)[5], (Bytes{kInventory, 1, 3, 9, 0, 0x40}));
}

TEST_F(ConnectedModule, HasUEIRefusesFlagsOtherThanOneDirection)
{
    // Only 0x00 and a single direction bit (0x40 or 0x80) pass. Other bits and both directions
    // together are refused.
    for (uint8_t flags : {0x01, 0x20, 0x3F, 0xC0, 0xC1}) {
        SCOPED_TRACE(static_cast<int>(flags));
        EXPECT_EQ(module.hasUEI(3, 9, 0, flags), aErrParam);
    }
    EXPECT_EQ(module.hasUEI(3, 9, 0, 0x00), aErrNone);
    // Exactly one request reached the device, so every refused flag was rejected before sending.
    EXPECT_EQ(requestsOf(*emu, kInventory).size(), 1u);
}

TEST_F(ConnectedModule, InventoryRepliesOfAnotherShapeAreUnknown)
{
    struct Case {
        const char* name;
        Bytes reply;
    };
    // A well-formed reply is four bytes: command, query kind 4, the same class, then the count.
    // Each row breaks one of these.
    const Case cases[] = {
        {"one byte short", {kInventory, 4}},
        {"one byte long", {kInventory, 4, 3, 1, 0}},
        {"another query's reply", {kInventory, 5, 3, 1}},
        {"another command's count", {kInventory, 4, 8, 1}},
        {"the device's error reply", {kInventory, 0x84, aErrParam}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->onCommand(kInventory, scripted({c.reply}));
        uint8_t quantity = 0xFF;
        // Every malformed reply is aErrUnknown and zeroes the output, rather than leaving the
        // preset 0xFF.
        EXPECT_EQ(module.classQuantity(3, &quantity), aErrUnknown);
        EXPECT_EQ(quantity, 0);
    }
    // A null output is refused with aErrParam.
    EXPECT_EQ(module.classQuantity(3, nullptr), aErrParam);
    emu->setCommandSilent(kInventory, true);
    uint8_t group = 0;
    // With the command silent, the inventory query times out.
    EXPECT_EQ(module.entityGroup(3, 0, &group), aErrTimeout);
}

} // namespace
