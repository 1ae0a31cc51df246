// The sharing-server client stream against a test ROUTER on 127.0.0.1 playing the server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "RouterPeer.h"
#include "aStream.h"

// ThreadSanitizer cannot see the synchronisation inside libzmq and CZMQ (lock-free queues
// between their own threads, in libraries built without it), so it reports their internal
// hand-overs as races. Those are not ours; races in our code still show.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\nrace:libczmq.so\n";
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using testkit::RouterPeer;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A loopback TCP port that nothing listens on.
uint16_t unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Reads count bytes, each get allowed its own wait; stops at the first failure.
Bytes readBytes(aStream stream, size_t count, aErr* last = nullptr)
{
    Bytes bytes;
    aErr err = aErrNone;
    while (bytes.size() < count) {
        char byte = 0;
        err = stream->get(&byte, stream->context);
        if (err != aErrNone) {
            break;
        }
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    if (last != nullptr) {
        *last = err;
    }
    return bytes;
}

aErr getOne(aStream stream)
{
    char byte = 0;
    return stream->get(&byte, stream->context);
}

class ClientStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(router.port(), 0);
        ASSERT_EQ(aStream_CreateClient(kLoopback, router.port(), &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override
    {
        if (stream != nullptr) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }

    // The ROUTER learns a client's id from its first message.
    Bytes introduce()
    {
        const char hello[] = {0x05, 0x00};
        EXPECT_EQ(aStream_Write(stream, hello, sizeof hello), aErrNone);
        EXPECT_TRUE(router.waitForFrames(1, 2000));
        const auto got = router.received();
        return got.empty() ? Bytes{} : got.front().client;
    }

    RouterPeer router;
    aStream stream = nullptr;
};

TEST(ClientStreamCreateTest, RefusesANullOutPointer)
{
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
}

TEST(ClientStreamCreateTest, AServerThatIsNotRunningStillGivesAStreamWhoseGetsAreNotReady)
{
    aStream stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, unusedPort(), &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(getOne(stream), aErrNotReady);
    const long waited = msSince(start);
    EXPECT_GE(waited, 900); // the inbound pump paces itself on this wait
    EXPECT_LT(waited, 2000);
    const char packet[] = {0x02, 0x01, 0x30};
    EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone); // queued for the server
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ClientStreamCreateTest, LeavesCtrlCToTheProgram)
{
    aStream stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, unusedPort(), &stream), aErrNone);
    struct sigaction action {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
    aStream_Destroy(&stream);
}

TEST_F(ClientStreamTest, EachWriteReachesTheServerAsOneFrame)
{
    Bytes full{0x04, 0x1C};
    full.insert(full.end(), 28, 0xEE); // the longest packet
    const std::vector<Bytes> sent = {
        {0x02, 0x00},
        {0x02, 0x02, 0x30, 0x41},
        {0xAF, 0x01, 0x01},
        full,
    };

    for (const Bytes& packet : sent) {
        ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const char*>(packet.data()), packet.size()), aErrNone);
    }
    ASSERT_TRUE(router.waitForFrames(sent.size(), 2000));
    const auto received = router.received();
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i].frame, sent[i]) << "write " << i;
        EXPECT_EQ(received[i].client, received[0].client);
    }
}

TEST_F(ClientStreamTest, FramesFromTheServerComeOutAsTheirBytesInOrder)
{
    const Bytes client = introduce();
    ASSERT_FALSE(client.empty());

    Bytes batch;
    for (int record = 0; record < 204; ++record) { // a full stream batch: 204 records of 20 bytes
        batch.push_back(0x04);
        batch.push_back(18);
        for (int i = 0; i < 18; ++i) {
            batch.push_back(static_cast<uint8_t>(record + i));
        }
    }
    const std::vector<std::vector<Bytes>> messages = {
        {{0x02, 0x02, 0x30, 0x42}},            // one packet
        {{0x7E}},                              // a single byte
        {batch},                               // 4080 bytes at once
        {{0x02, 0x00}, {0x02, 0x01, 0x09}},    // a message of two frames
    };
    Bytes expected;
    for (const auto& frames : messages) {
        router.send(client, frames);
        for (const Bytes& frame : frames) {
            expected.insert(expected.end(), frame.begin(), frame.end());
        }
    }
    aErr last = aErrNone;
    const Bytes got = readBytes(stream, expected.size(), &last);
    EXPECT_EQ(last, aErrNone);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(getOne(stream), aErrNotReady); // nothing more than was sent
}

// A caller of the link may read in the pump's place with a bound: it takes up the same frame
// where the get left it, and waits for the next no longer than asked.
TEST_F(ClientStreamTest, BoundedReadsShareTheFrameWithTheGetAndWaitNoLongerThanAsked)
{
    const Bytes client = introduce();
    ASSERT_FALSE(client.empty());
    ASSERT_TRUE(aStream_CanReadWithin(stream));
    char byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 0), aErrNotReady);
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 60), aErrNotReady);
    EXPECT_GE(msSince(start), 55);
    EXPECT_LT(msSince(start), 1000);

    router.send(client, {{0x02, 0x02, 0x30, 0x42}});
    EXPECT_EQ(readBytes(stream, 1), (Bytes{0x02}));
    Bytes rest;
    while (rest.size() < 3 && aStream_ReadWithin(stream, &byte, 1000) == aErrNone) {
        rest.push_back(static_cast<uint8_t>(byte));
    }
    EXPECT_EQ(rest, (Bytes{0x02, 0x30, 0x42}));

    // A frame that comes during the wait ends it.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        router.send(client, {{0x7E}});
    });
    start = Clock::now();
    EXPECT_EQ(aStream_ReadWithin(stream, &byte, 5000), aErrNone);
    EXPECT_EQ(static_cast<uint8_t>(byte), 0x7E);
    EXPECT_LT(msSince(start), 2000);
    later.join();
}

TEST_F(ClientStreamTest, AnEmptyFrameIsSkippedNeverHandedOutAsAByte)
{
    const Bytes client = introduce();
    ASSERT_FALSE(client.empty());
    router.send(client, {{}});
    router.send(client, {{}, {0x02, 0x00}});
    router.send(client, {{}});

    aErr last = aErrNone;
    EXPECT_EQ(readBytes(stream, 2, &last), (Bytes{0x02, 0x00}));
    EXPECT_EQ(last, aErrNone);
    EXPECT_EQ(getOne(stream), aErrNotReady);
}

TEST(ClientStreamCreateTest, AWriteThatCannotBeQueuedReportsTheFailure)
{
    // Nobody takes the frames: they queue for the server until the socket holds no more,
    // and then a write gives up after its retries.
    aStream stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, unusedPort(), &stream), aErrNone);
    const char packet[30] = {0x02, 0x1C};
    aErr err = aErrNone;
    long writes = 0;
    const auto start = Clock::now();
    while (err == aErrNone && writes < 1000000 && msSince(start) < 20000) {
        err = aStream_Write(stream, packet, sizeof packet);
        ++writes;
    }
    EXPECT_EQ(err, aErrWrite) << "after " << writes << " writes";
    EXPECT_GT(writes, 1); // the first ones were queued
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(ClientStreamTest, WritesStillGoOutWhileTheServerFloodsAClientThatDoesNotRead)
{
    // Frames for the client pile up unread, as when its link stops reading; what it
    // writes must not wait behind them.
    const Bytes client = introduce();
    ASSERT_FALSE(client.empty());
    router.startFlood(client, Bytes(1024, 0x5A));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the queues fill
    constexpr int kWrites = 200;
    for (int i = 0; i < kWrites; ++i) {
        const char packet[] = {0x02, 0x01, static_cast<char>(i)};
        ASSERT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone) << "write " << i;
    }
    const bool arrived = router.waitForFrames(1 + kWrites, 5000);
    router.stopFlood();
    ASSERT_TRUE(arrived);
    const auto received = router.received();
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(received[1 + i].frame, (Bytes{0x02, 0x01, static_cast<uint8_t>(i)})) << "write " << i;
    }
}

TEST_F(ClientStreamTest, PutIsNotOffered)
{
    const char byte = 0x01;
    EXPECT_EQ(stream->put(&byte, stream->context), aErrUnimplemented);
}

TEST_F(ClientStreamTest, WritesAndGetsRunOnTwoThreadsAtOnce)
{
    // The server echoes every frame, as the link's two pumps would see a device answer.
    router.onFrame([](const Bytes& frame) { return std::vector<Bytes>{frame}; });
    constexpr int kPackets = 300;
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const char packet[] = {0x02, 0x02, 0x30, static_cast<char>(i & 0x7F)};
            EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
        }
    });
    Bytes expected;
    for (int i = 0; i < kPackets; ++i) {
        expected.insert(expected.end(), {0x02, 0x02, 0x30, static_cast<uint8_t>(i & 0x7F)});
    }
    aErr last = aErrNone;
    const Bytes got = readBytes(stream, expected.size(), &last);
    writer.join();
    EXPECT_EQ(last, aErrNone);
    EXPECT_EQ(got, expected);
}

TEST_F(ClientStreamTest, DestroyWhileTheServerKeepsSendingEndsCleanly)
{
    const Bytes client = introduce();
    ASSERT_FALSE(client.empty());
    for (int i = 0; i < 200; ++i) {
        router.send(client, {{0x02, 0x01, static_cast<uint8_t>(i)}});
    }
    EXPECT_EQ(readBytes(stream, 3), (Bytes{0x02, 0x01, 0x00}));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone); // with a frame half read and more queued
    EXPECT_EQ(stream, nullptr);
}

} // namespace
