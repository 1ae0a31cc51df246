// What every link benchmark here shares: timing an iteration, the median of the timings,
// the processor time of threads and of the whole process, the raw floor each is measured
// against (a socket with Nagle off, talking to the emulated device's TCP listener byte for
// byte, once blocking in poll and once spinning on a non-blocking read), the peer process
// that plays the device, and the Module measured against it. The link and its floors are
// timed in turns (Turns.h), in each of the three machine states (States.h).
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
#include "States.h"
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
