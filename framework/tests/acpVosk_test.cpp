// The device connection against the module peer over loopback TCP: starting from settings,
// the link thread answering heartbeats, collecting replies and re-synchronising, the inbound
// list and the ways of taking packets out of it, waits across the restart of the tick count,
// sends without a thread, the peer going away, and destruction.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AreaTree.h"
#include "OutputCapture.h"
#include "PeerPty.h"
#include "PeerTcpListener.h"
#include "ScriptedFwStream.h"
#include "SettingText.h"
#include "VoskLinkSettings.h"
#include "VoskPeer.h"
#include "aFileArea.h"
#include "aIO.h"
#include "aMemoryInternal.h"
#include "aVoskInternal.h"
#include "acpException.h"
#include "acpThreadInternal.h"
#include "acpVosk.h"
#include "acpVoskInternal.h"

namespace {

using testkit::PeerPacket;
using testkit::PeerTcpListener;
using testkit::VoskPeer;
using testkit::fw::AreaTree;
using testkit::fw::ScriptedFwStream;
using testkit::fw::TickOffset;
using testkit::fw::VoskLinkSettings;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const Clock::time_point start = Clock::now();
    while (!condition()) {
        if (msSince(start) >= timeoutMs) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes bytesOf(acpPacket* packet)
{
    return Bytes(packet->getData(), packet->getData() + packet->getLength());
}

// A packet taken from the connection: its address and data, then deleted.
struct Taken {
    bool present = false;
    uint8_t address = 0;
    Bytes data;
    bool operator==(const Taken&) const = default;
};

Taken take(acpPacket* packet)
{
    Taken taken;
    if (packet != nullptr) {
        taken.present = true;
        taken.address = packet->getAddress();
        taken.data = bytesOf(packet);
        delete packet;
    }
    return taken;
}

Taken packetOf(uint8_t address, Bytes data)
{
    return Taken{true, address, std::move(data)};
}

// The peer (module 4, and 6) on loopback TCP and a connection started at it.
struct Link {
    explicit Link(unsigned long timeoutMs = 300, const std::string& name = "")
        : tcp(peer), settings(tcp.port(), timeoutMs, name)
    {
        peer.addModule(6);
    }

    void start() { ASSERT_EQ(vosk.startLinkThread(settings.get()), aErrNone); }

    // How many packets wait in the inbound list.
    unsigned int inbound()
    {
        vosk.mLock->lock();
        const unsigned int count = vosk.mInbound.count();
        vosk.mLock->unlock();
        return count;
    }

    // Queues the packets at the peer and waits until the connection has collected them all.
    void deliver(const std::vector<PeerPacket>& packets)
    {
        const unsigned int before = inbound();
        for (const PeerPacket& packet : packets) {
            peer.injectPacket(packet);
        }
        ASSERT_TRUE(waitFor([&] { return inbound() == before + packets.size(); }));
    }

    VoskPeer peer{4};
    PeerTcpListener tcp;
    VoskLinkSettings settings;
    acpVosk vosk;
};

double processCpuMs()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return used.tv_sec * 1e3 + used.tv_nsec / 1e6;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---------------------------------------------------------------------------------
// Start

TEST(acpVosk_Start, RefusesASecondStartAndNullSettings)
{
    Link link;
    link.start();
    try {
        link.vosk.startLinkThread(link.settings.get());
        FAIL() << "second start accepted";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrConfiguration);
        EXPECT_STREQ(e.message, "attempt to restart link thread");
    }

    // Null settings take nothing: no reference, no link, no thread.
    acpVosk idle;
    EXPECT_EQ(idle.startLinkThread(nullptr), aErrParam);
    EXPECT_EQ(idle.mIO, nullptr);
    EXPECT_EQ(idle.mLink, nullptr);
    EXPECT_EQ(idle.mThread, nullptr);
    EXPECT_FALSE(idle.isConnected(0));
}

TEST(acpVosk_Start, ReportsAStreamThatCannotBeMadeAndATimeoutSetting)
{
    Link link;
    link.settings.set("ip_port", "0");
    {
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        const aErr code = link.vosk.startLinkThread(link.settings.get());
        EXPECT_NE(code, aErrNone);
        char expected[80];
        std::snprintf(expected, sizeof expected, "vosk debug: error creating from settings %d\n",
                      static_cast<int>(code));
        EXPECT_EQ(capture.out(), expected);
    }
    EXPECT_EQ(link.vosk.mThread, nullptr);

    acpVosk other;
    link.settings.set("timeout", "ten");
    EXPECT_NE(other.startLinkThread(link.settings.get()), aErrNone);
    EXPECT_EQ(other.mThread, nullptr);
}

int refuseToCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

TEST(acpVosk_Start, AThreadThatNeverRunsTimesOutAfterTheTimeoutSetting)
{
    Link link(200);
    aThreadInternal_Create = refuseToCreate;
    const Clock::time_point start = Clock::now();
    aErr code = aErrNone;
    std::string text;
    try {
        testkit::OutputCapture quiet(testkit::OutputCapture::Separate);
        link.vosk.startLinkThread(link.settings.get());
    } catch (const acpException& e) {
        code = e.code;
        text = e.message;
    }
    aThreadInternal_Create = pthread_create;
    const long took = msSince(start);
    EXPECT_EQ(code, aErrTimeout);
    EXPECT_EQ(text, "timeout waiting for thread start");
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 2000);
}

// ---------------------------------------------------------------------------------
// The link thread

TEST(acpVosk_Link, SendsPostedPacketsAndCollectsTheReplies)
{
    Link link;
    link.peer.module(4).setVal(7, 0x1234, 2);
    link.peer.module(6).setVal(7, 0x56, 1);
    link.start();

    const uint8_t request[] = {0x11, 7};
    link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
    EXPECT_EQ(take(link.vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 7, 0x12, 0x34}));

    // Several packets go out in one write.
    link.peer.clearRecords();
    void* both[] = {link.vosk.createPacket(4, 2, request), link.vosk.createPacket(6, 2, request)};
    link.vosk.sendPackets(both, 2);
    EXPECT_EQ(take(link.vosk.awaitPacket(6, 0x82, 2000u)), packetOf(6, {0x82, 7, 0x56}));
    EXPECT_EQ(take(link.vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 7, 0x12, 0x34}));
    const std::vector<Bytes> writes = link.peer.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], (Bytes{4, 2, 0x11, 7, 6, 2, 0x11, 7}));

    // A null packet is no request.
    try {
        link.vosk.sendPacket(nullptr);
        FAIL() << "null packet posted";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrConfiguration);
        EXPECT_STREQ(e.message, "invalid packet");
    }
}

// A null entry among several packets is refused on the caller's thread: on the link thread
// its failed send would end the thread, and every later request of every caller would go
// unanswered.
TEST(acpVosk_Link, ANullAmongSeveralPacketsIsRefusedBeforeItIsPosted)
{
    Link link;
    link.peer.module(4).setVal(7, 0x1234, 2);
    link.start();
    aVosk* ref = link.vosk.mLink;
    auto gone = [&](aPacket* packet) {
        aErr code = aErrNone;
        return aPacket_Destroy(ref, packet, &code) && code == aErrParam;
    };
    const uint8_t request[] = {0x11, 7};
    aPacket* first = link.vosk.createPacket(4, 2, request);
    aPacket* last = link.vosk.createPacket(4, 2, request);
    void* withNull[] = {first, nullptr, last};
    try {
        link.vosk.sendPackets(withNull, 3);
        FAIL() << "a null packet posted";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrConfiguration);
        EXPECT_STREQ(e.message, "invalid packet");
    }
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(gone(last));
    // The link thread still answers.
    link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
    EXPECT_EQ(take(link.vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 7, 0x12, 0x34}));
}

std::atomic<int> gHeartbeats{0};
std::atomic<int> gHeartbeatFlags{0};
aErr countHeartbeat(bool flag, void*)
{
    ++gHeartbeats;
    gHeartbeatFlags += flag ? 1 : 0;
    return aErrNone;
}

std::mutex gNotifyMutex;
Bytes gNotified;
void* gNotifyRef = nullptr;
aErr recordNotify(const uint8_t* data, uint8_t length, void* ref)
{
    std::lock_guard<std::mutex> hold(gNotifyMutex);
    gNotified.assign(data, data + length);
    gNotifyRef = ref;
    return aErrNone;
}

TEST(acpVosk_Link, AnswersHeartbeatsAndHandsOnHeartbeatsAndNotifications)
{
    Link link;
    int notifyRef = 0;
    // Set before the start: handed to the link when it starts.
    EXPECT_EQ(link.vosk.setNotifyCmdCallback(recordNotify, &notifyRef), aErrNone);
    link.start();
    gHeartbeats = 0;
    gHeartbeatFlags = 0;
    link.vosk.setHeartbeatCallback(countHeartbeat, nullptr);

    link.peer.sendHeartbeat(5);
    ASSERT_TRUE(waitFor([&] { return link.peer.heartbeatAnswers() == Bytes{7}; }));
    ASSERT_TRUE(waitFor([] { return gHeartbeats.load() == 1; }));
    EXPECT_EQ(gHeartbeatFlags.load(), 0);
    EXPECT_TRUE(link.vosk.isConnected(0));

    link.peer.injectPacket({4, {24, 1, 2, 3}});
    ASSERT_TRUE(waitFor([] {
        std::lock_guard<std::mutex> hold(gNotifyMutex);
        return !gNotified.empty();
    }));
    std::lock_guard<std::mutex> hold(gNotifyMutex);
    EXPECT_EQ(gNotified, (Bytes{1, 2, 3}));
    EXPECT_EQ(gNotifyRef, &notifyRef);
    // Neither is left for the callers.
    EXPECT_EQ(link.vosk.getPacket(), nullptr);
}

TEST(acpVosk_Link, ResynchronisesAfterAFramingError)
{
    Link link;
    link.peer.module(4).setVal(1, 9, 1);
    link.start();
    // An odd address byte: framing lost; the link flushes, probes and goes on.
    link.peer.inject({0x03, 0x01});
    ASSERT_TRUE(waitFor([&] {
        for (const Bytes& write : link.peer.writes()) {
            if (write == Bytes{0xAD, 0, 0xAD, 0}) {
                return true;
            }
        }
        return false;
    }));
    const uint8_t request[] = {0x11, 1};
    Taken reply;
    // Replies flow again once the probe's answer has been taken in.
    for (int attempt = 0; attempt < 20 && !reply.present; ++attempt) {
        link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
        reply = take(link.vosk.awaitPacket(4, 0x82, 200u));
    }
    EXPECT_EQ(reply, packetOf(4, {0x82, 1, 9}));
}

TEST(acpVosk_Link, KeepsTheNewest1024InboundPacketsAndLogsWhatItDrops)
{
    AreaTree tree;
    tree.write(aFileAreaCurrent, "VoskDebugflood", "");
    std::optional<Link> link_;
    link_.emplace(300, "flood");
    Link& link = *link_;
    link.peer.module(4).setVal(1, 1, 1);
    link.start();
    std::vector<PeerPacket> packets;
    for (unsigned i = 0; i < 1100; ++i) {
        packets.push_back({4, {0x90, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}});
    }
    for (const PeerPacket& packet : packets) {
        link.peer.injectPacket(packet);
    }
    // The last one is in, and the list holds no more than its bound.
    ASSERT_TRUE(waitFor([&] {
        link.vosk.mLock->lock();
        acpPacket* last = link.vosk.mInbound.count() != 0 ? link.vosk.mInbound[link.vosk.mInbound.count() - 1] : nullptr;
        const bool done = last != nullptr && bytesOf(last) == Bytes{0x90, 1099 >> 8, 1099 & 0xFF};
        link.vosk.mLock->unlock();
        return done;
    }));
    EXPECT_EQ(link.inbound(), 1024u);
    EXPECT_EQ(take(link.vosk.getPacket()), packetOf(4, {0x90, 0, 1100 - 1024}));

    // A line posted for the log goes through the link thread, before the request posted
    // after it; the log is complete once the connection is gone.
    link.vosk.log("marker line");
    const uint8_t request[] = {0x11, 1};
    link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
    EXPECT_TRUE(take(link.vosk.awaitPacket(4, 0x82, 2000u)).present);
    link_.reset();
    const std::string log = readFile(tree.path(aFileAreaCurrent, "VoskDebugflood"));
    EXPECT_NE(log.find(": marker line\n"), std::string::npos);
    size_t drops = 0;
    for (size_t at = log.find("vosk inbound list full: oldest packet dropped"); at != std::string::npos;
         at = log.find("vosk inbound list full: oldest packet dropped", at + 1)) {
        ++drops;
    }
    EXPECT_EQ(drops, 1100u - 1024u);
}

// A peer that went away leaves its socket readable with nothing to read: the thread must not
// spin on it. A send then fails and ends the thread with the send's code.
// An idle link in step rests for long stretches; posted work, input and the destructor
// must still reach it at once, not after its rest.
TEST(acpVosk_Link, ARestingLinkWakesForPostsInputAndStop)
{
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    auto link = std::make_unique<Link>();
    link->peer.module(4).setVal(7, 0x1234, 2);
    link->start();
    const uint8_t request[] = {0x11, 7};
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto posted = Clock::now();
        link->vosk.sendPacket(link->vosk.createPacket(4, 2, request));
        EXPECT_EQ(take(link->vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 7, 0x12, 0x34}));
        EXPECT_LT(msSince(posted), 60.0) << "round " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto injected = Clock::now();
    link->deliver({PeerPacket{4, {0x82, 9, 1}}});
    EXPECT_LT(msSince(injected), 60.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto stopped = Clock::now();
    link.reset();
    EXPECT_LT(msSince(stopped), 60.0);
}

TEST(acpVosk_Link, APeerGoneAwayNeitherSpinsNorKeepsTheLinkAlive)
{
    Link link;
    link.start();
    link.peer.sendHeartbeat(0);
    ASSERT_TRUE(waitFor([&] { return link.vosk.isConnected(0); }));
    link.tcp.dropConnection();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const double before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(processCpuMs() - before, 200.0) << "the link thread spins on a closed peer";

    const uint8_t request[] = {0x11, 1};
    ASSERT_TRUE(waitFor([&] {
        link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
        return acpVoskInternal_LinkEnded(&link.vosk);
    }));
    EXPECT_TRUE(waitFor([&] { return !link.vosk.isConnected(0); }, 2000));
    // With the thread gone a packet given to send is destroyed at once.
    aPacket* late = link.vosk.createPacket(4, 2, request);
    ASSERT_NE(late, nullptr);
    link.vosk.sendPacket(late);
    aErr code = aErrNone;
    EXPECT_TRUE(aPacket_Destroy(link.vosk.mLink, late, &code));
    EXPECT_EQ(code, aErrParam);
}

// A serial port as the link: a pty whose other side is the peer.
TEST(acpVosk_Link, WorksOverASerialPortAndRestsWhenItHangsUp)
{
    VoskPeer peer(4);
    peer.module(4).setVal(3, 0x0102, 2);
    testkit::PeerPty pty(peer);
    VoskLinkSettings settings(0, 300);
    settings.set("linktype", "serial");
    ASSERT_EQ(pty.slavePath().rfind("/dev/", 0), 0u);
    settings.set("portname", pty.slavePath().substr(5));
    acpVosk vosk;
    ASSERT_EQ(vosk.startLinkThread(settings.get()), aErrNone);

    const uint8_t request[] = {0x11, 3};
    vosk.sendPacket(vosk.createPacket(4, 2, request));
    EXPECT_EQ(take(vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 3, 1, 2}));
    peer.sendHeartbeat(9);
    EXPECT_TRUE(waitFor([&] { return peer.heartbeatAnswers() == Bytes{11}; }));
    EXPECT_TRUE(vosk.isConnected(0));

    pty.hangUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(processCpuMs() - before, 200.0) << "the link thread spins on a hung-up port";
}

// ---------------------------------------------------------------------------------
// Taking packets out of the inbound list

bool fromSix(uint8_t address, const uint8_t*, uint8_t, const void*)
{
    return address == 6;
}

bool commandIs(uint8_t, const uint8_t* data, uint8_t length, const void* ref)
{
    return length >= 1 && data[0] == *static_cast<const uint8_t*>(ref);
}

TEST(acpVosk_Inbound, EachFormTakesTheOldestMatchAndLeavesTheRest)
{
    const std::vector<PeerPacket> queued = {
        {6, {0x3E, 1, 0, 5}},  // another address, right command
        {4, {0x80, 0x0A}},     // error reply
        {4, {0x3E, 1, 0, 9}},  // proper reply
        {4, {0x3E, 2, 0, 1}},  // another sub
        {4, {0x21}},
    };
    struct Case {
        const char* form;
        std::function<acpPacket*(acpVosk&)> call;
        Taken expected;
        size_t left;
    };
    const uint8_t command21 = 0x21;
    const std::vector<Case> cases = {
        {"getPacket", [](acpVosk& v) { return v.getPacket(); }, packetOf(6, {0x3E, 1, 0, 5}), 4},
        {"peekPacket(address, command)", [](acpVosk& v) { return v.peekPacket(4, 0x3E); },
         packetOf(4, {0x3E, 1, 0, 9}), 4},
        {"peekPacket(command)", [](acpVosk& v) { return v.peekPacket(0x3E); }, packetOf(6, {0x3E, 1, 0, 5}), 4},
        {"peekPacket no match", [](acpVosk& v) { return v.peekPacket(4, 0x11); }, Taken{}, 5},
        {"await(address, command)", [](acpVosk& v) { return v.awaitPacket(4, 0x3E, 50u); },
         packetOf(4, {0x3E, 1, 0, 9}), 4},
        {"await(address, command, sub): error reply first", [](acpVosk& v) { return v.awaitPacket(4, 0x3E, uint8_t{1}); },
         packetOf(4, {0x80, 0x0A}), 4},
        {"await(address, command, sub) from another address", [](acpVosk& v) { return v.awaitPacket(8, 0x3E, uint8_t{1}); },
         Taken{}, 5},
        {"await(filter)", [](acpVosk& v) { return v.awaitPacket(fromSix, nullptr, 50); },
         packetOf(6, {0x3E, 1, 0, 5}), 4},
        {"await(filter, ref)", [&](acpVosk& v) { return v.awaitPacket(commandIs, &command21, 50); },
         packetOf(4, {0x21}), 4},
        {"await(null filter)", [](acpVosk& v) { return v.awaitPacket(nullptr, nullptr, 50); },
         packetOf(6, {0x3E, 1, 0, 5}), 4},
    };
    Link link(50);
    link.start();
    for (const Case& c : cases) {
        while (acpPacket* old = link.vosk.getPacket()) {
            delete old;
        }
        link.deliver(queued);
        EXPECT_EQ(take(c.call(link.vosk)), c.expected) << c.form;
        EXPECT_EQ(link.inbound(), c.left) << c.form;
    }
}

TEST(acpVosk_Inbound, DropPacketsRemovesWhatTheFilterAccepts)
{
    Link link;
    link.start();
    EXPECT_EQ(link.vosk.dropPackets(nullptr, nullptr), 0u);
    link.deliver({{6, {0x11}}, {4, {0x12}}, {6, {0x13}}});
    EXPECT_EQ(link.vosk.dropPackets(nullptr, nullptr), 0u);
    EXPECT_EQ(link.vosk.dropPackets(fromSix, nullptr), 2u);
    EXPECT_EQ(take(link.vosk.getPacket()), packetOf(4, {0x12}));
    EXPECT_EQ(link.vosk.getPacket(), nullptr);
}

// ---------------------------------------------------------------------------------
// Waits and the tick count

TEST(acpVosk_Wait, AwaitWaitsItsTimeAndEndsEarlyOnAPacket)
{
    Link link(250);
    link.start();
    struct Case {
        const char* what;
        unsigned long beforeRestart;  // where the tick count stands; 0: where it is
    };
    for (const Case& c : {Case{"plain", 0}, Case{"across the restart", 100}}) {
        std::unique_ptr<TickOffset> offset;
        if (c.beforeRestart != 0) {
            offset = std::make_unique<TickOffset>(c.beforeRestart);
        }
        auto waited = std::async(std::launch::async, [&] {
            const Clock::time_point start = Clock::now();
            acpPacket* none = link.vosk.awaitPacket(4, 0x11);
            delete none;
            return std::make_pair(none == nullptr, msSince(start));
        });
        if (waited.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            std::fputs("awaitPacket does not end across the tick restart\n", stderr);
            std::_Exit(1);
        }
        const auto [timedOut, took] = waited.get();
        EXPECT_TRUE(timedOut) << c.what;
        EXPECT_GE(took, 245) << c.what;
        EXPECT_LT(took, 1500) << c.what;
    }

    // A reply that comes while waiting ends the wait.
    auto reply = std::async(std::launch::async, [&] { return take(link.vosk.awaitPacket(4, 0x11, 3000u)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point sent = Clock::now();
    link.peer.injectPacket({4, {0x11, 2}});
    EXPECT_EQ(reply.get(), packetOf(4, {0x11, 2}));
    EXPECT_LT(msSince(sent), 1000);

    // A wait longer than the tick count's whole cycle still ends once that time has passed
    // (the clock moved on in steps the waiter sees one by one).
    TickOffset offset(5000);
    std::atomic<bool> ended{false};
    auto longWait = std::async(std::launch::async, [&] {
        acpPacket* none = link.vosk.awaitPacket(4, 0x11, 15000000u);
        ended.store(true);
        return none == nullptr;
    });
    int steps = 0;
    for (; steps < 16 && !ended.load(); ++steps) {
        offset.advance(1000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (longWait.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::fputs("awaitPacket longer than the tick cycle never ends\n", stderr);
        std::_Exit(1);
    }
    EXPECT_TRUE(longWait.get());
    EXPECT_GE(steps, 15) << "ended before its time";
}

// A caller awaiting its reply reads the link stream itself, watching it a moment before it
// sleeps. Replies that come before, during and after that watch are all taken; a module that
// always answers after the watch is over must not cost a watch's whole spin per exchange: the
// caller soon sleeps at once, trying a watch only now and then.
TEST(acpVosk_Wait, RepliesAreTakenWhetherTheyComeDuringTheWatchOrAfterAndLateOnesEndTheWatching)
{
    Link link;
    link.peer.module(4).setVal(7, 0x1234, 2);
    link.start();
    const uint8_t request[] = {0x11, 7};
    for (int delayMs : {0, 1}) {
        link.peer.setReplyDelay(delayMs);
        for (int i = 0; i < 20; ++i) {
            link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
            ASSERT_EQ(take(link.vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 7, 0x12, 0x34}))
                << "delay " << delayMs << " ms, exchange " << i;
        }
    }
    constexpr int kExchanges = 200;
    for (int i = 0; i < kExchanges; ++i) {
        link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
        ASSERT_TRUE(take(link.vosk.awaitPacket(4, 0x82, 2000u)).present) << "exchange " << i;
    }
    // What it has learnt rather than the time it spent: under a sanitizer the exchanges
    // themselves cost about as much as watching every time would (200 x 200 us).
    EXPECT_EQ(link.vosk.mAwaitWatch.us.load(), 0u) << "still watching for replies that always come late";
}

std::atomic<bool> gHeartbeatOnCaller{false};
std::thread::id gAwaitingThread;
aErr noteHeartbeatThread(bool, void*)
{
    if (std::this_thread::get_id() == gAwaitingThread) {
        gHeartbeatOnCaller.store(true);
    }
    ++gHeartbeats;
    return aErrNone;
}

// What the link answers and hands on itself may come while a caller reads the stream for its
// reply: the heartbeat is still answered and its callback still runs on the link thread, and
// the reply behind it is still the caller's.
TEST(acpVosk_Wait, AHeartbeatThatComesWhileACallerReadsIsTheLinkThreadsToAnswer)
{
    Link link;
    link.peer.module(4).setVal(7, 0x1234, 2);
    link.start();
    gHeartbeats = 0;
    gHeartbeatOnCaller = false;
    gAwaitingThread = std::this_thread::get_id();
    link.vosk.setHeartbeatCallback(noteHeartbeatThread, nullptr);
    const uint8_t request[] = {0x11, 7};
    link.peer.setReplyDelay(50);
    for (int round = 0; round < 3; ++round) {
        link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
        std::thread beat([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            link.peer.sendHeartbeat(static_cast<uint8_t>(round * 2));
        });
        EXPECT_EQ(take(link.vosk.awaitPacket(4, 0x82, 2000u)), packetOf(4, {0x82, 7, 0x12, 0x34}));
        beat.join();
    }
    EXPECT_TRUE(waitFor([&] { return link.peer.heartbeatAnswers() == Bytes({2, 4, 6}); }));
    EXPECT_EQ(gHeartbeats.load(), 3);
    EXPECT_FALSE(gHeartbeatOnCaller.load());
    link.vosk.setHeartbeatCallback(nullptr, nullptr);
}

TEST(acpVosk_Wait, IsConnectedCountsTheHeartbeatsAgeAcrossTheRestart)
{
    Link link;
    // Early in the count: a heartbeat at tick 0 would look fresh, but there was none.
    TickOffset offset(acpVoskInternal_kTickModulus - 300);
    link.start();
    EXPECT_FALSE(link.vosk.isConnected(0));
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(link.vosk.isConnected(100));
    EXPECT_GE(msSince(start), 95);

    // A heartbeat just before the restart, looked at just after it.
    TickOffset late(200);
    link.peer.sendHeartbeat(0);
    ASSERT_TRUE(waitFor([&] { return link.vosk.isConnected(0); }));
    late.advance(400);
    EXPECT_LT(TickOffset::now(), 1000ul);
    EXPECT_TRUE(link.vosk.isConnected(0));
    late.advance(1000);
    EXPECT_FALSE(link.vosk.isConnected(0));
}

// ---------------------------------------------------------------------------------
// Sends without a thread, unsent messages and destruction

TEST(acpVosk_Send, PacketsThatCannotGoOutAreDestroyed)
{
    Link link;
    link.settings.set("ip_port", "0");  // the link is taken, the stream is not: no thread
    {
        testkit::OutputCapture quiet(testkit::OutputCapture::Separate);
        ASSERT_NE(link.vosk.startLinkThread(link.settings.get()), aErrNone);
    }
    ASSERT_NE(link.vosk.mLink, nullptr);
    aVosk* ref = link.vosk.mLink;
    const uint8_t data[] = {0x11, 1};
    auto gone = [&](aPacket* packet) {
        aErr code = aErrNone;
        return aPacket_Destroy(ref, packet, &code) && code == aErrParam;
    };

    aPacket* one = link.vosk.createPacket(4, 2, data);
    link.vosk.sendPacket(one);
    EXPECT_TRUE(gone(one)) << "sendPacket";

    aPacket* a = link.vosk.createPacket(4, 2, data);
    aPacket* b = link.vosk.createPacket(6, 2, data);
    void* pair[] = {a, b};
    link.vosk.sendPackets(pair, 2);
    EXPECT_TRUE(gone(a)) << "sendPackets";
    EXPECT_TRUE(gone(b)) << "sendPackets";
    EXPECT_THROW(link.vosk.sendPackets(nullptr, 1), acpException);

    // Messages deleted before the thread processed them.
    aPacket* c = link.vosk.createPacket(4, 2, data);
    delete new acpSendPacketMessage(ref, c);
    EXPECT_TRUE(gone(c)) << "send message";
    aPacket* d = link.vosk.createPacket(4, 2, data);
    aPacket** array = static_cast<aPacket**>(aMemInternal_Alloc(sizeof(aPacket*)));
    array[0] = d;
    delete new acpSendPacketsMessage(ref, array, 1);
    EXPECT_TRUE(gone(d)) << "sends message";
}

TEST(acpVosk_Destroy, ReportsAFailedReleaseInsteadOfThrowing)
{
    void* io = nullptr;
    ASSERT_FALSE(aIO_GetLibRef(&io, nullptr));
    aVosk* kept = nullptr;
    {
        acpVosk vosk;
        ASSERT_FALSE(aVosk_GetLibRef(&vosk.mLink, nullptr));
        kept = vosk.mLink;
        ScriptedFwStream* stream = new ScriptedFwStream(io);
        stream->failDelete(aErrIO);
        ASSERT_FALSE(aVosk_SetStream(vosk.mLink, stream->stream(), 0, nullptr));
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        try {
            vosk.~acpVosk();
            new (&vosk) acpVosk();
        } catch (...) {
            ADD_FAILURE() << "the destructor threw";
        }
        EXPECT_EQ(capture.err(), "unable to release Vosk library ref (I/O)\n");
        delete stream;
    }
    aVoskInternal_FreeKept(kept);
    aIO_ReleaseLibRef(io, nullptr);
}

// Packets still in the inbound list go back to the link's pool before the link goes.
TEST(acpVosk_Destroy, DeletesInboundPacketsBeforeTheLink)
{
    Link link;
    link.start();
    delete link.vosk.mThread;
    link.vosk.mThread = nullptr;
    const uint8_t data[] = {0x82, 1, 2};
    for (int i = 0; i < 3; ++i) {
        link.vosk.mInbound.toBack(new acpPacket(link.vosk.mLink, link.vosk.createPacket(4, 3, data)));
    }
    // The connection goes with the fixture; the sanitizers see any late use of the link.
}

std::atomic<bool> gHold{false};
std::atomic<bool> gHolding{false};
aErr holdHeartbeat(bool, void*)
{
    gHolding = true;
    for (int i = 0; i < 15000 && gHold.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gHolding = false;
    return aErrNone;
}

// A link thread that will not stop may still use the link, the lock and the inbound packets:
// the destructor reports it and leaves them allocated, so the thread ends cleanly later.
TEST(acpVosk_Destroy, AThreadThatDoesNotStopKeepsWhatItUses)
{
    Link link;
    // The connection's storage outlives its destruction, as the thread still reads it.
    alignas(acpVosk) static unsigned char storage[sizeof(acpVosk)];
    acpVosk* vosk = new (storage) acpVosk();
    ASSERT_EQ(vosk->startLinkThread(link.settings.get()), aErrNone);
    link.peer.injectPacket({4, {0x21, 1}});
    ASSERT_TRUE(waitFor([&] {
        vosk->mLock->lock();
        const bool in = vosk->mInbound.count() == 1;
        vosk->mLock->unlock();
        return in;
    }));
    acpPacket* queued = vosk->mInbound[0];
    _listnode* node = vosk->mInbound.mHead;
    aVosk* ref = vosk->mLink;
    acpMutex* lock = vosk->mLock;
    void* io = vosk->mIO;
    const int wakeRead = vosk->mWakeRead;
    const int wakeWrite = vosk->mWakeWrite;

    gHold = true;
    vosk->setHeartbeatCallback(holdHeartbeat, nullptr);
    link.peer.sendHeartbeat(0);
    ASSERT_TRUE(waitFor([] { return gHolding.load(); }));
    {
        testkit::OutputCapture capture(testkit::OutputCapture::Separate);
        vosk->~acpVosk();
        EXPECT_EQ(capture.err(), "thread (vosk) not stopping\n"
                                 "vosk link thread not stopping: its link is left allocated\n");
    }
    // Still whole: the link, its packet and the lock.
    uint32_t version = 0;
    EXPECT_FALSE(aVosk_GetVersion(ref, &version, nullptr));
    EXPECT_EQ(bytesOf(queued), (Bytes{0x21, 1}));
    gHold = false;
    EXPECT_TRUE(waitFor([&] { return acpVoskInternal_LinkEnded(vosk); }));

    // What was left to the thread, given back now that it has ended.
    delete queued;
    delete node;
    delete lock;
    EXPECT_FALSE(aVosk_ReleaseLibRef(ref, nullptr));
    EXPECT_FALSE(aIO_ReleaseLibRef(io, nullptr));
    close(wakeRead);
    close(wakeWrite);
}

TEST(acpVosk_Destroy, StopsWithTrafficInFlight)
{
    for (int round = 0; round < 5; ++round) {
        Link link;
        link.peer.module(4).setVal(1, 1, 1);
        link.start();
        link.peer.setHeartbeatPeriod(1);
        const uint8_t request[] = {0x11, 1};
        std::atomic<bool> stop{false};
        std::thread caller([&] {
            while (!stop.load()) {
                delete link.vosk.awaitPacket(4, 0x82, 5u);
            }
        });
        for (int i = 0; i < 50; ++i) {
            link.vosk.sendPacket(link.vosk.createPacket(4, 2, request));
        }
        stop = true;
        caller.join();
    }
}

// ---------------------------------------------------------------------------------
// Settings from a link description

TEST(acpVosk_LinkSpec, WritesTheKeysOfItsTransport)
{
    struct Case {
        const char* what;
        acpVosk::linkspec spec;
        std::vector<std::pair<std::string, std::optional<std::string>>> keys;
    };
    acpVosk::linkspec usb(acpVosk::linkspec::USB);
    usb.usbId = 0xABCD;
    acpVosk::linkspec ip(acpVosk::linkspec::IP);
    ip.ipAddress = 0x7F000001;
    ip.ipPort = 8006;
    const acpVosk::linkspec other(static_cast<acpVosk::linkspec::transport>(3));
    const std::vector<Case> cases = {
        {"usb", usb, {{"usb_id", "0x0000ABCD"}, {"linktype", "usb"}, {"ip_port", std::nullopt}}},
        {"ip", ip, {{"ip_port", "8006"}, {"ip_address", "127.0.0.1"}, {"linktype", "ip"}, {"usb_id", std::nullopt}}},
        {"other", other, {{"linktype", ""}, {"usb_id", std::nullopt}, {"ip_port", std::nullopt}}},
    };
    EXPECT_EQ(usb.serialNumber, 0u);
    EXPECT_EQ(usb.moduleAddress, 0u);
    EXPECT_EQ(usb.routerAddress, 0u);
    for (const Case& c : cases) {
        void* io = nullptr;
        aSettingFile settings = nullptr;
        ASSERT_FALSE(aIO_GetLibRef(&io, nullptr));
        ASSERT_FALSE(aSettingFile_Create(io, "no-such-settings-file.config", &settings, nullptr));
        EXPECT_EQ(acpVosk::sSettingsFromLinkSpec(io, settings, c.spec), aErrNone) << c.what;
        for (const auto& [key, value] : c.keys) {
            EXPECT_EQ(testkit::fw::settingText(io, settings, key), value) << c.what << " " << key;
        }
        aSettingFile_Destroy(io, settings, nullptr);
        aIO_ReleaseLibRef(io, nullptr);
    }
}

}  // namespace
