// A system-entity get (the serial number, option 9) through a client link and the sharing
// server, measured against the same get on a direct USB link to the same emulated device
// behind the fake libusb, in the same run. The direct link is the floor: what the server
// adds is its ZeroMQ hops (client stream, broker, sync worker) and back.
//
//   bench_server_roundtrip [benchmark flags]
// Prints the medians and the ratio after the run; the served benchmark also reports the
// ratio as its counter "vs_direct".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "BenchFloor.h"
#include "Emulator.h"
#include "aLink.h"
#include "fake_libusb.h"

namespace {

using bench::Clock;
using bench::Samples;
using bench::microsSince;

constexpr uint8_t kAddress = 2;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kReplyWaitMs = 1000;

// The get of system option 9 and the device's reply data.
constexpr uint8_t kRequest[] = {3, 0x49, 0x20};
constexpr uint8_t kReply[] = {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A};

Samples gDirect;
Samples gServed;

// One emulated device plugged into the fake libusb for the whole run.
struct Device {
    std::shared_ptr<testkit::Emulator> emulator;

    Device()
    {
        testkit::Emulator::Options options;
        options.address = kAddress;
        options.serial = kSerial;
        emulator = std::make_shared<testkit::Emulator>(options);
        testkit::fakeusb::attachPipe(testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(kSerial)), emulator);
    }
};

Device& device()
{
    static Device* the = new Device;
    return *the;
}

bool isSerialReply(const aPacket* p, void*)
{
    return p->length == sizeof kReply && p->data[0] == 3 && p->data[1] == 9;
}

bool roundTrip(int32_t id)
{
    const aPacket request = aPacket_Value(kAddress, sizeof kRequest, kRequest);
    if (aLink_PutPacket(id, &request) != aErrNone) {
        return false;
    }
    aPacket* reply = aLink_AwaitFirst(id, isSerialReply, nullptr, kReplyWaitMs);
    const bool ok = reply != nullptr && std::equal(reply->data, reply->data + sizeof kReply, kReply);
    aPacket_Destroy(&reply);
    return ok;
}

void measure(benchmark::State& state, int32_t id, Samples& samples)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip(id)) {
            state.SkipWithError("no reply");
            break;
        }
        samples.values.push_back(microsSince(start));
    }
}

void BM_DirectUsbGet(benchmark::State& state)
{
    device();
    int32_t id = aLink_CreateUSB(kSerial);
    if (id == 0) {
        state.SkipWithError("cannot open the USB link");
        return;
    }
    measure(state, id, gDirect);
    aLink_Destroy(&id);
}

void BM_ServedGet(benchmark::State& state)
{
    device();
    uint16_t port = 0;
    uint32_t address = 0;
    int32_t id = aLink_CreateServer(kSerial, &port, &address, true);
    if (id == 0) {
        state.SkipWithError("cannot serve the device");
        return;
    }
    measure(state, id, gServed);
    aLink_Destroy(&id);
    if (gDirect.median() > 0 && gServed.median() > 0) {
        state.counters["vs_direct"] = gServed.median() / gDirect.median();
    }
}

// The direct link first: the served one compares itself with it.
BENCHMARK(BM_DirectUsbGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServedGet)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::runBenchmarks(&argc, argv)) {
        return 1;
    }

    const double direct = gDirect.median();
    const double served = gServed.median();
    if (direct > 0 && served > 0) {
        std::printf("system get medians: through the sharing server %.1f us, direct USB link %.1f us, ratio %.2f\n",
                    served, direct, served / direct);
    }
    return 0;
}
