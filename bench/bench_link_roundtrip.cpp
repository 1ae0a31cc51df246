// Request/reply round trips through a TCP/IP link (aLink_PutPacket, aLink_AwaitFirst) to
// the emulated device in a process of its own, measured against raw socket ping-pongs of
// the same bytes with the same device (one blocking for the reply, one spinning for it),
// the three timed in turns, each on its own connection to the device, in three states:
// idle, caller and device on one CPU, busy loops beside them (see BenchFloor.h for
// --pin_cpu, --load_loops and --load_cpus). Also the processor time a connected, idle link
// costs, and what each round trip costs this process.
//
//   bench_link_roundtrip [--idle_seconds=10] [state options] [benchmark flags]
// (or BENCH_IDLE_SECONDS=10). The idle measurement lasts 0.2 s unless told otherwise, so
// a smoke run stays short; 10 s is the real measurement.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchFloor.h"
#include "Emulator.h"
#include "PeerTcpListener.h"
#include "aLink.h"

namespace {

using bench::Clock;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 0x30;
constexpr int kReplyWaitMs = 1000;

double gIdleSeconds = 0.2;

bench::StateSamples gLink;
std::map<bench::RawWait, bench::StateSamples> gRaw;
bench::StateSamples gLinkCpu; // process CPU per round trip, us
double gIdleLinkPercent = -1;
double gIdleProcessPercent = -1;
double gIdleMeasuredSeconds = 0;

// The emulated device, in a process of its own for the whole run; it answers command 0x30
// with the request's second byte plus one, to the link and to the raw floors' connection.
bench::PeerProcess& peer()
{
    static bench::PeerProcess* the = new bench::PeerProcess([](bench::PeerProcess::Control*) -> uint16_t {
        auto* emulator = new testkit::Emulator;
        emulator->onCommand(kEcho, [](const testkit::Emulator::Packet& request) {
            const uint8_t value = request.data.size() > 1 ? request.data[1] : 0;
            return std::vector<testkit::Emulator::Packet>{{request.address, {kEcho, static_cast<uint8_t>(value + 1)}}};
        });
        return (new testkit::PeerTcpListener(*emulator, 2))->port();
    });
    return *the;
}

bool rawRoundTrip(bench::RawWait wait, int fd, uint8_t value)
{
    const uint8_t request[4] = {kAddress, 2, kEcho, value};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    uint8_t reply[4];
    return bench::readRaw(wait, fd, reply, sizeof reply, kReplyWaitMs) && reply[2] == kEcho &&
           reply[3] == static_cast<uint8_t>(value + 1);
}

bool isEchoReply(const aPacket* p, void*)
{
    return p->length == 2 && p->data[0] == kEcho;
}

bool linkRoundTrip(int32_t id, uint8_t value)
{
    aPacket request = {};
    request.check = aPACKET_CHECK;
    request.address = kAddress;
    request.length = 2;
    request.bytesReceived = 4;
    request.data[0] = kEcho;
    request.data[1] = value;
    if (aLink_PutPacket(id, &request) != aErrNone) {
        return false;
    }
    aPacket* reply = aLink_AwaitFirst(id, isEchoReply, nullptr, kReplyWaitMs);
    const bool ok = reply != nullptr && reply->data[1] == static_cast<uint8_t>(value + 1);
    aPacket_Destroy(&reply);
    return ok;
}

// Link round trips against the raw floors' in turns, each with the next request value,
// until the first that goes unanswered; the processor time of this process is counted over
// the link's turns.
void roundTrips(benchmark::State& state, bench::CpuState cpus)
{
    const bench::StateScope scope(cpus, peer().pid());
    const bench::FloorSocket raw(state, peer().address(), peer().port());
    int32_t id = raw.connected() ? aLink_CreateTCPIP(peer().address(), peer().port()) : 0;
    if (id == 0) {
        if (raw.connected()) {
            state.SkipWithError("cannot create the link");
        }
        return;
    }
    uint8_t value = 0;
    double cpuStart = 0;
    double cpu = 0;
    size_t trips = 0;
    const bool measured = bench::timeAgainstFloors<1>(
        state, cpus, {&gLink}, gRaw, bench::kTurnLength,
        [&](size_t) {
            if (linkRoundTrip(id, value++)) {
                return true;
            }
            state.SkipWithError("no reply");
            return false;
        },
        [&](bench::RawWait wait) { return rawRoundTrip(wait, raw.fd(), value++); },
        [&](size_t side, bool begins) {
            if (side == 0 && begins) {
                cpuStart = bench::processCpuSeconds();
            } else if (side == 0) {
                cpu += bench::processCpuSeconds() - cpuStart;
                trips += bench::kTurnLength;
            }
            return true;
        });
    if (measured && trips > 0) {
        const double perTrip = 1e6 * cpu / static_cast<double>(trips);
        gLinkCpu[cpus].values.push_back(perTrip);
        state.counters["process_cpu_us"] = perTrip;
    }
    aLink_Destroy(&id);
}

// The link's own threads (its two pumps: the threads the creation added) are measured
// by their clocks; the whole process is shown beside them (the device is another one).
void BM_IdleLinkCpu(benchmark::State& state)
{
    peer();
    const std::set<int> before = bench::threadIds();
    int32_t id = aLink_CreateTCPIP(peer().address(), peer().port());
    if (id == 0) {
        state.SkipWithError("cannot create the link");
        return;
    }
    std::vector<int> pumps;
    for (int tid : bench::threadIds()) {
        if (before.count(tid) == 0) {
            pumps.push_back(tid);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the start settle
    for (auto _ : state) {
        double linkStart = 0;
        for (int tid : pumps) {
            linkStart += bench::threadCpuSeconds(tid);
        }
        const double processStart = bench::processCpuSeconds();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(gIdleSeconds));
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        double linkUsed = -linkStart;
        for (int tid : pumps) {
            linkUsed += bench::threadCpuSeconds(tid);
        }
        gIdleLinkPercent = 100.0 * linkUsed / wall;
        gIdleProcessPercent = 100.0 * (bench::processCpuSeconds() - processStart) / wall;
        gIdleMeasuredSeconds = wall;
        state.counters["link_cpu_percent"] = gIdleLinkPercent;
        state.counters["process_cpu_percent"] = gIdleProcessPercent;
        state.counters["link_threads"] = static_cast<double>(pumps.size());
    }
    aLink_Destroy(&id);
}

} // namespace

int main(int argc, char** argv)
{
    peer(); // forked before this process has a thread
    bench::registerInStates("LinkRoundTripInTurns", roundTrips, benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("IdleLinkCpu", BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
    if (!bench::runBenchmarks(argc, argv, &gIdleSeconds)) {
        return 1;
    }

    const bool whole = bench::printAgainstFloors("link round trip", gLink, gRaw[bench::RawWait::Blocking],
                                                 gRaw[bench::RawWait::Spinning], 1.5);
    for (bench::CpuState cpus : bench::kCpuStates) {
        if (gLinkCpu[cpus].median() > 0) {
            std::printf("%-7s processor time of this process per link round trip: %.1f us\n", bench::stateName(cpus),
                        gLinkCpu[cpus].median());
        }
    }
    if (gIdleLinkPercent >= 0) {
        std::printf("idle link over %.1f s: %.3f %% of one core (goal < 0.5 %%); whole process %.3f %%\n",
                    gIdleMeasuredSeconds, gIdleLinkPercent, gIdleProcessPercent);
    }
    return whole ? 0 : 1;
}
