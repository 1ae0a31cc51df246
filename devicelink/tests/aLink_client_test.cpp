// Links to a sharing server (type 4) over the client stream, against a test ROUTER that
// plays the server with a device behind it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "RouterPeer.h"
#include "aLinkTestSupport.h"

// ThreadSanitizer cannot see the synchronisation inside libzmq and CZMQ (lock-free queues
// between their own threads, in libraries built without it), so it reports their internal
// hand-overs as races. Those are not ours; races in our code still show.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}

using namespace linktest;

namespace {

using testkit::RouterPeer;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint8_t kEcho = 0x30;

bool isEchoReply(const aPacket* p, void*)
{
    return p->length >= 2 && p->data[0] == kEcho;
}

// The device behind the server answers [address][2][0x30, v] with [address][2][0x30, v + 1].
RouterPeer::Handler echoDevice()
{
    return [](const Bytes& frame) {
        if (frame.size() == 4 && frame[1] == 2 && frame[2] == kEcho) {
            return std::vector<Bytes>{{frame[0], 2, kEcho, static_cast<uint8_t>(frame[3] + 1)}};
        }
        return std::vector<Bytes>{};
    };
}

Bytes roundTrip(int32_t id, uint8_t value)
{
    const aPacket request = packet(0x02, {kEcho, value});
    if (aLink_PutPacket(id, &request) != aErrNone) {
        return {};
    }
    return take(aLink_AwaitFirst(id, isEchoReply, nullptr, 2000));
}

std::set<Bytes> clientsSeen(const RouterPeer& router)
{
    std::set<Bytes> clients;
    for (const auto& r : router.received()) {
        clients.insert(r.client);
    }
    return clients;
}

class ClientLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(router.port(), 0);
        router.onFrame(echoDevice());
        link.id() = aLink_CreateClient(kLoopback, router.port(), 0);
        ASSERT_NE(link, 0);
    }

    RouterPeer router;
    LinkHolder link;
};

TEST_F(ClientLinkTest, ANewClientLinkRunsAndCarriesEachPacketAsOneFrame)
{
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    const auto entry = entryOf(link);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, aLINK_TYPE_CLIENT);
    EXPECT_EQ(entry->transport, kLoopback);
    EXPECT_EQ(entry->port, router.port());

    for (uint8_t value : {0x00, 0x41, 0x7E}) {
        EXPECT_EQ(roundTrip(link, value), (Bytes{0x02, 0x02, kEcho, static_cast<uint8_t>(value + 1)}));
    }
    // The server takes every frame as one packet: the force route on and each request
    // arrived alone.
    const auto received = router.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().frame, kForceRouteOn);
    for (const auto& r : received) {
        ASSERT_GE(r.frame.size(), 2u);
        EXPECT_EQ(r.frame.size(), size_t(r.frame[1]) + 2);
    }
}

TEST_F(ClientLinkTest, ABatchFrameFromTheServerGivesEachOfItsPackets)
{
    ASSERT_FALSE(roundTrip(link, 0x10).empty()); // the server now knows the client
    const Bytes client = router.received().back().client;
    router.send(client, {{0x02, 0x02, kEcho, 0x20, 0x02, 0x02, kEcho, 0x21, 0x04, 0x01, kEcho}});
    EXPECT_EQ(take(aLink_AwaitFirst(link, isEchoReply, nullptr, 2000)), (Bytes{0x02, 0x02, kEcho, 0x20}));
    EXPECT_EQ(take(aLink_AwaitFirst(link, isEchoReply, nullptr, 2000)), (Bytes{0x02, 0x02, kEcho, 0x21}));
    EXPECT_EQ(take(aLink_AwaitPacket(link, 2000)), (Bytes{0x04, 0x01, kEcho}));
}

TEST_F(ClientLinkTest, GivingTheIdentifierSharesTheLinkAndAnUnknownOneGivesNothing)
{
    EXPECT_EQ(aLink_CreateClient(kLoopback, router.port(), link), int32_t(link));
    EXPECT_EQ(aLink_CreateClient(kLoopback, router.port(), 0x7FFF0000), 0);

    const int32_t id = link;
    int32_t second = id;
    EXPECT_EQ(aLink_Destroy(&second), aErrNone); // one use left: still running
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_SYNCED);
    EXPECT_FALSE(roundTrip(id, 0x01).empty());
    EXPECT_EQ(aLink_Destroy(&link.id()), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_STATUS_NO_STREAM);
}

TEST_F(ClientLinkTest, EveryCallWithoutAnIdentifierIsAClientOfItsOwn)
{
    LinkHolder other(aLink_CreateClient(kLoopback, router.port(), 0));
    ASSERT_NE(other, 0);
    ASSERT_NE(other, link);
    EXPECT_EQ(entryOf(other)->clientIndex, entryOf(link)->clientIndex + 1);

    EXPECT_EQ(roundTrip(link, 0x05), (Bytes{0x02, 0x02, kEcho, 0x06}));
    EXPECT_EQ(roundTrip(other, 0x07), (Bytes{0x02, 0x02, kEcho, 0x08}));
    EXPECT_EQ(clientsSeen(router).size(), 2u); // the server tells them apart
}

TEST_F(ClientLinkTest, ResetMakesANewClientStreamAndTheLinkWorksAgain)
{
    ASSERT_FALSE(roundTrip(link, 0x01).empty());
    ASSERT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCED);
    EXPECT_EQ(roundTrip(link, 0x02), (Bytes{0x02, 0x02, kEcho, 0x03}));
    EXPECT_EQ(clientsSeen(router).size(), 2u); // a new connection to the server
}

} // namespace
