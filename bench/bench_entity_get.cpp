// Entity gets (SystemClass::getSerialNumber) through a Module connected over loopback TCP
// to the emulated device in a process of its own, measured against raw socket ping-pongs
// of the same request and reply bytes with the same device (one blocking for the reply,
// one spinning for it), in three states: idle, caller and device on one CPU, busy loops
// beside them (see BenchFloor.h for --pin_cpu, --load_loops and --load_cpus). The same
// bytes through the link layer alone (aLink_PutPacket, aLink_AwaitFirst) are measured too,
// to tell what the entity classes add from what the link costs.
//
//   bench_entity_get [state options] [benchmark flags]
// Prints the medians and the ratios after the run.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchFloor.h"
#include "Emulator.h"
#include "EmulatorTcpListener.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"

namespace {

using bench::Clock;
using bench::Samples;
using bench::microsSince;
using Quorvane::Morvellan::Module;
using Quorvane::Morvellan::SystemClass;

constexpr uint8_t kAddress = 2;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kReplyWaitMs = 1000;

// The get of system option 9 and the device's reply, as they travel.
constexpr uint8_t kRequest[] = {kAddress, 3, 3, 0x49, 0x20};
constexpr uint8_t kReply[] = {kAddress, 7, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A};

bench::StateSamples gEntity;
bench::StateSamples gLink;
std::map<bench::RawWait, bench::StateSamples> gRaw;

// The emulated device, in a process of its own for the whole run.
bench::PeerProcess& peer()
{
    static bench::PeerProcess* the = new bench::PeerProcess([](bench::PeerProcess::Control*) -> uint16_t {
        testkit::Emulator::Options options;
        options.address = kAddress;
        options.serial = kSerial;
        auto* emulator = new testkit::Emulator(options);
        return (new testkit::EmulatorTcpListener(*emulator))->port();
    });
    return *the;
}

bool rawRoundTrip(bench::RawWait wait, int fd)
{
    if (::send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest)) {
        return false;
    }
    uint8_t reply[sizeof kReply];
    return bench::readRaw(wait, fd, reply, sizeof reply, kReplyWaitMs) &&
           std::equal(reply, reply + sizeof reply, kReply);
}

void rawGets(benchmark::State& state, bench::CpuState cpus, bench::RawWait wait)
{
    const bench::StateScope scope(cpus, peer().pid());
    const int fd = bench::connectRaw(peer().address(), peer().port());
    if (fd < 0) {
        state.SkipWithError("cannot connect to the emulated device");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!rawRoundTrip(wait, fd)) {
            state.SkipWithError("no reply");
            break;
        }
        gRaw[wait][cpus].values.push_back(microsSince(start));
    }
    ::close(fd);
}

bool isSerialReply(const aPacket* p, void*)
{
    return p->length == 7 && p->data[0] == 3 && p->data[1] == 9;
}

bool linkRoundTrip(int32_t id)
{
    aPacket request = {};
    request.check = aPACKET_CHECK;
    request.address = kAddress;
    request.length = 3;
    request.bytesReceived = 5;
    std::copy(kRequest + 2, kRequest + 5, request.data);
    if (aLink_PutPacket(id, &request) != aErrNone) {
        return false;
    }
    aPacket* reply = aLink_AwaitFirst(id, isSerialReply, nullptr, kReplyWaitMs);
    const bool ok = reply != nullptr && std::equal(reply->data, reply->data + 7, kReply + 2);
    aPacket_Destroy(&reply);
    return ok;
}

void linkLayerGets(benchmark::State& state, bench::CpuState cpus)
{
    const bench::StateScope scope(cpus, peer().pid());
    int32_t id = aLink_CreateTCPIP(peer().address(), peer().port());
    if (id == 0) {
        state.SkipWithError("cannot create the link");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!linkRoundTrip(id)) {
            state.SkipWithError("no reply");
            break;
        }
        gLink[cpus].values.push_back(microsSince(start));
    }
    aLink_Destroy(&id);
}

void entityGets(benchmark::State& state, bench::CpuState cpus)
{
    const bench::StateScope scope(cpus, peer().pid());
    Module module(kAddress, false, 0);
    if (!bench::connectModule(module, peer().address(), peer().port())) {
        state.SkipWithError("cannot connect the module");
        return;
    }
    SystemClass system;
    system.init(&module, 0);
    for (auto _ : state) {
        const auto start = Clock::now();
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != aErrNone || serial != kSerial) {
            state.SkipWithError("no reply");
            break;
        }
        gEntity[cpus].values.push_back(microsSince(start));
    }
    module.disconnect();
}

} // namespace

int main(int argc, char** argv)
{
    peer(); // forked before this process has a thread
    for (bench::CpuState cpus : bench::kCpuStates) {
        const std::string state = bench::stateName(cpus);
        bench::registerRawFloors("RawSocketGet", rawGets, cpus, benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("LinkLayerGet/" + state).c_str(), linkLayerGets, cpus)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("EntityGetSerialNumber/" + state).c_str(), entityGets, cpus)
            ->Unit(benchmark::kMicrosecond);
    }
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }

    const auto& blocking = gRaw[bench::RawWait::Blocking];
    const auto& spinning = gRaw[bench::RawWait::Spinning];
    bench::printAgainstFloors("getSerialNumber", gEntity, blocking, spinning, 1.5);
    bench::printAgainstFloors("link layer alone", gLink, blocking, spinning, 1.5);
    return 0;
}
