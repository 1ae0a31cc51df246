// A full loader and firmware transfer (INIT, PREPARE, DATA, SUM, LOAD, then PREPARE,
// DATA, SUM and WRITE per 1024-byte piece) of a 256 KiB image through UpdaterEntity to
// the emulated device, in a process of its own, over loopback TCP, measured against its
// floor: the same request/reply exchanges, byte for byte, as raw socket ping-pongs with
// the same device (one blocking for each reply, one spinning for it). The same exchanges
// straight through the module's Link (sendPacket, receivePacket) are measured too, to tell
// what the entity adds from what the link costs. The four are timed in turns, a whole
// transfer each, the module's and the raw floors' each on its own connection to the device.
// Each in three states: idle, caller and device on one CPU, busy loops beside them (see
// BenchFloor.h for --pin_cpu, --load_loops and --load_cpus).
//
//   bench_update_transfer [state options] [benchmark flags]
// Prints the medians, the transfer rates and the ratios after the run.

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
#include "FwRatio.h"
#include "Emulator.h"
#include "EmulatorUpgrade.h"
#include "Link.h"
#include "Module.h"
#include "PeerTcpListener.h"
#include "aPacket.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Quorvane::Morvellan::Module;
using testkit::EmulatorUpgrade;

constexpr uint8_t kAddress = 2;
constexpr uint16_t kBlockSize = 1024;
// A quick run (--benchmark_min_time below 0.5, as in the CI's single pass) moves a 4 KiB
// image instead: a raw floor that spins beside busy loops can take a hundred times longer
// than one that blocks.
size_t kLoaderBytes = 16 * 1024;
size_t kFirmwareBytes = 240 * 1024;
size_t kImageBytes = kLoaderBytes + kFirmwareBytes;
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x08000000;
constexpr int kReplyWaitMs = 1000;
// Rounds of turns a state, a whole transfer of each side a round.
constexpr int64_t kRounds = 7;

bench::StateSamples gEntity;
bench::StateSamples gLink;
std::map<bench::RawWait, bench::StateSamples> gRaw;
bench::StateSamples gEntityCpu; // process CPU per exchange, us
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

// What the parent asks the device's process.
constexpr char kClearRecords = 'c';
constexpr char kExchanges = 'n';
constexpr char kFlashHoldsImage = 'f';

const Bytes& firmwareBlock();

// The emulated device, in a process of its own for the whole run, with a connection for
// the module and the raw floors each.
bench::PeerProcess& peer()
{
    static bench::PeerProcess* the = new bench::PeerProcess([](bench::PeerProcess::Control* control) -> uint16_t {
        testkit::Emulator::Options options;
        options.address = kAddress;
        auto* emulator = new testkit::Emulator(options);
        EmulatorUpgrade& upgrade = emulator->device().upgrade();
        upgrade.setBlockSize(kBlockSize);
        *control = [&upgrade](char what) -> uint64_t {
            switch (what) {
            case kClearRecords:
                upgrade.clearRecords();
                return 1;
            case kExchanges: {
                uint64_t n = 0;
                for (uint8_t option = EmulatorUpgrade::kInit; option <= EmulatorUpgrade::kWrite; ++option) {
                    n += upgrade.requests(option);
                }
                return n;
            }
            case kFlashHoldsImage: {
                const Bytes& firmware = firmwareBlock();
                return upgrade.flash(kFirmwareAddress, kFirmwareBytes) == Bytes(firmware.begin() + 4, firmware.end());
            }
            default:
                return 0;
            }
        };
        return (new testkit::PeerTcpListener(*emulator, 2))->port();
    });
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
bool rawExchange(bench::RawWait wait, int fd, const Bytes& request)
{
    uint8_t wire[2 + 28] = {kAddress, static_cast<uint8_t>(request.size() + 1), UpdaterEntity::cmdUPGRADE};
    std::copy(request.begin(), request.end(), wire + 3);
    const size_t length = 3 + request.size();
    if (::send(fd, wire, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        return false;
    }
    uint8_t header[2];
    uint8_t data[255];
    return bench::readRaw(wait, fd, header, 2, kReplyWaitMs) && header[0] == kAddress &&
           bench::readRaw(wait, fd, data, header[1], kReplyWaitMs) && header[1] >= 2 &&
           data[0] == UpdaterEntity::cmdUPGRADE;
}

// A whole transfer's exchanges, one after the other, on a raw floor's socket.
bool rawTransfer(bench::RawWait wait, int fd, const std::vector<Bytes>& requests)
{
    return std::all_of(requests.begin(), requests.end(),
                       [&](const Bytes& request) { return rawExchange(wait, fd, request); });
}

// A whole transfer's exchanges straight through the module's Link.
bool linkTransfer(Quorvane::Morvellan::Link& link, const std::vector<Bytes>& requests)
{
    for (const Bytes& request : requests) {
        uint8_t reply[aPACKET_MAX_DATA] = {UpdaterEntity::cmdUPGRADE};
        uint8_t length = 1;
        if (link.sendPacket(kAddress, UpdaterEntity::cmdUPGRADE, static_cast<uint8_t>(request.size()),
                            request.data()) != aErrNone ||
            link.receivePacket(kAddress, reply, &length, reply) != aErrNone) {
            return false;
        }
    }
    return true;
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

enum Side : size_t { Entity, LinkAlone };

// Before a turn, untimed: the device forgets the last transfer's records. After it: the
// exchanges it counted of the entity and of the raw floors, the processor time of this
// process per exchange of the entity's transfer, and whether its image is in the flash.
class AroundTransfers {
public:
    AroundTransfers(benchmark::State& state, bench::CpuState cpus) : mState(state), mCpus(cpus) {}

    bool operator()(size_t side, bool begins)
    {
        if (begins) {
            if (peer().ask(kClearRecords) != 1) {
                mState.SkipWithError("the emulated device does not answer its control");
                return false;
            }
            mCpuStart = bench::processCpuSeconds();
            return true;
        }
        const double cpu = bench::processCpuSeconds() - mCpuStart;
        const size_t exchanges = peer().ask(kExchanges);
        if (side != Entity) {
            if (side != LinkAlone) {
                gRawExchanges = exchanges;
            }
            return true;
        }
        gEntityExchanges = exchanges;
        if (exchanges > 0) {
            gEntityCpu[mCpus].values.push_back(1e6 * cpu / static_cast<double>(exchanges));
        }
        if (peer().ask(kFlashHoldsImage) != 1) {
            mState.SkipWithError("the flash does not hold the image");
            return false;
        }
        return true;
    }

private:
    benchmark::State& mState;
    bench::CpuState mCpus;
    double mCpuStart = 0;
};

// The entity's transfer, the same exchanges through the module's Link alone and through
// the raw floors, a whole transfer a turn.
void transfers(benchmark::State& state, bench::CpuState cpus)
{
    const std::vector<Bytes> requests = transferRequests();
    const bench::StateScope scope(cpus, peer().pid());
    const bench::FloorSocket raw(state, peer().address(), peer().port());
    if (!raw.connected()) {
        return;
    }
    Module module(kAddress, false, 0);
    if (!bench::connectModule(module, peer().address(), peer().port())) {
        state.SkipWithError("cannot connect the module");
        return;
    }
    Quorvane::Morvellan::Link& link = *module.getLink();
    QuietDisplay display;
    bench::timeAgainstFloors<2>(
        state, cpus, {&gEntity, &gLink}, gRaw, 1,
        [&](size_t side) {
            if (side == Entity ? entityTransfer(module, display) : linkTransfer(link, requests)) {
                return true;
            }
            state.SkipWithError(side == Entity ? "transfer failed" : "no reply through the link alone");
            return false;
        },
        [&](bench::RawWait wait) { return rawTransfer(wait, raw.fd(), requests); }, AroundTransfers(state, cpus));
    module.disconnect();
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::minTimeBelow(argc, argv, 0.5)) {
        kLoaderBytes = 1024;
        kFirmwareBytes = 3 * 1024;
        kImageBytes = kLoaderBytes + kFirmwareBytes;
    }
    peer(); // forked before this process has a thread
    // A round takes a second or more, which the benchmark library would find enough after
    // one: a median of one is no median.
    bench::registerInStates("TransferInTurns", transfers, benchmark::kMillisecond, kRounds);
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }

    std::printf("update transfer: %zu KiB, %zu exchanges (raw floor: %zu)%s\n", kImageBytes / 1024, gEntityExchanges,
                gRawExchanges, gEntityExchanges == gRawExchanges ? "" : " [exchange counts differ]");
    const auto& blocking = gRaw[bench::RawWait::Blocking];
    const auto& spinning = gRaw[bench::RawWait::Spinning];
    const bool entity = bench::printAgainstFloors("transfer", gEntity, blocking, spinning, 1.5, "ms", 1e-3);
    const bool link = bench::printAgainstFloors("link alone", gLink, blocking, spinning, 1.5, "ms", 1e-3);
    for (bench::CpuState cpus : bench::kCpuStates) {
        const double seconds = gEntity[cpus].median() / 1e6;
        if (seconds > 0) {
            std::printf("%-7s transfer rate %.0f bytes/s; processor time of this process per exchange %.1f us\n",
                        bench::stateName(cpus), static_cast<double>(kImageBytes) / seconds,
                        gEntityCpu[cpus].median());
        }
    }
    return entity && link ? 0 : 1;
}
