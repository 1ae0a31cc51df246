// Request/reply round trips through a TCP/IP link (aLink_PutPacket, aLink_AwaitFirst) to
// the emulated device, measured against a raw blocking-socket ping-pong of the same bytes
// with the same device; and the processor time a connected, idle link costs.
//
//   bench_link_roundtrip [--idle_seconds=5] [benchmark flags]
// (or BENCH_IDLE_SECONDS=5). The idle measurement lasts 0.2 s unless told otherwise, so
// a smoke run stays short; 5 s is the real measurement.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchFloor.h"
#include "Emulator.h"
#include "EmulatorTcpListener.h"
#include "aLink.h"

namespace {

using bench::Clock;
using bench::Samples;
using bench::microsSince;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 0x30;
constexpr int kReplyWaitMs = 1000;

double gIdleSeconds = 0.2;

Samples gLink;
Samples gRaw;
double gIdleLinkPercent = -1;
double gIdleProcessPercent = -1;
double gIdleMeasuredSeconds = 0;

// One emulated device for the whole run; it answers command 0x30 with the request's
// second byte plus one.
struct Device {
    std::shared_ptr<testkit::Emulator> emulator = std::make_shared<testkit::Emulator>();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;

    Device()
    {
        emulator->onCommand(kEcho, [](const testkit::Emulator::Packet& request) {
            const uint8_t value = request.data.size() > 1 ? request.data[1] : 0;
            return std::vector<testkit::Emulator::Packet>{{request.address, {kEcho, static_cast<uint8_t>(value + 1)}}};
        });
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emulator);
    }
};

Device& device()
{
    static Device* the = new Device;
    return *the;
}

bool rawRoundTrip(int fd, uint8_t value)
{
    const uint8_t request[4] = {kAddress, 2, kEcho, value};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    uint8_t reply[4];
    return bench::readExactly(fd, reply, sizeof reply, kReplyWaitMs) && reply[2] == kEcho &&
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

// One timed round trip an iteration, each with the next request value, until the first
// that goes unanswered.
template <class RoundTrip>
void timeRoundTrips(benchmark::State& state, Samples& samples, RoundTrip roundTrip)
{
    uint8_t value = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip(value++)) {
            state.SkipWithError("no reply");
            break;
        }
        samples.values.push_back(microsSince(start));
    }
}

void BM_RawSocketRoundTrip(benchmark::State& state)
{
    const int fd = bench::connectRaw(*device().listener);
    if (fd < 0) {
        state.SkipWithError("cannot connect to the emulated device");
        return;
    }
    timeRoundTrips(state, gRaw, [fd](uint8_t value) { return rawRoundTrip(fd, value); });
    ::close(fd);
}

void BM_LinkRoundTrip(benchmark::State& state)
{
    int32_t id = aLink_CreateTCPIP(device().listener->address(), device().listener->port());
    if (id == 0) {
        state.SkipWithError("cannot create the link");
        return;
    }
    timeRoundTrips(state, gLink, [id](uint8_t value) { return linkRoundTrip(id, value); });
    aLink_Destroy(&id);
}

// The link's own threads (its two pumps: the threads the creation added) are measured
// by their clocks; the whole process, emulator included, is shown beside them.
void BM_IdleLinkCpu(benchmark::State& state)
{
    device(); // its threads are not the link's
    const std::set<int> before = bench::threadIds();
    int32_t id = aLink_CreateTCPIP(device().listener->address(), device().listener->port());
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

BENCHMARK(BM_RawSocketRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::runBenchmarksWithIdle(argc, argv, &gIdleSeconds)) {
        return 1;
    }

    const double link = gLink.median();
    const double raw = gRaw.median();
    if (link > 0 && raw > 0) {
        std::printf("round trip medians: link %.1f us, raw socket %.1f us, ratio %.2f (goal <= 1.5)\n", link, raw,
                    link / raw);
    }
    if (gIdleLinkPercent >= 0) {
        std::printf("idle link over %.1f s: %.3f %% of one core (goal < 0.5 %%); whole process %.3f %%\n",
                    gIdleMeasuredSeconds, gIdleLinkPercent, gIdleProcessPercent);
    }
    return 0;
}
