// The HTTP client fetching one large file from nginx on loopback into an acpTypedData (a new
// request, so a new connection, each time), against curl fetching the same file to /dev/null
// (its own time_total, so its start-up is not counted); the client also into one acpTypedData
// reused for every download. Same run, medians of 7 of 256 MiB;
// a quick run (--benchmark_min_time below 0.5, as in the CI's single pass) takes 3 of 16 MiB.
// Without nginx or curl it says why and measures nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "NginxFixture.h"
#include "ProcessRunner.h"
#include "acpHTTPRequest.h"
#include "acpTypedData.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t sSize = 256u << 20;
int sRuns = 7;
std::string sUrl;
std::string sCurl;
std::vector<double> sClientSeconds;
std::vector<double> sReusedSeconds;
std::vector<double> sCurlSeconds;

std::string findCurl()
{
    for (const char* path : {"/usr/bin/curl", "/usr/local/bin/curl", "/bin/curl"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

void BM_CurlToDevNull(benchmark::State& state)
{
    for (auto _ : state) {
        testkit::ProcessOptions options;
        options.timeoutMs = 120000;
        const testkit::ProcessResult run =
            testkit::runProcess({sCurl, "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", sUrl}, options);
        unsigned long long bytes = 0;
        double seconds = 0;
        if (run.exitCode != 0 || std::sscanf(run.out.c_str(), "%llu %lf", &bytes, &seconds) != 2 || bytes != sSize) {
            state.SkipWithError(("curl failed: " + run.out + run.err).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        sCurlSeconds.push_back(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sSize));
}

// state.range(0): 0 for a new acpTypedData each time (its memory comes fresh from the system,
// so every page is faulted in and zeroed), 1 for one acpTypedData reused (a host downloading
// again and again into the same block).
void BM_ClientDownload(benchmark::State& state)
{
    const bool reused = state.range(0) != 0;
    acpTypedData kept;
    for (auto _ : state) {
        const auto start = Clock::now();
        acpHTTPRequest request(acpString(sUrl.c_str()), "GET", nullptr, nullptr, false);
        acpTypedData fresh;
        acpTypedData& body = reused ? kept : fresh;
        int status = 0;
        const aErr code = request.sendRequest(&body, nullptr, &status);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        size_t length = 0;
        body.getData(nullptr, &length);
        if (code != aErrNone || status != 200 || length != sSize) {
            state.SkipWithError("the client's download failed");
            break;
        }
        state.SetIterationTime(seconds);
        (reused ? sReusedSeconds : sClientSeconds).push_back(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sSize));
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::minTimeBelow(argc, argv, 0.5)) {
        sSize = 16u << 20;
        sRuns = 3;
    }
    sCurl = findCurl();
    if (sCurl.empty()) {
        std::fprintf(stderr, "bench_http_download: curl is not installed (scripts/setup.sh installs it); nothing measured\n");
        return 1;
    }
    auto nginx = std::make_unique<testkit::fw::NginxFixture>(1);
    nginx->addPatternFile("large.bin", sSize);
    if (!nginx->start()) {
        std::fprintf(stderr, "bench_http_download: nginx is not available (%s); nothing measured\n", nginx->whyNot().c_str());
        return 1;
    }
    sUrl = nginx->url("/large.bin");
    std::printf("bench_http_download: %zu MiB from nginx on loopback, %d runs each%s\n", sSize >> 20, sRuns,
                sRuns < 7 ? " (quick run: a smaller file and fewer runs)" : "");

    benchmark::RegisterBenchmark("BM_CurlToDevNull", BM_CurlToDevNull)
        ->Iterations(sRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ClientDownload", BM_ClientDownload)
        ->Arg(0)
        ->Arg(1)
        ->Iterations(sRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    nginx.reset();

    const double floor = bench::median(sCurlSeconds);
    const double client = bench::median(sClientSeconds);
    const double reused = bench::median(sReusedSeconds);
    if (client > 0 && floor > 0) {
        std::printf("download of %zu MiB into a new acpTypedData: median %.1f ms; curl to /dev/null: median %.1f ms; "
                    "ratio %.2f (goal <= 1.2)\n",
                    sSize >> 20, client * 1000, floor * 1000, client / floor);
    }
    if (reused > 0 && floor > 0) {
        std::printf("download of %zu MiB into a reused acpTypedData: median %.1f ms; ratio %.2f to curl\n",
                    sSize >> 20, reused * 1000, reused / floor);
    }
    return 0;
}
