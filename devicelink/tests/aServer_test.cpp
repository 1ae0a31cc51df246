// The sharing server over a USB link to the emulated device (behind the fake libusb), with
// raw ZeroMQ DEALER sockets as its clients.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "DiscoveryResponder.h"
#include "OutputCapture.h"
#include "ServerTestSupport.h"
#include "aDebug.h"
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
using linktest::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReplyMs = 5000;
// Long enough for a wrongly forwarded packet to have come back.
constexpr int kQuietMs = 300;
// A request of a command the emulated device does not know: never answered.
const Bytes kSilentRequest = frameOf(kAddress, {0x31, 0x41, 0x20});

// Frees a record discovery handed out.
struct Found {
    explicit Found(linkSpec* found) : spec(found) {}
    ~Found() { aLinkSpec_Destroy(&spec); }
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    linkSpec* spec;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        usb.id() = aLink_CreateUSB(kSerial);
        ASSERT_NE(usb, 0);
    }

    void TearDown() override
    {
        if (server != nullptr) {
            aServer_Destroy(&server);
        }
        if (usb != 0) {
            aLink_Destroy(&usb.id());
        }
    }

    void serve(bool localOnly)
    {
        server = aServer_Create(usb, 0, localOnly);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
        ASSERT_NE(port, 0);
    }

    std::shared_ptr<Emulator> emu = servedEmulator();
    PluggedDevice device{emu};
    LinkHolder usb;
    aServer* server = nullptr;
    uint16_t port = 0;
};

TEST_F(ServerTest, InterleavedRequestsOfTwoClientsEachGetTheirOwnRepliesInOrder)
{
    serve(true);
    RawClient a(port);
    RawClient b(port);
    std::vector<Bytes> expectA;
    std::vector<Bytes> expectB;
    for (uint8_t i = 0; i < 20; ++i) {
        // Every fourth of a's requests is an empty echo, whose 3-byte reply is a response
        // like any other, never a server command.
        const Bytes requestA = i % 4 == 0 ? frameOf(kAddress, {kEcho}) : echoFrame({'a', i});
        const Bytes requestB = echoFrame({'b', i});
        ASSERT_TRUE(a.send(requestA));
        ASSERT_TRUE(b.send(requestB));
        expectA.push_back(requestA);
        expectB.push_back(requestB);
    }
    for (size_t i = 0; i < expectA.size(); ++i) {
        EXPECT_EQ(a.receive(kReplyMs), std::optional<Bytes>(expectA[i])) << i;
        EXPECT_EQ(b.receive(kReplyMs), std::optional<Bytes>(expectB[i])) << i;
    }
    EXPECT_EQ(a.receive(kQuietMs), std::nullopt);
    EXPECT_EQ(b.receive(kQuietMs), std::nullopt);
}

TEST_F(ServerTest, RequestsWithoutAnswerGetNothingAndLaterRepliesKeepTheirClients)
{
    // A piece of a byte value with more to come, too short to start a held set: it goes
    // to the device at once and nothing is awaited for it.
    Bytes piece{3, 0x80 | 32, 0x20};
    piece.resize(26, 'x');
    piece.push_back(0x80);
    struct Case {
        const char* what;
        Bytes request;
    };
    const Case cases[] = {
        {"a request the device never answers", kSilentRequest},
        {"a piece the device does not answer", frameOf(kAddress, piece)},
    };
    serve(true);
    RawClient a(port);
    RawClient b(port);
    uint8_t tag = 0;
    for (const Case& c : cases) {
        ++tag;
        ASSERT_TRUE(a.send(c.request)) << c.what;
        ASSERT_TRUE(b.send(echoFrame({'b', tag}))) << c.what;
        ASSERT_TRUE(a.send(echoFrame({'a', tag}))) << c.what;
        // Each reply goes to the client that asked, none to the one whose request went
        // unanswered.
        EXPECT_EQ(b.receive(kReplyMs), std::optional<Bytes>(echoFrame({'b', tag}))) << c.what;
        EXPECT_EQ(a.receive(kReplyMs), std::optional<Bytes>(echoFrame({'a', tag}))) << c.what;
        EXPECT_EQ(a.receive(kQuietMs), std::nullopt) << c.what;
        EXPECT_EQ(b.receive(kQuietMs), std::nullopt) << c.what;
    }
    EXPECT_EQ(requestsSeen(*emu).size(), 3 * std::size(cases));
}

// One piece of a system-entity byte set (option 32, the name): 24 bytes or fewer, then the
// sequence byte with bit 7 while more pieces follow.
Bytes namePiece(uint8_t sequence, const Bytes& bytes, bool more)
{
    Bytes data{3, 0x80 | 32, 0x20};
    data.insert(data.end(), bytes.begin(), bytes.end());
    data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | sequence));
    return frameOf(kAddress, data);
}

TEST_F(ServerTest, AMultiPacketSetReachesTheDeviceWholeAfterItsLastPieceWithOneReply)
{
    serve(true);
    Bytes name(77);
    for (size_t i = 0; i < name.size(); ++i) {
        name[i] = static_cast<uint8_t>('A' + i % 26);
    }
    const std::vector<Bytes> pieces = {
        namePiece(0, Bytes(name.begin(), name.begin() + 24), true),
        namePiece(1, Bytes(name.begin() + 24, name.begin() + 48), true),
        namePiece(2, Bytes(name.begin() + 48, name.begin() + 72), true),
        namePiece(3, Bytes(name.begin() + 72, name.end()), false),
    };
    ASSERT_EQ(pieces[0].size(), 30u); // full packets

    RawClient a(port);
    RawClient b(port);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(a.send(pieces[i]));
    }
    // Another client's request goes ahead of the held pieces, not between them.
    ASSERT_TRUE(b.send(echoFrame({'b'})));
    ASSERT_EQ(b.receive(kReplyMs), std::optional<Bytes>(echoFrame({'b'})));
    EXPECT_EQ(requestsSeen(*emu), (std::vector<Bytes>{echoFrame({'b'})}));

    ASSERT_TRUE(a.send(pieces[3]));
    EXPECT_EQ(a.receive(kReplyMs), std::optional<Bytes>(frameOf(kAddress, {3, 0xC0 | 32, 0})));
    EXPECT_EQ(a.receive(kQuietMs), std::nullopt);
    std::vector<Bytes> expected{echoFrame({'b'})};
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    EXPECT_EQ(requestsSeen(*emu), expected);
    EXPECT_EQ(emu->device().bytes(32), name);
}

TEST_F(ServerTest, APieceOutOfSequenceIsDroppedAndTheSetStillCompletesInOrder)
{
    serve(true);
    const Bytes first(24, 'x');
    const Bytes second(24, 'y');
    const Bytes last(5, 'z');
    RawClient a(port);
    ASSERT_TRUE(a.send(namePiece(0, first, true)));
    ASSERT_TRUE(a.send(namePiece(2, Bytes(24, '!'), true))); // skips 1: never reaches the device
    ASSERT_TRUE(a.send(namePiece(1, second, true)));
    ASSERT_TRUE(a.send(namePiece(2, last, false)));
    EXPECT_EQ(a.receive(kReplyMs), std::optional<Bytes>(frameOf(kAddress, {3, 0xC0 | 32, 0})));
    EXPECT_EQ(a.receive(kQuietMs), std::nullopt);
    EXPECT_EQ(requestsSeen(*emu), (std::vector<Bytes>{namePiece(0, first, true), namePiece(1, second, true),
                                                      namePiece(2, last, false)}));
    Bytes name = first;
    name.insert(name.end(), second.begin(), second.end());
    name.insert(name.end(), last.begin(), last.end());
    EXPECT_EQ(emu->device().bytes(32), name);
}

// A set whose client never sends its last piece is given up once 2000 further UEI
// requests went through, so abandoned sets cannot pile up in the server.
TEST_F(ServerTest, AnAbandonedSetIsGivenUpAfterTwoThousandRequests)
{
    serve(true);
    RawClient a(port);
    RawClient b(port);
    ASSERT_TRUE(a.send(namePiece(0, Bytes(24, 'x'), true)));
    const Bytes serialGet = frameOf(kAddress, {3, 0x49, 0x20});
    for (int sent = 0; sent < 2100; sent += 100) {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(b.send(serialGet));
        }
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(b.receive(kReplyMs).has_value()) << sent + i;
        }
    }
    // The held first piece is gone: the next one is no continuation but a request of its
    // own, and the device never sees the first.
    const Bytes second = namePiece(1, Bytes(5, 'y'), false);
    ASSERT_TRUE(a.send(second));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto seen = requestsSeen(*emu);
            return !seen.empty() && seen.back() == second;
        },
        kReplyMs));
    const auto seen = requestsSeen(*emu);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), namePiece(0, Bytes(24, 'x'), true)), 0);
}

TEST_F(ServerTest, ForceRouteFromAClientIsNeverForwarded)
{
    serve(true);
    const auto before = emu->forceRouteHistory();
    RawClient a(port);
    ASSERT_TRUE(a.send(frameOf(0xAF, {0})));
    ASSERT_TRUE(a.send(frameOf(0xAF, {1})));
    ASSERT_TRUE(a.send(echoFrame({'a'})));
    EXPECT_EQ(a.receive(kReplyMs), std::optional<Bytes>(echoFrame({'a'})));
    EXPECT_EQ(a.receive(kQuietMs), std::nullopt);
    EXPECT_EQ(emu->forceRouteHistory(), before);
}

TEST_F(ServerTest, ForceRoutePacketsOfOtherLengthsAreForwardedAndAwaitNoReply)
{
    serve(true);
    RawClient a(port);
    RawClient b(port);
    // Not the one-byte switch: these reach the device, which never answers them. Waiting
    // for an answer would hold every client's request behind them for the reply wait.
    for (const Bytes& routing : {frameOf(0xAF, {}), frameOf(0xAF, {1, 2}), frameOf(0xAF, {0, 0, 0})}) {
        ASSERT_TRUE(a.send(routing));
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.send(echoFrame({'b'})));
    EXPECT_EQ(b.receive(kReplyMs), std::optional<Bytes>(echoFrame({'b'})));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Well below the server's 2 s wait for one reply.
    EXPECT_LT(waited, 1500);
    EXPECT_EQ(a.receive(kQuietMs), std::nullopt);
}

TEST_F(ServerTest, MessagesThatAreNotOnePacketAreDroppedWithoutShiftingReplies)
{
    serve(true);
    Bytes tooLong{kAddress, 29};
    tooLong.resize(31, kEcho);
    struct Case {
        const char* what;
        std::vector<Bytes> message;
    };
    const Case cases[] = {
        {"length byte above the data", {{kAddress, 5, kEcho}}},
        {"length byte below the data", {{kAddress, 1, kEcho, 9}}},
        {"address only", {{kAddress}}},
        {"empty frame", {{}}},
        {"more than 28 data bytes", {tooLong}},
        {"two packets in one message", {echoFrame({'x'}), echoFrame({'y'})}},
        {"an empty delimiter first", {{}, echoFrame({'z'})}},
    };
    RawClient a(port);
    uint8_t tag = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(a.send(c.message)) << c.what;
        ASSERT_TRUE(a.send(echoFrame({'a', ++tag}))) << c.what;
        EXPECT_EQ(a.receive(kReplyMs), std::optional<Bytes>(echoFrame({'a', tag}))) << c.what;
    }
    EXPECT_EQ(a.receive(kQuietMs), std::nullopt);
    // The device got the good requests and nothing else.
    EXPECT_EQ(requestsSeen(*emu).size(), std::size(cases));
}

// A sample with a subindex: 18 data bytes, a 20-byte record in a batch.
Emulator::StreamSample sample(uint32_t value)
{
    Emulator::StreamSample s;
    s.command = 3;
    s.option = 27;
    s.type = 7;
    s.subindex = 1;
    s.timestamp = 1000 + value;
    s.value = value;
    return s;
}

Bytes records(uint32_t first, uint32_t count)
{
    Bytes bytes;
    for (uint32_t v = first; v < first + count; ++v) {
        const Bytes data = testkit::EmulatorModule::samplePacket(sample(v));
        const Bytes record = frameOf(kAddress, data);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

TEST_F(ServerTest, StreamSamplesReachOnlySubscribersInBatches)
{
    serve(true);
    RawClient subscriber(port);
    RawClient other(port);
    ASSERT_TRUE(subscriber.send(frameOf(kAddress, {93, 0x81, 0x20, kAddress, 3, 27, 0})));
    ASSERT_NE(subscriber.receive(kReplyMs), std::nullopt); // the device's answer to the enable
    ASSERT_TRUE(other.send(echoFrame({'o'})));
    ASSERT_EQ(other.receive(kReplyMs), std::optional<Bytes>(echoFrame({'o'})));
    ASSERT_EQ(records(0, 1).size(), 20u);

    for (uint32_t v = 0; v < 203; ++v) {
        emu->injectStreamSample(sample(v));
    }
    ASSERT_TRUE(waitUntil([&] { return emu->pendingOutput() == 0; }, kReplyMs));
    EXPECT_EQ(subscriber.receive(kQuietMs), std::nullopt) << "4060 bytes wait for more";

    emu->injectStreamSample(sample(203));
    EXPECT_EQ(subscriber.receive(kReplyMs), std::optional<Bytes>(records(0, 204)));

    for (uint32_t v = 204; v < 207; ++v) {
        emu->injectStreamSample(sample(v));
    }
    ASSERT_TRUE(waitUntil([&] { return emu->pendingOutput() == 0; }, kReplyMs));
    EXPECT_EQ(subscriber.receive(kQuietMs), std::nullopt);
    emu->sendHeartbeat(0);
    EXPECT_EQ(subscriber.receive(kReplyMs), std::optional<Bytes>(records(204, 3)));
    // The link still answered the heartbeat itself.
    EXPECT_TRUE(emu->waitForCount(Emulator::kindIs(Emulator::Kind::HeartbeatAnswer), 1, kReplyMs));

    EXPECT_EQ(other.receive(kQuietMs), std::nullopt);
    EXPECT_EQ(subscriber.receive(kQuietMs), std::nullopt);
}

// The broker may run a request itself, but never while a subscriber's batches would wait
// behind a device that does not answer.
TEST_F(ServerTest, StreamBatchesKeepFlowingWhileARequestWaitsOnASilentDevice)
{
    serve(true);
    RawClient subscriber(port);
    RawClient other(port);
    ASSERT_TRUE(subscriber.send(frameOf(kAddress, {93, 0x81, 0x20, kAddress, 3, 27, 0})));
    ASSERT_NE(subscriber.receive(kReplyMs), std::nullopt);
    ASSERT_TRUE(other.send(kSilentRequest));
    ASSERT_TRUE(waitUntil([&] { return requestsSeen(*emu).size() == 2; }, kReplyMs));

    const auto start = Clock::now();
    for (uint32_t v = 0; v < 204; ++v) {
        emu->injectStreamSample(sample(v));
    }
    EXPECT_EQ(subscriber.receive(kReplyMs), std::optional<Bytes>(records(0, 204)));
    // Well before the silent request's 2 s are over.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

// With the server's trace on from before the link starts: the pumps read the switches
// without a lock.
class TracedServerTest : public ServerTest {
protected:
    void SetUp() override
    {
        aMorvellanDebuggingEnable = true;
        aMorvellanDebuggingLevel = aDEBUG_SERVER;
        ServerTest::SetUp();
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
    }
};

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

TEST_F(TracedServerTest, StreamSubscribersThatHaveGoneAreDroppedAtTheNextBatch)
{
    constexpr size_t kGone = 3000;
    const Bytes enable = frameOf(kAddress, {93, 0x81, 0x20, kAddress, 3, 27, 0});
    serve(true);
    testkit::OutputCapture output;
    RawClient stays(port);
    ASSERT_TRUE(stays.send(enable));
    ASSERT_NE(stays.receive(kReplyMs), std::nullopt);
    for (size_t i = 0; i < kGone; ++i) {
        RawClient passing(port);
        ASSERT_TRUE(passing.send(enable));
        // Its enable reached the server once the device's answer is back.
        ASSERT_NE(passing.receive(kReplyMs), std::nullopt) << i;
    }
    // Each batch drops the subscribers whose connection the server has seen close by then.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    uint32_t value = 0;
    std::string text;
    do {
        emu->injectStreamSample(sample(value));
        emu->sendHeartbeat(0);
        EXPECT_EQ(stays.receive(kReplyMs), std::optional<Bytes>(records(value, 1)));
        ++value;
        text = output.outSoFar();
    } while (occurrences(text, "Removed stream entry") < kGone && Clock::now() < deadline);
    // Once gone they are no longer tried: the next batch reaches the one left and no one else.
    emu->injectStreamSample(sample(value));
    emu->sendHeartbeat(0);
    EXPECT_EQ(stays.receive(kReplyMs), std::optional<Bytes>(records(value, 1)));
    text = output.out();
    EXPECT_EQ(occurrences(text, "Added stream entry"), kGone + 1);
    EXPECT_EQ(occurrences(text, "Removed stream entry"), kGone);
}

// Shrinks the kernel's send buffer of the server's end of every connection to port (found
// among this process's descriptors), so that what a client does not read piles up in the
// server's own queue after a few kilobytes, not after the megabytes the system would let the
// buffer grow to. How many it shrank.
size_t shrinkServerSendBuffers(uint16_t port, int bytes)
{
    size_t shrunk = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t size = sizeof local;
        if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
            continue;
        }
        size = sizeof peer;
        // The listening socket has no peer.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0) {
            ++shrunk;
        }
    }
    ::closedir(fds);
    return shrunk;
}

// A subscriber that stops reading for a while is still there: its queue at the server fills
// and sends to it fail, but not because it has gone. It misses the batches it had no room
// for and gets the next ones once it reads again.
TEST_F(TracedServerTest, AStreamSubscriberThatFallsBehindStaysSubscribed)
{
    constexpr uint32_t kBatches = 3000;
    serve(true);
    // Little room on its side too.
    zsock_t* slow = zsock_new(ZMQ_DEALER);
    ASSERT_NE(slow, nullptr);
    zsock_set_rcvhwm(slow, 1);
    zsock_set_rcvbuf(slow, 4096);
    ASSERT_EQ(zsock_connect(slow, "tcp://127.0.0.1:%u", static_cast<unsigned>(port)), 0);
    auto receive = [&](int timeoutMs) -> std::optional<Bytes> {
        zsock_set_rcvtimeo(slow, timeoutMs);
        zframe_t* frame = zframe_recv(slow);
        if (frame == nullptr) {
            return std::nullopt;
        }
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    };
    const Bytes enable = frameOf(kAddress, {93, 0x81, 0x20, kAddress, 3, 27, 0});
    zframe_t* request = zframe_new(enable.data(), enable.size());
    ASSERT_EQ(zframe_send(&request, slow, 0), 0);
    ASSERT_NE(receive(kReplyMs), std::nullopt);
    ASSERT_EQ(shrinkServerSendBuffers(port, 4096), 1u);

    // The trace tells why sends failed; the test's own messages wait until it is off.
    testkit::OutputCapture output;
    // One record a batch, while the subscriber reads nothing.
    for (uint32_t v = 0; v < kBatches; ++v) {
        emu->injectStreamSample(sample(v));
        emu->sendHeartbeat(0);
    }
    const bool sent = waitUntil([&] { return emu->pendingOutput() == 0; }, 30000);
    // It reads again: what the server had room for, then nothing more.
    size_t received = 0;
    while (receive(kQuietMs).has_value()) {
        ++received;
    }
    // The next batch reaches it.
    emu->injectStreamSample(sample(kBatches));
    emu->sendHeartbeat(0);
    const std::optional<Bytes> next = receive(kReplyMs);
    zsock_destroy(&slow);
    const std::string text = output.out();

    ASSERT_TRUE(sent);
    EXPECT_LT(received, kBatches) << "the server never ran out of room for the subscriber";
    EXPECT_GT(occurrences(text, "Failed to send to client: Resource temporarily unavailable"), 0u);
    EXPECT_EQ(next, std::optional<Bytes>(records(kBatches, 1)));
    EXPECT_EQ(occurrences(text, "Removed stream entry"), 0u);
}

TEST_F(ServerTest, TheLoopbackSearchFindsTheServerOnlyOnceTheModelIsKnown)
{
    serve(true);
    EXPECT_EQ(Found(aDiscovery_FindModule(AETHER, kSerial, 0)).spec, nullptr);

    ASSERT_EQ(aServer_SetModel(server, 4), aErrNone);
    Found found(aDiscovery_FindModule(AETHER, kSerial, 0));
    ASSERT_NE(found.spec, nullptr);
    EXPECT_EQ(found.spec->type, AETHER);
    EXPECT_EQ(found.spec->serialNumber, kSerial); // the device's, not the link table's
    EXPECT_EQ(found.spec->model, 4);
    EXPECT_EQ(found.spec->address, kLoopback);
    EXPECT_EQ(found.spec->port, port);
}

TEST_F(ServerTest, OnANetworkInterfaceTheServerAnswersBeaconsOnceTheModelIsKnown)
{
    const uint32_t network = testkit::firstNetworkAddress();
    if (network == 0) {
        GTEST_SKIP() << "no network interface besides loopback";
    }
    serve(false);
    uint32_t bound = 0;
    ASSERT_EQ(aServer_GetInterface(server, &bound), aErrNone);
    EXPECT_EQ(bound, network);
    EXPECT_EQ(Found(aDiscovery_FindModule(AETHER, kSerial, network)).spec, nullptr);

    ASSERT_EQ(aServer_SetModel(server, 4), aErrNone);
    // Searchers are answered even while a request waits on a device that does not answer.
    RawClient waiting(network, port);
    ASSERT_TRUE(waiting.send(kSilentRequest));
    ASSERT_TRUE(waitUntil([&] { return requestsSeen(*emu).size() == 1; }, kReplyMs));
    const auto start = Clock::now();
    Found found(aDiscovery_FindModule(AETHER, kSerial, network));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_NE(found.spec, nullptr);
    EXPECT_EQ(found.spec->serialNumber, kSerial);
    EXPECT_EQ(found.spec->address, network);
    EXPECT_EQ(found.spec->port, port);

    RawClient client(found.spec->address, static_cast<uint16_t>(found.spec->port));
    ASSERT_TRUE(client.send(echoFrame({'n'})));
    EXPECT_EQ(client.receive(kReplyMs), std::optional<Bytes>(echoFrame({'n'})));
}

TEST_F(ServerTest, ClientsThatLeaveMidRequestDoNotDisturbTheOthers)
{
    serve(true);
    RawClient stays(port);
    emu->setReplyDelay(200);
    {
        RawClient leaves(port);
        ASSERT_TRUE(leaves.send(echoFrame({'l', 1})));
        ASSERT_TRUE(leaves.send(kSilentRequest));
        // Gone once the device has the first request, before its reply and while the
        // second still waits its turn.
        ASSERT_TRUE(waitUntil([&] { return !requestsSeen(*emu).empty(); }, kReplyMs));
    }
    emu->setReplyDelay(0);
    ASSERT_TRUE(stays.send(echoFrame({'s', 1})));
    EXPECT_EQ(stays.receive(kReplyMs), std::optional<Bytes>(echoFrame({'s', 1})));
    EXPECT_EQ(stays.receive(kQuietMs), std::nullopt);
    EXPECT_EQ(aLink_GetStatus(usb), aLINK_STATUS_SYNCED);

    // Destroying the server while it waits for a silent device does not wait that out.
    ASSERT_TRUE(stays.send(kSilentRequest));
    ASSERT_TRUE(waitUntil([&] { return requestsSeen(*emu).size() == 4; }, kReplyMs));
    const auto start = Clock::now();
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    EXPECT_EQ(server, nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(aLink_GetStatus(usb), aLINK_STATUS_SYNCED);
}

TEST(ServerArguments, NullsAndUnknownLinksAreRefused)
{
    EXPECT_EQ(aServer_Create(0x7FFF0000, 0, true), nullptr);
    aServer* none = nullptr;
    uint16_t port = 0;
    uint32_t address = 0;
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &address), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 4), aErrParam);
    EXPECT_EQ(aServer_SetModuleAddress(nullptr, 2), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

} // namespace
