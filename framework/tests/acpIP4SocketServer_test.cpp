// The plain TCP server against loopback clients: starting and failing to start, derived
// servers taking and refusing clients, the maximum number of connections, clients arriving
// all at once or while no descriptor is free, receiving and sending on a connection (a peer
// gone, a peer that stops reading, a slow one that keeps reading, a signal), and stopping:
// promptly, under load, from the server's own thread, with every descriptor and thread given
// back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LimitFor.h"
#include "OutputCapture.h"
#include "ProcessProbes.h"
#include "RawClient.h"
#include "TcpPeer.h"
#include "WaitUntil.h"
#include "acpIP4SocketServer.h"
#include "acpIP4SocketServerInternal.h"
#include "acpMessage.h"
#include "acpThreadInternal.h"

namespace {

using testkit::OutputCapture;
using testkit::waitUntil;
using testkit::fw::baselineThreadCount;
using testkit::fw::FailAllocations;
using testkit::fw::LimitFor;
using testkit::fw::msSince;
using testkit::fw::openDescriptorCount;
using testkit::fw::RawClient;
using testkit::fw::TcpPeer;
using testkit::fw::threadCount;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kListening = 1u;
constexpr uint32_t kStartFailed = 2u;

// Replaces how library threads are created for the length of a test.
class CreateWith {
public:
    explicit CreateWith(aThreadInternal_CreateFunction create) { aThreadInternal_Create = create; }
    ~CreateWith() { aThreadInternal_Create = pthread_create; }
    CreateWith(const CreateWith&) = delete;
    CreateWith& operator=(const CreateWith&) = delete;
};

int refuseToCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

// A thread that starts its work only when the test lets it, as on a machine far too busy;
// it tells when its work is over.
std::atomic<bool> gLateGo{false};
std::atomic<bool> gLateDone{false};

int createLate(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument)
{
    struct Late {
        void* (*routine)(void*);
        void* argument;
    };
    gLateGo.store(false);
    gLateDone.store(false);
    auto* late = new Late{routine, argument};
    return pthread_create(
        thread, attributes,
        [](void* context) -> void* {
            std::unique_ptr<Late> work(static_cast<Late*>(context));
            waitUntil([] { return gLateGo.load(); }, 5000);
            void* result = work->routine(work->argument);
            gLateDone.store(true);
            return result;
        },
        late);
}

// The base server with what a test needs to see of it: the connections it was offered (kept
// or refused as told), how many were listed while each was offered, and its descriptors.
class RecordingServer : public acpIP4SocketServer {
public:
    explicit RecordingServer(uint32_t maxConnections = 16, uint16_t port = 0, bool keep = true)
        : acpIP4SocketServer(kLoopback, port, maxConnections), m_keep(keep)
    {
    }
    ~RecordingServer() override { stop(); }

    bool acceptConnection(connection* client) override
    {
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ::getsockopt(client->mSocket.load(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
        std::lock_guard<std::mutex> guard(m_lock);
        m_listedWhenOffered.push_back(connectionCount());
        m_noDelay.push_back(noDelay != 0);
        if (m_keep) {
            m_kept.push_back(client);
        }
        ++m_offered;
        return m_keep;
    }

    unsigned offered() { return m_offered.load(); }
    // For a moment without descriptors to spare, when the sanitizers' checks of a member call
    // (which need a pipe) would fail.
    const std::atomic<unsigned>& offeredCount() const { return m_offered; }
    connection* kept(size_t index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_kept.size() ? m_kept[index] : nullptr;
    }
    std::vector<unsigned> listedWhenOffered()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_listedWhenOffered;
    }
    std::vector<bool> noDelay()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_noDelay;
    }
    int listener() const { return mSocket.load(); }
    void post(acpMessage* message) { mThread->sendMessage(message, true); }

private:
    const bool m_keep;
    std::atomic<unsigned> m_offered{0};
    std::mutex m_lock;
    std::vector<connection*> m_kept;
    std::vector<unsigned> m_listedWhenOffered;
    std::vector<bool> m_noDelay;
};

// A derived server as a host writes one: each client on a thread of its own that echoes what
// it receives and deletes its connection when the client goes. Its destructor stops the base
// first, so its threads see their receives end, and joins them.
class EchoServer : public acpIP4SocketServer {
public:
    explicit EchoServer(uint32_t maxConnections) : acpIP4SocketServer(kLoopback, 0, maxConnections) {}
    ~EchoServer() override
    {
        stop();
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::thread& worker : m_workers) {
            worker.join();
        }
    }

    bool acceptConnection(connection* client) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_workers.emplace_back([client] {
            char buffer[4096];
            for (;;) {
                const size_t got = client->blockingReceive(buffer, sizeof buffer);
                if (got == 0 || client->sendData(buffer, got) != aErrNone) {
                    break;
                }
            }
            delete client;
        });
        return true;
    }

private:
    std::mutex m_lock;
    std::vector<std::thread> m_workers;
};

// Connects and tells whether the server ended the connection within timeoutMS. Its reset
// may come before the connect is seen through, which ends it as well.
bool endedByServer(TcpPeer& client, uint16_t port, int timeoutMS)
{
    return !client.connect(port) || client.waitForEnd(timeoutMS);
}

// True when the client's bytes come back.
bool echoes(TcpPeer& client, const std::string& bytes)
{
    return client.send(bytes) && client.receive(bytes.size()) == bytes;
}

// --- starting ------------------------------------------------------------------------------

TEST(acpIP4SocketServer, ListensOnThePortThePeerReaches)
{
    RecordingServer server;
    EXPECT_EQ(server.getState(), kListening);
    ASSERT_NE(server.getPort(), 0);
    TcpPeer client;
    ASSERT_TRUE(client.connect(server.getPort()));
    ASSERT_TRUE(waitUntil([&] { return server.offered() == 1; }, 2000));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.kept(0)->mAddress, kLoopback);
    // Header and body of a reply go in two sends; with Nagle on the second waits for a
    // delayed acknowledgement.
    EXPECT_EQ(server.noDelay(), std::vector<bool>{true});
}

TEST(acpIP4SocketServer, AFailedStartReturnsPromptlyWithTheFailureBit)
{
    LimitFor startLimit(acpIP4SocketServerInternal_StartLimitMS, 100);
    TcpPeer holder;
    const uint16_t taken = holder.listen();
    struct Case {
        const char* what;
        uint16_t port;
        aThreadInternal_CreateFunction create;
        const char* message;
    } cases[] = {
        {"port already in use", taken, pthread_create, "socket bind error"},
        {"thread not made", 0, refuseToCreate, ""},
        {"thread too late", 0, createLate, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int descriptors = openDescriptorCount();
        CreateWith create(c.create);
        OutputCapture output(OutputCapture::Separate);
        const auto start = Clock::now();
        {
            RecordingServer server(4, c.port);
            // The 100 ms limit, not the 5 s default; slack for a loaded machine.
            EXPECT_LT(msSince(start), 2000);
            EXPECT_EQ(server.getState(), kStartFailed);
            // A thread that comes after the constructor gave up must not listen unseen.
            if (c.create == createLate) {
                gLateGo.store(true);
                EXPECT_TRUE(waitUntil([] { return gLateDone.load(); }, 2000));
            }
            EXPECT_EQ(server.getState(), kStartFailed);
            EXPECT_EQ(server.listener(), -1);
        }
        EXPECT_NE(output.err().find(c.message), std::string::npos) << output.err();
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// --- accepting ------------------------------------------------------------------------------

TEST(acpIP4SocketServer, TakesOrRefusesEachClientAlreadyListed)
{
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "refused");
        OutputCapture output(OutputCapture::Separate);
        RecordingServer server(4, 0, keep);
        TcpPeer client;
        EXPECT_EQ(endedByServer(client, server.getPort(), 200), !keep);
        ASSERT_TRUE(waitUntil([&] { return server.offered() == 1; }, 2000));
        // Listed while offered, so that stop() reaches it even then.
        EXPECT_EQ(server.listedWhenOffered(), std::vector<unsigned>{1u});
        EXPECT_EQ(server.connectionCount(), keep ? 1u : 0u);
        EXPECT_EQ(output.out().find("didn't accept") != std::string::npos, !keep) << output.out();
    }
}

TEST(acpIP4SocketServer, ServesAtMostTheMaximumAndTakesAnotherWhenOneLeaves)
{
    EchoServer server(2);
    TcpPeer first, second, third, fourth;
    ASSERT_TRUE(first.connect(server.getPort()));
    ASSERT_TRUE(second.connect(server.getPort()));
    EXPECT_TRUE(echoes(first, "one"));
    EXPECT_TRUE(echoes(second, "two"));
    EXPECT_TRUE(endedByServer(third, server.getPort(), 1000));
    EXPECT_TRUE(echoes(second, "still"));

    first.close();
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 1; }, 2000));
    ASSERT_TRUE(fourth.connect(server.getPort()));
    EXPECT_TRUE(echoes(fourth, "four"));
}

// Clients that connect together are all taken at once: with a queue of one the rest would sit
// in the kernel's connect retries for a second or more.
TEST(acpIP4SocketServer, ClientsArrivingTogetherAreTakenAtOnceOnTheOneThread)
{
    constexpr unsigned kClients = 64;
    RecordingServer server(kClients);
    const int threads = baselineThreadCount();
    std::vector<int> clients;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    address.sin_port = htons(server.getPort());
    const auto start = Clock::now();
    for (unsigned i = 0; i < kClients; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(client, 0);
        clients.push_back(client);
        (void)::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == kClients; }, 3000));
    EXPECT_LT(msSince(start), 800);
    // No thread per client in this server.
    EXPECT_EQ(threadCount(), threads);
    for (int client : clients) {
        ::close(client);
    }
}

// Accept failures that pass (no descriptor free, no memory for the connection) cost that
// moment's client at most, never the server.
TEST(acpIP4SocketServer, KeepsAcceptingAfterFailuresThatPass)
{
    RecordingServer server;
    {
        SCOPED_TRACE("no descriptor free");
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        address.sin_port = htons(server.getPort());
        const std::atomic<unsigned>& offered = server.offeredCount();
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const unsigned offeredMeanwhile = offered.load();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_EQ(connected, 0);
        EXPECT_EQ(offeredMeanwhile, 0u);
        EXPECT_TRUE(waitUntil([&] { return server.offered() == 1; }, 2000));
        ::close(client);
    }
    {
        SCOPED_TRACE("no memory for the connection");
        TcpPeer dropped;
        {
            FailAllocations fail(0, 1);
            EXPECT_TRUE(endedByServer(dropped, server.getPort(), 1000));
        }
        TcpPeer next;
        ASSERT_TRUE(next.connect(server.getPort()));
        EXPECT_TRUE(waitUntil([&] { return server.offered() == 2; }, 2000));
    }
}

// Messages posted to the server's thread are handled while no client comes.
TEST(acpIP4SocketServer, HandlesMessagesWithoutWaitingForAClient)
{
    struct Flag : acpMessage {
        explicit Flag(std::atomic<bool>& done) : m_done(done) {}
        void process() override { m_done.store(true); }
        std::atomic<bool>& m_done;
    };
    RecordingServer server;
    std::atomic<bool> done{false};
    server.post(new Flag(done));
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 1000));
}

// --- receiving and sending ------------------------------------------------------------------

TEST(acpIP4SocketServer, ConnectionReceivesAndSendsUntilThePeerGoes)
{
    RecordingServer server;
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(server.getPort()));
    ASSERT_TRUE(waitUntil([&] { return server.kept(0) != nullptr; }, 2000));
    acpIP4SocketServer::connection& client = *server.kept(0);

    ASSERT_TRUE(peer.send("hello"));
    char buffer[16] = {};
    EXPECT_EQ(client.blockingReceive(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(client.sendData("world", 5), aErrNone);
    EXPECT_EQ(peer.receive(5), "world");
    EXPECT_EQ(client.sendData("", 0), aErrNone);
    EXPECT_EQ(client.sendData(nullptr, 3), aErrParam);

    // A signal while waiting is not the end of the client.
    struct sigaction quiet{}, previous{};
    quiet.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    std::promise<size_t> received;
    auto got = received.get_future();
    std::thread waiting([&] { received.set_value(client.blockingReceive(buffer, sizeof buffer)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(waiting.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(peer.send("x"));
    EXPECT_EQ(got.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    waiting.join();
    EXPECT_EQ(got.get(), 1u);
    ::sigaction(SIGUSR1, &previous, nullptr);

    // A peer gone: receives read 0, sends fail without SIGPIPE (which would end the process).
    static std::atomic<int> pipes{0};
    struct sigaction counting{}, before{};
    counting.sa_handler = [](int) { ++pipes; };
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &before), 0);
    peer.close();
    EXPECT_EQ(client.blockingReceive(buffer, sizeof buffer), 0u);
    aErr sent = aErrNone;
    for (int i = 0; i < 50 && sent == aErrNone; ++i) {
        sent = client.sendData("late", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sent, aErrIO);
    EXPECT_EQ(pipes.load(), 0);
    ::sigaction(SIGPIPE, &before, nullptr);
}

// A client that stops reading holds a send at most for the limit; what went is a partial send,
// reported as failed.
TEST(acpIP4SocketServer, SendToAClientThatStopsReadingEndsWithinTheLimit)
{
    LimitFor sendLimit(acpIP4SocketServerInternal_SendLimitMS, 300);
    RecordingServer server;
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(server.getPort(), 4096));
    ASSERT_TRUE(waitUntil([&] { return server.kept(0) != nullptr; }, 2000));
    acpIP4SocketServer::connection& client = *server.kept(0);
    const std::string block(16 * 1024 * 1024, 'b');
    const auto start = Clock::now();
    auto sending = std::async(std::launch::async, [&] { return client.sendData(block.data(), block.size()); });
    const bool ended = sending.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!ended) {
        // Unblocks the send so the test ends.
        peer.reset();
    }
    const long took = msSince(start);
    EXPECT_TRUE(ended);
    EXPECT_EQ(sending.get(), aErrIO);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
}

// The limit is for a client that is stuck, not for the whole send: it runs from the last byte
// the client took. One that reads slowly but steadily gets everything, however many times the
// limit that takes; one that stops reading is cut the limit after it stopped.
TEST(acpIP4SocketServer, SendLimitRunsFromTheLastByteTheClientTook)
{
    // Far longer than the client's pauses, even on a loaded machine.
    constexpr uint32_t kLimitMS = 500;
    // At 4 KiB every 10 ms the whole takes about 2 s: several times the limit.
    constexpr size_t kSize = 768 * 1024;
    struct Case {
        const char* name;
        // Bytes the client reads before it stops; kSize: it reads to the end.
        size_t reads;
        aErr result;
    };
    const Case cases[] = {
        {"reads slowly to the end", kSize, aErrNone},
        {"reads a while, then stops", 128 * 1024, aErrIO},
    };
    std::string block(kSize, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>('a' + i % 23);
    }
    LimitFor sendLimit(acpIP4SocketServerInternal_SendLimitMS, kLimitMS);
    RecordingServer server;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.getPort(), 2000, 4096));
        ASSERT_TRUE(waitUntil([&] { return server.kept(i) != nullptr; }, 2000));
        acpIP4SocketServer::connection& connection = *server.kept(i);
        // A small socket buffer keeps what the client has not read in sendData, not in the
        // kernel, whatever the system would grow the buffer to.
        const int sendBuffer = 16 * 1024;
        ASSERT_EQ(::setsockopt(connection.mSocket.load(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
        client.pace(4096, 10);
        const auto start = Clock::now();
        std::atomic<long> returnedMS{-1};
        auto sending = std::async(std::launch::async, [&] {
            const aErr result = connection.sendData(block.data(), block.size());
            returnedMS.store(msSince(start));
            return result;
        });
        const std::string received = client.receive(c.reads, 10000);
        const long stoppedMS = msSince(start);
        const bool ended = sending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!ended) {
            // Unblocks the send so the test ends.
            client.reset();
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(sending.get(), c.result);
        ASSERT_EQ(received.size(), c.reads);
        EXPECT_TRUE(received == block.substr(0, c.reads));
        if (c.reads == kSize) {
            EXPECT_GT(returnedMS.load(), static_cast<long>(2 * kLimitMS));
        } else {
            // The client's last read came just before it stopped (its 10 ms pause after it).
            EXPECT_GE(returnedMS.load() - stoppedMS, static_cast<long>(kLimitMS) - 50);
            EXPECT_LT(returnedMS.load() - stoppedMS, static_cast<long>(kLimitMS) + 1500);
        }
    }
}

// A signal while a send waits for room is not a failed send: once the client reads again,
// the bytes go.
TEST(acpIP4SocketServer, SendInterruptedByASignalCarriesOn)
{
    RecordingServer server;
    TcpPeer peer;
    ASSERT_TRUE(peer.connect(server.getPort(), 4096));
    ASSERT_TRUE(waitUntil([&] { return server.kept(0) != nullptr; }, 2000));
    acpIP4SocketServer::connection& client = *server.kept(0);
    // Fills both sides' buffers, so the next send waits with nothing sent.
    const std::string filler(4096, 'f');
    size_t queued = 0;
    for (;;) {
        const ssize_t sent = ::send(client.mSocket.load(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) {
            break;
        }
        queued += static_cast<size_t>(sent);
    }
    ASSERT_GT(queued, 0u);

    struct sigaction quiet{}, previous{};
    quiet.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    std::promise<aErr> result;
    auto sent = result.get_future();
    std::thread sending([&] { result.set_value(client.sendData("last", 4)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(sending.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string received = peer.receive(queued + 4, 3000);
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    sending.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(sent.get(), aErrNone);
    ASSERT_EQ(received.size(), queued + 4);
    EXPECT_EQ(received.substr(queued), "last");
}

// --- closing a connection ------------------------------------------------------------------

// Sends on a thread of the test (a send waits for the client to read), then deletes the
// connection as a derived server does when it is done with a client; how long the deletion
// took.
class SendThenDelete {
public:
    SendThenDelete(acpIP4SocketServer::connection* client, std::string bytes) : m_bytes(std::move(bytes))
    {
        m_thread = std::thread([this, client] {
            m_sent.store(client->sendData(m_bytes.data(), m_bytes.size()));
            const auto start = Clock::now();
            delete client;
            m_deleteMS.store(msSince(start));
        });
    }
    ~SendThenDelete() { join(); }
    void join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    aErr sent() const { return m_sent.load(); }
    // -1 until the deletion has returned.
    long deleteMS() const { return m_deleteMS.load(); }
    const std::string& bytes() const { return m_bytes; }

private:
    const std::string m_bytes;
    std::atomic<aErr> m_sent {aErrUnknown};
    std::atomic<long> m_deleteMS {-1};
    std::thread m_thread;
};

// Everything sent before the connection is deleted reaches the client, fast or slow, and the
// client reads the end of the stream after it, not a reset.
TEST(acpIP4SocketServer, DeletingAConnectionDeliversEverythingSentFirst)
{
    struct Case {
        const char* name;
        size_t size;
        size_t chunk;
        int pauseMS;
    };
    const Case cases[] = {
        {"fast reader", 4 * 1024 * 1024, 4096, 0},
        {"slow reader", 1024 * 1024, 65536, 10},
    };
    RecordingServer server;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.getPort(), 2000, 65536));
        ASSERT_TRUE(waitUntil([&] { return server.kept(i) != nullptr; }, 2000));
        client.pace(c.chunk, c.pauseMS);
        SendThenDelete owner(server.kept(i), std::string(c.size, 'd'));
        bool ended = false;
        const std::string received = client.receiveAll(10000, &ended);
        owner.join();
        EXPECT_EQ(owner.sent(), aErrNone);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(client.wasReset());
        EXPECT_EQ(received.size(), c.size);
        EXPECT_TRUE(received == owner.bytes());
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

// The wait for the client is bounded: by the limit when the client takes nothing, at once
// when the server stops meanwhile, and not at all once a send has failed; the client then
// reads a reset.
TEST(acpIP4SocketServer, DeletingAConnectionWaitsOnlyWhileTheClientTakesItsBytes)
{
    struct Case {
        const char* name;
        uint32_t limitMS;
        // Fits the socket's buffers (the send succeeds) or does not (the send fails).
        size_t size;
        bool stop;
        long atLeastMS;
        long belowMS;
    };
    const Case cases[] = {
        {"client takes nothing", 300, 16 * 1024, false, 250, 3000},
        {"server stopped meanwhile", 30000, 16 * 1024, true, 0, 1000},
        {"send failed", 1000, 16 * 1024 * 1024, false, 0, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitFor sendLimit(acpIP4SocketServerInternal_SendLimitMS, c.limitMS);
        RecordingServer server;
        RawClient client;
        ASSERT_TRUE(client.connect(server.getPort(), 2000, 2048));
        ASSERT_TRUE(waitUntil([&] { return server.kept(0) != nullptr; }, 2000));
        SendThenDelete owner(server.kept(0), std::string(c.size, 'n'));
        if (c.stop) {
            // Unlisted once its deletion has begun; the pause lets the deletion reach its
            // wait for the client.
            ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 0; }, 2000));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.stop();
        }
        ASSERT_TRUE(waitUntil([&] { return owner.deleteMS() >= 0; }, 5000 + static_cast<int>(c.limitMS)));
        EXPECT_EQ(owner.sent(), c.size < 1024 * 1024 ? aErrNone : aErrIO);
        EXPECT_GE(owner.deleteMS(), c.atLeastMS);
        EXPECT_LT(owner.deleteMS(), c.belowMS);
        EXPECT_TRUE(client.waitForEnd(2000));
        EXPECT_TRUE(client.wasReset());
    }
}

// --- stopping -------------------------------------------------------------------------------

TEST(acpIP4SocketServer, StopEndsBlockedReceivesAndTheDestructorFreesWhatIsLeft)
{
    const int descriptors = openDescriptorCount();
    const int threads = baselineThreadCount();
    {
        RecordingServer server;
        std::vector<std::unique_ptr<TcpPeer>> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(std::make_unique<TcpPeer>());
            ASSERT_TRUE(peers.back()->connect(server.getPort()));
        }
        ASSERT_TRUE(waitUntil([&] { return server.offered() == 3; }, 2000));
        std::promise<size_t> received;
        auto got = received.get_future();
        std::thread waiting([&] {
            char buffer[8];
            received.set_value(server.kept(1)->blockingReceive(buffer, sizeof buffer));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        server.stop();
        EXPECT_LT(msSince(start), 500);
        EXPECT_EQ(got.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        waiting.join();
        EXPECT_EQ(got.get(), 0u);
        EXPECT_EQ(server.getState() & kListening, 0u);
        // Stopping again changes nothing; nobody is taken any more.
        server.stop();
        TcpPeer late;
        EXPECT_FALSE(late.connect(server.getPort(), 0, 300));
        EXPECT_EQ(server.connectionCount(), 3u);
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }, 2000));
}

TEST(acpIP4SocketServer, StopsPromptlyUnderLoad)
{
    constexpr int kClients = 16;
    const int threads = baselineThreadCount();
    auto server = std::make_unique<EchoServer>(kClients);
    const uint16_t port = server->getPort();
    std::atomic<bool> quit{false};
    std::atomic<int> echoed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            TcpPeer peer;
            if (!peer.connect(port)) {
                return;
            }
            const std::string line = "client " + std::to_string(i) + " says hello\n";
            while (!quit.load() && echoes(peer, line)) {
                ++echoed;
            }
        });
    }
    ASSERT_TRUE(waitUntil([&] { return echoed.load() > 10 * kClients; }, 2000));
    const auto start = Clock::now();
    server.reset();
    EXPECT_LT(msSince(start), 1000);
    quit.store(true);
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }, 2000));
}

// A server that stops itself from acceptConnection, on its own thread, when the first client
// comes: stop() must not wait there for that very thread.
struct StopOnFirst : RecordingServer {
    StopOnFirst() : RecordingServer(16, 0, false) {}
    bool acceptConnection(connection* client) override
    {
        RecordingServer::acceptConnection(client);
        stop();
        return false;
    }
};

TEST(acpIP4SocketServer, StopFromTheServersOwnThreadDoesNotWaitForItself)
{
    OutputCapture output(OutputCapture::Separate);
    const auto start = Clock::now();
    {
        StopOnFirst server;
        TcpPeer client;
        // The server may reset the client before its connect is seen through.
        (void)client.connect(server.getPort());
        EXPECT_TRUE(waitUntil([&] { return (server.getState() & kListening) == 0; }, 1000));
    }
    EXPECT_LT(msSince(start), 1500);
    EXPECT_EQ(output.err().find("not stopping"), std::string::npos) << output.err();
}

// An acceptConnection still at work when the server is deleted, beyond the 5 s a thread is
// waited for: the deletion says so once on the error stream and waits on, so the server is
// not freed under it.
TEST(acpIP4SocketServer, DeletionWaitsForASlowAcceptConnection)
{
    // Outside the server, which may be gone when the test lets the call go on.
    std::atomic<bool> entered {false};
    std::atomic<bool> release {false};
    struct SlowToAccept : RecordingServer {
        SlowToAccept(std::atomic<bool>& entered, std::atomic<bool>& release) : m_entered(entered), m_release(release) {}
        bool acceptConnection(connection* client) override
        {
            std::atomic<bool>& release = m_release;
            m_entered.store(true);
            (void)waitUntil([&] { return release.load(); }, 20000);
            // Touches the server after the wait.
            return RecordingServer::acceptConnection(client);
        }
        acpThread* thread() const { return mThread; }
        std::atomic<bool>& m_entered;
        std::atomic<bool>& m_release;
    };
    auto* server = new SlowToAccept(entered, release);
    acpThread* const thread = server->thread();
    TcpPeer client;
    ASSERT_TRUE(client.connect(server->getPort()));
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }, 2000));
    OutputCapture output(OutputCapture::Separate);
    std::atomic<bool> deleted {false};
    std::thread deleter([&] {
        delete server;
        deleted.store(true);
    });
    const bool pastTheThreadWait = waitUntil([&] { return aThreadInternal_IsKept(thread); }, 10000);
    const bool deletedUnderIt = waitUntil([&] { return deleted.load(); }, 200);
    release.store(true);
    deleter.join();
    EXPECT_TRUE(pastTheThreadWait);
    EXPECT_FALSE(deletedUnderIt);
    const std::string errors = output.err();
    const std::string message = "thread (socket) not stopping";
    const size_t said = errors.find(message);
    EXPECT_NE(said, std::string::npos) << errors;
    EXPECT_EQ(errors.find(message, said + message.size()), std::string::npos) << errors;
}

// The listening socket is closed once, by whoever comes first: a second close would hit
// whatever the number was given to next.
TEST(acpIP4SocketServer, ClosesTheListeningSocketOnce)
{
    OutputCapture output(OutputCapture::Separate);
    const int other = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    int number = -1;
    {
        StopOnFirst server;
        number = server.listener();
        ASSERT_GE(number, 0);
        TcpPeer client;
        (void)client.connect(server.getPort());
        // The thread has ended and closed the socket; its number goes to a file of ours.
        ASSERT_TRUE(waitUntil([&] { return (server.getState() & kListening) == 0; }, 1000));
        ASSERT_EQ(::dup2(other, number), number);
    }
    const std::string errors = output.err();
    EXPECT_NE(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(errors.find("couldn't close"), std::string::npos) << errors;
    ::close(number);
    ::close(other);
}

}  // namespace
