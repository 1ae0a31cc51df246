// vosk_peer, the module end of the framework's link that the device tests talk to: its
// framing of the host's bytes (8 data bytes at most, no routing address), the answer to the
// host's probe and the records of the host's writes, the module model's replies, the fault
// hooks, output in pieces, timed heartbeats, and the ways it goes away, over loopback TCP
// and a pty as a host sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PeerPty.h"
#include "PeerTcpListener.h"
#include "TcpPeer.h"
#include "VoskPeer.h"

namespace {

using testkit::PeerPacket;
using testkit::VoskModule;
using testkit::VoskPeer;
using testkit::fw::TcpPeer;
using Bytes = std::vector<uint8_t>;
using Kind = VoskPeer::Kind;
using Clock = std::chrono::steady_clock;

// Turns bytes into a string for TcpPeer, whose send and receive work on strings; each byte becomes
// one char and zero bytes are kept.
std::string text(const Bytes& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Everything the peer has queued for the host. The model answers on the thread that hands
// it the host's bytes, so after write() every reply is queued already.
Bytes drain(VoskPeer& peer)
{
    // Reads with a timeout of 0, so hostRead returns 0 once nothing more is due and the loop ends;
    // output held back by a split would be cut short here.
    Bytes out;
    uint8_t buf[256];
    while (const size_t n = peer.hostRead(buf, sizeof buf, 0))
        out.insert(out.end(), buf, buf + n);
    return out;
}

void write(VoskPeer& peer, const Bytes& bytes)
{
    // All the bytes go in as one host write, so each call here is one entry in writes(), however
    // many packets it holds.
    peer.hostWrote(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------------
// Framing of what the host sends.

TEST(VoskPeerFraming, TakesPacketsOfAtMostEightBytesAndSkipsWhatCannotStartOne)
{
    // framingErrors is the number of bytes the scan skipped before it could start a packet. In "a
    // length of nine" the 04 and the 09 are skipped, giving 2.
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<VoskPeer::Received> packets;
        size_t framingErrors;
    };
    // A packet here is an address byte, a length byte from 0 to 8, then that many data bytes. AD
    // 00 is taken as a sync. At a module's address, data of 0 and one more byte is a heartbeat
    // answer; at any other address the same bytes are a plain request.
    const Case cases[] = {
        {"a request", {4, 2, 0x11, 5}, {{{4, {0x11, 5}}, Kind::Request}}, 0},
        {"eight data bytes", {4, 8, 0x17, 1, 2, 3, 4, 5, 6, 7}, {{{4, {0x17, 1, 2, 3, 4, 5, 6, 7}}, Kind::Request}}, 0},
        // 04 09 is no packet: the scan goes on at 09 (odd, skipped) and finds 04 02 ...
        {"a length of nine", {4, 9, 4, 2, 0x11, 5}, {{{4, {0x11, 5}}, Kind::Request}}, 2},
        {"a length far too long", {4, 0xF1, 4, 0}, {{{4, {}}, Kind::Request}}, 2},
        // The routing switch of the other protocol is an odd byte like any other here.
        {"no routing address", {0xAF, 1, 1, 4, 1, 0x13}, {{{4, {0x13}}, Kind::Request}}, 3},
        {"zeros and odd bytes before a packet", {0, 0, 3, 4, 0}, {{{4, {}}, Kind::Request}}, 3},
        {"the probe", {0xAD, 0, 0xAD, 0}, {{{0xAD, {}}, Kind::Sync}, {{0xAD, {}}, Kind::Sync}}, 0},
        // A sync address with a length is no sync packet: AD skipped, 01 skipped, 04 01 ...
        {"a sync address with a length", {0xAD, 1, 4, 1, 0x13}, {{{4, {0x13}}, Kind::Request}}, 2},
        {"heartbeat answers to both modules",
         {4, 2, 0, 2, 6, 2, 0, 9},
         {{{4, {0, 2}}, Kind::HeartbeatAnswer}, {{6, {0, 9}}, Kind::HeartbeatAnswer}},
         0},
        {"a heartbeat-like packet to no module", {8, 2, 0, 2}, {{{8, {0, 2}}, Kind::Request}}, 0},
    };
    // Each case gets a fresh peer with modules at 4 and 6, so errors and packets from one case
    // never carry into the next, and address 6 can give heartbeat answers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoskPeer peer(4);
        peer.addModule(6);
        write(peer, c.wire);
        const auto got = peer.packets();
        ASSERT_EQ(got.size(), c.packets.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].packet, c.packets[i].packet) << i;
            EXPECT_EQ(got[i].kind, c.packets[i].kind) << i;
        }
        EXPECT_EQ(peer.framingErrors(), c.framingErrors);
    }
}

// The three writes join into 04 03 11 07 99: address 4, length 3, then the three data bytes.
// Framing follows the byte stream, while writes() keeps the boundaries the host used.
TEST(VoskPeerFraming, APacketSplitAcrossWritesIsOnePacketAndEachWriteIsRecorded)
{
    VoskPeer peer(4);
    write(peer, {4});
    write(peer, {3, 0x11});
    write(peer, {7, 0x99});
    EXPECT_EQ(peer.packets().size(), 1u);
    EXPECT_EQ(peer.writes(), (std::vector<Bytes>{{4}, {3, 0x11}, {7, 0x99}}));
    EXPECT_EQ(peer.received(), (Bytes{4, 3, 0x11, 7, 0x99}));
}

// ---------------------------------------------------------------------------------
// The probe and its answer, over TCP as the host writes it.

TEST(VoskPeerProbe, AnswersTheProbeRightWronglyOrNotAtAll)
{
    // answer is all the host should read after two probes: one answer per sync packet, or nothing
    // at all.
    struct Case {
        const char* name;
        std::function<void(VoskPeer&)> fault;
        Bytes answer;
    };
    const Case cases[] = {
        {"right", [](VoskPeer&) {}, {4, 0, 4, 0}},
        {"wrong", [](VoskPeer& p) { p.setWrongSyncAnswer({6, 1}); }, {6, 1, 6, 1}},
        {"missing", [](VoskPeer& p) { p.setAnswerSync(false); }, {}},
        {"silent", [](VoskPeer& p) { p.setSilent(true); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoskPeer peer(4);
        c.fault(peer);
        // The listener carries the host's TCP bytes to the peer and the peer's output back to the
        // host, so this test covers the socket path as well as the model.
        testkit::PeerTcpListener tcp(peer);
        TcpPeer host;
        ASSERT_TRUE(host.connect(tcp.port()));
        ASSERT_TRUE(host.send(text({0xAD, 0, 0xAD, 0})));
        // Waiting until both syncs are framed means any answer is already queued before receive
        // starts. In the silent and missing cases the probes are still framed and recorded, so
        // this wait passes there too.
        ASSERT_TRUE(peer.waitForCount(VoskPeer::kindIs(Kind::Sync), 2, 2000));
        EXPECT_EQ(host.receive(c.answer.size(), 2000), text(c.answer));
        // A third answer, or stray bytes after the expected ones, would show up as a non-empty
        // string here.
        EXPECT_EQ(host.receive(1, 100), ""); // and nothing more
        // One write from the host is one record: a test can tell the probe went out whole.
        EXPECT_EQ(peer.writes(), (std::vector<Bytes>{{0xAD, 0, 0xAD, 0}}));
    }
}

TEST(VoskPeerProbe, SendsNothingOnConnect)
{
    VoskPeer peer(4);
    testkit::PeerTcpListener tcp(peer);
    TcpPeer host;
    ASSERT_TRUE(host.connect(tcp.port()));
    // Waiting for the accept first means an empty read below shows the peer sent nothing, not that
    // the connection was still unaccepted.
    ASSERT_TRUE(tcp.waitForAccepts(1, 2000));
    EXPECT_EQ(host.receive(1, 150), "");
}

// ---------------------------------------------------------------------------------
// The module model: each request and the reply it gets.

TEST(VoskPeerModel, AnswersEachRequestAsTheModuleDoes)
{
    struct Case {
        const char* name;
        std::function<void(VoskPeer&)> setup;
        Bytes request;
        Bytes reply;
    };
    // VAL_GET 11 gives 82, the index and the value in big-endian order at the width given to
    // setVal; an unknown index gives 80 with code 10. VAL_SET and MEM_WR send no reply of their
    // own, so their cases read the value back to show it took effect.
    const Case cases[] = {
        {"VAL_GET one byte", [](VoskPeer& p) { p.module().setVal(7, 0x12, 1); }, {4, 2, 0x11, 7}, {4, 3, 0x82, 7, 0x12}},
        {"VAL_GET two bytes", [](VoskPeer& p) { p.module().setVal(7, 0x1234, 2); }, {4, 2, 0x11, 7},
         {4, 4, 0x82, 7, 0x12, 0x34}},
        {"VAL_GET four bytes", [](VoskPeer& p) { p.module().setVal(7, 0x12345678, 4); }, {4, 2, 0x11, 7},
         {4, 6, 0x82, 7, 0x12, 0x34, 0x56, 0x78}},
        {"VAL_GET of an unknown index", [](VoskPeer&) {}, {4, 2, 0x11, 7}, {4, 2, 0x80, 10}},
        {"the serial number's halves", [](VoskPeer& p) { p.module().setSerialNumber(0xCAFE0102); },
         {4, 2, 0x11, 11, 4, 2, 0x11, 12}, {4, 4, 0x82, 11, 0xCA, 0xFE, 4, 4, 0x82, 12, 0x01, 0x02}},
        {"VAL_SET then VAL_GET", [](VoskPeer&) {}, {4, 3, 0x12, 9, 0x42, 4, 2, 0x11, 9}, {4, 3, 0x82, 9, 0x42}},
        {"MEM_RD", [](VoskPeer& p) { p.module().setMemory(1020, {1, 2, 3, 4}); }, {4, 4, 0x0F, 0x03, 0xFC, 4},
         {4, 5, 0x0F, 1, 2, 3, 4}},
        {"MEM_RD past the end", [](VoskPeer&) {}, {4, 4, 0x0F, 0x03, 0xFF, 2}, {4, 2, 0x80, 7}},
        {"MEM_RD too long for a packet", [](VoskPeer&) {}, {4, 4, 0x0F, 0, 0, 8}, {4, 2, 0x80, 6}},
        {"MEM_WR at 1023 unlocked", [](VoskPeer& p) { p.module().setMemory(1023, {0x5A}); },
         {4, 4, 0x10, 0x03, 0xFF, 0xA5, 4, 4, 0x0F, 0x03, 0xFF, 1}, {4, 2, 0x0F, 0xA5}},
        {"MEM_WR at 1023 locked",
         [](VoskPeer& p) {
             // With the lock on, a write over 1022 and 1023 changes only 1022: the read gives 11
             // and the old 5A.
             p.module().setMemory(1022, {0, 0x5A});
             p.module().setLocked(true);
         },
         {4, 5, 0x10, 0x03, 0xFE, 0x11, 0xA5, 4, 4, 0x0F, 0x03, 0xFE, 2}, {4, 3, 0x0F, 0x11, 0x5A}},
        {"CLOCK set", [](VoskPeer&) {}, {4, 6, 0x53, 0x7E, 0x85, 0x8B, 0x6D, 0x1E}, {4, 1, 0x53}},
        {"CLOCK get", [](VoskPeer& p) { p.module().setClock({2024, 5, 17, 13, 45, 30}); }, {4, 1, 0x53},
         {4, 6, 0x53, 0x7E, 0x85, 0x8B, 0x6D, 0x1E}},
        {"CAP", [](VoskPeer&) {}, {4, 1, 0x49}, {4, 1, 0x49}},
        {"CAP version", [](VoskPeer& p) { p.module().setCapVersion(3); }, {4, 2, 0x49, 0xFF}, {4, 3, 0x49, 0xFF, 3}},
        {"CAP version refused", [](VoskPeer& p) { p.module().setCapVersion(std::nullopt); }, {4, 2, 0x49, 0xFF},
         {4, 2, 0x80, 8}},
        {"CAP of a capability", [](VoskPeer& p) { p.module().setCapability(2, 9); }, {4, 2, 0x49, 2}, {4, 2, 0x49, 9}},
        {"DEBUG echoes", [](VoskPeer&) {}, {4, 3, 0x17, 1, 2}, {4, 3, 0x17, 1, 2}},
        {"the second module answers at its address", [](VoskPeer& p) { p.addModule(6).setVal(1, 5, 1); },
         {6, 2, 0x11, 1}, {6, 3, 0x82, 1, 5}},
        {"no module at the address", [](VoskPeer&) {}, {8, 2, 0x11, 1}, {}},
        {"a command the model does not answer", [](VoskPeer&) {}, {4, 3, 0x48, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh peer, and drain(peer) gets the whole reply because the
        // model answers while write runs.
        VoskPeer peer(4);
        c.setup(peer);
        write(peer, c.request);
        EXPECT_EQ(drain(peer), c.reply);
    }
}

TEST(VoskPeerModel, SetsTheClockAndNumbersProcessesAsTheChunksCome)
{
    // Setting the clock stores the decoded time and is acknowledged with the bare 53.
    VoskPeer peer(4);
    write(peer, {4, 6, 0x53, 0x7E, 0x85, 0x8B, 0x6D, 0x1E});
    EXPECT_EQ(peer.module().clock(), (VoskModule::Clock{2024, 5, 17, 13, 45, 30}));
    EXPECT_EQ(drain(peer), (Bytes{4, 1, 0x53}));

    // A process started here: [1, p, 5 bytes], [0, process, 5 bytes], [2, process, 2 bytes].
    peer.module().setNextProcess(7);
    write(peer, {4, 8, 0x15, 0x01, 0x30, 1, 2, 3, 4, 5});
    write(peer, {4, 8, 0x15, 0x00, 7, 6, 7, 8, 9, 10});
    write(peer, {4, 5, 0x15, 0x02, 7, 11, 12});
    // One numbered by the host: [5|2, p, process, 2 bytes].
    write(peer, {4, 6, 0x15, 0x07, 0x31, 0x20, 1, 2});
    EXPECT_EQ(drain(peer), (Bytes{4, 2, 0x15, 7, 4, 2, 0x15, 7, 4, 2, 0x15, 7, 4, 2, 0x15, 0x20}));
    EXPECT_EQ(peer.module().vmRuns(), (std::vector<VoskModule::VmRun>{
                                          {0x30, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
                                          {0x31, 0x20, {1, 2}, true},
                                      }));
    // The next process the model numbers gets 8, one past the 7 it gave before; the host-numbered
    // 20 in between did not change that.
    write(peer, {4, 4, 0x15, 0x01, 0x30, 1});
    EXPECT_EQ(drain(peer), (Bytes{4, 2, 0x15, 8}));
}

// ---------------------------------------------------------------------------------
// Fault hooks on replies and unasked output.

TEST(VoskPeerFaults, BendsRepliesAsTold)
{
    struct Case {
        const char* name;
        std::function<void(VoskPeer&)> fault;
        Bytes reply;
    };
    // The same index 7 is asked of both modules: module 4 holds 1234 at two bytes and module 6
    // holds 9 at one, so each fault shows at which address it hits.
    const Bytes request{4, 2, 0x11, 7, 6, 2, 0x11, 7};
    // A fault hook with an address acts only there, and without one it acts at every module.
    // Resizing pads with zeros or cuts off the end. A length byte above 8 is sent as given, with
    // zero padding up to that length. A scripted reply takes the model's place at both addresses.
    const Case cases[] = {
        {"none", [](VoskPeer&) {}, {4, 4, 0x82, 7, 0x12, 0x34, 6, 3, 0x82, 7, 9}},
        {"silent for every module", [](VoskPeer& p) { p.setCommandSilent(0x11, true); }, {}},
        {"silent at one address", [](VoskPeer& p) { p.setCommandSilent(0x11, true, 6); }, {4, 4, 0x82, 7, 0x12, 0x34}},
        {"silence lifted",
         [](VoskPeer& p) {
             p.setCommandSilent(0x11, true);
             p.setCommandSilent(0x11, false);
         },
         {4, 4, 0x82, 7, 0x12, 0x34, 6, 3, 0x82, 7, 9}},
        {"all silent", [](VoskPeer& p) { p.setSilent(true); }, {}},
        {"a message with a chosen code", [](VoskPeer& p) { p.setCommandError(0x11, 10, 4); },
         {4, 2, 0x80, 10, 6, 3, 0x82, 7, 9}},
        {"an error for this index at one address", [](VoskPeer& p) { p.setError(0x11, 7, 11, 6); },
         {4, 4, 0x82, 7, 0x12, 0x34, 6, 2, 0x80, 11}},
        {"an error for another index", [](VoskPeer& p) { p.setError(0x11, 8, 11); },
         {4, 4, 0x82, 7, 0x12, 0x34, 6, 3, 0x82, 7, 9}},
        {"one byte short", [](VoskPeer& p) { p.setReplyResize(0x11, -1); }, {4, 3, 0x82, 7, 0x12, 6, 2, 0x82, 7}},
        // Grown replies still carry at most eight data bytes.
        {"grown past the bound", [](VoskPeer& p) { p.setReplyResize(0x11, 20, 4); },
         {4, 8, 0x82, 7, 0x12, 0x34, 0, 0, 0, 0, 6, 3, 0x82, 7, 9}},
        {"a length byte above eight", [](VoskPeer& p) { p.setReplyLengthByte(0x11, 10, 6); },
         {4, 4, 0x82, 7, 0x12, 0x34, 6, 10, 0x82, 7, 9, 0, 0, 0, 0, 0, 0, 0}},
        {"a length byte lifted",
         [](VoskPeer& p) {
             p.setReplyLengthByte(0x11, 10);
             p.setReplyLengthByte(0x11, 0);
         },
         {4, 4, 0x82, 7, 0x12, 0x34, 6, 3, 0x82, 7, 9}},
        {"a scripted reply",
         [](VoskPeer& p) {
             p.onCommand(0x11, [](const PeerPacket& r) { return std::vector<PeerPacket>{{r.address, {0x82, 1, 2, 3, 4}}}; });
         },
         {4, 5, 0x82, 1, 2, 3, 4, 6, 5, 0x82, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoskPeer peer(4);
        peer.module().setVal(7, 0x1234, 2);
        peer.addModule(6).setVal(7, 9, 1);
        c.fault(peer);
        write(peer, request);
        EXPECT_EQ(drain(peer), c.reply);
        // Both requests are counted in every case, so the hooks change only what goes out, never
        // what is recorded as received.
        EXPECT_EQ(peer.count(VoskPeer::commandIs(0x11)), 2u);
    }
}

TEST(VoskPeerFaults, SendsUnaskedPacketsUnlessSilent)
{
    VoskPeer peer(4);
    peer.addModule(6);
    // Each send call queues one packet in the order made. The heartbeat carries 0 then its
    // counter, the notify goes to module 6, and sendMessage is the same 80 error form the model
    // uses. inject bytes go out as they are, with no framing.
    peer.sendHeartbeat(3);
    peer.sendNotify({1, 2}, 6);
    peer.sendSerData(1, {0x41, 0x42});
    peer.sendSerToIic({9});
    peer.sendMessage(4);
    peer.injectPacket({4, Bytes(12, 1)}); // cut to eight
    peer.inject({0xFF, 0x00});
    EXPECT_EQ(drain(peer), (Bytes{4, 2, 0, 3, 6, 3, 24, 1, 2, 4, 4, 75, 1, 0x41, 0x42, 4, 2, 60, 9, 4, 2, 0x80, 4,
                                  4, 8, 1, 1, 1, 1, 1, 1, 1, 1, 0xFF, 0x00}));
    // Flooding queues 1000 copies of the four-byte packet at once: 4000 bytes pending, all of them
    // read back by drain.
    peer.flood({4, 2, 0, 0}, 1000);
    EXPECT_EQ(peer.pendingOutput(), 4000u);
    EXPECT_EQ(drain(peer).size(), 4000u);

    // Silence drops unasked output as well as replies.
    peer.setSilent(true);
    peer.sendNotify({1});
    EXPECT_EQ(drain(peer), Bytes{});
}

TEST(VoskPeerFaults, SplitOutputLeavesOnePieceARead)
{
    VoskPeer peer(4);
    // The five bytes of the packet come out in pieces, one piece per read, with a wait before each
    // later piece; here they come as 1, 2, 1 and 1 bytes.
    peer.setOutputSplit({1, 2}, 150);
    peer.injectPacket({4, {0x18, 1, 2}});
    uint8_t buf[64];
    // The first piece is due at once; the later reads wait up to 1000 each, which is enough for
    // the delay set by the second argument.
    ASSERT_EQ(peer.hostRead(buf, sizeof buf, 1000), 1u);
    EXPECT_EQ(buf[0], 4);
    // The next piece is not due yet.
    EXPECT_EQ(peer.hostRead(buf, sizeof buf, 0), 0u);
    std::vector<size_t> pieces{1};
    Bytes all{4};
    while (all.size() < 5) {
        const size_t n = peer.hostRead(buf, sizeof buf, 1000);
        ASSERT_GT(n, 0u);
        pieces.push_back(n);
        all.insert(all.end(), buf, buf + n);
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{1, 2, 1, 1}));
    EXPECT_EQ(all, (Bytes{4, 3, 0x18, 1, 2}));
}

TEST(VoskPeerFaults, SendsTimedHeartbeatsAndRecordsTheAnswers)
{
    VoskPeer peer(4);
    testkit::PeerTcpListener tcp(peer);
    TcpPeer host;
    ASSERT_TRUE(host.connect(tcp.port()));
    // Timed heartbeats from module 4 carry a counter that starts at 0, so the first two show up as
    // 00 and 01.
    peer.setHeartbeatPeriod(50);
    EXPECT_EQ(host.receive(8, 2000), text({4, 2, 0, 0, 4, 2, 0, 1}));
    ASSERT_TRUE(host.send(text({4, 2, 0, 2, 4, 2, 0, 3})));
    ASSERT_TRUE(peer.waitForCount(VoskPeer::kindIs(Kind::HeartbeatAnswer), 2, 2000));
    // Only the counter byte of each heartbeat answer is kept, in the order the answers came.
    EXPECT_EQ(peer.heartbeatAnswers(), (Bytes{2, 3}));
    // A period of 0 stops the timed heartbeats before the listener and peer are torn down.
    peer.setHeartbeatPeriod(0);
}

// ---------------------------------------------------------------------------------
// The peer going away.

TEST(VoskPeerAway, DropsTheConnectionAndTakesTheNext)
{
    VoskPeer peer(4);
    peer.module().setVal(1, 1, 1);
    testkit::PeerTcpListener tcp(peer);
    TcpPeer host;
    ASSERT_TRUE(host.connect(tcp.port()));
    ASSERT_TRUE(tcp.waitForAccepts(1, 2000));
    // dropConnection closes the peer's end, which the host sees as end of stream; the listener
    // stays open and the module keeps its values for the next connection.
    peer.dropConnection();
    EXPECT_TRUE(host.waitForEnd(2000));
    ASSERT_TRUE(host.connect(tcp.port()));
    ASSERT_TRUE(host.send(text({4, 2, 0x11, 1})));
    EXPECT_EQ(host.receive(5, 2000), text({4, 3, 0x82, 1, 1}));
}

// A listener shared by hosts that take turns (a benchmark's measured side and its floors)
// answers each on its own connection, takes no more hosts than it was told, and takes the
// next once one goes.
TEST(VoskPeerAway, HostsTakingTurnsOnOneListenerEachGetTheirOwnReplies)
{
    VoskPeer peer(4);
    peer.module().setVal(1, 1, 1);
    peer.module().setVal(2, 2, 1);
    // A limit of 2 lets the listener hold two connections at once. A third connect still succeeds
    // at TCP level but stays unaccepted until a place is free.
    testkit::PeerTcpListener tcp(peer, 2);
    TcpPeer hosts[3];
    ASSERT_TRUE(hosts[0].connect(tcp.port()));
    ASSERT_TRUE(hosts[1].connect(tcp.port()));
    ASSERT_TRUE(tcp.waitForAccepts(2, 2000));
    // The third waits in the backlog while both places are taken.
    ASSERT_TRUE(hosts[2].connect(tcp.port()));
    struct Turn {
        size_t host;
        uint8_t index;
    };
    // Each turn sends a VAL_GET for the given index and expects the reply on the same host's
    // connection. The values equal their indexes, so a reply sent to the wrong host would also
    // have the wrong value.
    const auto answersInTurn = [&](std::initializer_list<Turn> turns) {
        for (const Turn& turn : turns) {
            SCOPED_TRACE("host " + std::to_string(turn.host));
            ASSERT_TRUE(hosts[turn.host].send(text({4, 2, 0x11, turn.index})));
            EXPECT_EQ(hosts[turn.host].receive(5, 2000), text({4, 3, 0x82, turn.index, turn.index}));
        }
    };
    answersInTurn({{0, 1}, {1, 2}, {1, 1}, {0, 2}});
    // The waiting host has not been accepted, even after four exchanges on the other two.
    EXPECT_EQ(tcp.acceptCount(), 2u);
    hosts[1].close();
    // Closing host 1 frees a place, and the third accept is host 2 from the backlog.
    ASSERT_TRUE(tcp.waitForAccepts(3, 2000));
    answersInTurn({{0, 1}, {2, 2}, {0, 2}});
}

TEST(VoskPeerAway, StopsReadingUntilToldAgain)
{
    VoskPeer peer(4);
    peer.module().setVal(1, 1, 1);
    testkit::PeerTcpListener tcp(peer);
    TcpPeer host;
    ASSERT_TRUE(host.connect(tcp.port()));
    // While reading is off, the host's bytes stay unread: nothing is framed, recorded or answered.
    peer.setReading(false);
    ASSERT_TRUE(host.send(text({4, 2, 0x11, 1})));
    EXPECT_FALSE(peer.waitForPacket(VoskPeer::commandIs(0x11), 150).has_value());
    EXPECT_EQ(host.receive(1, 50), "");
    peer.setReading(true);
    // Once reading is back on, the request sent earlier is read and answered with no new send.
    EXPECT_EQ(host.receive(5, 2000), text({4, 3, 0x82, 1, 1}));
}

class PtyHost {
public:
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal. O_NONBLOCK lets
    // receive poll and read without blocking past its deadline. A failed open leaves m_fd at -1,
    // which the test checks.
    explicit PtyHost(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~PtyHost()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;
    int fd() const { return m_fd; }
    // Counts only as sent when the whole buffer goes in one write.
    bool send(const Bytes& bytes) const { return ::write(m_fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // Reads until count bytes or timeoutMs; stops at a hang-up.
    Bytes receive(size_t count, int timeoutMs) const
    {
        Bytes out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count && Clock::now() < deadline) {
            pollfd p = {m_fd, POLLIN, 0};
            // Polling in 20 ms steps lets the loop check the deadline even when no bytes come.
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[64];
            const ssize_t n = read(m_fd, buf, sizeof buf);
            // 0 or an error means the slave side has ended, as after a hang-up, so the bytes read
            // so far are returned.
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

private:
    int m_fd;
};

TEST(VoskPeerAway, AnswersOverAPtyAndHangsItUp)
{
    VoskPeer peer(4);
    testkit::PeerPty pty(peer);
    PtyHost host(pty.slavePath());
    // errno still holds the open failure, since the constructor made no other call after open.
    ASSERT_GE(host.fd(), 0) << strerror(errno);
    ASSERT_TRUE(host.send({0xAD, 0, 0xAD, 0}));
    // The pty gives the same probe answer as TCP, one 04 00 per probe.
    EXPECT_EQ(host.receive(4, 2000), (Bytes{4, 0, 4, 0}));

    pty.hangUp();
    EXPECT_TRUE(pty.hungUp());
    pollfd p = {host.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // After the hang-up the slave reports POLLHUP or POLLERR and a read gives no data, so a host
    // reading it sees the link end.
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
    uint8_t byte = 0;
    EXPECT_LE(read(host.fd(), &byte, 1), 0);
}

} // namespace
