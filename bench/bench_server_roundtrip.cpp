// A system-entity get (the serial number, option 9) through a client link and the sharing
// server, measured in the same run against a floor that holds none of the library's code:
// the faster of two raw ping-pongs of the same bytes with the same emulated device behind
// the fake libusb (bulk OUT, then a bulk IN that blocks for the reply, or one that looks
// again and again without waiting), plus a bare ZeroMQ DEALER/ROUTER round trip over
// loopback TCP (a CZMQ echo of one packet-sized frame). A served get cannot cost less than
// the two together: the device's own exchange plus one trip across the network socket and
// back. The same get on a direct USB link is shown beside it. Each in three states: idle,
// everything on one CPU, busy loops beside it (see BenchFloor.h for --pin_cpu,
// --load_loops and --load_cpus).
//
// The served get and the three floors are timed in short turns, round after round: on a
// loaded machine a wake-up costs 10 or 70 us as the scheduler places the threads, and sides
// timed one after the other caught different machines. An open link reads its device's
// replies itself, so the raw floors talk to a second emulated device, alike but for its
// serial number.
//
// It also measures the processor time a served link costs at rest: the threads its making
// started (the USB link's pumps, the server's workers, the client link's pumps) and the
// whole process.
//
//   bench_server_roundtrip [--idle_seconds=10] [state options] [benchmark flags]
// (or BENCH_IDLE_SECONDS=10). Prints the medians and the ratios after the run. The idle
// measurement lasts 0.2 s unless told otherwise, so a smoke run stays short.

#include <benchmark/benchmark.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
// The raw floors' device.
constexpr uint32_t kFloorSerial = 0x40F5849B;
// Exchanges of one side in a row before the next side's turn.
constexpr size_t kTurnLength = 16;
constexpr int kReplyWaitMs = 1000;

// The get of system option 9 and the device's reply data.
constexpr uint8_t kRequest[] = {3, 0x49, 0x20};
constexpr uint8_t kReply[] = {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A};

bench::StateSamples gZmq;
std::map<bench::RawWait, bench::StateSamples> gRawUsb;
bench::StateSamples gDirect;
bench::StateSamples gServed;
bench::StateSamples gServedCpu; // process CPU per get, us

double gIdleSeconds = 0.2;
double gIdleServedPercent = -1;
double gIdleProcessPercent = -1;
double gIdleMeasuredSeconds = 0;
size_t gIdleThreads = 0;

// The emulated devices plugged into the fake libusb for the whole run: the one the links
// open, and the raw floors' one. Both answer the get with the links' device's serial.
struct Device {
    std::shared_ptr<testkit::Emulator> emulator;
    std::shared_ptr<testkit::Emulator> floorEmulator;

    Device()
    {
        testkit::Emulator::Options options;
        options.address = kAddress;
        options.serial = kSerial;
        emulator = std::make_shared<testkit::Emulator>(options);
        floorEmulator = std::make_shared<testkit::Emulator>(options);
        testkit::fakeusb::attachPipe(testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(kSerial)), emulator);
        testkit::fakeusb::attachPipe(testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(kFloorSerial)),
                                     floorEmulator);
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

// The floors' device through the fake libusb, opened the way any libusb program opens it.
class RawUsb {
public:
    RawUsb()
    {
        if (libusb_init(&mContext) != LIBUSB_SUCCESS) {
            mContext = nullptr;
            return;
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        for (ssize_t i = 0; i < count && mHandle == nullptr; ++i) {
            libusb_device_handle* handle = nullptr;
            if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
                continue;
            }
            libusb_device_descriptor descriptor{};
            unsigned char serial[64] = {};
            char wanted[16];
            std::snprintf(wanted, sizeof wanted, "%08X", kFloorSerial);
            if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
                libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial) > 0 &&
                std::strcmp(reinterpret_cast<char*>(serial), wanted) == 0 &&
                libusb_claim_interface(handle, 0) == LIBUSB_SUCCESS) {
                mHandle = handle;
            } else {
                libusb_close(handle);
            }
        }
        if (list != nullptr) {
            libusb_free_device_list(list, 1);
        }
    }
    ~RawUsb()
    {
        if (mHandle != nullptr) {
            libusb_release_interface(mHandle, 0);
            libusb_close(mHandle);
        }
        if (mContext != nullptr) {
            libusb_exit(mContext);
        }
    }
    RawUsb(const RawUsb&) = delete;
    RawUsb& operator=(const RawUsb&) = delete;

    bool open() const { return mHandle != nullptr; }

    // The get out, its reply in: the blocking floor waits up to a second in one IN
    // transfer; the spinning one asks again and again with no wait at all.
    bool roundTrip(bench::RawWait wait)
    {
        unsigned char out[] = {kAddress, sizeof kRequest, kRequest[0], kRequest[1], kRequest[2]};
        int moved = 0;
        if (libusb_bulk_transfer(mHandle, 0x01, out, sizeof out, &moved, kReplyWaitMs) != LIBUSB_SUCCESS ||
            moved != static_cast<int>(sizeof out)) {
            return false;
        }
        unsigned char in[2 + sizeof kReply];
        size_t got = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
        while (got < sizeof in) {
            int n = 0;
            const unsigned timeout = wait == bench::RawWait::Spinning ? 0 : kReplyWaitMs;
            const int result = libusb_bulk_transfer(mHandle, 0x81, in + got, static_cast<int>(sizeof in - got), &n,
                                                    timeout);
            if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_TIMEOUT) {
                return false;
            }
            got += static_cast<size_t>(n);
            if (got < sizeof in && Clock::now() >= end) {
                return false;
            }
        }
        return in[0] == kAddress && in[1] == sizeof kReply && std::equal(kReply, kReply + sizeof kReply, in + 2);
    }

private:
    libusb_context* mContext = nullptr;
    libusb_device_handle* mHandle = nullptr;
};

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
void measure(benchmark::State& state, int32_t id, bench::Samples& samples)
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
        const double perGet = 1e6 * (bench::processCpuSeconds() - cpuStart) / static_cast<double>(gets);
        state.counters["process_cpu_us"] = perGet;
    }
}

// The direct link and the served one are each made once and kept through the three
// states (a state moves every thread of the process, theirs included): making a USB link
// takes its synchronisation, which is no part of a get. A served device cannot be opened
// directly, so the direct link goes before the served one is made.
int32_t gDirectLink = 0;
int32_t gServedLink = 0;

void dropLink(int32_t& id)
{
    if (id != 0) {
        aLink_Destroy(&id);
    }
}

void directUsbGets(benchmark::State& state, bench::CpuState cpus)
{
    device();
    if (gDirectLink == 0) {
        gDirectLink = aLink_CreateUSB(kSerial);
    }
    if (gDirectLink == 0) {
        state.SkipWithError("cannot open the USB link");
        return;
    }
    const bench::StateScope scope(cpus, 0);
    measure(state, gDirectLink, gDirect[cpus]);
}

// The served get against its floors, timed in turns (Turns.h): kTurnLength served gets,
// then as many raw USB exchanges of each kind and ZeroMQ round trips.
void servedGets(benchmark::State& state, bench::CpuState cpus)
{
    device();
    dropLink(gDirectLink);
    if (gServedLink == 0) {
        uint16_t port = 0;
        uint32_t address = 0;
        gServedLink = aLink_CreateServer(kSerial, &port, &address, true);
    }
    if (gServedLink == 0) {
        state.SkipWithError("cannot serve the device");
        return;
    }
    const bench::StateScope scope(cpus, 0);
    RawUsb usb;
    if (!usb.open()) {
        state.SkipWithError("cannot open the floors' device through libusb");
        return;
    }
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
    enum Side : size_t { Served, Blocking, Spinning, Zmq, kSides };
    const auto exchange = [&](size_t side) {
        switch (side) {
        case Served:
            return roundTrip(gServedLink);
        case Blocking:
            return usb.roundTrip(bench::RawWait::Blocking);
        case Spinning:
            return usb.roundTrip(bench::RawWait::Spinning);
        default:
            return zmqRoundTrip(dealer);
        }
    };
    double servedCpu = 0;
    double servedCpuStart = 0;
    int64_t gets = 0;
    const bool measured = bench::timeInTurns<kSides>(
        state,
        {&gServed[cpus].values, &gRawUsb[bench::RawWait::Blocking][cpus].values,
         &gRawUsb[bench::RawWait::Spinning][cpus].values, &gZmq[cpus].values},
        kTurnLength,
        [&](size_t side) {
            if (exchange(side)) {
                return true;
            }
            state.SkipWithError(side == Served ? "no reply" : side == Zmq ? "no echo" : "no raw reply");
            return false;
        },
        [&](size_t side, bool begins) {
            if (side == Served && begins) {
                servedCpuStart = bench::processCpuSeconds();
            } else if (side == Served) {
                servedCpu += bench::processCpuSeconds() - servedCpuStart;
                gets += static_cast<int64_t>(kTurnLength);
            }
            return true;
        });
    zsock_destroy(&dealer);
    if (measured && gets > 0) {
        const double perGet = 1e6 * servedCpu / static_cast<double>(gets);
        state.counters["process_cpu_us"] = perGet;
        gServedCpu[cpus].values.push_back(perGet);
    }
}

void BM_IdleServedCpu(benchmark::State& state)
{
    device(); // its threads are not the served link's
    dropLink(gDirectLink);
    dropLink(gServedLink);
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

} // namespace

int main(int argc, char** argv)
{
    bench::registerInStates("DirectUsbGet", directUsbGets, benchmark::kMicrosecond);
    bench::registerInStates("ServedGet", servedGets, benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("IdleServedCpu", BM_IdleServedCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
    const bool ran = bench::runBenchmarks(argc, argv, &gIdleSeconds);
    dropLink(gDirectLink);
    dropLink(gServedLink);
    if (!ran) {
        return 1;
    }

    for (bench::CpuState cpus : bench::kCpuStates) {
        const double served = gServed[cpus].median();
        const double direct = gDirect[cpus].median();
        const double zmq = gZmq[cpus].median();
        const double blocking = gRawUsb[bench::RawWait::Blocking][cpus].median();
        const double spinning = gRawUsb[bench::RawWait::Spinning][cpus].median();
        if (served <= 0 || zmq <= 0 || blocking <= 0 || spinning <= 0) {
            continue;
        }
        const double floor = std::min(blocking, spinning) + zmq;
        std::printf("%-7s served get %.1f us (direct USB link %.1f us); floor: raw USB blocking %.1f / spinning %.1f us"
                    " + ZeroMQ %.1f us = %.1f us, timed in turns; served / floor %.2f (goal <= 3); processor time per "
                    "served get "
                    "%.1f us\n",
                    bench::stateName(cpus), served, direct, blocking, spinning, zmq, floor, served / floor,
                    gServedCpu[cpus].median());
    }
    if (gIdleServedPercent >= 0) {
        std::printf("idle served link over %.1f s: %.3f %% of one core in its %zu threads (goal < 1 %%); whole process "
                    "%.3f %%\n",
                    gIdleMeasuredSeconds, gIdleServedPercent, gIdleThreads, gIdleProcessPercent);
    }
    return 0;
}
