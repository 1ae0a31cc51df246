// An entity get through the facade: aSystemClass::getSerialNumber through aModule and aLink,
// over loopback TCP to a module peer, against a raw socket writing the same request bytes to
// the same peer and reading the same reply itself, once blocking and once spinning, the three
// timed in turns. The medians and the ratio to the faster floor are printed; the ratio is
// what the facade, the entity layer, the link thread, the posting and the inbound list cost
// over the wire's own round trip.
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

voskbench::TurnMedians gTurns;
bool gFailed = false;

// A raw serial number get on the floor's socket, waiting for the reply as told.
bool rawSerialNumber(int fd, bench::RawWait wait)
{
    if (!voskbench::writeWhole(fd, kRequest, sizeof kRequest)) {
        return false;
    }
    uint8_t reply[kReplySize];
    return bench::readRaw(wait, fd, reply, kReplySize, voskbench::kRawWaitMs) && reply[2] == 3 && reply[3] == 9;
}

void BM_EntitySerialNumber(benchmark::State& state)
{
    testkit::PeerTcpListener tcp(peer(), voskbench::kTurnConnections);
    const voskbench::RawSocket raw(state, tcp);
    aSettings settings("bench-entity-no-such.cfg");
    const std::string port = std::to_string(tcp.port());
    if (!raw.connected() || settings.setKey("linktype", "ip") || settings.setKey("ip_address", "127.0.0.1") ||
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
        (void)rawSerialNumber(raw.fd(), bench::RawWait::Blocking);
    }
    gTurns = voskbench::timeInTurns(state, [&](voskbench::Side side) {
        if (side == voskbench::Side::Measured) {
            uint32_t serial = 0;
            if (system.getSerialNumber(serial) != aErrNone || serial != kSerial) {
                state.SkipWithError("no serial number");
                gFailed = true;
                return false;
            }
            return true;
        }
        if (!rawSerialNumber(raw.fd(), side == voskbench::Side::Spinning ? bench::RawWait::Spinning
                                                                          : bench::RawWait::Blocking)) {
            state.SkipWithError("no raw reply");
            gFailed = true;
            return false;
        }
        return true;
    });
}

BENCHMARK(BM_EntitySerialNumber)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    entities().setValue(3, 0, 9, kSerial, 4);
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    if (gTurns.raw.faster() > 0 && gTurns.measured > 0) {
        std::printf("getSerialNumber median: entity %.1f us, raw socket %.1f us blocking, %.1f us spinning, "
                    "timed in turns: ratio to the faster %.2f (goal <= 1.5)\n",
                    gTurns.measured, gTurns.raw.blocking, gTurns.raw.spinning, gTurns.measured / gTurns.raw.faster());
    }
    return gFailed ? 1 : 0;
}
