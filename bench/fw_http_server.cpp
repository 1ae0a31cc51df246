// The HTTP server under wrk (4 threads, 64 kept connections) while a derived server answers a
// 1 KiB body from memory. Floor: nginx, a worker per core, answering the same body from memory
// (a return in its configuration, no file read), measured the same way in the same run. The
// two take turns, a 1 s wrk run each, for 3 rounds (1 in the short mode of
// --benchmark_min_time below 0.5), each round starting with the other one: what the machine
// gives changes from one second to the next, and sides measured one after the other caught
// different machines. Any run with a socket error or a status other than 2xx fails. Prints
// the requests per second of both and the ratio (goal: at least 1.0). Without wrk or nginx it
// says why and fails.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "NginxFixture.h"
#include "ProcessRunner.h"
#include "acpHTTPServer.h"
#include "acpHTTPServerInternal.h"

namespace {

constexpr unsigned long kLoopback = 0x7F000001ul;
const std::string kFile(1024, 'f');
const char* const kWrk = "/usr/bin/wrk";
constexpr int kSeconds = 1;
int sRounds = 3;

class FileServer : public acpHTTPServer {
public:
    FileServer() : acpHTTPServer(nullptr, kLoopback, 0, 256)
    {
        // The body is ready before the accept loop next takes the lock.
        (void)acpHTTPServerInternal::connections(*this);
    }
    ~FileServer() override { stop(); }

    int handleHTTPRequest(const char* uri, request& req) override
    {
        (void)uri;
        req.replyHeader(200, 0, static_cast<uint32_t>(kFile.size()), false);
        req.reply(reinterpret_cast<uint8_t*>(const_cast<char*>(kFile.data())), static_cast<uint32_t>(kFile.size()));
        return 0;
    }
};

struct WrkRun {
    double requestsPerSecond = 0;
    std::string error;
};

WrkRun runWrk(const std::string& url)
{
    WrkRun run;
    testkit::ProcessOptions options;
    options.merged = true;
    options.timeoutMs = (kSeconds + 20) * 1000;
    const testkit::ProcessResult result =
        testkit::runProcess({kWrk, "-t4", "-c64", "-d" + std::to_string(kSeconds) + "s", url}, options);
    if (result.exitCode != 0) {
        run.error = "wrk failed: " + result.out;
        return run;
    }
    if (result.out.find("Socket errors") != std::string::npos || result.out.find("Non-2xx") != std::string::npos) {
        run.error = "wrk saw errors: " + result.out;
        return run;
    }
    const size_t at = result.out.find("Requests/sec:");
    if (at == std::string::npos) {
        run.error = "no Requests/sec in wrk's output: " + result.out;
        return run;
    }
    run.requestsPerSecond = std::strtod(result.out.c_str() + at + 13, nullptr);
    return run;
}

double sServerRate = 0;
double sNginxRate = 0;
std::unique_ptr<testkit::fw::NginxFixture> sNginx;

// The rounds of turns; the time of one iteration is the time of one request to our server.
void BM_http_server_against_nginx(benchmark::State& state)
{
    FileServer server;
    if (acpHTTPServerInternal::port(server) == 0) {
        state.SkipWithError("the server did not listen");
        return;
    }
    const std::string urls[2] = {
        "http://127.0.0.1:" + std::to_string(acpHTTPServerInternal::port(server)) + "/file.html",
        sNginx->url("/file.html")};
    for (auto _ : state) {
        double sum[2] = {};
        for (int round = 0; round < sRounds; ++round) {
            for (int k = 0; k < 2; ++k) {
                const int side = (round + k) % 2;
                const WrkRun run = runWrk(urls[side]);
                if (!run.error.empty()) {
                    state.SkipWithError(((side == 0 ? "server: " : "nginx: ") + run.error).c_str());
                    return;
                }
                sum[side] += run.requestsPerSecond;
            }
        }
        // Runs of equal length: the mean of their rates is the rate over all of them.
        sServerRate = sum[0] / sRounds;
        sNginxRate = sum[1] / sRounds;
        state.SetIterationTime(1.0 / sServerRate);
    }
    state.counters["requests_per_s"] = sServerRate;
    state.counters["nginx_requests_per_s"] = sNginxRate;
}

}  // namespace

int main(int argc, char** argv)
{
    if (bench::minTimeBelow(argc, argv, 0.5)) {
        sRounds = 1;
    }
    if (access(kWrk, X_OK) != 0) {
        std::fprintf(stderr, "bench_http_server: wrk is not installed (%s); nothing measured\n", kWrk);
        return 1;
    }
    sNginx = std::make_unique<testkit::fw::NginxFixture>(0);
    sNginx->addMemoryBody("/file.html", kFile);
    if (!sNginx->start()) {
        std::fprintf(stderr, "bench_http_server: nginx is not available (%s); nothing measured\n", sNginx->whyNot().c_str());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_http_server_against_nginx", BM_http_server_against_nginx)
        ->Iterations(1)
        ->UseManualTime();
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    sNginx.reset();
    if (sServerRate <= 0 || sNginxRate <= 0) {
        std::fprintf(stderr, "bench_http_server: nothing measured\n");
        return 1;
    }
    std::printf("http server %.0f requests/s, nginx %.0f requests/s, in turns: ratio %.2f (goal >= 1.0)\n",
                sServerRate, sNginxRate, sServerRate / sNginxRate);
    return 0;
}
