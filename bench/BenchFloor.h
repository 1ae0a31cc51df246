// What every link benchmark here shares: timing an iteration, the median of the timings,
// the processor time of threads and of the whole process, the raw floor each is measured
// against (a socket with Nagle off, talking to the emulated device's TCP listener byte for
// byte, once blocking in poll and once spinning on a non-blocking read), the peer process
// that plays the device, the three machine states a link is measured in, and the Module
// measured against it. The link and its floors are timed in turns (Turns.h).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "RawRead.h"
#include "Turns.h"
#include "aLinkSpec.h"
#include "Module.h"

namespace bench {

// Timings of one benchmark, in whatever unit it records them.
struct Samples {
    std::vector<double> values;
    double median() const { return bench::median(values); }
};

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

// A blocking socket connected to the device with Nagle off, so each request leaves at
// once; -1 when it cannot connect.
inline int connectRaw(uint32_t address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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

// The raw floors' socket to the device for one benchmark (connectRaw), closed with it; one
// that cannot connect skips the benchmark with its error.
class FloorSocket {
public:
    FloorSocket(benchmark::State& state, uint32_t address, uint16_t port) : mFd(connectRaw(address, port))
    {
        if (mFd < 0) {
            state.SkipWithError("cannot connect the raw floors to the emulated device");
        }
    }
    ~FloorSocket()
    {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    FloorSocket(const FloorSocket&) = delete;
    FloorSocket& operator=(const FloorSocket&) = delete;

    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }

private:
    int mFd;
};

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

// The device's peer in a process of its own, so the link, the floors and the peer compete
// for CPUs as a host program and a device would. The child calls make(), which builds the
// peer and returns its TCP port and a control function, sends the port, then answers each
// control byte the parent sends with the function's 64-bit result, until the parent closes
// its end. Make it before this process starts any thread.
class PeerProcess {
public:
    using Control = std::function<uint64_t(char)>;
    using Make = std::function<uint16_t(Control*)>;

    explicit PeerProcess(const Make& make)
    {
        startCpus();
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return;
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::close(ends[0]);
            dieWithParent();
            serve(ends[1], make);
        }
        ::close(ends[1]);
        if (mPid < 0) {
            ::close(ends[0]);
            return;
        }
        mControl = ends[0];
        uint16_t port = 0;
        if (readExactly(mControl, reinterpret_cast<uint8_t*>(&port), sizeof port, 10000)) {
            mPort = port;
        }
    }
    ~PeerProcess()
    {
        if (mControl >= 0) {
            ::close(mControl);
        }
        if (mPid > 0) {
            // It ends when its control socket closes; a peer that does not is ended.
            for (int i = 0; i < 200 && ::waitpid(mPid, nullptr, WNOHANG) == 0; ++i) {
                ::usleep(10000);
            }
            if (::waitpid(mPid, nullptr, WNOHANG) == 0) {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, nullptr, 0);
            }
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return mPid; }
    uint16_t port() const { return mPort; }
    uint32_t address() const { return htonl(INADDR_LOOPBACK); }

    // Asks the peer's control function; 0 when the peer does not answer.
    uint64_t ask(char what) const
    {
        uint64_t answer = 0;
        if (mControl < 0 || ::send(mControl, &what, 1, MSG_NOSIGNAL) != 1 ||
            !readExactly(mControl, reinterpret_cast<uint8_t*>(&answer), sizeof answer, 10000)) {
            return 0;
        }
        return answer;
    }

private:
    [[noreturn]] static void serve(int control, const Make& make)
    {
        Control answer;
        const uint16_t port = make(&answer);
        if (::send(control, &port, sizeof port, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof port)) {
            char what = 0;
            while (::read(control, &what, 1) == 1) {
                const uint64_t result = answer ? answer(what) : 0;
                if (::send(control, &result, sizeof result, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof result)) {
                    break;
                }
            }
        }
        ::_exit(0); // no static destructors: the peer's threads still run
    }

    pid_t mPid = -1;
    int mControl = -1;
    uint16_t mPort = 0;
};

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

// Timings by state, of one thing measured.
using StateSamples = std::map<CpuState, Samples>;

// One line per state measured: the median of what is measured against the faster of the
// two raw floors (medians scaled by scale into unit). A state that a filter left out prints
// nothing; false, said in its line, when a state has only some of the three: the faster
// floor is no floor unless both measured.
inline bool printAgainstFloors(const char* what, const StateSamples& measured, const StateSamples& blocking,
                               const StateSamples& spinning, double goal, const char* unit = "us",
                               double scale = 1)
{
    bool whole = true;
    for (CpuState state : kCpuStates) {
        const auto median = [state](const StateSamples& samples) {
            const auto found = samples.find(state);
            return found == samples.end() ? 0.0 : found->second.median();
        };
        const double m = median(measured);
        const double b = median(blocking);
        const double sp = median(spinning);
        if (m <= 0 && b <= 0 && sp <= 0) {
            continue;
        }
        if (m <= 0 || b <= 0 || sp <= 0) {
            std::printf("%-7s %s: no ratio, not measured:%s%s%s\n", stateName(state), what,
                        m <= 0 ? " itself" : "", b <= 0 ? " blocking floor" : "", sp <= 0 ? " spinning floor" : "");
            whole = false;
            continue;
        }
        const double floor = std::min(b, sp);
        std::printf("%-7s %s %.1f %s, raw floor blocking %.1f / spinning %.1f %s, ratio to the faster %.2f (goal <= %.1f)\n",
                    stateName(state), what, m * scale, unit, b * scale, sp * scale, unit, m / floor, goal);
    }
    return whole;
}

// Times a link benchmark's sides in turns (timeInTurns) in one state: the Measured sides
// it measures, measure(side) for side 0 up to Measured - 1, into *measured[side], then its
// two raw floors, raw(wait), into floors[wait]. measure returns false, after skipping the
// benchmark with its error, to end the run; a raw floor that gets no reply ends it so too.
template <size_t Measured, class Measure, class Raw, class Around = NothingAround>
bool timeAgainstFloors(benchmark::State& state, CpuState cpus, const std::array<StateSamples*, Measured>& measured,
                       std::map<RawWait, StateSamples>& floors, size_t turnLength, Measure measure, Raw raw,
                       Around around = {})
{
    std::array<std::vector<double>*, Measured + 2> samples{};
    for (size_t side = 0; side < Measured; ++side) {
        samples[side] = &(*measured[side])[cpus].values;
    }
    samples[Measured] = &floors[RawWait::Blocking][cpus].values;
    samples[Measured + 1] = &floors[RawWait::Spinning][cpus].values;
    return timeInTurns<Measured + 2>(
        state, samples, turnLength,
        [&](size_t side) {
            if (side < Measured) {
                return static_cast<bool>(measure(side));
            }
            const RawWait wait = side == Measured ? RawWait::Blocking : RawWait::Spinning;
            if (raw(wait)) {
                return true;
            }
            state.SkipWithError(wait == RawWait::Spinning ? "no reply on the spinning raw floor"
                                                          : "no reply on the blocking raw floor");
            return false;
        },
        around);
}

// Connects the module to the device's TCP listener directly, the way the program connects:
// no sharing server and no fall-back, so nothing but the device's own link is measured.
inline bool connectModule(Quorvane::Morvellan::Module& module, uint32_t address, uint16_t port)
{
    Quorvane::Morvellan::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.address = address;
    spec.port = port;
    return module.connectFromSpec(spec) == aErrNone;
}

} // namespace bench
