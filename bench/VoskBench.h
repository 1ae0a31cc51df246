// What the device connection's benchmarks share: the module peer they talk to, timing their
// iterations and the median of the timings, and the raw floors each is measured against: a
// socket with Nagle off writing the peer's requests itself and reading its replies, once
// blocking in poll and once spinning on a read that never blocks. The device connection may
// wait either way, so its figure is divided by the faster of the two.
//
// The measured side and the floors are timed in short turns, round after round (Turns.h).
// All sides talk to the one peer, each on its own connection to the peer's one listener: the
// same peer threads answer them all, wherever the scheduler put those.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ratio>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "RawRead.h"
#include "Turns.h"
#include "PeerTcpListener.h"
#include "VoskPeer.h"

namespace voskbench {

using bench::Clock;

// The address the peer answers as, in every benchmark here.
constexpr uint8_t kModule = 4;

// The VAL_GET the round-trip and notification benchmarks exchange: the module's value
// kValIndex (two bytes, set on a peer by setUpVal), asked for raw by kValRequest; the raw
// reply is kValReplySize bytes: [4][4][0x82, index, value in 2 bytes].
constexpr uint8_t kValIndex = 1;
inline constexpr uint8_t kValRequest[] = {kModule, 2, 0x11, kValIndex};
constexpr size_t kValReplySize = 6;

inline void setUpVal(testkit::VoskPeer& on)
{
    on.module(kModule).setVal(kValIndex, 0x1234, 2);
}

// The module peer every side talks to, made on first use and kept for the whole run; each
// benchmark opens its own listener on it.
inline testkit::VoskPeer& peer()
{
    static testkit::VoskPeer made(kModule);
    return made;
}

// Connections a listener shared by the sides timed in turns takes: the measured side's and
// the raw floors' one.
constexpr size_t kTurnConnections = 2;

using bench::median;

inline double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the benchmark's iterations, timing each call of exchange, and returns the median of the
// timings in Unit (std::micro: microseconds), which is also the benchmark's counter. exchange
// returns false, after skipping the benchmark with its error, to end the run; that call is not
// counted.
template <class Unit, class Exchange>
double medianTime(benchmark::State& state, const char* counter, Exchange exchange)
{
    std::vector<double> samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!exchange()) {
            break;
        }
        samples.push_back(std::chrono::duration<double, Unit>(Clock::now() - start).count());
    }
    const double result = median(samples);
    state.counters[counter] = result;
    return result;
}

// A blocking socket connected to the peer's loopback port, with Nagle off so each request
// leaves at once and reads that give up after 2 s so a silent peer cannot hang the run; -1
// when it cannot connect.
inline int connectRaw(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes the bytes in one write; false when the socket took fewer.
inline bool writeWhole(int fd, const uint8_t* bytes, size_t count)
{
    return write(fd, bytes, count) == static_cast<ssize_t>(count);
}

// How long a raw floor waits for each piece of a reply.
constexpr int kRawWaitMs = 2000;

// The two raw floors' medians of one run; the faster one is the floor.
struct RawFloors {
    double blocking = 0;
    double spinning = 0;
    void set(bench::RawWait wait, double value) { (wait == bench::RawWait::Spinning ? spinning : blocking) = value; }
    // 0 until both were measured.
    double faster() const { return blocking > 0 && spinning > 0 ? std::min(blocking, spinning) : 0; }
};

// The sides timed in turns: the code measured, then its raw floors.
enum class Side { Measured, Blocking, Spinning };
constexpr Side kSides[] = {Side::Measured, Side::Blocking, Side::Spinning};

// The medians of a run timed in turns, in microseconds; 0 for a side never timed.
struct TurnMedians {
    double measured = 0;
    RawFloors raw;
};

// Runs the benchmark's iterations, each a turn of every side: bench::kTurnLength exchanges
// of each, timed one by one (bench::timeInTurns). exchange(side) returns false, after
// skipping the benchmark with its error, to end the run; that round is not counted.
template <class Exchange>
TurnMedians timeInTurns(benchmark::State& state, Exchange exchange)
{
    std::vector<double> samples[3];
    bench::timeInTurns<3>(state, {&samples[0], &samples[1], &samples[2]}, bench::kTurnLength,
                          [&](size_t side) { return exchange(kSides[side]); });
    TurnMedians medians;
    medians.measured = median(samples[0]);
    medians.raw.blocking = median(samples[1]);
    medians.raw.spinning = median(samples[2]);
    state.counters["measured_us"] = medians.measured;
    state.counters["blocking_us"] = medians.raw.blocking;
    state.counters["spinning_us"] = medians.raw.spinning;
    return medians;
}

// A raw floor's socket for one benchmark: connected through connectRaw to a listener of its
// own on a peer, or to one shared with the measured side, and closed before its own listener
// goes. One that cannot connect skips the benchmark with "connect failed".
class RawSocket {
public:
    RawSocket(benchmark::State& state, testkit::VoskPeer& to) : m_own(std::in_place, to)
    {
        connect(state, m_own->port());
    }
    RawSocket(benchmark::State& state, const testkit::PeerTcpListener& shared) { connect(state, shared.port()); }
    ~RawSocket()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    void connect(benchmark::State& state, uint16_t port)
    {
        m_fd = connectRaw(port);
        if (m_fd < 0) {
            state.SkipWithError("connect failed");
        }
    }

    std::optional<testkit::PeerTcpListener> m_own;
    int m_fd = -1;
};

}  // namespace voskbench
