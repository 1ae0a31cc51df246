// TCP streams against a loopback peer: creation and its failures, a client stream reading,
// writing, reconnecting after a reset and failing for good after a write error, full and
// slowly drained socket buffers, and a single-client listener that serves one client after
// another.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ProcessProbes.h"
#include "TcpPeer.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamDeviceInternal.h"
#include "aStreamSocket.h"
#include "aStreamSocketInternal.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::msSince;
using testkit::fw::openDescriptorCount;
using testkit::fw::TcpPeer;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001u;

// A socket stream for the length of a test.
class SocketStream {
public:
    explicit SocketStream(void* ref) : m_ref(ref) {}
    ~SocketStream()
    {
        if (m_stream != nullptr) {
            aStream_Destroy(m_ref, m_stream, nullptr);
        }
    }
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    aErr open(uint16_t port, bool listen)
    {
        aErr code = aErrUnknown;
        aStream_CreateSocket(m_ref, kLoopback, port, listen, &m_stream, &code);
        return code;
    }
    operator aStream() const { return m_stream; }
    int descriptor() const { return aStreamSocketInternal_Descriptor(m_stream); }
    // The local port of the socket under the stream.
    uint16_t port() const
    {
        sockaddr_in address {};
        socklen_t size = sizeof address;
        ::getsockname(descriptor(), reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
    bool listening() const
    {
        int on = 0;
        socklen_t size = sizeof on;
        return ::getsockopt(descriptor(), SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on == 1;
    }
    // Shrinks the send buffer, so that a block of a few tens of kilobytes fills it.
    void smallSendBuffer() const
    {
        const int bytes = 4096;
        ::setsockopt(descriptor(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }

    aErr write(const std::string& bytes) const
    {
        aErr code = aErrUnknown;
        aStream_Write(m_ref, m_stream, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &code);
        return code;
    }
    aErr get(unsigned char* byte) const
    {
        aErr code = aErrUnknown;
        aStream_Read(m_ref, m_stream, byte, 1, &code);
        return code;
    }

    // Reads count bytes in one aStream_Read, again after each aErrNotReady (the bytes of a
    // call cut short come back with the next), waiting on the socket in between.
    struct Read {
        aErr code;
        std::string bytes;
    };
    Read read(size_t count, int timeoutMS = 2000) const
    {
        std::string buffer(count, '\0');
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
        for (;;) {
            aErr code = aErrUnknown;
            aStream_Read(m_ref, m_stream, reinterpret_cast<unsigned char*>(buffer.data()), count, &code);
            if (code != aErrNotReady || Clock::now() >= deadline) {
                return {code, buffer};
            }
            waitForInput(deadline);
        }
    }
    Read readLine(int timeoutMS = 2000) const
    {
        char line[128];
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
        for (;;) {
            aErr code = aErrUnknown;
            aStream_ReadLine(m_ref, m_stream, line, sizeof line, &code);
            if (code != aErrNotReady || Clock::now() >= deadline) {
                return {code, line};
            }
            waitForInput(deadline);
        }
    }

private:
    void waitForInput(Clock::time_point deadline) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry {descriptor(), POLLIN, 0};
        // A socket whose peer has gone is always readable: do not spin on it.
        if (::poll(&entry, 1, static_cast<int>(std::clamp<long>(left, 0, 20))) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void* m_ref;
    aStream m_stream = nullptr;
};

TEST(aStream_CreateSocket, RefusesBadArgumentsAndCleansUpAfterAllocationFailures)
{
    LibRef ref;
    aStream stream = nullptr;
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_CreateSocket(nullptr, kLoopback, 0, true, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    unsigned junk[4] = {0x1234, 0, 0, 0};
    EXPECT_TRUE(aStream_CreateSocket(junk, kLoopback, 0, true, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_CreateSocket(ref, kLoopback, 0, true, nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    // The context, then the stream record: neither failure leaves a socket open.
    const int before = openDescriptorCount();
    for (unsigned long skip : {0ul, 1ul}) {
        SCOPED_TRACE(skip);
        stream = reinterpret_cast<aStream>(&junk);
        {
            FailAllocations fail(skip);
            EXPECT_TRUE(aStream_CreateSocket(ref, kLoopback, 0, true, &stream, &err));
        }
        EXPECT_EQ(err, aErrMemory);
        EXPECT_EQ(stream, reinterpret_cast<aStream>(&junk));
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

TEST(aStream_CreateSocket, ClientGivesUpOnARefusedOrUnansweredConnect)
{
    LibRef ref;
    aStream stream = nullptr;
    aErr err = aErrNone;
    {
        TcpPeer gone;
        const uint16_t port = gone.listen();
        gone.closeListener();
        const auto start = Clock::now();
        EXPECT_TRUE(aStream_CreateSocket(ref, kLoopback, port, false, &stream, &err));
        EXPECT_EQ(err, aErrConnection);
        EXPECT_LT(msSince(start), 1000);
    }
    // A listener whose queue is full drops further connects without an answer.
    TcpPeer full;
    const uint16_t port = full.listen(0, 0);
    TcpPeer queued;
    ASSERT_TRUE(queued.connect(port));
    const int before = openDescriptorCount();
    const auto start = Clock::now();
    EXPECT_TRUE(aStream_CreateSocket(ref, kLoopback, port, false, &stream, &err));
    const long took = msSince(start);
    EXPECT_EQ(err, aErrConnection);
    EXPECT_GE(took, 2900);
    EXPECT_LT(took, 4500);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(aStream_CreateSocket, ADescriptorIsOnlyGivenForAnOpenSocketStream)
{
    LibRef ref;
    EXPECT_EQ(aStreamSocketInternal_Descriptor(nullptr), -1);
    aStream pipe = nullptr;
    ASSERT_FALSE(aStream_CreatePipe(ref, &pipe, nullptr));
    EXPECT_EQ(aStreamSocketInternal_Descriptor(pipe), -1);
    aStream_Destroy(ref, pipe, nullptr);

    SocketStream listener(ref);
    ASSERT_EQ(listener.open(0, true), aErrNone);
    EXPECT_GE(listener.descriptor(), 0);
    EXPECT_TRUE(listener.listening());
    EXPECT_NE(listener.port(), 0);
}

// Without the name in the protocol database the stream's options still find TCP's level.
TEST(aStream_CreateSocket, FindsTheTCPLevelWithOrWithoutTheProtocolDatabase)
{
    EXPECT_EQ(aStreamSocketInternal_ProtocolLevel("TCP"), IPPROTO_TCP);
    EXPECT_EQ(aStreamSocketInternal_ProtocolLevel("no-such-protocol"), IPPROTO_TCP);
}

// Descriptor 0 is a socket like any other: the stream must use it, and close it at the end.
TEST(aStream_CreateSocket, WorksOnDescriptorZero)
{
    LibRef ref;
    TcpPeer peer;
    const uint16_t port = peer.listen();
    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    {
        SocketStream stream(ref);
        const aErr opened = stream.open(port, false);
        EXPECT_EQ(opened, aErrNone);
        if (opened == aErrNone) {
            EXPECT_EQ(stream.descriptor(), 0);
            EXPECT_TRUE(peer.accept());
            EXPECT_TRUE(peer.send("z"));
            EXPECT_EQ(stream.read(1).bytes, "z");
            EXPECT_EQ(stream.write("ok"), aErrNone);
            EXPECT_EQ(peer.receive(2), "ok");
        }
    }
    const bool closed = ::fcntl(0, F_GETFD) == -1;
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_TRUE(closed) << "the stream left its descriptor 0 open";
}

// A client stream connected to a loopback peer that has taken the connection.
class TcpClientStream : public ::testing::Test {
protected:
    // receiveBuffer: the peer's, in bytes; 0 for the system's size.
    void connect(int receiveBuffer = 0)
    {
        ASSERT_EQ(stream.open(peer.listen(receiveBuffer), false), aErrNone);
        ASSERT_TRUE(peer.accept());
    }

    LibRef ref;
    TcpPeer peer;
    SocketStream stream {ref};
};

TEST_F(TcpClientStream, ReadsBytesAndLinesAsTheyComeAndKeepsWaitingAfterThePeerCloses)
{
    ASSERT_NO_FATAL_FAILURE(connect());

    unsigned char byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(stream.get(&byte), aErrNotReady);
    EXPECT_LT(msSince(start), 100);

    // A read cut short by aErrNotReady gives its bytes back; the next read has them first.
    ASSERT_TRUE(peer.send("ab"));
    EXPECT_EQ(stream.read(4, 100).code, aErrNotReady);
    ASSERT_TRUE(peer.send("cd"));
    EXPECT_EQ(stream.read(4).bytes, "abcd");

    ASSERT_TRUE(peer.send("first line\r\nsec", {3, 1, 5}));
    EXPECT_EQ(stream.readLine().bytes, "first line");
    EXPECT_EQ(stream.readLine(100).code, aErrNotReady);
    ASSERT_TRUE(peer.send("ond\nlast"));
    EXPECT_EQ(stream.readLine().bytes, "second");
    EXPECT_EQ(stream.read(4).bytes, "last");

    peer.close();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(stream.get(&byte), aErrNotReady);
    }
    EXPECT_GE(stream.descriptor(), 0);
}

// What the device link drains with: all a socket has in one read, the bytes a cut-short read
// gave back before them, and from any other stream one byte as a get would give it.
TEST_F(TcpClientStream, ReadReadyTakesAllThatCameAfterTheBytesGivenBack)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto readable = [&] {
        pollfd look {stream.descriptor(), POLLIN, 0};
        return ::poll(&look, 1, 2000) == 1;
    };
    unsigned char into[8] = {};
    size_t got = 99;
    EXPECT_EQ(aStreamInternal_ReadReady(stream, into, sizeof into, &got), aErrNotReady);
    EXPECT_EQ(got, 0u);

    ASSERT_TRUE(peer.send("abc"));
    ASSERT_TRUE(readable());
    ASSERT_EQ(aStreamInternal_ReadReady(stream, into, sizeof into, &got), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(into), got), "abc");

    ASSERT_TRUE(peer.send("xy"));
    EXPECT_EQ(stream.read(4, 100).code, aErrNotReady);  // gives "xy" back
    ASSERT_TRUE(peer.send("z"));
    ASSERT_TRUE(readable());
    std::string taken;
    while (aStreamInternal_ReadReady(stream, into, sizeof into, &got) == aErrNone) {
        taken.append(reinterpret_cast<char*>(into), got);
    }
    EXPECT_EQ(taken, "xyz");

    aStream buffer = nullptr;
    ASSERT_FALSE(aStreamBuffer_Create(ref, 16, &buffer, nullptr));
    ASSERT_FALSE(aStream_Write(ref, buffer, reinterpret_cast<const unsigned char*>("pq"), 2, nullptr));
    ASSERT_EQ(aStreamInternal_ReadReady(buffer, into, sizeof into, &got), aErrNone);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(into[0], 'p');
    aStream_Destroy(ref, buffer, nullptr);

    peer.close();
    EXPECT_EQ(aStreamInternal_ReadReady(stream, into, sizeof into, &got), aErrNotReady);
    EXPECT_EQ(got, 0u);
}

TEST_F(TcpClientStream, WritesBlocksAndSingleBytes)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(stream.write("hello"), aErrNone);
    EXPECT_EQ(stream.write("!"), aErrNone);
    EXPECT_FALSE(aStream_WriteLine(ref, stream, "line", nullptr));
    EXPECT_EQ(peer.receive(11), "hello!line\n");
}

TEST_F(TcpClientStream, ReconnectsOnceAfterAResetAndThenGivesUp)
{
    ASSERT_NO_FATAL_FAILURE(connect());

    peer.reset();
    unsigned char byte = 0;
    EXPECT_EQ(stream.get(&byte), aErrNotReady);
    ASSERT_TRUE(peer.accept()) << "the stream did not connect again";
    EXPECT_EQ(peer.connections(), 2u);
    ASSERT_TRUE(peer.send("x"));
    EXPECT_EQ(stream.read(1).bytes, "x");

    // Nobody listens any more: the reconnect fails and the stream stays closed.
    peer.closeListener();
    peer.reset();
    EXPECT_EQ(stream.get(&byte), aErrConnection);
    EXPECT_EQ(stream.descriptor(), -1);
    EXPECT_EQ(stream.get(&byte), aErrConnection);
    EXPECT_EQ(stream.write("y"), aErrConnection);
}

std::atomic<int> gBrokenPipes {0};

void countBrokenPipe(int)
{
    gBrokenPipes++;
}

// Writing into a connection the peer has closed must not raise SIGPIPE (by default it ends
// the host program): the write fails with aErrConnection and the stream closes for good.
TEST_F(TcpClientStream, WriteToAClosedPeerFailsWithoutABrokenPipeSignal)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    peer.close();

    struct sigaction counting {};
    struct sigaction previous {};
    counting.sa_handler = countBrokenPipe;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
    gBrokenPipes = 0;
    // The first writes still go out (the peer answers them with a reset); the one after
    // that meets the broken connection.
    aErr code = aErrNone;
    for (int i = 0; i < 100 && code == aErrNone; i++) {
        code = stream.write("x");
        if (code == aErrNone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(code, aErrConnection);
    EXPECT_EQ(gBrokenPipes.load(), 0);
    EXPECT_EQ(stream.descriptor(), -1);
    EXPECT_EQ(stream.write("x"), aErrConnection);
    unsigned char byte = 0;
    EXPECT_EQ(stream.get(&byte), aErrConnection);
}

// A peer that reads nothing: the block fills both buffers, the retries run out and the
// write says so; the peer finds a true prefix of the block.
TEST_F(TcpClientStream, WriteIntoAFullBufferAnswersBusy)
{
    // The peer takes little, so sends go partial soon.
    ASSERT_NO_FATAL_FAILURE(connect(4096));
    stream.smallSendBuffer();

    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<char>(i * 7 + i / 4093);
    }
    auto start = Clock::now();
    EXPECT_EQ(stream.write(block), aErrBusy);
    const long took = msSince(start);
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 3000);

    // Nothing went out this time, so there is nothing to wait for.
    start = Clock::now();
    EXPECT_EQ(stream.write("!"), aErrBusy);
    EXPECT_LT(msSince(start), 50);

    const std::string got = peer.receive(block.size(), 100);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), block.size());
    EXPECT_TRUE(block.compare(0, got.size(), got) == 0);
}

// A peer that drains its side while the write waits: every partial send is followed by more
// until the whole block is through.
TEST_F(TcpClientStream, SlowReaderGetsTheWholeBlock)
{
    // The peer takes little, so sends go partial soon.
    ASSERT_NO_FATAL_FAILURE(connect(4096));
    stream.smallSendBuffer();

    std::string block(16 * 1024, '\0');
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<char>(i * 13 + i / 509);
    }
    peer.startReading(2048, 2);
    const auto start = Clock::now();
    EXPECT_EQ(stream.write(block), aErrNone);
    EXPECT_LT(msSince(start), 5000);
    // Everything is on its way now; the rest is read at once.
    std::string got = peer.stopReading();
    got += peer.receive(block.size() - got.size());
    EXPECT_EQ(got.size(), block.size());
    EXPECT_TRUE(got == block);
}

TEST(TcpListenStream, WaitsForAClientThenServesIt)
{
    LibRef ref;
    SocketStream stream(ref);
    ASSERT_EQ(stream.open(0, true), aErrNone);
    const uint16_t port = stream.port();

    unsigned char byte = 0;
    EXPECT_EQ(stream.get(&byte), aErrNotReady);
    // Without a client the bytes go nowhere, and that is no failure.
    EXPECT_EQ(stream.write("dropped"), aErrNone);

    TcpPeer client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("hello"));
    EXPECT_EQ(stream.read(5).bytes, "hello");
    EXPECT_FALSE(stream.listening());
    EXPECT_EQ(stream.write("back"), aErrNone);
    EXPECT_EQ(client.receive(4), "back");
}

// However a client goes, the next one finds the stream listening on the same port.
TEST(TcpListenStream, ServesTheNextClientAfterOneClosesOrResets)
{
    LibRef ref;
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        SocketStream stream(ref);
        ASSERT_EQ(stream.open(0, true), aErrNone);
        const uint16_t port = stream.port();

        TcpPeer first;
        ASSERT_TRUE(first.connect(port));
        ASSERT_TRUE(first.send("one"));
        EXPECT_EQ(stream.read(3).bytes, "one");
        reset ? first.reset() : first.close();

        unsigned char byte = 0;
        EXPECT_EQ(stream.get(&byte), aErrNotReady);
        EXPECT_TRUE(stream.listening());
        EXPECT_EQ(stream.port(), port);

        TcpPeer second;
        ASSERT_TRUE(second.connect(port));
        ASSERT_TRUE(second.send("two"));
        EXPECT_EQ(stream.read(3).bytes, "two");
        EXPECT_EQ(stream.write("2"), aErrNone);
        EXPECT_EQ(second.receive(1), "2");
    }
}

TEST(TcpListenStream, AWriteAfterTheClientResetListensAgain)
{
    LibRef ref;
    SocketStream stream(ref);
    ASSERT_EQ(stream.open(0, true), aErrNone);
    const uint16_t port = stream.port();
    TcpPeer first;
    ASSERT_TRUE(first.connect(port));
    ASSERT_EQ(stream.write("hi"), aErrNone);
    EXPECT_EQ(first.receive(2), "hi");
    first.reset();

    EXPECT_EQ(stream.write("lost"), aErrNone);
    EXPECT_TRUE(stream.listening());
    TcpPeer second;
    ASSERT_TRUE(second.connect(port));
    EXPECT_EQ(stream.write("new"), aErrNone);
    EXPECT_EQ(second.receive(3), "new");
}

TEST(TcpStream, DestroyResetsTheConnection)
{
    LibRef ref;
    TcpPeer peer;
    auto* stream = new SocketStream(ref);
    ASSERT_EQ(stream->open(peer.listen(), false), aErrNone);
    ASSERT_TRUE(peer.accept());
    delete stream;
    pollfd entry {peer.connection(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(peer.connection(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
}

}  // namespace
