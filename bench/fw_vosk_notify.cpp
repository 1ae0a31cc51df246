// The device connection's callbacks: how long after the module sends a notification its
// callback runs on a started acpVosk, over loopback TCP to the module peer, in four states
// of the connection: idle, 1 ms after a caller's wait ended, 1 ms after that caller wrote once
// more a command that nothing answers and awaited nothing, and beside a caller exchanging
// VAL_GETs in a loop (which reads the link stream itself much of the time). Median, p90 and
// p99 of each, counted from the moment the peer writes the notification (goal: p90 below
// 1 ms), beside the floor: a thread blocked in poll on a raw socket to the same peer, woken by
// the same packet, alone and beside a raw exchange loop with a peer of its own (the load the
// looping caller adds). Each in the three machine states (States.h: idle, on one CPU, beside busy
// loops); the peer runs in this process, so it shares the state.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "PeerTcpListener.h"
#include "States.h"
#include "VoskBench.h"
#include "VoskLinkSettings.h"
#include "VoskPeer.h"
#include "acpVosk.h"

namespace {

using voskbench::kModule;
using voskbench::kValIndex;
using voskbench::kValReplySize;
using voskbench::kValRequest;
using voskbench::peer;
using Clock = voskbench::Clock;

// [4][2][24, n]
constexpr size_t kNotifySize = 4;
// How long a callback or the raw reader may take before the sample counts as lost.
constexpr int kLostMs = 2000;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::atomic<int64_t> gCalledAt{0};
std::atomic<uint64_t> gCalls{0};
// When the peer began writing the notification awaited (0: not yet): the samples count from
// there, not from the moment it was queued, since the peer's writer may wait for a core
// itself, the longer the busier the machine.
std::atomic<int64_t> gWrittenAt{0};
std::atomic<int> gAwaited{-1};

// Notes when the peer writes the notification awaited ([module][2][notify, n]).
void watchWrites(testkit::PeerTcpListener& tcp)
{
    tcp.onWrite([](const uint8_t* bytes, size_t n) {
        const int awaited = gAwaited.load();
        for (size_t at = 0; awaited >= 0 && at + 4 <= n; ++at) {
            if (bytes[at] == kModule && bytes[at + 1] == 2 && bytes[at + 2] == testkit::VoskPeer::kNotify &&
                bytes[at + 3] == awaited) {
                gWrittenAt.store(Clock::now().time_since_epoch().count());
                return;
            }
        }
    });
}

aErr noteNotify(const uint8_t*, uint8_t, void*)
{
    gCalledAt.store(Clock::now().time_since_epoch().count());
    gCalls.fetch_add(1);
    return aErrNone;
}

// The samples of one state, in ms; empty when it did not measure.
struct Samples {
    bench::CpuState cpus;
    std::string what;
    std::vector<double> ms;
};
std::vector<Samples> gResults;
bool gFailed = false;

// Sends notification n and waits until done() and its write was seen; the time from its
// write until doneAt, in ms, goes into samples and the benchmark's iteration time. False,
// after skipping the benchmark with the error lost, when either did not come.
template <class Done>
bool sampleNotify(benchmark::State& state, Samples& samples, uint8_t n, Done done, const std::atomic<int64_t>& doneAt,
                  const char* lost)
{
    gWrittenAt.store(0);
    gAwaited.store(n);
    const Clock::time_point sent = Clock::now();
    peer().sendNotify({n});
    while ((!done() || gWrittenAt.load() == 0) && msBetween(sent, Clock::now()) < kLostMs) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    gAwaited.store(-1);
    if (!done() || gWrittenAt.load() == 0) {
        state.SkipWithError(lost);
        return false;
    }
    const double took =
        msBetween(Clock::time_point(Clock::duration(gWrittenAt.load())), Clock::time_point(Clock::duration(doneAt.load())));
    samples.ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
    return true;
}

double percentile(std::vector<double> samples, double share)
{
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
    return samples[at];
}

enum class State { Idle, AfterWait, AfterWriteNoAwait, BesideLoop };

bool exchange(acpVosk& vosk)
{
    const uint8_t data[] = {0x11, kValIndex};
    vosk.sendPacket(vosk.createPacket(kModule, 2, data));
    acpPacket* reply = vosk.awaitPacket(kModule, 0x82, 1000u);
    delete reply;
    return reply != nullptr;
}

void BM_NotifyToCallback(benchmark::State& state, bench::CpuState cpus, State how, const char* what)
{
    const bench::StateScope scope(cpus, 0);
    testkit::PeerTcpListener tcp(peer());
    watchWrites(tcp);
    testkit::fw::VoskLinkSettings settings(tcp.port(), 1000);
    acpVosk vosk;
    if (vosk.startLinkThread(settings.get()) != aErrNone || vosk.setNotifyCmdCallback(noteNotify, nullptr) != aErrNone ||
        !exchange(vosk)) {
        state.SkipWithError("start failed");
        gFailed = true;
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> loopFailed{false};
    std::thread loop;
    if (how == State::BesideLoop) {
        loop = std::thread([&] {
            while (!stop.load()) {
                if (!exchange(vosk)) {
                    loopFailed.store(true);
                }
            }
        });
    }
    Samples samples{cpus, what, {}};
    uint8_t n = 0;
    for (auto _ : state) {
        if (how == State::AfterWait || how == State::AfterWriteNoAwait) {
            if (!exchange(vosk)) {
                state.SkipWithError("no reply");
                break;
            }
            if (how == State::AfterWriteNoAwait) {
                // VM_KILL: no answer comes.
                const uint8_t kill[] = {0x16, 1};
                vosk.sendPacket(vosk.createPacket(kModule, 2, kill));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        const uint64_t before = gCalls.load();
        if (!sampleNotify(state, samples, n++, [before] { return gCalls.load() != before; }, gCalledAt,
                          "callback not called")) {
            break;
        }
    }
    stop = true;
    if (loop.joinable()) {
        loop.join();
    }
    if (loopFailed.load()) {
        state.SkipWithError("the looping caller missed a reply");
    }
    if (state.error_occurred() || samples.ms.empty()) {
        gFailed = true;
        return;
    }
    gResults.push_back(samples);
}

// One raw VAL_GET on fd, blocking for the reply; false when it did not come.
bool rawValGet(int fd)
{
    uint8_t reply[kValReplySize];
    return voskbench::writeWhole(fd, kValRequest, sizeof kValRequest) &&
           bench::readExactly(fd, reply, kValReplySize, voskbench::kRawWaitMs);
}

// Request and reply on a raw socket to a peer of its own, over and over: the load a caller
// exchanging in a loop puts on the machine (itself and the peer's threads that answer it),
// beside a raw floor. Its thread runs from start() until the object ends.
class RawExchangeLoop {
public:
    explicit RawExchangeLoop(benchmark::State& state) : mTcp(mPeer), mRaw(state, mTcp)
    {
        voskbench::setUpVal(mPeer);
    }
    ~RawExchangeLoop() { stop(); }
    RawExchangeLoop(const RawExchangeLoop&) = delete;
    RawExchangeLoop& operator=(const RawExchangeLoop&) = delete;

    bool connected() const { return mRaw.connected(); }
    void start()
    {
        mThread = std::thread([this] {
            while (!mStop.load()) {
                if (!rawValGet(mRaw.fd())) {
                    mFailed.store(true);
                    return;
                }
            }
        });
    }
    // Stops it; false when a reply did not come.
    bool stop()
    {
        mStop.store(true);
        if (mThread.joinable()) {
            mThread.join();
        }
        return !mFailed.load();
    }

private:
    testkit::VoskPeer mPeer{kModule};
    testkit::PeerTcpListener mTcp;
    const voskbench::RawSocket mRaw;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    std::thread mThread;
};

// The floor: a thread blocked in poll on its own socket to the peer, woken by a notification;
// besideLoop: with a RawExchangeLoop beside it, the floor of the case beside a caller in a
// loop.
void BM_RawFloor(benchmark::State& state, bench::CpuState cpus, bool besideLoop)
{
    const bench::StateScope scope(cpus, 0);
    std::unique_ptr<RawExchangeLoop> loop;
    if (besideLoop) {
        loop = std::make_unique<RawExchangeLoop>(state);
        if (!loop->connected()) {
            gFailed = true;
            return;
        }
        loop->start();
    }
    testkit::PeerTcpListener tcp(peer());
    watchWrites(tcp);
    const voskbench::RawSocket raw(state, tcp);
    if (!raw.connected()) {
        gFailed = true;
        return;
    }
    // The peer's unasked packets go to the connection whose bytes came last.
    if (!rawValGet(raw.fd())) {
        state.SkipWithError("no reply");
        gFailed = true;
        return;
    }
    std::atomic<int64_t> readAt{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t packet[kNotifySize];
        while (!stop.load()) {
            pollfd wait{raw.fd(), POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0 && bench::readExactly(raw.fd(), packet, kNotifySize, voskbench::kRawWaitMs)) {
                readAt.store(Clock::now().time_since_epoch().count());
                reads.fetch_add(1);
            }
        }
    });
    Samples samples{cpus, besideLoop ? "raw floor beside a raw exchange loop" : "raw floor", {}};
    uint8_t n = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const uint64_t before = reads.load();
        if (!sampleNotify(state, samples, n++, [&reads, before] { return reads.load() != before; }, readAt,
                          "notification not read")) {
            break;
        }
    }
    stop = true;
    reader.join();
    if (loop && !loop->stop()) {
        state.SkipWithError("the raw exchange loop missed a reply");
    }
    if (state.error_occurred() || samples.ms.empty()) {
        gFailed = true;
        return;
    }
    gResults.push_back(samples);
}

}  // namespace

int main(int argc, char** argv)
{
    voskbench::setUpVal(peer());
    // A smoke run (a tiny --benchmark_min_time) takes fewer samples.
    const int64_t rounds = bench::minTimeBelow(argc, argv, 0.1) ? 20 : 400;
    const struct {
        std::string name;
        State how;
        const char* what;
    } states[] = {
        {"BM_NotifyToCallback/idle", State::Idle, "idle"},
        {"BM_NotifyToCallback/after_wait", State::AfterWait, "1 ms after a caller's wait"},
        {"BM_NotifyToCallback/after_write_no_await", State::AfterWriteNoAwait,
         "1 ms after a write that no await followed"},
        {"BM_NotifyToCallback/beside_loop", State::BesideLoop, "beside a caller in a loop"},
    };
    // State after state, so that the cases of one state and its floor run together.
    for (const bench::CpuState cpus : bench::kCpuStates) {
        const std::string in = std::string("/") + bench::stateName(cpus);
        for (const auto& s : states) {
            benchmark::RegisterBenchmark((s.name + in).c_str(), BM_NotifyToCallback, cpus, s.how, s.what)
                ->Iterations(rounds)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
        for (const bool besideLoop : {false, true}) {
            benchmark::RegisterBenchmark((std::string(besideLoop ? "BM_RawFloor/beside_loop" : "BM_RawFloor") + in).c_str(),
                                         BM_RawFloor, cpus, besideLoop)
                ->Iterations(rounds)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bool met = true;
    for (const Samples& s : gResults) {
        const bool floor = s.what.rfind("raw floor", 0) == 0;
        const double p90 = percentile(s.ms, 0.9);
        std::printf("%-7s notification to callback, %s: median %.3f ms, p90 %.3f ms, p99 %.3f ms (%zu samples)%s\n",
                    bench::stateName(s.cpus), s.what.c_str(), percentile(s.ms, 0.5), p90, percentile(s.ms, 0.99), s.ms.size(),
                    floor ? "" : " (goal: p90 < 1 ms)");
        met = met && (floor || p90 < 1.0);
    }
    if (!met) {
        std::printf("goal not met\n");
    }
    return gFailed ? 1 : 0;
}
