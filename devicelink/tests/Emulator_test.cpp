// The emulated device of the test kit: the protocol it speaks from the device's side,
// its fault hooks, and the front ends that carry it (stream, TCP, pty).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Emulator.h"
#include "EmulatorPty.h"
#include "EmulatorStream.h"
#include "EmulatorTcpListener.h"
#include "TempDir.h"
#include "aStream.h"

namespace {

using testkit::Emulator;
using Bytes = std::vector<uint8_t>;
using Kind = Emulator::Kind;
using Clock = std::chrono::steady_clock;

const Bytes kSync = {0xAD, 0x00};

// Feeds bytes to the emulator as if the host had written them. The protocol tests read the answer
// right after this call, so with no reply delay the answer must already be queued when it returns.
void hostSends(Emulator& emulator, const Bytes& bytes)
{
    emulator.hostWrote(bytes.data(), bytes.size());
}

// Everything the emulator has ready for the host now.
Bytes hostTakes(Emulator& emulator)
{
    // A timeout of 0 lets each hostRead return only what is already queued. The first read that
    // returns 0 ends the loop, so the result is empty when nothing is pending.
    Bytes all;
    uint8_t buf[256];
    while (size_t n = emulator.hostRead(buf, sizeof buf, 0))
        all.insert(all.end(), buf, buf + n);
    return all;
}

// Measured on the steady clock, so the timing checks below are not affected by changes to the wall
// clock.
long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Reads from a descriptor until n bytes came or timeoutMs passed.
Bytes readFd(int fd, size_t n, int timeoutMs)
{
    // Polls in 20 ms slices so that the deadline is checked often. Each read asks only for the
    // bytes still missing, so no more than n bytes are taken. End of file or an error stops early,
    // and the caller sees a short result.
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        uint8_t buf[256];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// An ASSERT inside a void helper aborts only this helper, not the calling test. A short write
// still marks the test as failed.
void writeFd(int fd, const Bytes& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// ---------------------------------------------------------------------------------
// Protocol, driven through the host-side calls with no thread in between.

TEST(EmulatorProtocol, RejectsAnAddressThatIsOddOrZero)
{
    // Zero and odd addresses are refused. 0xAD, the address byte of the sync request, is odd, so
    // the device can never take that address.
    for (uint8_t address : {0, 1, 0xAD}) {
        Emulator::Options options;
        options.address = address;
        EXPECT_THROW(Emulator{options}, std::invalid_argument) << int(address);
    }
}

TEST(EmulatorProtocol, AnswersEachSyncRequestUnlessTurnedOff)
{
    // The three sync requests are recorded in every case (a count of 3). Only when answering is on
    // and the emulator is not silent does each one get {address, 0} back.
    struct Case {
        const char* name;
        uint8_t address;
        bool answerSync;
        bool silent;
        Bytes expected;
    };
    const Case cases[] = {
        {"default address", 2, true, false, {2, 0, 2, 0, 2, 0}},
        {"other address", 6, true, false, {6, 0, 6, 0, 6, 0}},
        {"sync answers off", 2, false, false, {}},
        {"silent", 2, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator::Options options;
        options.address = c.address;
        Emulator emulator(options);
        emulator.setAnswerSync(c.answerSync);
        emulator.setSilent(c.silent);
        // Three sync requests back to back, each with address 0xAD and length 0.
        hostSends(emulator, {0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00});
        EXPECT_EQ(hostTakes(emulator), c.expected);
        EXPECT_EQ(emulator.count(Emulator::kindIs(Kind::Sync)), 3u);
    }
}

TEST(EmulatorProtocol, RecordsForcedRoutingWithoutAnsweringIt)
{
    Emulator emulator;
    // Until a force-route packet arrives, forceRoute() stays empty.
    EXPECT_FALSE(emulator.forceRoute().has_value());
    hostSends(emulator, {0xAF, 0x01, 0x01});
    // {0xAF, 0x01, x} carries length 1 and the value byte x. forceRoute() keeps only the latest
    // value, while the history keeps each value in order. No answer is ever queued.
    EXPECT_EQ(emulator.forceRoute(), std::optional<bool>(true));
    hostSends(emulator, {0xAF, 0x01, 0x00});
    EXPECT_EQ(emulator.forceRoute(), std::optional<bool>(false));
    EXPECT_EQ(emulator.forceRouteHistory(), (Bytes{1, 0}));
    EXPECT_EQ(emulator.count(Emulator::kindIs(Kind::ForceRoute)), 2u);
    EXPECT_TRUE(hostTakes(emulator).empty());
}

TEST(EmulatorProtocol, SendsHeartbeatsAndRecordsTheAnswersApartFromRequests)
{
    Emulator emulator;
    bool commandZeroCalled = false;
    // Catches a heartbeat answer being wrongly handed to the command-0 handler as a request.
    emulator.onCommand(0, [&](const Emulator::Packet&) {
        commandZeroCalled = true;
        return std::vector<Emulator::Packet>{};
    });
    // A heartbeat goes out as address 2, length 2, command byte 0, then the given number, giving
    // {2, 2, 0, 0} and {2, 2, 0, 1}.
    emulator.sendHeartbeat(0);
    emulator.sendHeartbeat(1);
    EXPECT_EQ(hostTakes(emulator), (Bytes{2, 2, 0, 0, 2, 2, 0, 1}));

    // Two answers in one write. Their last bytes, 2 and 3, are recorded as heartbeat answers, and
    // neither answer reaches the command handler.
    hostSends(emulator, {2, 2, 0, 2, 2, 2, 0, 3});
    EXPECT_EQ(emulator.heartbeatAnswers(), (Bytes{2, 3}));
    EXPECT_EQ(emulator.count(Emulator::kindIs(Kind::HeartbeatAnswer)), 2u);
    EXPECT_FALSE(commandZeroCalled);

    // The same shape addressed to another module is that module's request.
    hostSends(emulator, {4, 2, 0, 2});
    // The packet addressed to 4 does not add to the heartbeat answers. It goes to the command-0
    // handler instead.
    EXPECT_EQ(emulator.heartbeatAnswers().size(), 2u);
    EXPECT_TRUE(commandZeroCalled);
}

TEST(EmulatorProtocol, AnswersScriptedRequestsByCommandByte)
{
    Emulator emulator;
    std::vector<Emulator::Packet> seen;
    // The handler's two packets are framed as address, data length, data, giving {2, 4, 0x03,
    // 0x48, 0x00, 4} followed by {2, 1, 0x09}.
    emulator.onCommand(0x03, [&](const Emulator::Packet& request) {
        seen.push_back(request);
        return std::vector<Emulator::Packet>{{request.address, {0x03, 0x48, 0x00, 4}}, {request.address, {0x09}}};
    });

    hostSends(emulator, {2, 3, 0x03, 0x48, 0x00});
    ASSERT_EQ(seen.size(), 1u);
    // The handler sees the address and the data bytes. The length byte is not passed on.
    EXPECT_EQ(seen[0], (Emulator::Packet{2, {0x03, 0x48, 0x00}}));
    EXPECT_EQ(hostTakes(emulator), (Bytes{2, 4, 0x03, 0x48, 0x00, 4, 2, 1, 0x09}));
    EXPECT_EQ(emulator.count(Emulator::commandIs(0x03)), 1u);

    // No handler: recorded, not answered. A length-0 packet has no command at all.
    hostSends(emulator, {2, 1, 0x07, 2, 0});
    EXPECT_TRUE(hostTakes(emulator).empty());
    EXPECT_EQ(emulator.count(Emulator::commandIs(0x07)), 1u);
    EXPECT_EQ(emulator.count(Emulator::kindIs(Kind::Request)), 3u);

    // A reply longer than a packet can hold is cut to 28 data bytes.
    emulator.onCommand(0x03, [](const Emulator::Packet& request) {
        return std::vector<Emulator::Packet>{{request.address, Bytes(40, 0x55)}};
    });
    hostSends(emulator, {2, 1, 0x03});
    // The 40-byte reply goes out as length 28 followed by only the first 28 bytes.
    Bytes expected = {2, 28};
    expected.insert(expected.end(), 28, 0x55);
    EXPECT_EQ(hostTakes(emulator), expected);

    // Silent or unregistered: nothing.
    emulator.setSilent(true);
    hostSends(emulator, {2, 1, 0x03});
    EXPECT_TRUE(hostTakes(emulator).empty());
    emulator.setSilent(false);
    // Passing nullptr removes the 0x03 handler, so the request is recorded but gets no answer.
    emulator.onCommand(0x03, nullptr);
    hostSends(emulator, {2, 1, 0x03});
    EXPECT_TRUE(hostTakes(emulator).empty());
}

TEST(EmulatorProtocol, ResynchronisesAfterBadFraming)
{
    // framingErrors is the number of rejected bytes before the parser finds the sync request. For
    // "run of 0xFF", each odd 0xFF is rejected on its own, giving 3.
    struct Case {
        const char* name;
        Bytes garbage;
        size_t framingErrors;
    };
    const Case cases[] = {
        {"odd byte", {0x03}, 1},
        {"zero byte", {0x00}, 1},
        {"run of 0xFF", {0xFF, 0xFF, 0xFF}, 3},
        {"length above 28, odd", {0x02, 0x1D}, 2},
        // The bad length is even, so it is taken as the next address, and then the
        // sync request's address is a bad length for it.
        {"length above 28, even", {0x02, 0x1E}, 2},
        {"sync request with a length", {0xAD, 0x05}, 2},
        {"force route of length 0", {0xAF, 0x00}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        hostSends(emulator, c.garbage);
        // The same sync request follows every kind of garbage. It must still be parsed, answered
        // with {2, 0} and recorded last.
        hostSends(emulator, kSync);
        EXPECT_EQ(emulator.framingErrors(), c.framingErrors);
        EXPECT_EQ(hostTakes(emulator), (Bytes{2, 0}));
        const auto packets = emulator.packets();
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back().kind, Kind::Sync);
    }
}

TEST(EmulatorProtocol, SurvivesRandomBytesAndZerosBringItBack)
{
    Emulator emulator;
    // An echo handler, so random bytes that happen to form 0x03 requests also make the output side
    // queue replies.
    emulator.onCommand(0x03, [](const Emulator::Packet& request) {
        return std::vector<Emulator::Packet>{{request.address, request.data}};
    });
    // A fixed seed makes every run feed the same 2000 chunks of 1 to 64 bytes.
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> chunk(1, 64);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(static_cast<size_t>(chunk(random)));
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(byte(random));
        hostSends(emulator, bytes);
        // Draining after each round keeps output from piling up across rounds.
        hostTakes(emulator);
    }
    // Clearing the records means that packets().back() afterwards can only come from the tail sent
    // next.
    emulator.clearRecords();
    // 30 zeros finish any packet under way (at most 28 data bytes) and are no address.
    Bytes tail(30, 0x00);
    tail.insert(tail.end(), kSync.begin(), kSync.end());
    hostSends(emulator, tail);
    const Bytes answer = hostTakes(emulator);
    ASSERT_GE(answer.size(), 2u);
    // Packets finished by the zeros may be echoed first, so only the last two bytes are checked.
    EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{2, 0}));
    ASSERT_FALSE(emulator.packets().empty());
    EXPECT_EQ(emulator.packets().back().kind, Kind::Sync);
}

TEST(EmulatorProtocol, ConnectionEndDiscardsPartialInputAndUndeliveredOutput)
{
    Emulator emulator;
    // This packet promises 5 data bytes but carries only 1, and a heartbeat is queued behind it.
    // connectionClosed must drop both. Otherwise the sync would be taken as data bytes of the
    // unfinished packet.
    hostSends(emulator, {2, 5, 0x03});
    emulator.sendHeartbeat(1);
    emulator.connectionClosed();
    EXPECT_EQ(emulator.pendingOutput(), 0u);
    hostSends(emulator, kSync);
    EXPECT_EQ(hostTakes(emulator), (Bytes{2, 0}));
}

TEST(EmulatorProtocol, DelayedRepliesArriveLate)
{
    Emulator emulator;
    // Replies are held back 150 ms. A 30 ms read returns nothing, and the next read waits up to 2
    // s. The lower bound of 140 ms leaves slack for timer granularity.
    emulator.setReplyDelay(150);
    const auto start = Clock::now();
    hostSends(emulator, kSync);
    uint8_t buf[8];
    EXPECT_EQ(emulator.hostRead(buf, sizeof buf, 30), 0u);
    ASSERT_EQ(emulator.hostRead(buf, sizeof buf, 2000), 2u);
    EXPECT_GE(msSince(start), 140);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{2, 0}));
}

TEST(EmulatorProtocol, WaitsForPacketsFromAnotherThread)
{
    Emulator emulator;
    // Sending after 50 ms makes waitForPacket block for real. Both 0x10 requests arrive in a
    // single write.
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hostSends(emulator, {2, 1, 0x10, 2, 1, 0x10});
    });
    const auto got = emulator.waitForPacket(Emulator::commandIs(0x10), 5000);
    EXPECT_TRUE(emulator.waitForCount(Emulator::commandIs(0x10), 2, 5000));
    // The thread is joined before `got` is checked, so all its writes are done by then.
    host.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->packet, (Emulator::Packet{2, {0x10}}));

    const auto start = Clock::now();
    // Waits that cannot be met must give up after their own 50 ms rather than hang. The 1000 ms
    // bound covers both waits together.
    EXPECT_FALSE(emulator.waitForPacket(Emulator::commandIs(0x11), 50).has_value());
    EXPECT_FALSE(emulator.waitForCount(Emulator::commandIs(0x10), 3, 50));
    EXPECT_LT(msSince(start), 1000);
}

// ---------------------------------------------------------------------------------
// Stream front end.

TEST(EmulatorStream, CarriesBytesBothWaysAndLeavesTheEmulatorAlive)
{
    // The stream shares ownership of the emulator. The use count is 2 while the stream exists and
    // drops back to 1 after aStream_Destroy.
    auto emulator = std::make_shared<Emulator>();
    aStream stream = testkit::createEmulatorStream(emulator, 20);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(emulator.use_count(), 2);

    char answer[2] = {};
    auto start = Clock::now();
    // With nothing pending, a read returns aErrNotReady quickly instead of blocking.
    EXPECT_EQ(aStream_Read(stream, answer, 1), aErrNotReady);
    EXPECT_LT(msSince(start), 1000);

    ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const char*>(kSync.data()), kSync.size()), aErrNone);
    ASSERT_EQ(aStream_Read(stream, answer, 2), aErrNone);
    EXPECT_EQ(Bytes(answer, answer + 2), (Bytes{2, 0}));
    EXPECT_EQ(emulator->count(Emulator::kindIs(Kind::Sync)), 1u);

    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(emulator.use_count(), 1);
}

// ---------------------------------------------------------------------------------
// TCP front end, reached with a plain socket.

int connectTo(const testkit::EmulatorTcpListener& listener)
{
    // listener.address() is compared with htonl below, so it is already in network order. The port
    // is in host order and needs htons. On failure the socket is closed and -1 is returned.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = listener.address();
    peer.sin_port = htons(listener.port());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection within timeoutMs.
bool seesEnd(int fd, int timeoutMs)
{
    // Incoming data is read and thrown away while waiting. A recv of 0 (orderly close) counts as
    // the end, and so does any error other than EINTR or EAGAIN.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        uint8_t buf[64];
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

TEST(EmulatorTcp, RoundTripWithAPlainSocket)
{
    Emulator emulator;
    testkit::EmulatorTcpListener listener(emulator);
    // The listener binds to loopback and takes a port assigned at bind time, so the port is
    // nonzero.
    EXPECT_NE(listener.port(), 0);
    EXPECT_EQ(listener.address(), htonl(INADDR_LOOPBACK));
    const int fd = connectTo(listener);
    ASSERT_GE(fd, 0);

    // A sync request and a force-route packet in one write. Only the sync is answered.
    writeFd(fd, {0xAD, 0x00, 0xAF, 0x01, 0x01});
    EXPECT_EQ(readFd(fd, 2, 2000), (Bytes{2, 0}));
    // The force-route packet is parsed on the listener's side after the sync answer has gone out,
    // so the test waits for it instead of reading it straight away.
    ASSERT_TRUE(emulator.waitForPacket(Emulator::kindIs(Kind::ForceRoute), 2000).has_value());
    EXPECT_EQ(emulator.forceRoute(), std::optional<bool>(true));

    emulator.sendHeartbeat(1);
    EXPECT_EQ(readFd(fd, 4, 2000), (Bytes{2, 2, 0, 1}));
    writeFd(fd, {2, 2, 0, 3});
    EXPECT_TRUE(emulator.waitForCount(Emulator::kindIs(Kind::HeartbeatAnswer), 1, 2000));
    close(fd);
}

TEST(EmulatorTcp, ConnectionEndsAndTheNextOneIsServed)
{
    enum class End { ListenerDrops, EmulatorDrops, HostCloses };
    const std::pair<const char*, End> cases[] = {
        {"listener drops", End::ListenerDrops},
        {"emulator drops from a handler", End::EmulatorDrops},
        {"host closes", End::HostCloses},
    };
    for (const auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        Emulator emulator;
        // Lets the EmulatorDrops case end the connection from inside the emulator's own request
        // handling.
        emulator.onCommand(0x20, [&](const Emulator::Packet&) {
            emulator.dropConnection();
            return std::vector<Emulator::Packet>{};
        });
        testkit::EmulatorTcpListener listener(emulator);
        const int first = connectTo(listener);
        ASSERT_GE(first, 0);
        writeFd(first, kSync);
        ASSERT_EQ(readFd(first, 2, 2000), (Bytes{2, 0}));

        switch (end) {
        case End::ListenerDrops:
            listener.dropConnection();
            EXPECT_TRUE(seesEnd(first, 2000));
            break;
        case End::EmulatorDrops:
            writeFd(first, {2, 1, 0x20});
            EXPECT_TRUE(seesEnd(first, 2000));
            break;
        case End::HostCloses:
            break;
        }
        // Closing this end is what ends the connection in the HostCloses case. In the other cases
        // it releases the descriptor.
        close(first);

        const int second = connectTo(listener);
        ASSERT_GE(second, 0);
        // Two accepts confirm that the listener took a new connection after the first one ended.
        EXPECT_TRUE(listener.waitForAccepts(2, 2000));
        writeFd(second, kSync);
        EXPECT_EQ(readFd(second, 2, 2000), (Bytes{2, 0}));
        EXPECT_TRUE(listener.connected());
        close(second);
    }
}

TEST(EmulatorTcp, StopsPromptlyWhileAHostIsNotReading)
{
    Emulator emulator;
    // A unique_ptr so that the listener can be destroyed at a timed moment with reset().
    auto listener = std::make_unique<testkit::EmulatorTcpListener>(emulator);
    const int fd = connectTo(*listener);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(listener->waitForAccepts(1, 2000));
    // Far more than the socket buffers hold: the writer ends up blocked in send.
    const size_t total = 16u << 20;
    // 16 MiB of 0x02 is injected as output towards the host, which never reads it.
    emulator.inject(Bytes(total, 0x02));
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // First wait until the writer has begun taking bytes. The extra 100 ms lets it fill the socket
    // buffers and block in send. A nonzero pendingOutput shows that some bytes are still stuck.
    while (emulator.pendingOutput() == total && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(emulator.pendingOutput(), 0u);

    const auto start = Clock::now();
    // Destroying the listener must stop the blocked writer within 1 s.
    listener.reset();
    EXPECT_LT(msSince(start), 1000);
    close(fd);
}

// ---------------------------------------------------------------------------------
// Pty front end.

TEST(EmulatorPty, RoundTripThroughTheSlaveAndItsNodeLink)
{
    Emulator emulator;
    testkit::TempDir dir;
    testkit::EmulatorPty pty(emulator);
    // linkNode creates a symlink inside the temporary directory, and readlink checks that it
    // points at the slave path.
    const std::string node = pty.linkNode(dir.path());
    EXPECT_EQ(node, dir.path() + "/morvellan.40F5849A");
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(node.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), pty.slavePath());

    for (const std::string& path : {pty.slavePath(), node}) {
        SCOPED_TRACE(path);
        emulator.clearRecords();
        // O_NOCTTY keeps the test process from taking the pty as its controlling terminal. The
        // slave is opened both directly and through the link.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        // Nothing to read: the read gives up on its own instead of hanging.
        uint8_t buf[4];
        const auto start = Clock::now();
        EXPECT_EQ(read(fd, buf, sizeof buf), 0);
        EXPECT_LT(msSince(start), 1000);

        writeFd(fd, kSync);
        EXPECT_EQ(readFd(fd, 2, 2000), (Bytes{2, 0}));
        emulator.sendHeartbeat(0);
        EXPECT_EQ(readFd(fd, 4, 2000), (Bytes{2, 2, 0, 0}));
        writeFd(fd, {2, 2, 0, 2});
        EXPECT_TRUE(emulator.waitForCount(Emulator::kindIs(Kind::HeartbeatAnswer), 1, 2000));
        close(fd);
    }
}

} // namespace
