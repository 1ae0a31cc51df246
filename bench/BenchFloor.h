// What every benchmark here shares: timing an iteration, the median of the timings, the
// processor time of threads and of the whole process, the raw floor each is measured
// against (a blocking socket with Nagle off, talking to the emulated device's TCP listener
// byte for byte), and the Module measured against it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "EmulatorScript.h"
#include "EmulatorTcpListener.h"
#include "Module.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Timings of one benchmark, in whatever unit it records them.
struct Samples {
    std::vector<double> values;
    double median() const
    {
        if (values.empty()) {
            return 0;
        }
        std::vector<double> sorted = values;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// Runs the benchmarks the command line selects (all by default); false when it holds an
// argument the benchmark library does not know.
inline bool runBenchmarks(int* argc, char** argv)
{
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// runBenchmarks for a benchmark with an idle measurement: its length in seconds comes from
// BENCH_IDLE_SECONDS or --idle_seconds=S (taken out of the arguments), default 0.2, kept
// within 0.01..600.
inline bool runBenchmarksWithIdle(int argc, char** argv, double* idleSeconds)
{
    *idleSeconds = 0.2;
    if (const char* env = std::getenv("BENCH_IDLE_SECONDS")) {
        *idleSeconds = std::atof(env);
    }
    std::vector<char*> args;
    const std::string flag = "--idle_seconds=";
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) {
            *idleSeconds = std::atof(argv[i] + flag.size());
        } else {
            args.push_back(argv[i]);
        }
    }
    *idleSeconds = std::clamp(*idleSeconds, 0.01, 600.0);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr); // argv ends with a null, as main's does
    return runBenchmarks(&count, args.data());
}

inline double microsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The threads of this process, for telling apart those a new object started.
inline std::set<int> threadIds()
{
    std::set<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0) {
                ids.insert(tid);
            }
        }
        ::closedir(dir);
    }
    return ids;
}

// The processor time a thread of this process has used, through its per-thread clock.
inline double threadCpuSeconds(int tid)
{
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double processCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A blocking socket connected to the listener with Nagle off, so each request leaves at
// once; -1 when it cannot connect.
inline int connectRaw(const testkit::EmulatorTcpListener& listener)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port());
    to.sin_addr.s_addr = listener.address();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads n bytes, waiting at most waitMs for each piece; false on silence or a closed socket.
inline bool readExactly(int fd, uint8_t* into, size_t n, int waitMs)
{
    size_t got = 0;
    while (got < n) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, waitMs) <= 0) {
            return false;
        }
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// Connects the module to the listener directly, the way the program connects: no sharing
// server and no fall-back, so nothing but the device's own link is measured.
inline bool connectModule(Quorvane::Morvellan::Module& module, const testkit::EmulatorTcpListener& listener)
{
    Quorvane::Morvellan::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    return module.connectFromSpec(testkit::tcpSpec(listener)) == aErrNone;
}

} // namespace bench
