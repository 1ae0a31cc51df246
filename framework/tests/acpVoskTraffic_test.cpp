// The device connection while its traffic mixes: replies behind heartbeats, notifications and
// tunnel packets, callbacks beside callers that read the stream themselves, a waiter beside
// another thread's writes, callbacks run by a relay write on the writer's thread, and the
// exchanges that must stay as quick as they were (back in step after a framing error, a
// tunnel write beside another caller, a stream without a descriptor).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerTcpListener.h"
#include "Sanitized.h"
#include "VoskLinkSettings.h"
#include "VoskPeer.h"
#include "VoskPeerTunnel.h"
#include "aIO.h"
#include "aStream.h"
#include "aStreamDeviceInternal.h"
#include "aVoskInternal.h"
#include "aVoskWatchInternal.h"
#include "acpVosk.h"

namespace {

using testkit::PeerPacket;
using testkit::PeerTcpListener;
using testkit::VoskPeer;
using testkit::VoskPeerTunnel;
using testkit::fw::VoskLinkSettings;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Sanitizers slow the code between a packet's arrival and its taker several times over; the
// faults these tests look for cost tens of milliseconds.
constexpr double kSlowdown = testkit::kSanitizerSlowdown;

// A packet taken as it comes waits for a wake-up or two (the peer's sender, then its taker),
// which a busy machine (a second run of the suite beside this one, sanitizer builds) can put
// off by a few milliseconds now and then; one left to a rest of the link thread waits for
// most of 20 ms. So the typical packet must be prompt (median below kPromptMs), and at most
// one in kHeldUp may be later than kLateMs.
#if defined(TESTKIT_SANITIZED)
constexpr double kPromptMs = 8;
constexpr double kLateMs = 15;
#else
constexpr double kPromptMs = 5;
constexpr double kLateMs = 12;
#endif
constexpr int kHeldUp = 20;

constexpr uint8_t kModule = 4;
// A command the peer answers as each test scripts it.
constexpr uint8_t kScripted = 0x31;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// How many of the samples exceed the bound.
int countOver(const std::vector<double>& samples, double bound)
{
    return static_cast<int>(
        std::count_if(samples.begin(), samples.end(), [&](double sample) { return sample > bound; }));
}

double median(std::vector<double> samples)
{
    if (samples.empty()) {
        return 1e9;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double threadCpuMs()
{
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return used.tv_sec * 1e3 + used.tv_nsec / 1e6;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const Clock::time_point start = Clock::now();
    while (!condition()) {
        if (msBetween(start, Clock::now()) >= timeoutMs) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The peer (module 4) on loopback TCP and a connection started at it.
struct Link {
    explicit Link(unsigned long timeoutMs = 300) : tcp(peer), settings(tcp.port(), timeoutMs)
    {
        peer.module(kModule).setVal(7, 0x1234, 2);
    }
    void start() { ASSERT_EQ(vosk.startLinkThread(settings.get()), aErrNone); }
    // One VAL_GET answered; false when the reply did not come within ms.
    bool exchange(unsigned int ms = 1000)
    {
        const uint8_t request[] = {0x11, 7};
        vosk.sendPacket(vosk.createPacket(kModule, 2, request));
        acpPacket* reply = vosk.awaitPacket(kModule, 0x82, ms);
        delete reply;
        return reply != nullptr;
    }

    VoskPeer peer{kModule};
    PeerTcpListener tcp;
    VoskLinkSettings settings;
    acpVosk vosk;
};

// What the module sends unasked, by kind.
struct Unasked {
    const char* what;
    std::function<void(VoskPeer&, uint8_t)> send;
};

const std::vector<Unasked>& unaskedKinds()
{
    static const std::vector<Unasked> kinds = {
        {"heartbeat", [](VoskPeer& peer, uint8_t n) { peer.sendHeartbeat(n); }},
        {"notification", [](VoskPeer& peer, uint8_t n) { peer.sendNotify({n, 1}); }},
        {"serial data for a port without a stream", [](VoskPeer& peer, uint8_t n) { peer.sendSerData(3, {n, 2}); }},
        {"relay data", [](VoskPeer& peer, uint8_t n) { peer.sendSerToIic({n}); }},
    };
    return kinds;
}

// ---------------------------------------------------------------------------------
// Replies

// A caller that met something the link thread handles must still take its own reply as it
// comes: the module sends the packet 1 ms into the caller's wait and the reply at 5 ms, and a
// 15 ms wait gets its reply, as a rule within a millisecond of its arrival. (A caller that
// leaves the stream to the link thread's rest misses nearly every reply by some 10 ms.)
bool isRoundsReply(uint8_t address, const uint8_t* data, uint8_t length, const void* round)
{
    return address == kModule && length == 2 && data[0] == kScripted &&
           data[1] == *static_cast<const uint8_t*>(round);
}

TEST(acpVoskTraffic_Reply, AReplyBehindWhatTheLinkHandlesReachesAShortWait)
{
    constexpr int kRounds = 40;
    for (const Unasked& kind : unaskedKinds()) {
        // When the peer queued each round's reply (0: not yet). Made before the link, so that
        // it outlives the peer's handler.
        std::vector<std::atomic<int64_t>> repliedAt(kRounds);
        Link link;
        link.peer.onCommand(kScripted, [&](const PeerPacket& request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kind.send(link.peer, static_cast<uint8_t>(request.data[1] * 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            repliedAt[request.data[1] % kRounds].store(Clock::now().time_since_epoch().count());
            return std::vector<PeerPacket>{{kModule, {kScripted, request.data[1]}}};
        });
        link.start();
        int missed = 0;
        std::vector<double> taken;
        for (int round = 0; round < kRounds; ++round) {
            const uint8_t number = static_cast<uint8_t>(round);
            const uint8_t request[] = {kScripted, number};
            link.vosk.sendPacket(link.vosk.createPacket(kModule, 2, request));
            // Only this round's reply: one the peer sent late on a busy machine stays behind.
            acpPacket* reply = link.vosk.awaitPacket(isRoundsReply, &number, 15u);
            const Clock::time_point ended = Clock::now();
            const int64_t queued = repliedAt[static_cast<size_t>(round)].load();
            const double sinceReply = msBetween(Clock::time_point(Clock::duration(queued)), ended);
            if (reply != nullptr) {
                taken.push_back(sinceReply);
            } else if (queued != 0 && sinceReply > kPromptMs) {
                // The reply was there well before the wait ended. (One the peer queued at the
                // last moment, or that a busy machine held up on its way, proves nothing.)
                ++missed;
            }
            delete reply;
            // The peer is done with the round; its reply, if late, goes with the rest.
            (void)waitFor([&] { return repliedAt[static_cast<size_t>(round)].load() != 0; }, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            while (acpPacket* stale = link.vosk.getPacket()) {
                delete stale;
            }
        }
        const int judged = missed + static_cast<int>(taken.size());
        EXPECT_GE(judged, kRounds / 2) << kind.what << ": the peer hardly answered in time";
        // A busy machine may hold up the peer's sender or the caller now and then (one in five
        // allowed: each reply needs both); a wait that leaves the stream to a rest misses
        // nearly every reply.
        EXPECT_LE(missed, judged / 5) << kind.what << ": replies there well before the wait ended, not taken (of "
                                           << judged << ")";
        EXPECT_LT(median(taken), kPromptMs) << kind.what << ": replies taken late after their arrival";
    }
}

// ---------------------------------------------------------------------------------
// Callbacks

std::atomic<int64_t> gCalledAt{0};
std::atomic<int> gCalls{0};

aErr noteNotify(const uint8_t*, uint8_t, void*)
{
    gCalledAt.store(Clock::now().time_since_epoch().count());
    ++gCalls;
    return aErrNone;
}

aErr noteHeartbeat(bool, void*)
{
    gCalledAt.store(Clock::now().time_since_epoch().count());
    ++gCalls;
    return aErrNone;
}

// A heartbeat or a notification reaches its callback within a millisecond of its arrival (as
// a rule: a busy machine may hold up a few, see kPromptMs and kLateMs): on an idle link, just
// after a caller's wait (when that caller no longer reads the stream), after a caller that
// exchanged wrote once more and awaited nothing (a command with no answer: the stream it kept
// from the link thread for a reply that never comes must go back at once), and while another
// caller exchanges in a loop (and reads the stream in the link thread's place).
TEST(acpVoskTraffic_Callback, CallbacksRunWithinAMillisecondOfTheirPacket)
{
    enum class Beside { Nothing, AWaitJustOver, AWriteNoAwaitFollowed, ACallerInALoop };
    struct Case {
        const char* what;
        Beside beside;
    };
    const Case cases[] = {
        {"idle", Beside::Nothing},
        {"1 ms after a caller's wait", Beside::AWaitJustOver},
        {"1 ms after an exchange's caller wrote a command with no answer", Beside::AWriteNoAwaitFollowed},
        {"beside a caller in a loop", Beside::ACallerInALoop},
    };
    struct Kind {
        const char* what;
        std::function<void(VoskPeer&, uint8_t)> send;
    };
    const Kind kinds[] = {
        {"notification", [](VoskPeer& peer, uint8_t n) { peer.sendNotify({n}); }},
        {"heartbeat", [](VoskPeer& peer, uint8_t n) { peer.sendHeartbeat(n); }},
    };
    constexpr int kRounds = 150;
    for (const Kind& kind : kinds) {
        for (const Case& c : cases) {
            Link link;
            link.start();
            link.vosk.setHeartbeatCallback(noteHeartbeat, nullptr);
            ASSERT_EQ(link.vosk.setNotifyCmdCallback(noteNotify, nullptr), aErrNone);
            std::atomic<bool> stop{false};
            std::atomic<int> failed{0};
            std::thread loop;
            if (c.beside == Beside::ACallerInALoop) {
                loop = std::thread([&] {
                    while (!stop.load()) {
                        failed += link.exchange() ? 0 : 1;
                    }
                });
            }
            std::vector<double> latency;
            for (int round = 0; round < kRounds; ++round) {
                if (c.beside == Beside::AWaitJustOver) {
                    ASSERT_TRUE(link.exchange());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else if (c.beside == Beside::AWriteNoAwaitFollowed) {
                    ASSERT_TRUE(link.exchange());
                    // VM_KILL: the module answers nothing.
                    const uint8_t kill[] = {0x16, 1};
                    link.vosk.sendPacket(link.vosk.createPacket(kModule, 2, kill));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
                const int before = gCalls.load();
                const Clock::time_point sent = Clock::now();
                kind.send(link.peer, static_cast<uint8_t>(round * 2));
                ASSERT_TRUE(waitFor([&] { return gCalls.load() != before; })) << kind.what << ", " << c.what;
                latency.push_back(msBetween(sent, Clock::time_point(Clock::duration(gCalledAt.load()))));
            }
            stop = true;
            if (loop.joinable()) {
                loop.join();
            }
            EXPECT_EQ(failed.load(), 0) << c.what;
            // A packet left to the link thread's rest waits up to 100 ms (20 ms, where it
            // rests after a caller's turn).
            EXPECT_LT(median(latency), kPromptMs) << kind.what << ", " << c.what;
            EXPECT_LE(countOver(latency, kLateMs), kRounds / kHeldUp)
                << kind.what << ", " << c.what << ": callbacks later than " << kLateMs << " ms of " << kRounds
                << " (median " << median(latency) << " ms)";
            link.vosk.setHeartbeatCallback(nullptr, nullptr);
        }
    }
}

// A caller that holds the stream reads what comes only while it runs; on a busy machine its
// core may be taken for milliseconds, and then nobody else reads. Its filter stands in for
// that here: at its first look (at the reply, which it rejects) it holds the caller, and so
// the stream, for kHeldMs. A notification that comes meanwhile must not wait for the caller:
// the link thread takes over what is left waiting, within about a millisecond.
struct HeldCaller {
    mutable std::atomic<bool> looked{false};
    mutable std::atomic<bool> holding{false};
};
constexpr int kHeldMs = 40;

bool holdAtFirstLook(uint8_t, const uint8_t*, uint8_t, const void* ref)
{
    const auto* held = static_cast<const HeldCaller*>(ref);
    if (!held->looked.exchange(true)) {
        held->holding.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
    }
    return false;
}

TEST(acpVoskTraffic_Callback, ANotificationDoesNotWaitForACallerHeldUpWhileItHoldsTheStream)
{
    Link link;
    link.start();
    ASSERT_EQ(link.vosk.setNotifyCmdCallback(noteNotify, nullptr), aErrNone);
    ASSERT_TRUE(link.exchange());
    constexpr int kRounds = 10;
    std::vector<double> latency;
    for (int round = 0; round < kRounds; ++round) {
        const HeldCaller held;
        std::thread caller([&] {
            const uint8_t request[] = {0x11, 7};
            link.vosk.sendPacket(link.vosk.createPacket(kModule, 2, request));
            delete link.vosk.awaitPacket(holdAtFirstLook, &held, kHeldMs + 20);
        });
        ASSERT_TRUE(waitFor([&] { return held.holding.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int before = gCalls.load();
        const Clock::time_point sent = Clock::now();
        link.peer.sendNotify({static_cast<uint8_t>(round)});
        const bool called = waitFor([&] { return gCalls.load() != before; });
        caller.join();
        ASSERT_TRUE(called);
        latency.push_back(msBetween(sent, Clock::time_point(Clock::duration(gCalledAt.load()))));
        // The rejected reply.
        while (acpPacket* left = link.vosk.getPacket()) {
            delete left;
        }
    }
    // Left to the caller, each would wait for the rest of its hold: about 35 ms.
    EXPECT_LT(median(latency), kPromptMs * kSlowdown) << "median of " << kRounds << " rounds";
}

// ---------------------------------------------------------------------------------
// Watching

// A waiter watches for its reply a moment before it sleeps, counted from its own start: while
// another thread writes to a module that never answers, far more often than the watch lasts,
// a wait of 20 ms must not spin through those writes, and a wait of no time watches not at all.
TEST(acpVoskTraffic_Watch, AWaitBesideAnotherThreadsWritesSpinsNoLongerThanItsWatch)
{
    Link link;
    link.start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const uint8_t request[] = {0x11, 1};
        while (!stop.load()) {
            // Address 8 has no module: nothing answers.
            link.vosk.sendPacket(link.vosk.createPacket(8, 2, request));
            std::this_thread::yield();
        }
    });
    // Each wait starts as a waiter that has learnt nothing yet and is past its first few
    // sleeps, so that it watches with the whole budget.
    const auto watchingWait = [&](unsigned int ms) {
        aVoskWatch::forget(link.vosk.mAwaitWatch);
        link.vosk.mAwaitWatch.waits.store(aVoskWatch::kSleepRun);
        const double before = threadCpuMs();
        delete link.vosk.awaitPacket(kModule, 0x11, ms);
        return threadCpuMs() - before;
    };
    std::vector<double> waits;
    std::vector<double> polls;
    for (int i = 0; i < 15; ++i) {
        waits.push_back(watchingWait(20));
        polls.push_back(watchingWait(0));
    }
    stop = true;
    writer.join();
    // The watch is 0.2 ms at most; the rest of a wait sleeps. (Medians: a busy machine may
    // count a stolen moment to any one wait.)
    EXPECT_LT(median(waits), 1.0 * kSlowdown) << "processor time of a 20 ms wait, ms";
    EXPECT_LT(median(polls), 0.1 * kSlowdown) << "processor time of a wait of no time, ms";
}

// ---------------------------------------------------------------------------------
// Callbacks run by a relay write

struct InsideCallback {
    acpVosk* vosk = nullptr;
    aStream relay = nullptr;
    std::atomic<std::thread::id> writer;
    std::atomic<int> calls{0};
    std::atomic<int> onWriter{0};
    std::atomic<int> onLink{0};
    std::atomic<int> wrong{0};
    std::mutex whatMutex;
    std::string what;
};
InsideCallback gInside;

void noteWrong(const char* what)
{
    ++gInside.wrong;
    std::lock_guard<std::mutex> hold(gInside.whatMutex);
    gInside.what = what;
}

bool anyPacket(uint8_t, const uint8_t*, uint8_t, const void*)
{
    return true;
}

bool noPacket(uint8_t, const uint8_t*, uint8_t, const void*)
{
    return false;
}

// Each call a callback may make; the n-th callback makes call n modulo their count.
void callFromCallback(int n)
{
    acpVosk& vosk = *gInside.vosk;
    void* io = vosk.mLink->io;
    const uint8_t request[] = {0x11, 7};
    const std::vector<std::function<void()>> calls = {
        [&] { delete vosk.awaitPacket(noPacket, nullptr, 2u); },
        [&] { delete vosk.awaitPacket(kModule, 0x82, 1u); },
        [&] { delete vosk.awaitPacket(kModule, 0x82, static_cast<uint8_t>(7)); },
        [&] { vosk.sendPacket(vosk.createPacket(kModule, 2, request)); },
        [&] {
            void* two[] = {vosk.createPacket(kModule, 2, request), vosk.createPacket(kModule, 2, request)};
            vosk.sendPackets(two, 2);
        },
        [&] { delete vosk.getPacket(); },
        [&] { delete vosk.peekPacket(kModule, 0x82); },
        [&] { delete vosk.peekPacket(0x82); },
        [&] { (void)vosk.dropPackets(anyPacket, nullptr); },
        [&] { vosk.log("from a callback"); },
        [&] { (void)vosk.isConnected(0); },
        [&] { vosk.setHeartbeatCallback(nullptr, nullptr); },
        [&] {
            if (vosk.setNotifyCmdCallback(
                    [](const uint8_t*, uint8_t, void*) -> aErr {
                        callFromCallback(gInside.calls.fetch_add(1));
                        return aErrNone;
                    },
                    nullptr) != aErrNone) {
                noteWrong("setNotifyCmdCallback");
            }
        },
        [&] {
            acpString text;
            aPacket* packet = vosk.createPacket(kModule, 2, request);
            vosk.formatPacket(text, packet);
            vosk.destroyPacket(packet);
        },
        [&] {
            aErr code = aErrNone;
            if (aVosk_SendPacket(vosk.mLink, vosk.createPacket(kModule, 2, request), &code)) {
                noteWrong("aVosk_SendPacket");
            }
        },
        [&] { (void)aVosk_DebugLine(vosk.mLink, "line", nullptr); },
        [&] {
            unsigned char byte = 0;
            aErr code = aErrNone;
            if (aStream_Read(io, gInside.relay, &byte, 1, &code) && code != aErrNotReady) {
                noteWrong("reading the relay stream");
            }
        },
        [&] {
            aErr code = aErrNone;
            if (!aStream_Write(io, gInside.relay, request, 1, &code) || code != aErrBusy) {
                noteWrong("writing the relay stream");
            }
        },
        [&] {
            aPacket* packet = nullptr;
            aErr code = aErrNone;
            if (!aVosk_GetPacket(vosk.mLink, nullptr, nullptr, 0, &packet, &code) || code != aErrBusy) {
                noteWrong("aVosk_GetPacket");
            }
        },
        [&] {
            if (vosk.loadSlot(nullptr, kModule, 1) != aErrBusy) {
                noteWrong("loadSlot");
            }
        },
        [&] {
            if (vosk.unloadSlot(kModule, 1, nullptr) != aErrBusy) {
                noteWrong("unloadSlot");
            }
        },
        [&] {
            void* stream = nullptr;
            if (vosk.createSerialStream(kModule, 2, stream) != aErrBusy) {
                noteWrong("createSerialStream");
            }
        },
    };
    if (std::this_thread::get_id() == gInside.writer) {
        ++gInside.onWriter;
    } else {
        ++gInside.onLink;
    }
    calls[static_cast<size_t>(n) % calls.size()]();
}

aErr callInNotify(const uint8_t*, uint8_t, void*)
{
    callFromCallback(gInside.calls.fetch_add(1));
    return aErrNone;
}

aErr callInHeartbeat(bool, void*)
{
    callFromCallback(gInside.calls.fetch_add(1));
    return aErrNone;
}

// Every relay write receives first, so callbacks run on the writer's thread as well as on the
// link thread, which meanwhile waits for the receive the callback holds up. Whatever the
// callback calls (a wait for a packet, sends, the calls refused there), neither thread may
// wait for the other: some thousands of callbacks all end.
TEST(acpVoskTraffic_Callback, CallbacksOfARelayWriteNeverDeadlock)
{
    // Made before the link: the peer's handler counts into it until the link is gone.
    std::atomic<int> chunks{0};
    Link link(50);
    link.start();
    // Each relay chunk is answered by a notification (and, now and then, a heartbeat).
    link.peer.onCommand(VoskPeerTunnel::kSerRelay, [&](const PeerPacket&) {
        std::vector<PeerPacket> replies = {{kModule, {VoskPeer::kNotify, 1}}};
        if (++chunks % 8 == 0) {
            replies.push_back({kModule, {0, 0}});
        }
        return replies;
    });
    aStream relayStream = nullptr;
    ASSERT_FALSE(aVosk_CreateRelayStream(link.vosk.mLink, kModule, &relayStream, nullptr));
    gInside.vosk = &link.vosk;
    gInside.relay = relayStream;
    gInside.calls = 0;
    gInside.onWriter = 0;
    gInside.onLink = 0;
    gInside.wrong = 0;
    ASSERT_EQ(link.vosk.setNotifyCmdCallback(callInNotify, nullptr), aErrNone);

    constexpr int kCallbacks = 3000;
    std::atomic<bool> stop{false};
    auto written = std::async(std::launch::async, [&] {
        gInside.writer = std::this_thread::get_id();
        void* io = link.vosk.mLink->io;
        const Clock::time_point start = Clock::now();
        const unsigned char byte = 'r';
        // Until both threads have run callbacks, too: on a busy machine the link thread may
        // take every notification for a long while before the writer meets one.
        const auto moreToDo = [] {
            return gInside.calls.load() < kCallbacks || gInside.onWriter.load() == 0 || gInside.onLink.load() == 0;
        };
        while (moreToDo() && msBetween(start, Clock::now()) < 20000 && !stop.load()) {
            link.vosk.setHeartbeatCallback(callInHeartbeat, nullptr);
            aErr code = aErrNone;
            (void)aStream_Write(io, relayStream, &byte, 1, &code);
        }
    });
    if (written.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
        std::fputs("callbacks of a relay write deadlocked\n", stderr);
        std::_Exit(1);
    }
    written.get();
    link.vosk.setHeartbeatCallback(nullptr, nullptr);
    (void)link.vosk.setNotifyCmdCallback(nullptr, nullptr);
    EXPECT_GE(gInside.calls.load(), kCallbacks);
    EXPECT_GT(gInside.onWriter.load(), 0);
    EXPECT_GT(gInside.onLink.load(), 0);
    std::lock_guard<std::mutex> hold(gInside.whatMutex);
    EXPECT_EQ(gInside.wrong.load(), 0) << "last wrong answer: " << gInside.what;
    aStream_Destroy(link.vosk.mLink->io, relayStream, nullptr);
}

// ---------------------------------------------------------------------------------
// Exchanges that must stay quick

// A framing error just after an exchange, with no caller waiting: the link thread must see it
// at once (the stream is its own again the moment the caller is done), flush, probe and be
// back in step within a few milliseconds, and replies flow again.
TEST(acpVoskTraffic_Pace, BackInStepSoonAfterAFramingErrorJustAfterAnExchange)
{
    const auto isProbe = [](const testkit::PeerEngine::Received& received) {
        return received.kind == testkit::PeerEngine::Kind::Sync;
    };
    Link link;
    link.start();
    std::vector<double> took;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(link.exchange());
        const Clock::time_point broken = Clock::now();
        const size_t probes = link.peer.count(isProbe);
        link.peer.inject({0x03, 0x01});
        // Back in step once it has probed: the moment in between, out of step, may pass
        // unseen by a thread that a busy machine holds up.
        ASSERT_TRUE(waitFor([&] { return link.peer.count(isProbe) > probes && aVoskInternal_InStep(link.vosk.mLink); },
                            1000))
            << "round " << round;
        took.push_back(msBetween(broken, Clock::now()));
        ASSERT_TRUE(link.exchange()) << "round " << round;
    }
    // A link thread that rests before it looks again takes over 20 ms.
    EXPECT_LT(median(took), 15.0 * kSlowdown) << "ms until back in step";
}

// 60 bytes through a serial tunnel (ten chunks, each acknowledged) while another caller
// exchanges every 3 ms and so reads the stream, acknowledgements included, much of the time.
// Writes alone and beside that caller take turns, so that both meet the same machine; an
// acknowledgement that a caller leaves to the link thread's rest costs tens of milliseconds.
TEST(acpVoskTraffic_Pace, ATunnelWriteBesideAnotherCallerIsAsQuickAsAlone)
{
    Link link;
    VoskPeerTunnel tunnel(link.peer);
    link.start();
    void* made = nullptr;
    ASSERT_EQ(link.vosk.createSerialStream(kModule, 2, made), aErrNone);
    aStream port = static_cast<aStream>(made);
    std::atomic<bool> stop{false};
    std::atomic<bool> exchanging{false};
    std::atomic<int> exchanges{0};
    std::atomic<int> failed{0};
    std::thread other([&] {
        while (!stop.load()) {
            if (exchanging.load()) {
                failed += link.exchange() ? 0 : 1;
                ++exchanges;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const std::vector<unsigned char> bytes(60, 'x');
    std::vector<double> alone;
    std::vector<double> beside;
    std::vector<double> tenExchanges;
    for (int round = 0; round < 18; ++round) {
        const bool busy = round % 2 == 1;
        exchanging = busy;
        // The other caller is into its loop (or out of it).
        const int before = exchanges.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (busy) {
            (void)waitFor([&] { return exchanges.load() != before; }, 1000);
        } else {
            // As many round trips as the write's chunks, one after another: what the
            // machine takes for them now.
            const Clock::time_point first = Clock::now();
            for (int i = 0; i < 10; ++i) {
                failed += link.exchange() ? 0 : 1;
            }
            tenExchanges.push_back(msBetween(first, Clock::now()));
        }
        const Clock::time_point start = Clock::now();
        aErr code = aErrNone;
        EXPECT_FALSE(aStream_Write(link.vosk.mLink->io, port, bytes.data(), bytes.size(), &code)) << code;
        (busy ? beside : alone).push_back(msBetween(start, Clock::now()));
    }
    stop = true;
    other.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(exchanges.load(), 0) << "the other caller never exchanged";
    // About 10 ms alone or beside the caller on an idle machine; some 40 ms when the caller
    // leaves acknowledgements to a rest. A busy machine slows the round trips of both.
    EXPECT_LT(median(beside), 1.5 * median(alone) + kPromptMs)
        << "ms for 60 bytes beside another caller (alone: " << median(alone) << " ms)";
    EXPECT_LT(median(beside), 20.0 * kSlowdown + 2 * median(tenExchanges))
        << "ms for 60 bytes beside another caller (ten exchanges: " << median(tenExchanges) << " ms)";
    aStream_Destroy(link.vosk.mLink->io, port, nullptr);
}

// A stream the host made itself (aStream_Create over a socket it keeps): it has no descriptor
// to sleep on, so the link thread looks at it every idle wait, and an exchange with a module
// answering after 1 ms costs about one such wait more, not a long rest.
struct PlainSocket {
    int fd = -1;
};

aErr plainGet(unsigned char* byte, void* context)
{
    const ssize_t got = ::recv(static_cast<PlainSocket*>(context)->fd, byte, 1, MSG_DONTWAIT);
    return got == 1 ? aErrNone : aErrNotReady;
}

aErr plainWrite(const unsigned char* data, size_t length, void* context)
{
    const int fd = static_cast<PlainSocket*>(context)->fd;
    for (size_t sent = 0; sent < length;) {
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return aErrIO;
        }
        sent += static_cast<size_t>(n);
    }
    return aErrNone;
}

aErr plainPut(const unsigned char* byte, void* context)
{
    return plainWrite(byte, 1, context);
}

aErr plainDelete(void* context)
{
    ::close(static_cast<PlainSocket*>(context)->fd);
    delete static_cast<PlainSocket*>(context);
    return aErrNone;
}

TEST(acpVoskTraffic_Pace, AnExchangeOverAStreamWithoutADescriptorCostsNoRest)
{
    Link link;
    link.peer.setReplyDelay(1);
    // The connection's link and stream are made here; the start takes them as they are.
    void* io = nullptr;
    ASSERT_FALSE(aIO_GetLibRef(&io, nullptr));
    link.vosk.mIO = io;
    ASSERT_FALSE(aVosk_GetLibRef(&link.vosk.mLink, nullptr));
    auto* context = new PlainSocket;
    context->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(link.tcp.port());
    to.sin_addr.s_addr = link.tcp.address();
    ASSERT_EQ(::connect(context->fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_Create(io, plainGet, plainPut, plainWrite, plainDelete, context, &stream, nullptr));
    ASSERT_EQ(aStreamInternal_Descriptor(stream), -1);
    ASSERT_FALSE(aVosk_SetStream(link.vosk.mLink, stream, 0, nullptr));
    link.vosk.mLinkStream = stream;
    link.start();
    std::vector<double> took;
    for (int i = 0; i < 40; ++i) {
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(link.exchange()) << "exchange " << i;
        took.push_back(msBetween(start, Clock::now()));
    }
    // An exchange that waits for a rest takes some 20 ms.
    EXPECT_LT(median(took), 1.0 + kPromptMs) << "ms for an exchange answered after 1 ms";
}

}  // namespace
