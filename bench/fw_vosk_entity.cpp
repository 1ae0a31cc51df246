// An entity get through the facade: aSystemClass::getSerialNumber through aModule and aLink,
// over loopback TCP to the module peer, against a blocking socket writing the same request
// bytes to the same peer and reading the same reply itself. Both medians and their ratio are
// printed; the ratio is what the facade, the entity layer, the link thread, the posting and the
// inbound list cost over the wire's own round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "PeerTcpListener.h"
#include "VoskPeer.h"
#include "VoskPeerEntities.h"
#include "aEntityClass.h"
#include "aLink.h"
#include "aModule.h"
#include "aSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 4;
constexpr uint32_t kSerial = 0x1A2B3C4D;
// [4][3][system class, get serial number, index 0]
const uint8_t kRequest[] = {kModule, 3, 3, 0x49, 0x20};
// [4][7][3, 9, 0, four serial bytes]
constexpr size_t kReplySize = 9;
// Untimed exchanges before each side's measured ones.
constexpr int kWarmUp = 50;

testkit::VoskPeer& peer()
{
    static testkit::VoskPeer made(kModule);
    return made;
}

testkit::VoskPeerEntities& entities()
{
    static testkit::VoskPeerEntities made(peer());
    return made;
}

double median(std::vector<double> samples)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double gRawMedianUs = 0;
double gEntityMedianUs = 0;
bool gFailed = false;

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_RawSocketSerialNumber(benchmark::State& state)
{
    testkit::PeerTcpListener tcp(peer());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(tcp.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        state.SkipWithError("connect failed");
        gFailed = true;
        close(fd);
        return;
    }
    for (int i = 0; i < kWarmUp; ++i) {
        uint8_t reply[kReplySize];
        if (write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) {
            break;
        }
        size_t got = 0;
        while (got < kReplySize) {
            const ssize_t n = read(fd, reply + got, kReplySize - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) {
            state.SkipWithError("write failed");
            gFailed = true;
            break;
        }
        uint8_t reply[kReplySize];
        size_t got = 0;
        while (got < kReplySize) {
            const ssize_t n = read(fd, reply + got, kReplySize - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got != kReplySize || reply[2] != 3 || reply[3] != 9) {
            state.SkipWithError("no reply");
            gFailed = true;
            break;
        }
        samples.push_back(microsecondsSince(start));
    }
    close(fd);
    gRawMedianUs = median(samples);
    state.counters["median_us"] = gRawMedianUs;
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
    std::vector<double> samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        uint32_t serial = 0;
        if (system.getSerialNumber(serial) != aErrNone || serial != kSerial) {
            state.SkipWithError("no serial number");
            gFailed = true;
            break;
        }
        samples.push_back(microsecondsSince(start));
    }
    gEntityMedianUs = median(samples);
    state.counters["median_us"] = gEntityMedianUs;
}

BENCHMARK(BM_RawSocketSerialNumber)->UseRealTime();
BENCHMARK(BM_EntitySerialNumber)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    entities().setValue(3, 0, 9, kSerial, 4);
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    if (gRawMedianUs > 0 && gEntityMedianUs > 0) {
        std::printf("getSerialNumber median: entity %.1f us, raw socket %.1f us: ratio %.2f (goal <= 1.5)\n",
                    gEntityMedianUs, gRawMedianUs, gEntityMedianUs / gRawMedianUs);
    }
    return gFailed ? 1 : 0;
}
