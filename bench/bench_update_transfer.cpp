// A full loader and firmware transfer (INIT, PREPARE, DATA, SUM, LOAD, then PREPARE,
// DATA, SUM and WRITE per 1024-byte piece) of a 256 KiB image through UpdaterEntity to
// the emulated device over loopback TCP, measured against its floor: the same
// request/reply exchanges, byte for byte, as a raw blocking-socket ping-pong with the
// same device. The same exchanges straight through the module's Link (sendPacket,
// receivePacket) are measured too, to tell what the entity adds from what the link's
// pumps cost.
//
//   bench_update_transfer [benchmark flags]
// Prints the medians, the transfer rate and the ratio after the run.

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
#include "EmulatorUpgrade.h"
#include "Link.h"
#include "Module.h"
#include "aPacket.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"

namespace {

using bench::Clock;
using bench::Samples;
using bench::secondsSince;
using Bytes = std::vector<uint8_t>;
using Quorvane::Morvellan::Module;
using testkit::EmulatorUpgrade;

constexpr uint8_t kAddress = 2;
constexpr uint16_t kBlockSize = 1024;
constexpr size_t kLoaderBytes = 16 * 1024;
constexpr size_t kFirmwareBytes = 240 * 1024;
constexpr size_t kImageBytes = kLoaderBytes + kFirmwareBytes;
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x08000000;
constexpr int kReplyWaitMs = 1000;

Samples gEntity;
Samples gLink;
Samples gRaw;
size_t gEntityExchanges = 0;
size_t gRawExchanges = 0;

Bytes block(uint32_t address, size_t payload, uint8_t seed)
{
    Bytes out = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                 static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    for (size_t i = 0; i < payload; ++i) {
        out.push_back(static_cast<uint8_t>(seed + i * 13 + (i >> 9)));
    }
    return out;
}

const Bytes& loaderBlock()
{
    static const Bytes b = block(kLoaderAddress, kLoaderBytes, 1);
    return b;
}

const Bytes& firmwareBlock()
{
    static const Bytes b = block(kFirmwareAddress, kFirmwareBytes, 2);
    return b;
}

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// One emulated device for the whole run.
struct Device {
    std::shared_ptr<testkit::Emulator> emulator;
    std::unique_ptr<testkit::EmulatorTcpListener> listener;

    Device()
    {
        testkit::Emulator::Options options;
        options.address = kAddress;
        emulator = std::make_shared<testkit::Emulator>(options);
        emulator->device().upgrade().setBlockSize(kBlockSize);
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emulator);
    }
    EmulatorUpgrade& upgrade() { return emulator->device().upgrade(); }
    size_t exchanges() const
    {
        const auto& u = emulator->device().upgrade();
        size_t n = 0;
        for (uint8_t option = EmulatorUpgrade::kInit; option <= EmulatorUpgrade::kWrite; ++option) {
            n += u.requests(option);
        }
        return n;
    }
};

Device& device()
{
    static Device* the = new Device;
    return *the;
}

// The upgrade requests of the transfer in order, as data bytes after the command byte,
// chunked as the entity chunks them.
std::vector<Bytes> transferRequests()
{
    std::vector<Bytes> out;
    const auto data = [&](const uint8_t* bytes, size_t n) {
        for (size_t at = 0; at < n; at += UpdaterEntity::kChunk) {
            const size_t chunk = std::min<size_t>(UpdaterEntity::kChunk, n - at);
            Bytes request = {EmulatorUpgrade::kData};
            request.insert(request.end(), bytes + at, bytes + at + chunk);
            out.push_back(request);
        }
        out.push_back({EmulatorUpgrade::kSum});
    };
    const auto prepare = [&](const Bytes& b) {
        out.push_back({EmulatorUpgrade::kPrepare, 0, b[0], b[1], b[2], b[3]});
    };
    out.push_back({EmulatorUpgrade::kInit});
    prepare(loaderBlock());
    data(loaderBlock().data() + 4, loaderBlock().size() - 4);
    out.push_back({EmulatorUpgrade::kLoad});
    const Bytes& firmware = firmwareBlock();
    prepare(firmware);
    for (size_t at = 4; at < firmware.size(); at += kBlockSize) {
        const size_t piece = std::min<size_t>(kBlockSize, firmware.size() - at);
        data(firmware.data() + at, piece);
        out.push_back({EmulatorUpgrade::kWrite, static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)});
    }
    return out;
}

// One request out, its reply (one packet of the upgrade command) back.
bool rawExchange(int fd, const Bytes& request)
{
    uint8_t wire[2 + 28] = {kAddress, static_cast<uint8_t>(request.size() + 1), UpdaterEntity::cmdUPGRADE};
    std::copy(request.begin(), request.end(), wire + 3);
    const size_t length = 3 + request.size();
    if (::send(fd, wire, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        return false;
    }
    uint8_t header[2];
    uint8_t data[255];
    return bench::readExactly(fd, header, 2, kReplyWaitMs) && header[0] == kAddress &&
           bench::readExactly(fd, data, header[1], kReplyWaitMs) && header[1] >= 2 &&
           data[0] == UpdaterEntity::cmdUPGRADE;
}

void BM_RawSocketExchanges(benchmark::State& state)
{
    const std::vector<Bytes> requests = transferRequests();
    const int fd = bench::connectRaw(*device().listener);
    if (fd < 0) {
        state.SkipWithError("cannot connect to the emulated device");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        device().upgrade().clearRecords();
        state.ResumeTiming();
        const auto start = Clock::now();
        for (const Bytes& request : requests) {
            if (!rawExchange(fd, request)) {
                state.SkipWithError("no reply");
                ::close(fd);
                return;
            }
        }
        gRaw.values.push_back(secondsSince(start));
        gRawExchanges = device().exchanges();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    ::close(fd);
}

void BM_LinkExchanges(benchmark::State& state)
{
    const std::vector<Bytes> requests = transferRequests();
    Module module(kAddress, false, 0);
    if (!bench::connectModule(module, *device().listener)) {
        state.SkipWithError("cannot connect the module");
        return;
    }
    Quorvane::Morvellan::Link& link = *module.getLink();
    for (auto _ : state) {
        state.PauseTiming();
        device().upgrade().clearRecords();
        state.ResumeTiming();
        const auto start = Clock::now();
        for (const Bytes& request : requests) {
            uint8_t reply[aPACKET_MAX_DATA] = {UpdaterEntity::cmdUPGRADE};
            uint8_t length = 1;
            if (link.sendPacket(kAddress, UpdaterEntity::cmdUPGRADE, static_cast<uint8_t>(request.size()),
                                request.data()) != aErrNone ||
                link.receivePacket(kAddress, reply, &length, reply) != aErrNone) {
                state.SkipWithError("no reply");
                module.disconnect();
                return;
            }
        }
        gLink.values.push_back(secondsSince(start));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    module.disconnect();
}

bool entityTransfer(Module& module, QuietDisplay& display)
{
    const Bytes& loader = loaderBlock();
    const Bytes& firmware = firmwareBlock();
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    uint16_t size = 0;
    if (entity.LoaderInit() != aErrNone ||
        entity.TransferPrepare(loader.data(), static_cast<uint32_t>(loader.size()), 0, size) != aErrNone ||
        entity.LoaderTransfer(loader.data(), static_cast<uint32_t>(loader.size())) != aErrNone ||
        entity.LoaderStart() != aErrNone) {
        return false;
    }
    UpdaterEntity flashing;
    flashing.init(&module, 0, true, false);
    return flashing.TransferPrepare(firmware.data(), static_cast<uint32_t>(firmware.size()), 0, size) == aErrNone &&
           flashing.FirmwareTransfer(firmware.data(), static_cast<uint32_t>(firmware.size()), size, display) ==
               aErrNone;
}

void BM_EntityTransfer(benchmark::State& state)
{
    Module module(kAddress, false, 0);
    if (!bench::connectModule(module, *device().listener)) {
        state.SkipWithError("cannot connect the module");
        return;
    }
    QuietDisplay display;
    for (auto _ : state) {
        state.PauseTiming();
        device().upgrade().clearRecords();
        state.ResumeTiming();
        const auto start = Clock::now();
        if (!entityTransfer(module, display)) {
            state.SkipWithError("transfer failed");
            break;
        }
        gEntity.values.push_back(secondsSince(start));
        gEntityExchanges = device().exchanges();
        const Bytes& firmware = firmwareBlock();
        if (device().upgrade().flash(kFirmwareAddress, kFirmwareBytes) != Bytes(firmware.begin() + 4, firmware.end())) {
            state.SkipWithError("the flash does not hold the image");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
    module.disconnect();
}

BENCHMARK(BM_RawSocketExchanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkExchanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntityTransfer)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (!bench::runBenchmarks(&argc, argv)) {
        return 1;
    }

    const double entity = gEntity.median();
    const double raw = gRaw.median();
    if (entity > 0) {
        std::printf("update transfer: %zu KiB in %.1f ms, %.0f bytes/s, %zu exchanges\n", kImageBytes / 1024,
                    entity * 1000, static_cast<double>(kImageBytes) / entity, gEntityExchanges);
    }
    if (raw > 0) {
        std::printf("raw socket ping-pong: %zu exchanges in %.1f ms, %.0f bytes/s\n", gRawExchanges, raw * 1000,
                    static_cast<double>(kImageBytes) / raw);
    }
    if (entity > 0 && raw > 0) {
        std::printf("ratio transfer / raw floor: %.2f (goal <= 1.5)%s\n", entity / raw,
                    gEntityExchanges == gRawExchanges ? "" : " [exchange counts differ]");
    }
    const double link = gLink.median();
    if (entity > 0 && link > 0) {
        std::printf("of which the link alone: %.1f ms (transfer / link %.2f)\n", link * 1000, entity / link);
    }
    return 0;
}
