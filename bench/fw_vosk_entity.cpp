// An entity get through the facade: aSystemClass::getSerialNumber through aModule and aLink,
// over loopback TCP to the module peer, against a raw socket writing the same request bytes
// to the same peer and reading the same reply itself, once blocking and once spinning. The
// medians and the ratio to the faster floor are printed; the ratio is what the facade, the entity layer, the link thread, the posting and the
// inbound list cost over the wire's own round trip.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "PeerTcpListener.h"
#include "VoskBench.h"
#include "VoskPeer.h"
#include "VoskPeerEntities.h"
#include "aEntityClass.h"
#include "aLink.h"
#include "aModule.h"
#include "aSettings.h"

namespace {

using voskbench::kModule;
using voskbench::peer;

constexpr uint32_t kSerial = 0x1A2B3C4D;
// [4][3][system class, get serial number, index 0]
const uint8_t kRequest[] = {kModule, 3, 3, 0x49, 0x20};
// [4][7][3, 9, 0, four serial bytes]
constexpr size_t kReplySize = 9;
// Untimed exchanges before each side's measured ones.
constexpr int kWarmUp = 50;

testkit::VoskPeerEntities& entities()
{
    static testkit::VoskPeerEntities made(peer());
    return made;
}

voskbench::RawFloors gRaw;
double gEntityMedianUs = 0;
bool gFailed = false;

void BM_RawSocketSerialNumber(benchmark::State& state)
{
    const auto wait = static_cast<bench::RawWait>(state.range(0));
    const voskbench::RawSocket raw(state);
    if (!raw.connected()) {
        gFailed = true;
        return;
    }
    for (int i = 0; i < kWarmUp; ++i) {
        uint8_t reply[kReplySize];
        if (!voskbench::writeWhole(raw.fd(), kRequest, sizeof kRequest)) {
            break;
        }
        (void)bench::readRaw(wait, raw.fd(), reply, kReplySize, voskbench::kRawWaitMs);
    }
    gRaw.set(wait, voskbench::medianTime<std::micro>(state, "median_us", [&] {
        if (!voskbench::writeWhole(raw.fd(), kRequest, sizeof kRequest)) {
            state.SkipWithError("write failed");
            gFailed = true;
            return false;
        }
        uint8_t reply[kReplySize];
        if (!bench::readRaw(wait, raw.fd(), reply, kReplySize, voskbench::kRawWaitMs) || reply[2] != 3 || reply[3] != 9) {
            state.SkipWithError("no reply");
            gFailed = true;
            return false;
        }
        return true;
    }));
}

void BM_EntitySerialNumber(benchmark::State& state)
{
    testkit::PeerTcpListener tcp(peer());
    aSettings settings("bench-entity-no-such.cfg");
    const std::string port = std::to_string(tcp.port());
    if (settings.setKey("linktype", "ip") || settings.setKey("ip_address", "127.0.0.1") ||
        settings.setKey("ip_port", port.c_str()) || settings.setKey("timeout", "1000")) {
        state.SkipWithError("settings refused");
        gFailed = true;
        return;
    }
    aLink link(settings, "bench");
    aModule module(link, kModule);
    aSystemClass system;
    system.init(&module, 0);
    // The first exchanges pay for the connection settling (sync, first wake-ups): a short run
    // would measure them rather than the round trip.
    for (int i = 0; i < kWarmUp; ++i) {
        uint32_t serial = 0;
        (void)system.getSerialNumber(serial);
    }
    gEntityMedianUs = voskbench::medianTime<std::micro>(state, "median_us", [&] {
        uint32_t serial = 0;
        if (system.getSerialNumber(serial) != aErrNone || serial != kSerial) {
            state.SkipWithError("no serial number");
            gFailed = true;
            return false;
        }
        return true;
    });
}

BENCHMARK(BM_RawSocketSerialNumber)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_EntitySerialNumber)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    entities().setValue(3, 0, 9, kSerial, 4);
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    if (gRaw.faster() > 0 && gEntityMedianUs > 0) {
        std::printf("getSerialNumber median: entity %.1f us, raw socket %.1f us blocking, %.1f us spinning: "
                    "ratio to the faster %.2f (goal <= 1.5)\n",
                    gEntityMedianUs, gRaw.blocking, gRaw.spinning, gEntityMedianUs / gRaw.faster());
    }
    return gFailed ? 1 : 0;
}
