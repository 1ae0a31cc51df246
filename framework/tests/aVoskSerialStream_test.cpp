// Tunnelled streams over a link: making them (addresses, ports, one stream a port, the relay
// channel alone), serial writes cut into acknowledged chunks against lost, late, repeated and
// stray acks, relay writes, delivery of port and relay bytes by the drain into the right
// stream, deleting streams out of a chain, releasing the reference under open streams, and
// configuring a port through a device connection. The bytes move through a started
// connection whose link thread drains the module stream, against the module peer over
// loopback TCP.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ErrName.h"
#include "ScriptedFwStream.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "PeerTcpListener.h"
#include "ProcessProbes.h"
#include "VoskLinkSettings.h"
#include "VoskPeer.h"
#include "VoskPeerTunnel.h"
#include "VoskRef.h"
#include "WaitUntil.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "acpVosk.h"

namespace {

using testkit::PeerPacket;
using testkit::VoskPeer;
using testkit::VoskPeerTunnel;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::msSince;
using testkit::fw::TickOffset;
using testkit::fw::VoskLinkSettings;
using testkit::fw::VoskRef;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 4;

// CPU time the calling thread has used.
double threadCpuMs()
{
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------
// Making streams: no link traffic needed.

TEST(TunnelCreate, RefusesAddressesAndPortsWithoutATableEntryOrAckPath)
{
    VoskRef vosk;
    LibRef io;
    struct Case {
        uint8_t address;
        int port;  // -1: the relay channel
        aErr expected;
    } cases[] = {
        {2, 0, aErrNone},       {252, 127, aErrNone},   {4, -1, aErrNone},     {252, -1, aErrNone},
        {0, 0, aErrParam},      {3, 0, aErrParam},      {254, 0, aErrParam},   {255, 0, aErrParam},
        {0, -1, aErrParam},     {7, -1, aErrParam},     {254, -1, aErrParam},  {255, -1, aErrParam},
        {4, 128, aErrParam},    {4, 200, aErrParam},    {4, 254, aErrParam},   {4, 255, aErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << int(c.address) << " port " << c.port);
        aStream stream = reinterpret_cast<aStream>(&vosk);
        aErr code = aErrUnknown;
        const bool failed = c.port < 0 ? aVosk_CreateRelayStream(vosk, c.address, &stream, &code)
                                       : aVosk_CreateSerialStream(vosk, c.address, static_cast<uint8_t>(c.port),
                                                                  &stream, &code);
        EXPECT_EQ(failed, c.expected != aErrNone);
        EXPECT_EQ(code, c.expected);
        if (c.expected == aErrNone) {
            ASSERT_NE(stream, nullptr);
            EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
        }
    }
    aErr code = aErrNone;
    EXPECT_TRUE(aVosk_CreateSerialStream(vosk, 4, 1, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aVosk_CreateRelayStream(vosk, 4, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    unsigned junk[64] = {0x1234};
    aStream stream = nullptr;
    EXPECT_TRUE(aVosk_CreateSerialStream(reinterpret_cast<aVosk*>(junk), 4, 1, &stream, &code));
    EXPECT_EQ(code, aErrParam);
}

TEST(TunnelCreate, OneStreamAPortAndTheRelayChannelOnlyOnAnEmptyAddress)
{
    VoskRef vosk;
    LibRef io;
    aStream serial1 = nullptr;
    aStream serial2 = nullptr;
    aStream relay = nullptr;
    aStream again = nullptr;
    aErr code = aErrNone;
    ASSERT_FALSE(aVosk_CreateSerialStream(vosk, kModule, 1, &serial1, nullptr));
    EXPECT_TRUE(aVosk_CreateSerialStream(vosk, kModule, 1, &again, &code));
    EXPECT_EQ(code, aErrBusy);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(aVosk_CreateRelayStream(vosk, kModule, &again, &code));
    EXPECT_EQ(code, aErrBusy);
    ASSERT_FALSE(aVosk_CreateSerialStream(vosk, kModule, 2, &serial2, nullptr));
    // Another address has chains of its own.
    ASSERT_FALSE(aVosk_CreateRelayStream(vosk, 6, &relay, nullptr));
    EXPECT_TRUE(aVosk_CreateRelayStream(vosk, 6, &again, &code));
    EXPECT_EQ(code, aErrBusy);
    // A serial port beside the relay channel is allowed.
    ASSERT_FALSE(aVosk_CreateSerialStream(vosk, 6, 1, &again, nullptr));
    for (aStream stream : {serial1, serial2, relay, again}) {
        EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
    }
    // A destroyed stream frees its port.
    ASSERT_FALSE(aVosk_CreateSerialStream(vosk, kModule, 1, &serial1, nullptr));
    EXPECT_FALSE(aStream_Destroy(io, serial1, nullptr));
}

TEST(TunnelCreate, NoMemoryLeavesNothingBehind)
{
    VoskRef vosk;
    LibRef io;
    // Record, lock, buffer, stream: each of the first allocations fails in turn.
    for (unsigned long skip = 0; skip < 6; ++skip) {
        SCOPED_TRACE(testing::Message() << "allocation " << skip << " fails");
        aStream stream = nullptr;
        aErr code = aErrNone;
        {
            FailAllocations fail(skip, 1);
            aVosk_CreateSerialStream(vosk, kModule, 1, &stream, &code);
        }
        if (code == aErrNone) {
            ASSERT_NE(stream, nullptr);
            EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
            continue;
        }
        EXPECT_EQ(code, aErrMemory);
        EXPECT_EQ(stream, nullptr);
        // The port is free again: the failed record never went into the chain.
        ASSERT_FALSE(aVosk_CreateSerialStream(vosk, kModule, 1, &stream, &code)) << code;
        EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
    }
}

// ---------------------------------------------------------------------------------
// Streams whose bytes move through a started connection.

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        link = std::make_unique<acpVosk>();
        ASSERT_EQ(link->startLinkThread(settings.get()), aErrNone);
        ASSERT_TRUE(tcp.waitForAccepts(1, 2000));
        ref = link->mLink;
    }
    void TearDown() override
    {
        for (aStream stream : open) {
            EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
        }
        link.reset();
    }

    aStream serial(uint8_t port, uint8_t address = kModule)
    {
        aStream stream = nullptr;
        aErr code = aErrNone;
        EXPECT_FALSE(aVosk_CreateSerialStream(ref, address, port, &stream, &code)) << code;
        open.push_back(stream);
        return stream;
    }
    aStream relay(uint8_t address = kModule)
    {
        aStream stream = nullptr;
        aErr code = aErrNone;
        EXPECT_FALSE(aVosk_CreateRelayStream(ref, address, &stream, &code)) << code;
        open.push_back(stream);
        return stream;
    }
    void destroy(aStream stream)
    {
        std::erase(open, stream);
        EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
    }
    aErr write(aStream stream, const std::string& text)
    {
        aErr code = aErrNone;
        aStream_Write(io, stream, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &code);
        return code;
    }
    // The bytes read from the stream until want of them came or 2 s passed ("not ready"
    // meanwhile only means the link thread has not delivered them yet).
    std::string readUpTo(aStream stream, size_t want)
    {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < want && msSince(start) < 2000) {
            unsigned char byte = 0;
            aErr code = aErrNone;
            aStream_Read(io, stream, &byte, 1, &code);
            if (code == aErrNone) {
                got += static_cast<char>(byte);
            } else if (code == aErrNotReady) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                ADD_FAILURE() << "read gave " << code;
                break;
            }
        }
        return got;
    }
    aErr readOne(aStream stream)
    {
        unsigned char byte = 0;
        aErr code = aErrNone;
        aStream_Read(io, stream, &byte, 1, &code);
        return code;
    }
    // Until the link thread has taken in everything the peer sent so far: a marker packet
    // comes through the inbound list after it.
    void settle()
    {
        peer.injectPacket({kModule, {0x70, 0x01}});
        acpPacket* marker = link->awaitPacket(kModule, 0x70, static_cast<unsigned int>(2000));
        ASSERT_NE(marker, nullptr);
        delete marker;
    }

    VoskPeer peer{kModule};
    VoskPeerTunnel tunnel{peer};
    testkit::PeerTcpListener tcp{peer};
    VoskLinkSettings settings{tcp.port(), 1000};
    LibRef io;
    std::unique_ptr<acpVosk> link;
    aVosk* ref = nullptr;
    std::vector<aStream> open;
};

TEST_F(Tunnel, SerialWritesGoInAcknowledgedChunksOfSix)
{
    // Each ack comes late: a chunk sent before the ack of the one before would show as two
    // packets arriving within the delay.
    tunnel.setAckMode(VoskPeerTunnel::Ack::Late, 60);
    aStream port = serial(3);
    const auto start = Clock::now();
    ASSERT_EQ(write(port, "abcdefghijklm"), aErrNone);
    EXPECT_GE(msSince(start), 3 * 60 - 5);
    EXPECT_EQ(tunnel.portPackets(3), (std::vector<Bytes>{{'a', 'b', 'c', 'd', 'e', 'f'},
                                                         {'g', 'h', 'i', 'j', 'k', 'l'},
                                                         {'m'}}));
    for (const auto& r : peer.packets()) {
        if (r.packet.data.size() >= 2 && r.packet.data[0] == 75) {
            EXPECT_EQ(r.packet.address, kModule);
            EXPECT_EQ(r.packet.data[1], 3);
        }
    }
    // One byte on its own.
    tunnel.setAckMode(VoskPeerTunnel::Ack::Normal);
    const unsigned char z = 'z';
    aErr code = aErrNone;
    EXPECT_FALSE(aStream_Write(io, port, &z, 1, &code)) << code;
    EXPECT_EQ(tunnel.portPackets(3).back(), Bytes{'z'});
    // Nothing to write sends nothing.
    const size_t before = tunnel.portPackets(3).size();
    EXPECT_EQ(write(port, ""), aErrNone);
    EXPECT_EQ(tunnel.portPackets(3).size(), before);
}

TEST_F(Tunnel, AckFaultsNeverUnbalanceLaterWrites)
{
    aStream port = serial(1);
    // A lost ack fails its write after a second, and the next write is not held up by it.
    // The wait rests between looks rather than spinning for its whole second.
    tunnel.withholdAcks(1);
    const double cpuBefore = threadCpuMs();
    auto start = Clock::now();
    EXPECT_EQ(write(port, "lost"), aErrTimeout);
    EXPECT_GE(msSince(start), 990);
    EXPECT_LT(msSince(start), 1800);
    EXPECT_LT(threadCpuMs() - cpuBefore, 400.0);
    EXPECT_EQ(write(port, "next"), aErrNone);

    // A late ack within the second is waited for.
    tunnel.setAckMode(VoskPeerTunnel::Ack::Late, 300);
    start = Clock::now();
    EXPECT_EQ(write(port, "late"), aErrNone);
    EXPECT_GE(msSince(start), 295);

    // Stray acks before a write do not count for it or for any write after it.
    tunnel.setAckMode(VoskPeerTunnel::Ack::Normal);
    tunnel.sendStrayAck(1, 3);
    settle();
    EXPECT_EQ(write(port, "after strays"), aErrNone);
    tunnel.withholdAcks(1);
    EXPECT_EQ(write(port, "x"), aErrTimeout);

    // Repeated acks: the second of each pair is a stray, so a later write without its ack
    // still fails. One chunk: acks carry no number, so the repeat of a first chunk's ack
    // answers a second chunk, whose own acks may then come after the marker of settle().
    tunnel.setAckMode(VoskPeerTunnel::Ack::Repeated, 0, 2);
    EXPECT_EQ(write(port, "twice"), aErrNone);
    settle();
    tunnel.withholdAcks(1);
    tunnel.setAckMode(VoskPeerTunnel::Ack::Normal);
    EXPECT_EQ(write(port, "y"), aErrTimeout);
    EXPECT_EQ(write(port, "z"), aErrNone);
}

TEST_F(Tunnel, AcksForOtherPortsOrAddressesDoNotCount)
{
    aStream port = serial(1);
    aStream other = serial(2);
    tunnel.setAckMode(VoskPeerTunnel::Ack::Withheld);
    // Acks for port 2, and for port 1 from another module, arrive while port 1 waits.
    tunnel.sendStrayAck(2, 1);
    peer.injectPacket({6, {75, 0x81}});
    EXPECT_EQ(write(port, "a"), aErrTimeout);
    (void)other;
}

TEST_F(Tunnel, TheAckWaitIsUnaffectedByTheTickRestart)
{
    // The tick count restarts 200 ms into the wait: a late ack is still waited for, and a
    // lost one still fails after a second (not at once, not never).
    TickOffset ticks(200);
    aStream port = serial(1);
    tunnel.setAckMode(VoskPeerTunnel::Ack::Late, 400);
    auto start = Clock::now();
    EXPECT_EQ(write(port, "a"), aErrNone);
    EXPECT_GE(msSince(start), 395);
    TickOffset again(100);
    tunnel.setAckMode(VoskPeerTunnel::Ack::Withheld);
    start = Clock::now();
    EXPECT_EQ(write(port, "b"), aErrTimeout);
    EXPECT_GE(msSince(start), 990);
    EXPECT_LT(msSince(start), 1800);
}

TEST_F(Tunnel, PortDataReachesItsOwnStreamAndNothingElse)
{
    aStream one = serial(1);
    aStream two = serial(2);
    // An empty stream is not at its end: more may come.
    EXPECT_EQ(readOne(one), aErrNotReady);
    tunnel.sendPortData(1, {'h', 'e', 'l', 'l', 'o', '!'});
    tunnel.sendPortData(2, {'x'});
    tunnel.sendPortData(1, {'?'});
    // No stream for port 9 or for another module's port 1; an ack is no data; a data
    // packet from an address without a table entry is dropped all the same.
    tunnel.sendPortData(9, {'9'});
    peer.injectPacket({6, {75, 1, 'o'}});
    peer.injectPacket({254, {75, 1, 'o'}});
    tunnel.sendStrayAck(1);
    settle();
    EXPECT_EQ(readUpTo(one, 7), "hello!?");
    EXPECT_EQ(readOne(one), aErrNotReady);
    EXPECT_EQ(readUpTo(two, 1), "x");
    EXPECT_EQ(readOne(two), aErrNotReady);
    // None of them was left for the inbound list.
    EXPECT_EQ(link->peekPacket(75), nullptr);
}

TEST_F(Tunnel, DeletingEitherOfTwoStreamsKeepsTheOtherReachable)
{
    struct Case {
        const char* name;
        bool deleteNewer;  // the newer stream is the chain's head
    } cases[] = {{"head deleted", true}, {"tail deleted", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aStream older = serial(1);
        aStream newer = serial(2);
        destroy(c.deleteNewer ? newer : older);
        aStream kept = c.deleteNewer ? older : newer;
        const uint8_t keptPort = c.deleteNewer ? 1 : 2;
        const uint8_t gonePort = c.deleteNewer ? 2 : 1;
        tunnel.sendPortData(gonePort, {'-'});
        tunnel.sendPortData(keptPort, {'+'});
        EXPECT_EQ(readUpTo(kept, 1), "+");
        EXPECT_EQ(write(kept, "still acked"), aErrNone);
        destroy(kept);
        // Both ports are free again.
        destroy(serial(1));
        destroy(serial(2));
    }
}

TEST_F(Tunnel, RelayWritesGoInChunksOfSevenWithoutAcks)
{
    tunnel.setAckMode(VoskPeerTunnel::Ack::Withheld);
    aStream channel = relay();
    ASSERT_EQ(write(channel, "abcdefghijklmno"), aErrNone);
    ASSERT_TRUE(tunnel.waitForPackets(255, 3, 2000));
    EXPECT_EQ(tunnel.relayPackets(), (std::vector<Bytes>{{'a', 'b', 'c', 'd', 'e', 'f', 'g'},
                                                        {'h', 'i', 'j', 'k', 'l', 'm', 'n'},
                                                        {'o'}}));
    const unsigned char p = 'p';
    aErr code = aErrNone;
    EXPECT_FALSE(aStream_Write(io, channel, &p, 1, &code)) << code;
    ASSERT_TRUE(tunnel.waitForPackets(255, 4, 2000));
    EXPECT_EQ(tunnel.relayPackets().back(), Bytes{'p'});
}

TEST_F(Tunnel, RelayBytesGoToTheRelayStreamWhereverItSitsInTheChain)
{
    aStream channel = relay();
    // A serial stream made later sits in front of the relay record.
    aStream port = serial(0);
    tunnel.sendRelay({'r', 'e', 'l'});
    tunnel.sendRelay({'a', 'y'});
    settle();
    EXPECT_EQ(readUpTo(channel, 5), "relay");
    EXPECT_EQ(readOne(port), aErrNotReady);
    // Without a relay stream the bytes are dropped, not given to a serial stream.
    destroy(channel);
    tunnel.sendRelay({'x'});
    settle();
    EXPECT_EQ(readOne(port), aErrNotReady);
    EXPECT_EQ(link->peekPacket(60), nullptr);
}

// ---------------------------------------------------------------------------------
// Releasing the reference under open streams; draining by hand.

TEST(TunnelRelease, StreamsOutlivingTheReferenceFailAndStillDestroy)
{
    LibRef io;
    auto vosk = std::make_unique<VoskRef>();
    aStream one = nullptr;
    aStream two = nullptr;
    aStream channel = nullptr;
    ASSERT_FALSE(aVosk_CreateSerialStream(*vosk, kModule, 1, &one, nullptr));
    ASSERT_FALSE(aVosk_CreateSerialStream(*vosk, kModule, 2, &two, nullptr));
    ASSERT_FALSE(aVosk_CreateRelayStream(*vosk, 6, &channel, nullptr));
    // One stream goes before the release, the others after it.
    EXPECT_FALSE(aStream_Destroy(io, two, nullptr));
    EXPECT_EQ(vosk->release(), aErrNone);
    for (aStream stream : {one, channel}) {
        unsigned char byte = 'b';
        aErr code = aErrNone;
        EXPECT_TRUE(aStream_Read(io, stream, &byte, 1, &code));
        EXPECT_EQ(code, aErrConnection);
        EXPECT_TRUE(aStream_Write(io, stream, &byte, 1, &code));
        EXPECT_EQ(code, aErrConnection);
        EXPECT_FALSE(aStream_Destroy(io, stream, &code));
    }
}

// A reader, a writer and the stream's delete on other threads while the reference goes: each
// either finishes on the live parts or gives aErrConnection, never touching a freed lock,
// buffer or reference (the sanitizer builds tell).
TEST(TunnelRelease, StreamsInUseOnOtherThreadsWhileTheReferenceGoes)
{
    LibRef io;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto vosk = std::make_unique<VoskRef>();
        aStream port = nullptr;
        aStream channel = nullptr;
        aStream dropped = nullptr;
        ASSERT_FALSE(aVosk_CreateSerialStream(*vosk, kModule, 1, &port, nullptr));
        ASSERT_FALSE(aVosk_CreateRelayStream(*vosk, 6, &channel, nullptr));
        ASSERT_FALSE(aVosk_CreateSerialStream(*vosk, 8, 1, &dropped, nullptr));
        std::atomic<int> running{0};
        // Until the stream gives aErrConnection (or 2 s pass, which fails below).
        auto untilDetached = [&](aStream stream, bool write) {
            running.fetch_add(1);
            const auto start = Clock::now();
            aErr code = aErrNone;
            while (code != aErrConnection && msSince(start) < 2000) {
                unsigned char byte = 'w';
                code = aErrNone;
                if (write) {
                    aStream_Write(io, stream, &byte, 1, &code);
                } else {
                    aStream_Read(io, stream, &byte, 1, &code);
                }
            }
            return code;
        };
        auto reader = std::async(std::launch::async, untilDetached, port, false);
        auto writer = std::async(std::launch::async, untilDetached, channel, true);
        auto deleter = std::async(std::launch::async, [&] {
            running.fetch_add(1);
            return aStream_Destroy(io, dropped, nullptr);
        });
        while (running.load() < 3) {
            std::this_thread::yield();
        }
        EXPECT_EQ(vosk->release(), aErrNone);
        EXPECT_EQ(reader.get(), aErrConnection);
        EXPECT_EQ(writer.get(), aErrConnection);
        EXPECT_FALSE(deleter.get());
        EXPECT_FALSE(aStream_Destroy(io, port, nullptr));
        EXPECT_FALSE(aStream_Destroy(io, channel, nullptr));
    }
}

TEST(TunnelDrain, PacketsFromAddressesWithoutATableEntryAreConsumed)
{
    // Drained by hand: the module stream is a pipe holding what the module sent.
    LibRef io;
    VoskRef vosk;
    aStream pipe = nullptr;
    ASSERT_FALSE(aStream_CreatePipe(io, &pipe, nullptr));
    ASSERT_FALSE(aVosk_SetStream(vosk, pipe, 0, nullptr));
    aStream port = nullptr;
    ASSERT_FALSE(aVosk_CreateSerialStream(vosk, 252, 1, &port, nullptr));
    const unsigned char bytes[] = {
        254, 3, 75, 1, 'a',  // serial data from 254: no table entry
        254, 2, 60, 'c',     // relay data from 254
        252, 2, 75, 0x81,    // an ack nobody waits for
        252, 3, 75, 1, 'd',  // the stream's own
        252, 2, 75, 1,       // [75, port] alone carries no data: left for the list
    };
    ASSERT_FALSE(aStream_Write(io, pipe, bytes, sizeof bytes, nullptr));
    aPacket* packet = nullptr;
    aErr code = aErrNone;
    ASSERT_FALSE(aVosk_GetPacket(vosk, nullptr, nullptr, 500, &packet, &code)) << code;
    EXPECT_EQ(vosk.wire(packet), std::string("\xFC\x02\x4B\x01", 4));
    EXPECT_FALSE(aPacket_Destroy(vosk, packet, nullptr));
    unsigned char byte = 0;
    EXPECT_FALSE(aStream_Read(io, port, &byte, 1, &code)) << code;
    EXPECT_EQ(byte, 'd');
    EXPECT_TRUE(aStream_Read(io, port, &byte, 1, &code));
    EXPECT_EQ(code, aErrNotReady);
    EXPECT_FALSE(aStream_Destroy(io, port, nullptr));
}

TEST(TunnelDrain, ARelayWriteTakesInWhatCameFirstAndSendsNothingWhileOutOfStep)
{
    LibRef io;
    struct Case {
        const char* name;
        std::string input;  // what the module sent before the write
        aErr expected;
        std::string relayIn;  // what the relay stream holds right after the write
    } cases[] = {
        {"in step", std::string("\x06\x02\x3C" "a", 4), aErrNone, "a"},
        // A length byte above 8 is a framing error: the write reports the lost step.
        {"out of step", std::string("\x06\x09", 2), aErrNotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::fw::ScriptedFwStream module(io);
        module.bytes(c.input).endWith(aErrNotReady);
        VoskRef vosk;
        ASSERT_FALSE(aVosk_SetStream(vosk, module, 0, nullptr));
        aStream channel = nullptr;
        ASSERT_FALSE(aVosk_CreateRelayStream(vosk, 6, &channel, nullptr));
        aErr code = aErrNone;
        aStream_Write(io, channel, reinterpret_cast<const unsigned char*>("xy"), 2, &code);
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(module.received(), c.expected == aErrNone ? std::string("\x06\x03\x3Bxy", 5) : std::string());
        std::string held;
        unsigned char byte = 0;
        while (!aStream_Read(io, channel, &byte, 1, nullptr)) {
            held += static_cast<char>(byte);
        }
        EXPECT_EQ(held, c.relayIn);
        EXPECT_FALSE(aStream_Destroy(io, channel, nullptr));
    }
}

// What a notification callback met when it touched the reference's tunnelled streams and
// the reference itself from inside the receive that called it.
struct InsideTheReceive {
    void* io = nullptr;
    aVosk* vosk = nullptr;
    aStream serial = nullptr;
    aStream relay = nullptr;
    aStream doomed = nullptr;
    std::vector<std::pair<std::string, aErr>> answers;
    long tookMs = -1;
    std::atomic<bool> received{false};

    static aErr notified(const uint8_t*, uint8_t, void* ref)
    {
        InsideTheReceive& inside = *static_cast<InsideTheReceive*>(ref);
        const auto start = Clock::now();
        aStream made = nullptr;
        aErr code = aErrNone;
        auto note = [&](const char* what) {
            inside.answers.emplace_back(what, code);
            code = aErrNone;
        };
        aVosk_CreateSerialStream(inside.vosk, kModule, 3, &made, &code);
        note("create serial");
        aVosk_CreateRelayStream(inside.vosk, 8, &made, &code);
        note("create relay");
        aStream_Write(inside.io, inside.serial, reinterpret_cast<const unsigned char*>("x"), 1, &code);
        note("write serial");
        aStream_Write(inside.io, inside.relay, reinterpret_cast<const unsigned char*>("yz"), 2, &code);
        note("write relay");
        aStream_Destroy(inside.io, inside.doomed, &code);
        note("destroy");
        aPacket* packet = nullptr;
        aVosk_GetPacket(inside.vosk, nullptr, nullptr, 0, &packet, &code);
        note("receive");
        aVosk_SetStream(inside.vosk, nullptr, 1, &code);
        note("set stream");
        aVosk_ReleaseLibRef(inside.vosk, &code);
        note("release");
        inside.tookMs = msSince(start);
        return aErrNone;
    }
};

// A callback runs inside the receive, which holds the tunnelled streams' chains and the
// stream for it: whatever would wait for that receive is refused at once rather than hanging
// the link thread for good. A stream destroyed there is gone all the same (the receive frees
// it once the callback is over), so its port can be had again.
TEST(TunnelDrain, CallbacksThatTouchTunnelledStreamsAreAnsweredBusyAtOnce)
{
    LibRef io;
    // Left behind, not freed, should the receive hang: its thread still holds them then.
    auto* module = new testkit::fw::ScriptedFwStream(io);
    module->bytes(std::string{char(kModule), 2, 24, 7}).endWith(aErrNotReady);
    auto* vosk = new VoskRef;
    auto* inside = new InsideTheReceive;
    inside->io = io;
    inside->vosk = *vosk;
    ASSERT_FALSE(aVosk_SetStream(*vosk, *module, 0, nullptr));
    ASSERT_FALSE(aVosk_CreateSerialStream(*vosk, kModule, 1, &inside->serial, nullptr));
    ASSERT_FALSE(aVosk_CreateSerialStream(*vosk, kModule, 2, &inside->doomed, nullptr));
    ASSERT_FALSE(aVosk_CreateRelayStream(*vosk, 6, &inside->relay, nullptr));
    ASSERT_FALSE(aVosk_SetNotifyCmdCallback(*vosk, InsideTheReceive::notified, inside, nullptr));

    std::thread receiver([=] {
        aPacket* packet = nullptr;
        aErr code = aErrNone;
        aVosk_GetPacket(*vosk, nullptr, nullptr, 0, &packet, &code);
        inside->received = true;
    });
    if (!testkit::waitUntil([&] { return inside->received.load(); }, 5000)) {
        receiver.detach();
        FAIL() << "the callback's calls hung the receive";
    }
    receiver.join();
    const std::vector<std::pair<std::string, aErr>> busy = {
        {"create serial", aErrBusy}, {"create relay", aErrBusy}, {"write serial", aErrBusy},
        {"write relay", aErrBusy},   {"destroy", aErrBusy},      {"receive", aErrBusy},
        {"set stream", aErrBusy},    {"release", aErrBusy},
    };
    EXPECT_EQ(inside->answers, busy);
    // A serial write would otherwise wait its whole second for an acknowledgement.
    EXPECT_LT(inside->tookMs, 500);
    EXPECT_EQ(module->received(), "") << "nothing was sent";

    aStream again = nullptr;
    aErr code = aErrNone;
    EXPECT_FALSE(aVosk_CreateSerialStream(*vosk, kModule, 2, &again, &code)) << testkit::fw::errName(code);
    for (aStream stream : {again, inside->serial, inside->relay}) {
        EXPECT_FALSE(aStream_Destroy(io, stream, nullptr));
    }
    delete vosk;
    delete module;
    delete inside;
}

// ---------------------------------------------------------------------------------
// Configuring a port through the connection.

TEST_F(Tunnel, CreateSerialStreamMakesAStreamOnlyForAReadyPort)
{
    struct Case {
        const char* name;
        VoskPeerTunnel::Config config;
        uint8_t state;
        aErr expected;
    } cases[] = {
        {"ready", VoskPeerTunnel::Config::Answer, 1, aErrNone},
        {"not ready", VoskPeerTunnel::Config::Answer, 0, aErrConfiguration},
        {"other state", VoskPeerTunnel::Config::Answer, 2, aErrConfiguration},
        {"error answer", VoskPeerTunnel::Config::Error, 1, aErrConfiguration},
        {"short answer", VoskPeerTunnel::Config::Short, 1, aErrConfiguration},
        {"no answer", VoskPeerTunnel::Config::Silent, 1, aErrConfiguration},
    };
    uint8_t port = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.setConfig(c.config);
        tunnel.setPortState(port, c.state);
        void* made = reinterpret_cast<void*>(&port);
        EXPECT_EQ(link->createSerialStream(kModule, port, made), c.expected);
        EXPECT_EQ(tunnel.configRequests().back(), port);
        if (c.expected != aErrNone) {
            EXPECT_EQ(made, nullptr);
            // No stream was made: the port is free.
            serial(port);
        } else {
            ASSERT_NE(made, nullptr);
            open.push_back(static_cast<aStream>(made));
            tunnel.sendPortData(port, {'k'});
            EXPECT_EQ(readUpTo(static_cast<aStream>(made), 1), "k");
            // The port has its stream: a second one is refused after the module agreed.
            void* second = nullptr;
            EXPECT_EQ(link->createSerialStream(kModule, port, second), aErrBusy);
            EXPECT_EQ(second, nullptr);
        }
        ++port;
    }
}

// Asked on the link thread (a callback or delegate), the configuration's answer could only
// come through that very thread: refused at once, nothing asked of the module.
TEST_F(Tunnel, CreateSerialStreamOnTheLinkThreadIsBusy)
{
    struct Asked {
        acpVosk* link = nullptr;
        std::atomic<int> code{-1};
        std::atomic<long> tookMs{-1};
        std::atomic<bool> made{false};
    } asked;
    asked.link = link.get();
    auto notified = [](const uint8_t*, uint8_t, void* ref) -> aErr {
        Asked& inside = *static_cast<Asked*>(ref);
        if (inside.code.load() != -1) {
            return aErrNone;
        }
        const auto start = Clock::now();
        void* made = nullptr;
        const aErr code = inside.link->createSerialStream(kModule, 20, made);
        inside.tookMs = msSince(start);
        inside.made = made != nullptr;
        inside.code = static_cast<int>(code);
        return aErrNone;
    };
    ASSERT_EQ(link->setNotifyCmdCallback(notified, &asked), aErrNone);
    peer.sendNotify({1}, kModule);
    ASSERT_TRUE(testkit::waitUntil([&] { return asked.code.load() != -1; }, 5000));
    EXPECT_EQ(asked.code.load(), static_cast<int>(aErrBusy));
    EXPECT_LT(asked.tookMs.load(), 500);
    EXPECT_FALSE(asked.made.load());
    settle();
    EXPECT_TRUE(tunnel.configRequests().empty());
    ASSERT_EQ(link->setNotifyCmdCallback(nullptr, nullptr), aErrNone);
}

TEST_F(Tunnel, CreateSerialStreamRefusesPortsAndAddressesBeforeAsking)
{
    struct Case {
        uint8_t address;
        uint8_t port;
    } cases[] = {{kModule, 128}, {kModule, 200}, {kModule, 254}, {kModule, 255}, {3, 1}, {0, 1}, {254, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << int(c.address) << " port " << int(c.port));
        void* made = &peer;
        EXPECT_EQ(link->createSerialStream(c.address, c.port, made), aErrParam);
        EXPECT_EQ(made, nullptr);
    }
    settle();
    EXPECT_TRUE(tunnel.configRequests().empty());
}

TEST(TunnelConnection, CreateSerialStreamWithoutAStartedLinkIsUnconnected)
{
    acpVosk link;
    void* made = &link;
    EXPECT_EQ(link.createSerialStream(kModule, 1, made), aErrConnection);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
