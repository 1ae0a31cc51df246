// Entity gets (SystemClass::getSerialNumber) through a Module connected over loopback TCP
// to the emulated device in a process of its own, measured against raw socket ping-pongs
// of the same request and reply bytes with the same device (one blocking for the reply,
// one spinning for it), in three states: idle, caller and device on one CPU, busy loops
// beside them (see BenchFloor.h for --pin_cpu, --load_loops and --load_cpus). The same
// bytes through the link layer alone (aLink_PutPacket, aLink_AwaitFirst) are measured too,
// to tell what the entity classes add from what the link costs. The four are timed in
// turns, each on its own connection to the device.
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
#include "Module.h"
#include "PeerTcpListener.h"
#include "SystemClass.h"
#include "aLink.h"

namespace {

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

// The emulated device, in a process of its own for the whole run, with a connection for
// the module, the link alone and the raw floors each.
bench::PeerProcess& peer()
{
    static bench::PeerProcess* the = new bench::PeerProcess([](bench::PeerProcess::Control*) -> uint16_t {
        testkit::Emulator::Options options;
        options.address = kAddress;
        options.serial = kSerial;
        auto* emulator = new testkit::Emulator(options);
        return (new testkit::PeerTcpListener(*emulator, 3))->port();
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

bool entityGet(SystemClass& system)
{
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone && serial == kSerial;
}

// The entity get, the link layer alone and the raw floors in turns.
void gets(benchmark::State& state, bench::CpuState cpus)
{
    const bench::StateScope scope(cpus, peer().pid());
    const bench::FloorSocket raw(state, peer().address(), peer().port());
    if (!raw.connected()) {
        return;
    }
    Module module(kAddress, false, 0);
    int32_t id = 0;
    if (!bench::connectModule(module, peer().address(), peer().port())) {
        state.SkipWithError("cannot connect the module");
    } else if ((id = aLink_CreateTCPIP(peer().address(), peer().port())) == 0) {
        state.SkipWithError("cannot create the link");
    } else {
        SystemClass system;
        system.init(&module, 0);
        enum Side : size_t { Entity, LinkLayer };
        bench::timeAgainstFloors<2>(
            state, cpus, {&gEntity, &gLink}, gRaw, bench::kTurnLength,
            [&](size_t side) {
                if (side == Entity ? entityGet(system) : linkRoundTrip(id)) {
                    return true;
                }
                state.SkipWithError(side == Entity ? "no serial number" : "no reply through the link layer");
                return false;
            },
            [&](bench::RawWait wait) { return rawRoundTrip(wait, raw.fd()); });
    }
    if (id != 0) {
        aLink_Destroy(&id);
    }
    module.disconnect();
}

} // namespace

int main(int argc, char** argv)
{
    peer(); // forked before this process has a thread
    bench::registerInStates("GetSerialNumberInTurns", gets, benchmark::kMicrosecond);
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }

    const auto& blocking = gRaw[bench::RawWait::Blocking];
    const auto& spinning = gRaw[bench::RawWait::Spinning];
    const bool entity = bench::printAgainstFloors("getSerialNumber", gEntity, blocking, spinning, 1.5);
    const bool link = bench::printAgainstFloors("link layer alone", gLink, blocking, spinning, 1.5);
    return entity && link ? 0 : 1;
}
