// A system-entity get (the serial number, option 9) through a client link and the sharing
// server, measured in the same run against two floors: the same get on a direct USB link
// to the same emulated device behind the fake libusb, and a bare ZeroMQ DEALER/ROUTER
// round trip over loopback TCP (a CZMQ echo of one packet-sized frame). A served get
// cannot cost less than the two together: the device's own round trip plus one trip
// across the network socket and back.
//
// It also measures the processor time a served link costs at rest: the threads its making
// started (the USB link's pumps, the server's workers, the client link's pumps) and the
// whole process.
//
//   bench_server_roundtrip [--idle_seconds=5] [benchmark flags]
// (or BENCH_IDLE_SECONDS=5). Prints the medians and the ratios after the run; the served
// benchmark also reports them as its counters "vs_direct" and "vs_floor" (served /
// (direct + ZeroMQ)). The idle measurement lasts 0.2 s unless told otherwise, so a smoke
// run stays short; 5 s is the real measurement.

#include <benchmark/benchmark.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

Samples gZmq;
Samples gDirect;
Samples gServed;

double gIdleSeconds = 0.2;
double gIdleServedPercent = -1;
double gIdleProcessPercent = -1;
double gIdleMeasuredSeconds = 0;
size_t gIdleThreads = 0;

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

// The ZeroMQ floor: a ROUTER on its own thread that sends every message straight back.
class ZmqEcho {
public:
    ZmqEcho()
    {
        zsys_handler_set(nullptr);
        mRouter = zsock_new(ZMQ_ROUTER);
        if (mRouter == nullptr) {
            return;
        }
        const int port = zsock_bind(mRouter, "tcp://127.0.0.1:*");
        if (port <= 0) {
            zsock_destroy(&mRouter);
            return;
        }
        mPort = port;
        // The echo looks at its stop flag this often.
        zsock_set_rcvtimeo(mRouter, 100);
        mThread = std::thread([this] { run(); });
    }
    ~ZmqEcho()
    {
        mStop = true;
        if (mThread.joinable()) {
            mThread.join();
        }
        zsock_destroy(&mRouter);
    }
    ZmqEcho(const ZmqEcho&) = delete;
    ZmqEcho& operator=(const ZmqEcho&) = delete;

    int port() const { return mPort; }

private:
    void run()
    {
        while (!mStop) {
            zmsg_t* message = zmsg_recv(mRouter);
            if (message != nullptr) {
                zmsg_send(&message, mRouter);
                zmsg_destroy(&message);
            }
        }
    }

    zsock_t* mRouter = nullptr;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// One request frame out, the same frame back.
bool zmqRoundTrip(zsock_t* dealer)
{
    const uint8_t frame[] = {kAddress, sizeof kRequest, kRequest[0], kRequest[1], kRequest[2]};
    zframe_t* out = zframe_new(frame, sizeof frame);
    if (zframe_send(&out, dealer, 0) != 0) {
        zframe_destroy(&out);
        return false;
    }
    zframe_t* back = zframe_recv(dealer);
    const bool ok = back != nullptr && zframe_size(back) == sizeof frame &&
                    std::equal(frame, frame + sizeof frame, zframe_data(back));
    zframe_destroy(&back);
    return ok;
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

// Also counts the processor time of the whole process per get ("process_cpu_us"): the
// threads that watch for the next packet rather than sleep spend it.
void measure(benchmark::State& state, int32_t id, Samples& samples)
{
    const double cpuStart = bench::processCpuSeconds();
    int64_t gets = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!roundTrip(id)) {
            state.SkipWithError("no reply");
            break;
        }
        samples.values.push_back(microsSince(start));
        ++gets;
    }
    if (gets > 0) {
        state.counters["process_cpu_us"] = 1e6 * (bench::processCpuSeconds() - cpuStart) / static_cast<double>(gets);
    }
}

void BM_ZmqRoundTrip(benchmark::State& state)
{
    ZmqEcho echo;
    zsock_t* dealer = echo.port() > 0 ? zsock_new(ZMQ_DEALER) : nullptr;
    if (dealer == nullptr || zsock_connect(dealer, "tcp://127.0.0.1:%d", echo.port()) != 0) {
        zsock_destroy(&dealer);
        state.SkipWithError("cannot make the ZeroMQ echo");
        return;
    }
    zsock_set_rcvtimeo(dealer, kReplyWaitMs);
    // The first trip also makes the connection: not part of the floor.
    if (!zmqRoundTrip(dealer)) {
        zsock_destroy(&dealer);
        state.SkipWithError("no echo");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!zmqRoundTrip(dealer)) {
            state.SkipWithError("no echo");
            break;
        }
        gZmq.values.push_back(microsSince(start));
    }
    zsock_destroy(&dealer);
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
        if (gZmq.median() > 0) {
            state.counters["vs_floor"] = gServed.median() / (gDirect.median() + gZmq.median());
        }
    }
}

void BM_IdleServedCpu(benchmark::State& state)
{
    device(); // its threads are not the served link's
    const std::set<int> before = bench::threadIds();
    uint16_t port = 0;
    uint32_t address = 0;
    int32_t id = aLink_CreateServer(kSerial, &port, &address, true);
    if (id == 0) {
        state.SkipWithError("cannot serve the device");
        return;
    }
    std::vector<int> added;
    for (int tid : bench::threadIds()) {
        if (before.count(tid) == 0) {
            added.push_back(tid);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the making's traffic settles
    for (auto _ : state) {
        double servedStart = 0;
        for (int tid : added) {
            servedStart += bench::threadCpuSeconds(tid);
        }
        const double processStart = bench::processCpuSeconds();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(gIdleSeconds));
        const double wall = bench::secondsSince(wallStart);
        double servedUsed = -servedStart;
        for (int tid : added) {
            servedUsed += bench::threadCpuSeconds(tid);
        }
        // A sum of clocks less the same sum can come out a rounding below zero.
        gIdleServedPercent = std::max(0.0, 100.0 * servedUsed / wall);
        gIdleProcessPercent = 100.0 * (bench::processCpuSeconds() - processStart) / wall;
        gIdleMeasuredSeconds = wall;
        gIdleThreads = added.size();
        state.counters["served_cpu_percent"] = gIdleServedPercent;
        state.counters["process_cpu_percent"] = gIdleProcessPercent;
        state.counters["served_threads"] = static_cast<double>(added.size());
    }
    aLink_Destroy(&id);
}

// The floors first: the served get compares itself with them.
BENCHMARK(BM_ZmqRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectUsbGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServedGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleServedCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::runBenchmarksWithIdle(argc, argv, &gIdleSeconds)) {
        return 1;
    }

    const double direct = gDirect.median();
    const double served = gServed.median();
    const double zmq = gZmq.median();
    if (direct > 0 && served > 0) {
        std::printf("system get medians: through the sharing server %.1f us, direct USB link %.1f us, ratio %.2f\n",
                    served, direct, served / direct);
    }
    if (direct > 0 && served > 0 && zmq > 0) {
        std::printf("ZeroMQ DEALER/ROUTER loopback round trip (floor) %.1f us; served / (direct + ZeroMQ) %.2f"
                    " (goal <= 3)\n",
                    zmq, served / (direct + zmq));
    }
    if (gIdleServedPercent >= 0) {
        std::printf("idle served link over %.1f s: %.3f %% of one core in its %zu threads (goal < 1 %%); whole process "
                    "%.3f %%\n",
                    gIdleMeasuredSeconds, gIdleServedPercent, gIdleThreads, gIdleProcessPercent);
    }
    return 0;
}
