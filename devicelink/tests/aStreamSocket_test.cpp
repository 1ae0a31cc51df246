#include "aError.h"
#include "aStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListen.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A TCP listener on 127.0.0.1 at a port the system picks: the far end of the stream.
class Listener {
public:
    explicit Listener(int backlog = 8)
    {
        m_fd = testkit::listenOnLoopback(backlog, m_port, kLoopback);
        if (m_fd < 0) {
            ADD_FAILURE() << "listener setup failed";
        }
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return m_port; }

    // The next connection, or -1 when none came within timeoutMs.
    int accept(int timeoutMs = 2000)
    {
        pollfd wait{m_fd, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1) {
            return -1;
        }
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            m_accepted.push_back(fd);
        }
        return fd;
    }

    // Ends an accepted connection in order, as a device that shuts down would.
    void end(int fd)
    {
        ::close(fd);
        std::erase(m_accepted, fd);
    }

    // Ends an accepted connection with a reset, as a crashed or rebooted device would.
    void reset(int fd)
    {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        std::erase(m_accepted, fd);
    }

    void close()
    {
        for (int fd : m_accepted) {
            ::close(fd);
        }
        m_accepted.clear();
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_accepted;
};

// Up to count bytes from fd, waiting at most timeoutMs in all.
std::string receive(int fd, size_t count, int timeoutMs = 2000)
{
    std::string got;
    const auto start = Clock::now();
    while (got.size() < count && msSince(start) < timeoutMs) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 20) != 1) {
            continue;
        }
        char buf[256];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - got.size()), 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads count bytes from the stream within timeoutMs; what arrived, and the last
// result other than aErrNotReady.
struct StreamRead {
    std::string data;
    aErr last = aErrNone;
};

StreamRead readStream(aStream stream, size_t count, int timeoutMs = 2000)
{
    StreamRead out;
    const auto start = Clock::now();
    while (out.data.size() < count && msSince(start) < timeoutMs) {
        char byte = 0;
        const aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone) {
            out.data += byte;
        } else if (err != aErrNotReady) {
            out.last = err;
            break;
        }
    }
    return out;
}

class aStreamSocketTest : public testing::Test {
protected:
    void connect()
    {
        ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override
    {
        if (stream != nullptr) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }

    Listener listener;
    aStream stream = nullptr;
    int peer = -1;
};

TEST_F(aStreamSocketTest, BytesFlowBothWaysAndAWriteLeavesWhole)
{
    connect();
    ASSERT_EQ(::send(peer, "xyz", 3, 0), 3);
    StreamRead in = readStream(stream, 3);
    EXPECT_EQ(in.data, "xyz");

    EXPECT_EQ(aStream_Write(stream, "hello", 5), aErrNone);
    EXPECT_EQ(aStream_Write(stream, "!", 1), aErrNone);
    EXPECT_EQ(receive(peer, 6), "hello!");

    // A large block that cannot all sit in the socket buffers at once still goes out
    // whole while the peer keeps reading.
    const std::string block(4 << 20, 'b');
    std::string arrived;
    std::thread reader([&] { arrived = receive(peer, block.size(), 10000); });
    EXPECT_EQ(aStream_Write(stream, block.data(), block.size()), aErrNone);
    reader.join();
    EXPECT_EQ(arrived.size(), block.size());
}

// Input is taken from the socket in blocks and handed out a byte at a time: however the
// bytes are grouped on arrival, every one comes out once, in order.
TEST_F(aStreamSocketTest, BytesArrivingTogetherComeOutOneByOneInOrder)
{
    const std::string twoPackets = {'\x02', '\x02', '\x30', '\x01', '\x02', '\x02', '\x30', '\x02'};
    std::string large(1000, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7 % 251);
    }
    const struct {
        const char* label;
        std::vector<std::string> segments;  // sent one after another
        size_t readBetween;                 // bytes taken before each later segment is sent
    } cases[] = {
        {"two packets in one segment", {twoPackets}, 0},
        {"more than one receive fills in one segment", {large}, 0},
        {"a segment arriving while earlier bytes wait", {"abc", "def", "ghi"}, 1},
        {"a segment arriving once earlier bytes are taken", {"abc", "def"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Listener far;
        aStream s = nullptr;
        ASSERT_EQ(aStream_CreateSocket(kLoopback, far.port(), &s), aErrNone);
        const int fd = far.accept();
        ASSERT_GE(fd, 0);
        std::string expected;
        std::string got;
        for (size_t i = 0; i < c.segments.size(); ++i) {
            const std::string& segment = c.segments[i];
            ASSERT_EQ(::send(fd, segment.data(), segment.size(), 0), static_cast<ssize_t>(segment.size()));
            expected += segment;
            if (i + 1 < c.segments.size() && c.readBetween > 0) {
                // Let the segment arrive whole, so one receive takes all of it.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                got += readStream(s, c.readBetween).data;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const StreamRead rest = readStream(s, expected.size() - got.size());
        got += rest.data;
        EXPECT_EQ(rest.last, aErrNone);
        EXPECT_EQ(got, expected);
        char byte = 0;
        EXPECT_EQ(aStream_Read(s, &byte, 1), aErrNotReady) << "a byte came out twice";
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

// What a peer sent before it went away is still the link's to read; only then is the
// connection found lost.
TEST_F(aStreamSocketTest, PeerThatClosesAfterSendingHasItsBytesReadFirst)
{
    const struct {
        const char* label;
        bool fullClose;      // close rather than end the sending side only
        bool listenerStays;  // else the reconnect fails
    } cases[] = {
        {"write side ended, listener there: reconnected", false, true},
        {"closed, listener there: reconnected", true, true},
        {"closed, listener gone: connection error", true, false},
    };
    const std::string sent = "last words";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Listener far;
        aStream s = nullptr;
        ASSERT_EQ(aStream_CreateSocket(kLoopback, far.port(), &s), aErrNone);
        const int first = far.accept();
        ASSERT_GE(first, 0);
        ASSERT_EQ(::send(first, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        if (!c.listenerStays) {
            far.close();
        } else if (c.fullClose) {
            far.end(first);
        } else {
            ::shutdown(first, SHUT_WR);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const StreamRead in = readStream(s, sent.size());
        EXPECT_EQ(in.data, sent);
        EXPECT_EQ(in.last, aErrNone);
        char byte = 0;
        const aErr err = aStream_Read(s, &byte, 1);
        if (c.listenerStays) {
            EXPECT_EQ(err, aErrNotReady);
            const int second = far.accept();
            ASSERT_GE(second, 0);
            ASSERT_EQ(::send(second, "n", 1, 0), 1);
            EXPECT_EQ(readStream(s, 1).data, "n");
        } else {
            EXPECT_EQ(err, aErrConnection);
            EXPECT_EQ(aStream_Read(s, &byte, 1), aErrConnection);
        }
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

// Bytes of a connection the writer has replaced are gone with it; the reader must not go
// on handing them out as if the new connection had sent them.
TEST_F(aStreamSocketTest, ReconnectByTheWriterDropsBytesOfTheOldConnection)
{
    connect();
    ASSERT_EQ(::send(peer, "stale bytes", 11, 0), 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readStream(stream, 1).data, "s");
    listener.reset(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(aStream_Write(stream, "ping", 4), aErrNone);
    const int second = listener.accept();
    ASSERT_GE(second, 0);
    EXPECT_EQ(receive(second, 4), "ping");
    ASSERT_EQ(::send(second, "fresh", 5, 0), 5);
    EXPECT_EQ(readStream(stream, 5).data, "fresh");
}

TEST_F(aStreamSocketTest, IdleGetWaitsBrieflyInsteadOfSpinning)
{
    connect();
    char byte = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    }
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, 4 * 40);
    EXPECT_LT(elapsed, 2000);

    // A byte that arrives during the wait is taken at once.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::send(peer, "k", 1, 0);
    });
    const auto waited = Clock::now();
    aErr err = aStream_Read(stream, &byte, 1);
    late.join();
    if (err == aErrNotReady) {  // the byte came just after the wait ended
        err = aStream_Read(stream, &byte, 1);
    }
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(byte, 'k');
    EXPECT_LT(msSince(waited), 1000);
}

// Just after a write the reader watches for the reply before it sleeps in poll. A reply
// that lands before, during or after that watch is read whole and in order, and a peer
// that hangs up meanwhile is noticed as during the sleep.
TEST_F(aStreamSocketTest, WhatArrivesWhileTheReaderWatchesIsReadAsDuringItsSleep)
{
    connect();
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // From before the reader looks to well after its watch has turned into a sleep.
        const auto lag = std::chrono::microseconds(round % 20 * 25);
        const std::string reply = "r" + std::to_string(round) + ";";
        ASSERT_EQ(aStream_Write(stream, "q", 1), aErrNone);
        std::thread answer([&] {
            if (receive(peer, 1) == "q") {
                std::this_thread::sleep_for(lag);
                ::send(peer, reply.data(), reply.size(), 0);
            }
        });
        const auto start = Clock::now();
        const StreamRead in = readStream(stream, reply.size());
        answer.join();
        EXPECT_EQ(in.data, reply);
        EXPECT_LT(msSince(start), 1000);
    }
    ASSERT_EQ(aStream_Write(stream, "q", 1), aErrNone);
    EXPECT_EQ(receive(peer, 1), "q");
    listener.close();  // nothing to reconnect to
    const StreamRead after = readStream(stream, 1, 1000);
    EXPECT_EQ(after.data, "");
    EXPECT_EQ(after.last, aErrConnection) << "a hang-up during the watch went unnoticed";
}

// Watching pays only when the reply comes within the watch. A device that always takes
// longer must not cost a watch's whole spin per exchange: after a few the reader sleeps at
// once, and only now and then tries a watch again.
TEST_F(aStreamSocketTest, AReaderWhosePeerAnswersLateStopsWatching)
{
    connect();
    constexpr int kExchanges = 200;
    const auto threadCpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    std::chrono::microseconds deviceSpent{0};
    std::thread device([&] {
        const auto start = threadCpu();
        for (int i = 0; i < kExchanges; ++i) {
            if (receive(peer, 1) != "q") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::send(peer, "a", 1, 0);
        }
        deviceSpent = std::chrono::duration_cast<std::chrono::microseconds>(threadCpu() - start);
    });
    const auto before = threadCpu();
    int answered = 0;
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(aStream_Write(stream, "q", 1), aErrNone);
        answered += readStream(stream, 1).data == "a" ? 1 : 0;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(threadCpu() - before);
    device.join();
    EXPECT_EQ(answered, kExchanges);
    // Watching every time would spin 200 x 200 us = 40 ms. The exchanges themselves cost
    // about what the device's side of them costs: both grow alike under a sanitizer, and on
    // a busy virtual machine, where a thread is charged for time its core was taken away.
    EXPECT_LT(spent.count(), deviceSpent.count() + 15000) << "us of processor time; the device's side took "
                                                          << deviceSpent.count() << " us";
}

TEST_F(aStreamSocketTest, CreateFailsWithoutAListenerOrAnOutPointer)
{
    const uint16_t port = listener.port();
    listener.close();
    stream = reinterpret_cast<aStream>(&stream);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, port, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    Listener other;
    EXPECT_EQ(aStream_CreateSocket(kLoopback, other.port(), nullptr), aErrResource);
}

TEST_F(aStreamSocketTest, ConnectGivesUpAfterThreeSeconds)
{
    // A listener whose queue is full drops new connection requests, so a connect
    // would otherwise wait for the system's own, much longer, time-out.
    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = htons(full.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    EXPECT_EQ(aStream_CreateSocket(kLoopback, full.port(), &stream), aErrResource);
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, 2900);
    EXPECT_LT(elapsed, 4500);
    for (int fd : fillers) {
        ::close(fd);
    }
}

TEST_F(aStreamSocketTest, PeerThatClosesIsReconnectedOnceElseTheLinkFails)
{
    const struct {
        const char* label;
        bool listenerStays;
    } cases[] = {
        {"listener still there: reconnected", true},
        {"listener gone: connection error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Listener far;
        aStream s = nullptr;
        ASSERT_EQ(aStream_CreateSocket(kLoopback, far.port(), &s), aErrNone);
        const int first = far.accept();
        ASSERT_GE(first, 0);
        ::shutdown(first, SHUT_WR);  // an orderly end from the peer
        if (!c.listenerStays) {
            far.close();
        }
        char byte = 0;
        const aErr err = aStream_Read(s, &byte, 1);
        if (c.listenerStays) {
            EXPECT_EQ(err, aErrNotReady);
            const int second = far.accept();
            ASSERT_GE(second, 0);
            ASSERT_EQ(::send(second, "n", 1, 0), 1);
            StreamRead in = readStream(s, 1);
            EXPECT_EQ(in.data, "n");
            EXPECT_EQ(aStream_Write(s, "ok", 2), aErrNone);
            EXPECT_EQ(receive(second, 2), "ok");
        } else {
            EXPECT_EQ(err, aErrConnection);
            EXPECT_EQ(aStream_Read(s, &byte, 1), aErrConnection);
            EXPECT_EQ(aStream_Write(s, "ok", 2), aErrConnection);
        }
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST_F(aStreamSocketTest, WriteAfterAResetReconnectsAndSendsTheWholeData)
{
    connect();
    listener.reset(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(aStream_Write(stream, "packet", 6), aErrNone);
    const int second = listener.accept();
    ASSERT_GE(second, 0);
    EXPECT_EQ(receive(second, 6), "packet");
}

TEST_F(aStreamSocketTest, WriteEndsWithAnErrorWhenTheConnectionCannotBeRegained)
{
    connect();
    listener.reset(peer);
    listener.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Write(stream, "packet", 6), aErrWrite);
    EXPECT_LT(msSince(start), 3000);
    char byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
}

TEST_F(aStreamSocketTest, DestroyClosesTheConnection)
{
    connect();
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
    pollfd wait{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 2000), 1);
    char byte = 0;
    EXPECT_LE(::recv(peer, &byte, 1, 0), 0);
}

// The link reads on one thread and writes on another; a reset seen by either must
// leave one new connection that both go on using.
TEST_F(aStreamSocketTest, ReaderAndWriterThreadsShareOneReconnect)
{
    connect();
    std::atomic<bool> stop{false};
    std::string received;  // the reader's own until it is joined
    std::atomic<size_t> receivedCount{0};
    std::atomic<int> readErrors{0};
    std::thread reader([&] {
        while (!stop.load()) {
            char byte = 0;
            const aErr err = aStream_Read(stream, &byte, 1);
            if (err == aErrNone) {
                received += byte;
                receivedCount = received.size();
            } else if (err != aErrNotReady) {
                ++readErrors;
            }
        }
    });
    constexpr int kPackets = 60;
    std::atomic<int> writeErrors{0};
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const char packet[4] = {'<', static_cast<char>('A' + i % 26), static_cast<char>('a' + i % 26), '>'};
            if (aStream_Write(stream, packet, 4) != aErrNone) {
                ++writeErrors;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    receive(peer, 40);
    listener.reset(peer);
    const int second = listener.accept();
    ASSERT_GE(second, 0) << "no new connection after the reset";
    ASSERT_EQ(::send(second, "after", 5, 0), 5);
    writer.join();
    const std::string tail = receive(second, 4 * kPackets, 1000);
    const auto start = Clock::now();
    while (receivedCount.load() < 5 && msSince(start) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    reader.join();

    EXPECT_EQ(writeErrors.load(), 0);
    EXPECT_EQ(readErrors.load(), 0);
    EXPECT_EQ(received, "after");
    EXPECT_EQ(listener.accept(100), -1) << "more than one reconnect";
    // Whole packets only on the new connection, the last one included.
    ASSERT_FALSE(tail.empty());
    ASSERT_EQ(tail.size() % 4, 0u) << tail;
    for (size_t i = 0; i < tail.size(); i += 4) {
        EXPECT_EQ(tail[i], '<');
        EXPECT_EQ(tail[i + 2], tail[i + 1] - 'A' + 'a');
        EXPECT_EQ(tail[i + 3], '>');
    }
    const int last = kPackets - 1;
    const std::string lastStart = {'<', static_cast<char>('A' + last % 26)};
    EXPECT_EQ(tail.substr(tail.size() - 4, 2), lastStart);
}

}  // namespace
