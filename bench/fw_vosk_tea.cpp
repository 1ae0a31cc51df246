// TEA slot copies through a started acpVosk over loopback TCP to the module peer.
// Unloading 1 KiB is measured against a raw socket doing the same exchange with the same
// peer itself, blocking and spinning (the faster is the floor) ([0x05, slot], then [0x07] / [0x06, ...] until [0x08], the check, the close):
// what the link thread, the posting and the waits cost on top of the round trips.
// Loading 1 KiB is measured against the pacing the module's storage asks for: 5 ms per data
// packet, for the fewest packets the bytes can travel in (7 data bytes at most, none across a
// 64-byte storage block counted from 2 bytes before the file), so a load that sent more,
// smaller packets shows in the ratio instead of moving the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "PeerTcpListener.h"
#include "VoskBench.h"
#include "VoskLinkSettings.h"
#include "VoskPeer.h"
#include "VoskPeerSlots.h"
#include "aIO.h"
#include "aStreamBuffer.h"
#include "acpVosk.h"

namespace {

using voskbench::kModule;
using voskbench::peer;
using Clock = voskbench::Clock;

constexpr uint8_t kSlot = 2;
constexpr size_t kFileSize = 1024;
constexpr double kPacingMs = 5.0;
// The fewest write packets [0x06, data...] that carry size bytes: at most 7 data bytes each,
// and none across a boundary of the module's 64-byte storage blocks, which begin 2 bytes
// before the file's first byte.
constexpr size_t fewestPackets(size_t size)
{
    constexpr size_t kMostPerPacket = 7;
    constexpr size_t kBlock = 64;
    constexpr size_t kLead = 2;
    size_t packets = 0;
    for (size_t at = kLead; at < kLead + size;) {
        const size_t blockEnd = (at / kBlock + 1) * kBlock;
        const size_t inBlock = std::min(blockEnd, kLead + size) - at;
        packets += (inBlock + kMostPerPacket - 1) / kMostPerPacket;
        at += inBlock;
    }
    return packets;
}
constexpr double kLoadFloorMs = kPacingMs * static_cast<double>(fewestPackets(kFileSize));

testkit::VoskSlotStore& slots()
{
    static testkit::VoskSlotStore made(peer());
    return made;
}

std::vector<uint8_t> content()
{
    std::vector<uint8_t> bytes(kFileSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return bytes;
}

voskbench::RawFloors gRawUnload;
double gVoskUnloadMs = 0;
double gVoskLoadMs = 0;
double gLoadPacingMs = 0;
bool gFailed = false;

// One packet to the module in one write.
bool sendPacket(int fd, std::initializer_list<uint8_t> data)
{
    std::vector<uint8_t> wire{kModule, static_cast<uint8_t>(data.size())};
    wire.insert(wire.end(), data.begin(), data.end());
    return voskbench::writeWhole(fd, wire.data(), wire.size());
}

// One packet from the module: its data bytes, empty when none came.
std::vector<uint8_t> receivePacket(bench::RawWait wait, int fd)
{
    uint8_t head[2] = {};
    if (!bench::readRaw(wait, fd, head, 2, voskbench::kRawWaitMs) || head[1] == 0 || head[1] > 8) {
        return {};
    }
    std::vector<uint8_t> data(head[1]);
    return bench::readRaw(wait, fd, data.data(), data.size(), voskbench::kRawWaitMs) ? data : std::vector<uint8_t>{};
}

// The whole unload exchange on a raw socket; the bytes read, or false.
bool rawUnload(bench::RawWait wait, int fd, size_t* bytes)
{
    const auto receivePacket = [wait](int from) { return ::receivePacket(wait, from); };
    if (!sendPacket(fd, {0x05, kSlot}) || receivePacket(fd) != std::vector<uint8_t>{0x05, kSlot}) {
        return false;
    }
    size_t total = 0;
    for (;;) {
        if (!sendPacket(fd, {0x07})) {
            return false;
        }
        const std::vector<uint8_t> answer = receivePacket(fd);
        if (answer.empty()) {
            return false;
        }
        if (answer[0] == 0x08) {
            break;
        }
        total += answer.size() - 1;
    }
    if (!sendPacket(fd, {0x09}) || receivePacket(fd).size() != 2 || !sendPacket(fd, {0x08})) {
        return false;
    }
    *bytes = total;
    return true;
}

void BM_RawUnload(benchmark::State& state)
{
    const auto wait = static_cast<bench::RawWait>(state.range(0));
    const voskbench::RawSocket raw(state, peer());
    if (!raw.connected()) {
        gFailed = true;
        return;
    }
    gRawUnload.set(wait, voskbench::medianTime<std::milli>(state, "median_ms", [&] {
        size_t bytes = 0;
        if (!rawUnload(wait, raw.fd(), &bytes) || bytes != kFileSize) {
            state.SkipWithError("raw unload failed");
            gFailed = true;
            return false;
        }
        return true;
    }));
}

// A started connection to the peer for one benchmark.
struct Connection {
    testkit::PeerTcpListener tcp{peer()};
    testkit::fw::VoskLinkSettings settings{tcp.port(), 1000};
    acpVosk vosk;
    // The settings' library reference (they throw without one) serves the streams too.
    void* const io = settings.io();

    bool start() { return vosk.startLinkThread(settings.get()) == aErrNone; }

    aStream buffer(const std::vector<uint8_t>& bytes)
    {
        aStream stream = nullptr;
        if (aStreamBuffer_Create(io, 1024, &stream, nullptr) ||
            (!bytes.empty() && aStream_Write(io, stream, bytes.data(), bytes.size(), nullptr))) {
            return nullptr;
        }
        return stream;
    }
};

void BM_VoskUnloadSlot(benchmark::State& state)
{
    Connection link;
    if (!link.start()) {
        state.SkipWithError("start failed");
        gFailed = true;
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        aStream target = link.buffer({});
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        const aErr result = link.vosk.unloadSlot(kModule, kSlot, target);
        samples.push_back(voskbench::millisecondsSince(start));
        size_t count = 0;
        aStreamBuffer_Get(link.io, target, &count, nullptr, nullptr);
        aStream_Destroy(link.io, target, nullptr);
        if (result != aErrNone || count != kFileSize) {
            state.SkipWithError("unload failed");
            gFailed = true;
            break;
        }
    }
    gVoskUnloadMs = voskbench::median(samples);
    state.counters["median_ms"] = gVoskUnloadMs;
}

void BM_VoskLoadSlot(benchmark::State& state)
{
    Connection link;
    if (!link.start()) {
        state.SkipWithError("start failed");
        gFailed = true;
        return;
    }
    const std::vector<uint8_t> bytes = content();
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        aStream source = link.buffer(bytes);
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        const aErr result = link.vosk.loadSlot(source, kModule, kSlot + 1);
        samples.push_back(voskbench::millisecondsSince(start));
        aStream_Destroy(link.io, source, nullptr);
        if (result != aErrNone) {
            state.SkipWithError("load failed");
            gFailed = true;
            break;
        }
    }
    gVoskLoadMs = voskbench::median(samples);
    gLoadPacingMs = kLoadFloorMs;
    state.counters["median_ms"] = gVoskLoadMs;
    state.counters["pacing_ms"] = gLoadPacingMs;
}

// Fifteen whole copies each: a median of single exchanges would follow the scheduler.
BENCHMARK(BM_RawUnload)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_VoskUnloadSlot)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_VoskLoadSlot)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    slots().setTeaSlot(kModule, kSlot, content());
    slots().setTeaChunk(7);
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    if (gRawUnload.faster() > 0 && gVoskUnloadMs > 0) {
        std::printf("unloadSlot of 1 KiB median: acpVosk %.3f ms, raw socket %.3f ms blocking, %.3f ms spinning: "
                    "ratio to the faster %.2f (goal <= 1.5)\n",
                    gVoskUnloadMs, gRawUnload.blocking, gRawUnload.spinning, gVoskUnloadMs / gRawUnload.faster());
    }
    if (gVoskLoadMs > 0 && gLoadPacingMs > 0) {
        std::printf("loadSlot of 1 KiB median: acpVosk %.1f ms, pacing of 5 ms for each of the fewest data packets %.1f ms: ratio %.3f "
                    "(goal <= 1.1)\n",
                    gVoskLoadMs, gLoadPacingMs, gVoskLoadMs / gLoadPacingMs);
    }
    return gFailed ? 1 : 0;
}
