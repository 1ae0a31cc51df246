// The three machine states a benchmark measures in, one after the other in one run, and
// the command-line options that choose them. Free of the libraries measured, so that the
// link library's benchmarks and the framework's share it.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"

namespace bench {

// The three machine states a link benchmark measures everything in, one after the other
// in one run: an idle machine; the caller and the device's peer on one CPU; and busy loops
// beside them. Chosen by --pin_cpu=N (default 0), --load_loops=N (default 8) and
// --load_cpus=LIST (a list such as 6-7 or 2,5; default every CPU), which confines the
// loops, the caller and the peer in the loaded state.
enum class CpuState { Idle, Pinned, Loaded };
constexpr CpuState kCpuStates[] = {CpuState::Idle, CpuState::Pinned, CpuState::Loaded};

inline const char* stateName(CpuState state)
{
    switch (state) {
    case CpuState::Pinned:
        return "pinned";
    case CpuState::Loaded:
        return "loaded";
    default:
        return "idle";
    }
}

// Registers one benchmark a state, as "name/state", each run as fn(benchmark state, cpus),
// for as many iterations as the benchmark library finds enough, or for iterations.
template <class Fn>
void registerInStates(const std::string& name, Fn fn, benchmark::TimeUnit unit, int64_t iterations = 0)
{
    for (CpuState cpus : kCpuStates) {
        benchmark::internal::Benchmark* registered =
            benchmark::RegisterBenchmark((name + "/" + stateName(cpus)).c_str(), fn, cpus)->Unit(unit);
        if (iterations > 0) {
            registered->Iterations(iterations);
        }
    }
}

struct StateOptions {
    int pinCpu = 0;
    int loadLoops = 8;
    std::vector<int> loadCpus; // empty: every CPU
};

inline StateOptions& stateOptions()
{
    static StateOptions options;
    return options;
}

// "6-7", "2,5" or "0-3,6": the CPUs listed; empty when the text is not such a list.
inline std::vector<int> parseCpuList(const char* text)
{
    std::vector<int> cpus;
    const char* at = text;
    while (*at != '\0') {
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        if (end == at || first < 0 || first >= CPU_SETSIZE) {
            return {};
        }
        long last = first;
        at = end;
        if (*at == '-') {
            last = std::strtol(at + 1, &end, 10);
            if (end == at + 1 || last < first || last >= CPU_SETSIZE) {
                return {};
            }
            at = end;
        }
        for (long cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(static_cast<int>(cpu));
        }
        if (*at == ',') {
            ++at;
        } else if (*at != '\0') {
            return {};
        }
    }
    return cpus;
}

// Runs the benchmarks the command line selects (all by default); false when it holds an
// argument the benchmark library does not know or a state option it cannot read, or when
// a benchmark did not measure (see runFwBenchmarks). The state options and
// --idle_seconds=S (also BENCH_IDLE_SECONDS; default 0.2, kept within 0.01..600; read only
// when idleSeconds is given) are taken out first.
inline bool runBenchmarks(int argc, char** argv, double* idleSeconds = nullptr)
{
    if (idleSeconds != nullptr) {
        *idleSeconds = 0.2;
        if (const char* env = std::getenv("BENCH_IDLE_SECONDS")) {
            *idleSeconds = std::atof(env);
        }
    }
    StateOptions& options = stateOptions();
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const auto value = [&](const char* flag) -> const char* {
            const size_t n = std::strlen(flag);
            return std::strncmp(argv[i], flag, n) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = idleSeconds != nullptr ? value("--idle_seconds=") : nullptr) {
            *idleSeconds = std::atof(v);
        } else if (const char* pin = value("--pin_cpu=")) {
            const std::vector<int> cpus = parseCpuList(pin);
            if (cpus.size() != 1) {
                std::fprintf(stderr, "--pin_cpu takes one CPU number: %s\n", pin);
                return false;
            }
            options.pinCpu = cpus[0];
        } else if (const char* loops = value("--load_loops=")) {
            options.loadLoops = std::clamp(std::atoi(loops), 0, 256);
        } else if (const char* list = value("--load_cpus=")) {
            options.loadCpus = parseCpuList(list);
            if (options.loadCpus.empty()) {
                std::fprintf(stderr, "--load_cpus takes a list such as 6-7 or 2,5: %s\n", list);
                return false;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    if (idleSeconds != nullptr) {
        *idleSeconds = std::clamp(*idleSeconds, 0.01, 600.0);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr); // argv ends with a null, as main's does
    FwRatioReporter reporter;
    return runFwBenchmarks(count, args.data(), reporter);
}

// Sets the CPUs of every thread of a process (0: this one); threads it starts later
// inherit them from their starter.
inline void setProcessCpus(pid_t pid, const cpu_set_t& cpus)
{
    const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    if (DIR* tasks = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(tasks)) {
            const int tid = std::atoi(entry->d_name);
            if (tid > 0) {
                ::sched_setaffinity(tid, sizeof cpus, &cpus);
            }
        }
        ::closedir(tasks);
    }
}

inline cpu_set_t cpuSetOf(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

// The CPUs the run started with: the idle state's.
inline const cpu_set_t& startCpus()
{
    static const cpu_set_t cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ::sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    return cpus;
}

// A child process that ends when this one does (and in any case when killed).
inline void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// Puts this process and the peer in a state for as long as it lives: CPUs and busy loops.
class StateScope {
public:
    StateScope(CpuState state, pid_t peer) : mPeer(peer)
    {
        const StateOptions& options = stateOptions();
        cpu_set_t cpus = startCpus();
        if (state == CpuState::Pinned) {
            cpus = cpuSetOf({options.pinCpu});
        } else if (state == CpuState::Loaded && !options.loadCpus.empty()) {
            cpus = cpuSetOf(options.loadCpus);
        }
        apply(cpus);
        if (state == CpuState::Loaded) {
            for (int i = 0; i < options.loadLoops; ++i) {
                const pid_t loop = ::fork();
                if (loop == 0) {
                    dieWithParent();
                    ::sched_setaffinity(0, sizeof cpus, &cpus);
                    for (;;) {
                        asm volatile("" ::: "memory");
                    }
                }
                if (loop > 0) {
                    mLoops.push_back(loop);
                }
            }
        }
    }
    ~StateScope()
    {
        for (pid_t loop : mLoops) {
            ::kill(loop, SIGKILL);
        }
        for (pid_t loop : mLoops) {
            ::waitpid(loop, nullptr, 0);
        }
        apply(startCpus());
    }
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

private:
    void apply(const cpu_set_t& cpus) const
    {
        setProcessCpus(0, cpus);
        if (mPeer > 0) {
            setProcessCpus(mPeer, cpus);
        }
    }

    pid_t mPeer;
    std::vector<pid_t> mLoops;
};

} // namespace bench
