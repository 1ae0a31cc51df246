// The device connection's round trip: VAL_GET requests posted to a started acpVosk and their
// replies awaited, over loopback TCP to a module peer, against a raw socket writing the
// same request bytes to the same peer and reading the reply itself, once blocking and once
// spinning, the three timed in turns. The medians and the ratio to the faster floor are
// printed; the ratio is what the link thread, the posting and the inbound list cost.
// Then the idle cost: the link thread's CPU time while connected, with a heartbeat from the
// peer every 500 ms, as a share of one core (5 s; 1 s in a smoke run).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "PeerTcpListener.h"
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

voskbench::TurnMedians gTurns;
bool gFailed = false;

// A raw round trip on the floor's socket, waiting for the reply as told.
bool rawRoundTrip(benchmark::State& state, int fd, bench::RawWait wait)
{
    if (!voskbench::writeWhole(fd, kValRequest, sizeof kValRequest)) {
        state.SkipWithError("write failed");
        return false;
    }
    uint8_t reply[kValReplySize];
    if (!bench::readRaw(wait, fd, reply, kValReplySize, voskbench::kRawWaitMs) || reply[2] != 0x82) {
        state.SkipWithError("no reply");
        return false;
    }
    return true;
}

void BM_VoskRoundTrip(benchmark::State& state)
{
    testkit::PeerTcpListener tcp(peer(), voskbench::kTurnConnections);
    const voskbench::RawSocket raw(state, tcp);
    testkit::fw::VoskLinkSettings settings(tcp.port(), 1000);
    acpVosk vosk;
    if (!raw.connected() || vosk.startLinkThread(settings.get()) != aErrNone) {
        state.SkipWithError("start failed");
        gFailed = true;
        return;
    }
    const uint8_t data[] = {0x11, kValIndex};
    gTurns = voskbench::timeInTurns(state, [&](voskbench::Side side) {
        if (side == voskbench::Side::Measured) {
            vosk.sendPacket(vosk.createPacket(kModule, 2, data));
            acpPacket* reply = vosk.awaitPacket(kModule, 0x82, 1000u);
            if (reply == nullptr) {
                state.SkipWithError("no reply");
                gFailed = true;
                return false;
            }
            delete reply;
            return true;
        }
        const bool done = rawRoundTrip(state, raw.fd(),
                                       side == voskbench::Side::Spinning ? bench::RawWait::Spinning
                                                                         : bench::RawWait::Blocking);
        gFailed = gFailed || !done;
        return done;
    });
}

BENCHMARK(BM_VoskRoundTrip)->UseRealTime();

std::atomic<pthread_t> gLinkThread{};
std::atomic<bool> gLinkThreadKnown{false};

aErr noteLinkThread(bool, void*)
{
    if (!gLinkThreadKnown.load()) {
        gLinkThread.store(pthread_self());
        gLinkThreadKnown.store(true);
    }
    return aErrNone;
}

double threadCpuMs(pthread_t thread)
{
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return used.tv_sec * 1e3 + used.tv_nsec / 1e6;
}

// The link thread's share of one core while connected and otherwise idle; negative when it
// could not be measured.
double idleShare(int seconds)
{
    testkit::PeerTcpListener tcp(peer());
    testkit::fw::VoskLinkSettings settings(tcp.port(), 1000);
    acpVosk vosk;
    if (vosk.startLinkThread(settings.get()) != aErrNone) {
        return -1;
    }
    vosk.setHeartbeatCallback(noteLinkThread, nullptr);
    peer().setHeartbeatPeriod(500);
    if (!vosk.isConnected(2000) || !gLinkThreadKnown.load()) {
        peer().setHeartbeatPeriod(0);
        return -1;
    }
    const pthread_t link = gLinkThread.load();
    const double cpuBefore = threadCpuMs(link);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuAfter = threadCpuMs(link);
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const bool connected = vosk.isConnected(0);
    peer().setHeartbeatPeriod(0);
    if (cpuBefore < 0 || cpuAfter < 0 || !connected) {
        return -1;
    }
    return 100.0 * (cpuAfter - cpuBefore) / wallMs;
}

}  // namespace

int main(int argc, char** argv)
{
    voskbench::setUpVal(peer());
    // A smoke run (a tiny --benchmark_min_time) measures the idle cost for a shorter time.
    const bool smoke = bench::minTimeBelow(argc, argv, 0.1);
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    if (gTurns.raw.faster() > 0 && gTurns.measured > 0) {
        std::printf("VAL_GET round trip median: acpVosk %.1f us, raw socket %.1f us blocking, %.1f us spinning, "
                    "timed in turns: ratio to the faster %.2f (goal <= 1.5)\n",
                    gTurns.measured, gTurns.raw.blocking, gTurns.raw.spinning, gTurns.measured / gTurns.raw.faster());
    }
    const int seconds = smoke ? 1 : 5;
    const double share = idleShare(seconds);
    if (share < 0) {
        std::printf("idle link thread: not measured\n");
        return 1;
    }
    std::printf("idle link thread over %d s, heartbeats every 500 ms: %.3f %% of one core (goal < 0.5 %%)\n",
                seconds, share);
    return gFailed ? 1 : 0;
}
