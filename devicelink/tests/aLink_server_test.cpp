// A USB device served to several clients: aLink_CreateServer over the emulated device
// behind the fake libusb, a client in another process that finds the server by the
// loopback search, and Link with networking on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Link.h"
#include "ProcessRunner.h"
#include "ServerTestSupport.h"
#include "aDiscovery.h"
#include "aLinkTestSupport.h"
#include "aServer.h"

// ThreadSanitizer cannot see the synchronisation inside libzmq and CZMQ (lock-free queues
// between their own threads, in libraries built without it), so it reports their internal
// hand-overs as races. Those are not ours; races in our code still show.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}

using namespace servertest;
using linktest::LinkHolder;
using linktest::entryOf;
using linktest::take;
using linktest::waitUntil;
using Quorvane::Morvellan::Link;
using Quorvane::Morvellan::aEtherConfig;

namespace {

constexpr uint64_t kReplyMs = 5000;

bool isEcho(const aPacket* p, void*)
{
    return p->length >= 1 && p->data[0] == kEcho;
}

// One echo through a link; the reply's wire bytes, or nothing.
Bytes echoThrough(int32_t id, const Bytes& payload)
{
    Bytes data{kEcho};
    data.insert(data.end(), payload.begin(), payload.end());
    const aPacket request = linktest::packet(kAddress, data);
    if (aLink_PutPacket(id, &request) != aErrNone) {
        return {};
    }
    return take(aLink_AwaitFirst(id, isEcho, nullptr, kReplyMs));
}

bool echoes(Link& link, uint8_t value)
{
    uint8_t buffer[28] = {kEcho, value};
    uint8_t length = 2;
    return link.sendPacket(kAddress, kEcho, 1, &value) == aErrNone &&
           link.receivePacket(kAddress, buffer, &length, buffer) == aErrNone && length == 2 && buffer[1] == value;
}

// The USB link a client link made by aLink_CreateServer serves; 0 when there is none.
int32_t usbLinkOf(int32_t client)
{
    const auto entry = entryOf(client);
    return entry ? entry->linkedId : 0;
}

class ServedUsbTest : public ::testing::Test {
protected:
    std::shared_ptr<Emulator> emu = servedEmulator();
    PluggedDevice device{emu};
};

TEST_F(ServedUsbTest, CreateServerGivesAClientLinkAndDestroyingItTakesEverythingDown)
{
    uint16_t port = 0;
    uint32_t address = 0;
    int32_t client = aLink_CreateServer(kSerial, &port, &address, true);
    ASSERT_NE(client, 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(address, kLoopback);

    const int32_t usb = usbLinkOf(client);
    ASSERT_NE(usb, 0);
    const auto usbEntry = entryOf(usb);
    ASSERT_TRUE(usbEntry);
    EXPECT_EQ(usbEntry->type, aLINK_TYPE_USB);
    EXPECT_NE(usbEntry->server, nullptr);
    EXPECT_EQ(entryOf(client)->type, aLINK_TYPE_CLIENT);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 1);

    EXPECT_EQ(echoThrough(client, {'c', 1}), echoFrame({'c', 1}));
    RawClient other(port);
    ASSERT_TRUE(other.send(echoFrame({'o', 1})));
    EXPECT_EQ(other.receive(static_cast<int>(kReplyMs)), std::optional<Bytes>(echoFrame({'o', 1})));

    // Served devices are reached through the server only.
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0);
    // The server learnt the model from the device and can be found by its serial number.
    linkSpec* found = aDiscovery_FindModule(AETHER, kSerial, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->port, port);
    EXPECT_EQ(found->model, emu->options().model);
    aLinkSpec_Destroy(&found);

    ASSERT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_EQ(aLink_GetStatus(usb), aLINK_STATUS_NO_STREAM);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
    ASSERT_TRUE(other.send(echoFrame({'o', 2})));
    EXPECT_EQ(other.receive(300), std::nullopt);
}

TEST_F(ServedUsbTest, CreateServerWithoutItsArgumentsOrItsDeviceMakesNothing)
{
    uint16_t port = 0;
    uint32_t address = 0;
    struct Case {
        const char* what;
        uint32_t serial;
        uint16_t* port;
        uint32_t* address;
    };
    const Case cases[] = {
        {"no port", kSerial, nullptr, &address},
        {"no address", kSerial, &port, nullptr},
        {"no such device", kSerial + 1, &port, &address},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aLink_CreateServer(c.serial, c.port, c.address, true), 0) << c.what;
        EXPECT_EQ(testkit::fakeusb::openHandles(), 0) << c.what;
    }
    EXPECT_EQ(address, 0u);
}

TEST_F(ServedUsbTest, AFailedCreateLeavesAnotherUsersLinkAsItWas)
{
    LinkHolder other(aLink_CreateUSB(kSerial)); // networking off, by another user
    ASSERT_NE(other, 0);
    emu->setCommandSilent(3, true); // the model never comes

    uint16_t port = 0;
    uint32_t address = 0;
    EXPECT_EQ(aLink_CreateServer(kSerial, &port, &address, true), 0);

    const auto entry = entryOf(other);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->server, nullptr);
    EXPECT_EQ(entry->useCount, 1);
    EXPECT_EQ(aLink_GetStatus(other), aLINK_STATUS_SYNCED);
    EXPECT_EQ(echoThrough(other, {'u'}), echoFrame({'u'}));
    EXPECT_EQ(testkit::fakeusb::openHandles(), 1);
    LinkHolder again(aLink_CreateUSB(kSerial));
    EXPECT_EQ(again, other);
}

TEST_F(ServedUsbTest, ClientsInTwoProcessesEachGetOnlyTheirOwnReplies)
{
    uint16_t port = 0;
    uint32_t address = 0;
    LinkHolder client(aLink_CreateServer(kSerial, &port, &address, true));
    ASSERT_NE(client, 0);

    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", kSerial);
    constexpr int kPeerRequests = 60;
    auto peer = std::async(std::launch::async, [&] {
        return testkit::runProcess({SERVER_CLIENT_PEER, serial, std::to_string(kPeerRequests)});
    });
    // Ours keep going for as long as the peer runs, so the two streams of requests meet
    // at the server.
    int ours = 0;
    while (peer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && ours < 100000) {
        const Bytes payload{'T', static_cast<uint8_t>(ours >> 8), static_cast<uint8_t>(ours)};
        ASSERT_EQ(echoThrough(client, payload), echoFrame(payload)) << ours;
        ++ours;
    }
    const testkit::ProcessResult result = peer.get();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("60 replies, all its own"), std::string::npos) << result.out;

    // The device got the peer's requests in among ours.
    std::vector<char> tags;
    for (const Bytes& request : requestsSeen(*emu)) {
        if (request.size() > 3 && request[2] == kEcho) {
            tags.push_back(static_cast<char>(request[3]));
        }
    }
    const auto firstPeer = std::find(tags.begin(), tags.end(), 'P');
    const auto lastPeer = std::find(tags.rbegin(), tags.rend(), 'P').base();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 'P'), kPeerRequests);
    EXPECT_NE(std::find(firstPeer, lastPeer, 'T'), lastPeer) << "no request of ours between the peer's";
}

TEST_F(ServedUsbTest, LinksWithNetworkingServeTheDeviceOrFindItsServerByFallingBack)
{
    // No server yet: the search for one finds nothing and falls back to USB, which with
    // networking on serves the device.
    Link first("first");
    ASSERT_EQ(first.discoverAndConnect(AETHER, kSerial, 0), aErrNone);
    linkSpec held{};
    ASSERT_EQ(first.getLinkSpecifier(&held), aErrNone);
    EXPECT_EQ(held.type, USB);
    aEtherConfig config;
    ASSERT_EQ(first.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0);
    EXPECT_EQ(config.address, kLoopback);
    EXPECT_TRUE(echoes(first, 1));

    // The device is served already: USB is refused and the second falls back to the
    // server.
    Link second("second");
    ASSERT_EQ(second.discoverAndConnect(USB, kSerial, 0), aErrNone);
    linkSpec spec{};
    ASSERT_EQ(second.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, AETHER);
    EXPECT_EQ(spec.serialNumber, kSerial);
    EXPECT_EQ(spec.port, config.port);
    EXPECT_TRUE(echoes(second, 2));
    EXPECT_TRUE(echoes(first, 3));

    EXPECT_EQ(second.disconnect(), aErrNone);
    EXPECT_TRUE(echoes(first, 4));
    EXPECT_EQ(first.disconnect(), aErrNone);
    EXPECT_EQ(testkit::fakeusb::openHandles(), 0);
}

} // namespace
