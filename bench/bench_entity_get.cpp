// Entity gets (SystemClass::getSerialNumber) through a Module connected over loopback TCP
// to the emulated device, measured against a raw blocking-socket ping-pong of the same
// request and reply bytes with the same device. The same bytes through the link layer
// alone (aLink_PutPacket, aLink_AwaitFirst) are measured too, to tell what the entity
// classes add from what the link's pumps cost.
//
//   bench_entity_get [benchmark flags]
// Prints the medians and the ratio after the run.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

Samples gEntity;
Samples gLink;
Samples gRaw;

// One emulated device for the whole run.
struct Device {
    std::shared_ptr<testkit::Emulator> emulator;
    std::unique_ptr<testkit::EmulatorTcpListener> listener;

    Device()
    {
        testkit::Emulator::Options options;
        options.address = kAddress;
        options.serial = kSerial;
        emulator = std::make_shared<testkit::Emulator>(options);
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emulator);
    }
};

Device& device()
{
    static Device* the = new Device;
    return *the;
}

bool rawRoundTrip(int fd)
{
    if (::send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest)) {
        return false;
    }
    uint8_t reply[sizeof kReply];
    return bench::readExactly(fd, reply, sizeof reply, kReplyWaitMs) &&
           std::equal(reply, reply + sizeof reply, kReply);
}

void BM_RawSocketGet(benchmark::State& state)
{
    const int fd = bench::connectRaw(*device().listener);
    if (fd < 0) {
        state.SkipWithError("cannot connect to the emulated device");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!rawRoundTrip(fd)) {
            state.SkipWithError("no reply");
            break;
        }
        gRaw.values.push_back(microsSince(start));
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

void BM_LinkLayerGet(benchmark::State& state)
{
    int32_t id = aLink_CreateTCPIP(device().listener->address(), device().listener->port());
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
        gLink.values.push_back(microsSince(start));
    }
    aLink_Destroy(&id);
}

void BM_EntityGetSerialNumber(benchmark::State& state)
{
    Module module(kAddress, false, 0);
    if (!bench::connectModule(module, *device().listener)) {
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
        gEntity.values.push_back(microsSince(start));
    }
    module.disconnect();
}

BENCHMARK(BM_RawSocketGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkLayerGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntityGetSerialNumber)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::runBenchmarks(&argc, argv)) {
        return 1;
    }

    const double entity = gEntity.median();
    const double link = gLink.median();
    const double raw = gRaw.median();
    if (entity > 0 && raw > 0) {
        std::printf("entity get medians: getSerialNumber %.1f us, raw socket %.1f us, ratio %.2f (goal <= 1.5)\n",
                    entity, raw, entity / raw);
    }
    if (entity > 0 && link > 0) {
        std::printf("of which the link layer alone: %.1f us (getSerialNumber / link layer %.2f)\n", link,
                    entity / link);
    }
    return 0;
}
