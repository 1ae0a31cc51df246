// The HTTP server against raw clients on loopback: answers of the base and of a derived
// handler, split, pipelined, slow, abandoned, refused and oversized requests, closes, the
// limits on idle, incomplete and stuck connections, the maximum of connections, failed
// accepts, many clients at once, and stopping (also under load) with threads and descriptors
// given back. curl once when it is installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LimitFor.h"
#include "OutputCapture.h"
#include "ProcessProbes.h"
#include "ProcessRunner.h"
#include "RawClient.h"
#include "WaitUntil.h"
#include "acpHTTPServer.h"
#include "acpHTTPServerInternal.h"
#include "acpThreadInternal.h"

namespace {

using testkit::OutputCapture;
using testkit::waitUntil;
using testkit::fw::baselineThreadCount;
using testkit::fw::LimitFor;
using testkit::fw::msSince;
using testkit::fw::openDescriptorCount;
using testkit::fw::RawClient;
using testkit::fw::replyBody;
using testkit::fw::threadCount;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kLoopback = 0x7F000001ul;

// What a handler is told to do, by the URI's path.
//   /close          replyHeader(.., close) and a body
//   /empty          a keep-alive reply of length 0
//   /missing        replyHeader(404, 0, 0, true)
//   /header-only    replyHeader(200, 0, 5, true), the body never sent
//   /pieces         replyHeader(200, 1, 6, true), the body in two replies
//   /go             redirect to /there
//   /big            a reply of bigSize bytes
//   /other-thread   reply from another thread
//   /throw          the handler throws
//   anything else   a body "uri|mime|a=..|b=..|n=intParam(n)"
class TestServer : public acpHTTPServer {
public:
    explicit TestServer(uint32_t maxConnections = 64, uint16_t port = 0)
        : acpHTTPServer(nullptr, kLoopback, port, maxConnections)
    {
        // The server's thread already runs. What the handler uses (this object's own part)
        // is published through the server's lock, which the accept loop takes before it
        // starts a connection; sockets alone order nothing for the thread sanitizer.
        (void)acpHTTPServerInternal::connections(*this);
    }
    ~TestServer() override { stop(); }

    uint16_t port() const { return acpHTTPServerInternal::port(*this); }

    int handleHTTPRequest(const char* uri, request& req) override
    {
        calls++;
        policy = sched_getscheduler(0);
        const std::string path = uri;
        if (path == "/close") {
            send(req, "bye", true);
        } else if (path == "/empty") {
            replyResult = req.replyHeader(200, 0, 0, false);
        } else if (path == "/missing") {
            replyResult = req.replyHeader(404, 0, 0, true);
        } else if (path == "/header-only") {
            replyResult = req.replyHeader(200, 0, 5, true);
        } else if (path == "/pieces") {
            req.replyHeader(200, 1, 6, true);
            for (const char* piece : {"abc", "def"}) {
                req.reply(reinterpret_cast<uint8_t*>(const_cast<char*>(piece)), 3);
            }
        } else if (path == "/go") {
            replyResult = req.redirect(reinterpret_cast<const uint8_t*>("/there"));
        } else if (path == "/big") {
            std::string body(bigSize.load(), 'b');
            replyResult = send(req, body, false);
        } else if (path == "/other-thread") {
            std::thread([&] { replyResult = req.replyHeader(200, 0, 1, false); }).join();
            uint8_t mark = 'x';
            req.reply(&mark, 1);
        } else if (path == "/throw") {
            throw 7;
        } else if (path == "/stop") {
            // A host that shuts its server down from a request.
            stop();
            stoppedFromHandler = true;
        } else {
            std::string body = path + "|" + std::to_string(req.mimeType());
            for (const char* name : {"a", "b"}) {
                const char* value = req.param(name);
                body += std::string("|") + name + "=" + (value != nullptr ? value : "(null)");
            }
            body += "|n=" + std::to_string(req.intParam("n"));
            send(req, body, false);
        }
        return 0;
    }

    int32_t send(request& req, const std::string& body, bool close)
    {
        req.replyHeader(200, 1, static_cast<uint32_t>(body.size()), close);
        return req.reply(reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())), static_cast<uint32_t>(body.size()));
    }

    std::atomic<int> calls {0};
    // The scheduling policy of the last handler's thread.
    std::atomic<int> policy {-1};
    std::atomic<int32_t> replyResult {0};
    std::atomic<bool> stoppedFromHandler {false};
    std::atomic<size_t> bigSize {8 * 1024 * 1024};
};

// What the handlers of a HoldingServer share with the test; it outlives the server.
struct Holding {
    // Lets every held handler go on.
    std::atomic<bool> release {false};
    std::atomic<int> held {0};
    std::atomic<int> returned {0};
    // The thread object of the last held handler's connection.
    std::atomic<acpThread*> heldThread {nullptr};
    // The handler of /delete is about to delete its server / has deleted it.
    std::atomic<bool> deleting {false};
    std::atomic<bool> deleted {false};
};

// /hold keeps its handler at work until the test releases it, then replies through its
// request (so it touches its connection and request after the wait); /delete replies, then
// deletes the server from its handler.
class HoldingServer : public acpHTTPServer {
public:
    explicit HoldingServer(Holding& shared) : acpHTTPServer(nullptr, kLoopback, 0, 8), m_shared(shared)
    {
        (void)acpHTTPServerInternal::connections(*this);
    }
    ~HoldingServer() override { stop(); }

    uint16_t port() const { return acpHTTPServerInternal::port(*this); }

    int handleHTTPRequest(const char* uri, request& req) override
    {
        uint8_t text[] = "bye";
        if (std::string(uri) == "/delete") {
            m_shared.deleting.store(true);
            req.replyHeader(200, 0, 3, false);
            req.reply(text, 3);
            Holding& shared = m_shared;
            delete this;
            shared.deleted.store(true);
            return 0;
        }
        // Only the base part of a server outlives a deletion from another handler (a derived
        // destructor's stop() cannot wait there), so what the hold touches lives outside.
        Holding& shared = m_shared;
        shared.heldThread.store(req.mConnection.mThread);
        shared.held++;
        (void)waitUntil([&] { return shared.release.load(); }, 20000);
        req.replyHeader(200, 0, 3, false);
        req.reply(text, 3);
        shared.returned++;
        return 0;
    }

private:
    Holding& m_shared;
};

std::string okReply(const std::string& body, bool close = false)
{
    return "HTTP/1.1 200 OK\r\nConnection: " + std::string(close ? "close" : "keep-alive") +
           "\r\nContent-Type: text/css\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(acpHTTPServer, BaseHandlerCountsItsAnswersOnAKeptConnection)
{
    acpHTTPServer server(nullptr, kLoopback, 0, 4);
    RawClient client;
    ASSERT_TRUE(client.connect(acpHTTPServerInternal::port(server)));
    for (const char* count : {"00000001", "00000002"}) {
        ASSERT_TRUE(client.send("GET /any HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.receiveReply(),
                  std::string("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
                              "Content-Length: 12\r\n\r\nfoo ") +
                      count);
    }
}

// Handlers run on batch threads (a woken connection does not preempt its sender), unless the
// host made its server under a policy of its own.
TEST(acpHTTPServer, HandlersRunOnBatchThreadsUnlessTheHostChoseAPolicy)
{
    struct Case {
        const char* name;
        int hostPolicy;
        int handlerPolicy;
    };
    for (const Case& c : {Case {"default", SCHED_OTHER, SCHED_BATCH}, Case {"idle host", SCHED_IDLE, SCHED_IDLE}}) {
        SCOPED_TRACE(c.name);
        int seen = -1;
        // Policies are per thread: the host's choice stays in a thread of its own.
        std::thread host([&] {
            sched_param none {};
            if (::sched_setscheduler(0, c.hostPolicy, &none) != 0) {
                return;
            }
            TestServer server;
            RawClient client;
            if (client.connect(server.port()) && client.send("GET /p HTTP/1.1\r\n\r\n") &&
                !client.receiveReply().empty()) {
                seen = server.policy.load();
            }
        });
        host.join();
        EXPECT_EQ(seen, c.handlerPolicy);
    }
}

TEST(acpHTTPServer, RequestsInPiecesPipelinedAndHalfClosedAreAnswered)
{
    TestServer server;
    const std::string request = "GET /page.css?a=x+y&b=%41 HTTP/1.1\r\nHost: here\r\n\r\n";
    const std::string expected = okReply("/page.css|1|a=x y|b=A|n=0");
    struct Case {
        const char* name;
        std::vector<size_t> pieces;
        int pauseMS;
    };
    const std::vector<Case> cases = {
        {"whole", {}, 0},
        {"byte by byte", {1}, 2},
        {"cut inside tokens", {5, 9, 3, 20}, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(request, c.pieces, c.pauseMS));
        EXPECT_EQ(client.receiveReply(), expected);
    }

    // A reply far larger than the socket's buffer goes out whole.
    server.bigSize = 4 * 1024 * 1024;
    RawClient large;
    ASSERT_TRUE(large.connect(server.port()));
    ASSERT_TRUE(large.send("GET /big HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(replyBody(large.receiveReply(5000)), std::string(server.bigSize.load(), 'b'));

    // Three requests in one send, the middle one with a body: three answers in order.
    RawClient pipelined;
    ASSERT_TRUE(pipelined.connect(server.port()));
    ASSERT_TRUE(pipelined.send("GET /1?n=1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&n=2"
                               "GET /3?n=3 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(pipelined.receiveReply(), okReply("/1|0|a=(null)|b=(null)|n=1"));
    EXPECT_EQ(pipelined.receiveReply(), okReply("/2|0|a=1|b=(null)|n=2"));
    EXPECT_EQ(pipelined.receiveReply(), okReply("/3|0|a=(null)|b=(null)|n=3"));

    // A client that half-closes after its request still gets the answer, then the end.
    RawClient halfClosed;
    ASSERT_TRUE(halfClosed.connect(server.port()));
    ASSERT_TRUE(halfClosed.send("GET /h HTTP/1.1\r\n\r\n"));
    halfClosed.halfClose();
    EXPECT_EQ(halfClosed.receiveReply(), okReply("/h|0|a=(null)|b=(null)|n=0"));
    EXPECT_TRUE(halfClosed.waitForEnd());
}

TEST(acpHTTPServer, IntParamGivesZeroForANumberPast32Bits)
{
    TestServer server;
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"-7", -7},
        {"12abc", 12},
        {"abc", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"4294967297", 0},
        {"99999999999999999999999", 0},
    };
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(std::string("GET /n?n=") + c.text + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.receiveReply(), okReply("/n|0|a=(null)|b=(null)|n=" + std::to_string(c.value))) << c.text;
    }
}

TEST(acpHTTPServer, ClosingRequestsAndRepliesEndTheConnectionAfterTheReply)
{
    TestServer server;
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"Connection: close", "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", okReply("/c|0|a=(null)|b=(null)|n=0")},
        {"HTTP/1.0", "GET /c HTTP/1.0\r\n\r\n", okReply("/c|0|a=(null)|b=(null)|n=0")},
        {"reply says close", "GET /close HTTP/1.1\r\n\r\n", okReply("bye", true)},
        {"not found", "GET /missing HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n"},
        {"header whose body never comes", "GET /header-only HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n"},
        {"body in pieces", "GET /pieces HTTP/1.1\r\n\r\n", okReply("abcdef", true)},
        {"redirect", "GET /go HTTP/1.1\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: /there\r\nConnection: close\r\nContent-Length: 0\r\n"
         "Content-Type: text/html\r\n\r\n "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        // A request pipelined after the closing one is not answered.
        ASSERT_TRUE(client.send(c.request + "GET /after HTTP/1.1\r\n\r\n"));
        bool ended = false;
        EXPECT_EQ(client.receiveAll(3000, &ended), c.reply);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(client.wasReset());
    }
}

TEST(acpHTTPServer, KeptReplyOfLengthZeroSaysSo)
{
    TestServer server;
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("GET /empty HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.receiveReply(),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.receiveReply(), okReply("/next|0|a=(null)|b=(null)|n=0"));
}

TEST(acpHTTPServer, RefusedRequestsCloseWithoutTheHandler)
{
    TestServer server;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"transfer encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"},
        {"no URI", "GET\r\n\r\n"},
        {"length above 1 MiB", "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"},
        {"length not decimal", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n"},
        {"head over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(80000, 'x') + "\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        client.send(request);
        bool ended = false;
        EXPECT_EQ(client.receiveAll(3000, &ended), "");
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(server.calls.load(), 0);
}

TEST(acpHTTPServer, AbandonedRequestsGiveTheirConnectionsBack)
{
    TestServer server;
    struct Case {
        const char* name;
        std::string bytes;
        bool reset;
    };
    const std::vector<Case> cases = {
        {"request line cut, closed", "GET /ab", false},
        {"request line cut, reset", "GET /ab", true},
        {"body cut, closed", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nq=1", false},
        {"body cut, reset", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nq=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send(c.bytes));
        ASSERT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 1; }, 3000));
        if (c.reset) {
            client.reset();
        } else {
            client.close();
        }
        EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 1000));
    }
    EXPECT_EQ(server.calls.load(), 0);
}

TEST(acpHTTPServer, SlowIdleAndStuckClientsAreEndedAfterTheLimit)
{
    LimitFor idleLimit(acpHTTPServerInternal_LimitMS, 400);
    LimitFor drainLimit(acpHTTPServerInternal_DrainMS, 300);
    TestServer server;
    server.bigSize = 16 * 1024 * 1024;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<size_t> pieces;
        int pauseMS;
    };
    const std::vector<Case> cases = {
        {"silent after connecting", "", {}, 0},
        {"incomplete request", "GET / HT", {}, 0},
        // Bytes keep coming, but the request as a whole takes longer than the limit.
        {"drip", "GET /" + std::string(60, 'd') + " HTTP/1.1\r\n\r\n", {1}, 20},
        {"idle after an answer", "GET /a HTTP/1.1\r\n\r\n", {}, 0},
        // A reply the client never reads: the send makes no progress.
        {"reply stuck", "GET /big HTTP/1.1\r\n\r\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        server.replyResult.store(-2);
        const auto start = Clock::now();
        std::thread sender([&] { client.send(c.bytes, c.pieces, c.pauseMS); });
        if (std::string(c.name) == "reply stuck") {
            // The handler's reply fails once the limit has passed without progress.
            EXPECT_TRUE(waitUntil([&] { return server.replyResult.load() == 0; }, 5000));
            EXPECT_GE(msSince(start), 350);
            sender.join();
            continue;
        }
        sender.join();
        bool ended = false;
        const std::string reply = client.receiveAll(5000, &ended);
        EXPECT_TRUE(ended);
        // Only the request that completed in time is answered.
        EXPECT_EQ(reply.empty(), std::string(c.name) != "idle after an answer") << reply;
        const long elapsed = msSince(start);
        EXPECT_GE(elapsed, 350);
        EXPECT_LT(elapsed, 3000);
    }
    EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 3000));
}

TEST(acpHTTPServer, AKeptConnectionsNextRequestHasTheWholeLimitFromItsFirstByte)
{
    // The idle wait and the request together pass the limit; each alone is well inside it.
    LimitFor limit(acpHTTPServerInternal_LimitMS, 1000);
    TestServer server;
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\n"));
    ASSERT_NE(client.receiveReply(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string second = "GET /b HTTP/1.1\r\nX-Slow: " + std::string(8, 's') + "\r\n\r\n";
    // About 600 ms from its first byte to its last.
    const size_t piece = second.size() / 12 + 1;
    ASSERT_TRUE(client.send(second, {piece}, 50));
    EXPECT_NE(client.receiveReply(3000), "");
    EXPECT_EQ(server.calls.load(), 2);
}

// After a closing reply the server reads on only for the drain time, however much the client
// keeps sending. Whether a flood keeps bytes waiting at every read depends on the timing of
// the flow control, so a few clients try.
TEST(acpHTTPServer, DrainAfterAClosingReplyIsBoundedAgainstAClientThatKeepsSending)
{
    LimitFor drainLimit(acpHTTPServerInternal_DrainMS, 100);
    TestServer server;
    const std::string piece(64 * 1024, 'x');
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send("GET /close HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.receiveReply(), okReply("bye", true));
        const auto start = Clock::now();
        // As fast as it goes, until a send fails: the server has closed the connection.
        while (msSince(start) < 4000 && client.send(piece)) {
        }
        EXPECT_LT(msSince(start), 700);
    }
    EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 3000));
}

// A connection that ends, because the client ended its side after its request or because
// the reply said close, first delivers every byte of a large reply, to a fast reader and to a
// slow one, for longer than the drain after a closing reply; the client then reads the end of
// the stream, not a reset.
TEST(acpHTTPServer, LargeRepliesArriveWholeBeforeTheConnectionEnds)
{
    LimitFor drainLimit(acpHTTPServerInternal_DrainMS, 50);
    TestServer server;
    constexpr size_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        const char* request;
        bool halfClose;
        size_t size;
        // Bytes per read and the pause after each (0: as fast as the client can).
        size_t chunk;
        int pauseMS;
    };
    const std::vector<Case> cases = {
        {"half-closed after a kept request", "GET /big HTTP/1.1\r\n\r\n", true, 8 * kMiB, 4096, 0},
        {"closing reply, slow reader", "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n", false, 2 * kMiB, 65536, 10},
        {"half-closed, slow reader", "GET /big HTTP/1.1\r\n\r\n", true, 2 * kMiB, 65536, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.bigSize.store(c.size);
        RawClient client;
        ASSERT_TRUE(client.connect(server.port(), 2000, 65536));
        client.pace(c.chunk, c.pauseMS);
        ASSERT_TRUE(client.send(c.request));
        if (c.halfClose) {
            client.halfClose();
        }
        bool ended = false;
        const std::string body = replyBody(client.receiveAll(10000, &ended));
        EXPECT_TRUE(ended);
        EXPECT_FALSE(client.wasReset());
        EXPECT_EQ(body.size(), c.size);
        EXPECT_TRUE(body == std::string(c.size, 'b'));
    }
    EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 3000));
}

// A closing reply the client never takes holds its connection only for the limit; then the
// connection is given up.
TEST(acpHTTPServer, ClosingReplyNobodyReadsIsGivenUpAfterTheLimit)
{
    LimitFor idleLimit(acpHTTPServerInternal_LimitMS, 300);
    TestServer server;
    // Small enough for the socket's buffer: the handler's send succeeds, the bytes stay queued.
    server.bigSize.store(16 * 1024);
    RawClient client;
    ASSERT_TRUE(client.connect(server.port(), 2000, 2048));
    server.replyResult.store(-2);
    const auto start = Clock::now();
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return server.replyResult.load() != -2; }, 3000));
    EXPECT_EQ(server.replyResult.load(), 16 * 1024);
    EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 5000));
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 4000);
    bool ended = false;
    const std::string reply = client.receiveAll(3000, &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(client.wasReset());
    EXPECT_LT(replyBody(reply).size(), 16u * 1024);
}

TEST(acpHTTPServer, RepliesFromAnotherThreadAreRefused)
{
    TestServer server;
    RawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    testkit::OutputCapture output(testkit::OutputCapture::Separate);
    const bool sent = client.send("GET /other-thread HTTP/1.1\r\n\r\n");
    const std::string reply = client.receive(1);
    fflush(stdout);
    output.stop();
    ASSERT_TRUE(sent);
    EXPECT_EQ(reply, "x");
    EXPECT_EQ(server.replyResult.load(), 0);
    EXPECT_NE(output.out().find("thread error"), std::string::npos) << output.out();
}

TEST(acpHTTPServer, HandlerExceptionEndsOnlyItsConnection)
{
    TestServer server;
    RawClient thrower;
    ASSERT_TRUE(thrower.connect(server.port()));
    ASSERT_TRUE(thrower.send("GET /throw HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(thrower.waitForEnd());
    RawClient next;
    ASSERT_TRUE(next.connect(server.port()));
    ASSERT_TRUE(next.send("GET /ok HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next.receiveReply(), okReply("/ok|0|a=(null)|b=(null)|n=0"));
}

TEST(acpHTTPServer, MaximumOfOneServesTheSecondClientAfterTheFirst)
{
    TestServer server(1);
    RawClient first;
    RawClient second;
    ASSERT_TRUE(first.connect(server.port()));
    ASSERT_TRUE(first.send("GET /1 HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(first.receiveReply().empty());
    // Connected (the backlog holds it) but not served while the first is there.
    ASSERT_TRUE(second.connect(server.port()));
    ASSERT_TRUE(second.send("GET /2 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(second.receiveReply(300), "");
    first.close();
    EXPECT_EQ(second.receiveReply(3000), okReply("/2|0|a=(null)|b=(null)|n=0"));
}

// Clients arriving together all get through at once: a short listen queue would drop their
// connects, and the system retries a dropped one only after a second.
TEST(acpHTTPServer, ClientsArrivingTogetherAreAllAnsweredPromptly)
{
    TestServer server(200);
    std::atomic<int> answered {0};
    std::atomic<long> slowest {0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 100; ++i) {
        clients.emplace_back([&] {
            const auto start = Clock::now();
            RawClient client;
            if (client.connect(server.port(), 3000) && client.send("GET /t HTTP/1.1\r\n\r\n") &&
                !client.receiveReply(3000).empty()) {
                answered++;
            }
            long elapsed = msSince(start);
            long seen = slowest.load();
            while (elapsed > seen && !slowest.compare_exchange_weak(seen, elapsed)) {
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(answered.load(), 100);
    EXPECT_LT(slowest.load(), 900);
}

TEST(acpHTTPServer, SetUpFailureReturnsAtOnce)
{
    TestServer first;
    testkit::OutputCapture output(testkit::OutputCapture::Separate);
    const auto start = Clock::now();
    TestServer second(4, first.port());
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(second.port(), 0);
    EXPECT_NE(output.err().find("socket bind error"), std::string::npos);
}

// With no descriptor left the accept fails (EMFILE); the server must try again rather than end.
TEST(acpHTTPServer, FailedAcceptsAreRetried)
{
    TestServer server;
    // While the limit holds even a sanitizer's first check of a dynamic type fails (it opens a
    // pipe), so everything runs once before: one client served and gone, and the address ready.
    {
        RawClient first;
        ASSERT_TRUE(first.connect(server.port()));
        ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(first.receiveReply(), okReply("/first|0|a=(null)|b=(null)|n=0"));
    }
    ASSERT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 3000));
    // The client's socket exists before the limit drops, so only the server's accept lacks one.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    const std::string request = "GET /r HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    timeval wait {3, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(client);
    EXPECT_EQ(reply, okReply("/r|0|a=(null)|b=(null)|n=0"));
}

TEST(acpHTTPServer, ManyClientsAtOnceAreServedAndGiveBackTheirThreads)
{
    const int threadsBefore = baselineThreadCount();
    const int descriptorsBefore = openDescriptorCount();
    {
        TestServer server(200);
        std::atomic<int> answered {0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 32; ++i) {
            clients.emplace_back([&, i] {
                RawClient client;
                if (!client.connect(server.port())) {
                    return;
                }
                for (int r = 0; r < 20; ++r) {
                    const std::string n = std::to_string(i * 100 + r);
                    client.send("GET /m?n=" + n + " HTTP/1.1\r\n\r\n", {7}, 0);
                    if (client.receiveReply() == okReply("/m|0|a=(null)|b=(null)|n=" + n)) {
                        answered++;
                    }
                }
            });
        }
        // Idle clients alongside.
        std::vector<RawClient> idle = RawClient::connectMany(server.port(), 100);
        EXPECT_EQ(idle.size(), 100u);
        for (std::thread& t : clients) {
            t.join();
        }
        EXPECT_EQ(answered.load(), 32 * 20);
        EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 100; }, 3000));
        idle.clear();
        // Finished connections are reaped while the server runs, not only at its end.
        EXPECT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(server) == 0; }, 3000));
        EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore + 1; }, 3000));
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, 3000));
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(acpHTTPServer, StoppingWakesEveryConnectionPromptly)
{
    const int threadsBefore = baselineThreadCount();
    const int descriptorsBefore = openDescriptorCount();
    auto server = std::make_unique<TestServer>(200);
    std::vector<RawClient> idle = RawClient::connectMany(server->port(), 50);
    ASSERT_EQ(idle.size(), 50u);
    // Mid-request, mid-body and a reply nobody reads.
    idle[0].send("GET /par");
    idle[1].send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nq=");
    idle[2].send("GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return acpHTTPServerInternal::connections(*server) == 50; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    server->stop();
    server->stop();
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(acpHTTPServerInternal::connections(*server), 0u);
    for (RawClient& client : idle) {
        EXPECT_TRUE(client.waitForEnd(1000));
    }
    server.reset();
    // Threads are detached: they leave the process a moment after they have finished.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, 3000));
    idle.clear();
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// stop() on a connection's own thread cannot wait for that thread: it ends every connection,
// the handler's own after the handler returns, and the destructor finishes the rest.
TEST(acpHTTPServer, StopFromAHandlerEndsTheServerWithoutWaitingForItself)
{
    OutputCapture output(OutputCapture::Separate);
    const auto start = Clock::now();
    {
        TestServer server;
        RawClient other;
        ASSERT_TRUE(other.connect(server.port()));
        RawClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send("GET /stop HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(waitUntil([&] { return server.stoppedFromHandler.load(); }, 3000));
        EXPECT_TRUE(client.waitForEnd(1000));
        EXPECT_TRUE(other.waitForEnd(1000));
    }
    EXPECT_LT(msSince(start), 2000);
    EXPECT_EQ(output.err().find("not stopping"), std::string::npos) << output.err();
}

// A handler at work beyond the 5 s a thread is waited for: the destructor says so once on the
// error stream and waits on, so neither the connection nor its request is freed under it.
TEST(acpHTTPServer, DestructorWaitsForAHandlerBeyondTheThreadWait)
{
    Holding holding;
    auto* server = new HoldingServer(holding);
    RawClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.send("GET /hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return holding.held.load() == 1; }, 3000));
    OutputCapture output(OutputCapture::Separate);
    std::atomic<bool> deleted {false};
    std::thread deleter([&] {
        delete server;
        deleted.store(true);
    });
    // The connection's thread object is left to it once the thread's own wait is over.
    const bool pastTheThreadWait = waitUntil([&] { return aThreadInternal_IsKept(holding.heldThread.load()); }, 10000);
    const bool deletedUnderTheHandler = waitUntil([&] { return deleted.load(); }, 200);
    holding.release.store(true);
    deleter.join();
    EXPECT_TRUE(pastTheThreadWait);
    EXPECT_FALSE(deletedUnderTheHandler);
    EXPECT_EQ(holding.returned.load(), 1);
    const std::string errors = output.err();
    const std::string message = "thread (connection) not stopping";
    const size_t said = errors.find(message);
    EXPECT_NE(said, std::string::npos) << errors;
    EXPECT_EQ(errors.find(message, said + message.size()), std::string::npos) << errors;
}

// Deleting the server from a handler waits for the other handlers and threads, and leaves the
// handler's own connection to free itself once the handler has returned.
TEST(acpHTTPServer, ServerDeletedFromItsOwnHandler)
{
    const int threadsBefore = baselineThreadCount();
    const int descriptorsBefore = openDescriptorCount();
    Holding holding;
    auto* server = new HoldingServer(holding);
    const uint16_t port = server->port();
    RawClient held;
    RawClient idle;
    RawClient deleting;
    ASSERT_TRUE(held.connect(port));
    ASSERT_TRUE(idle.connect(port));
    ASSERT_TRUE(deleting.connect(port));
    ASSERT_TRUE(held.send("GET /hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return holding.held.load() == 1; }, 3000));
    // A second request pipelined behind the deleting one finds no server to answer it.
    ASSERT_TRUE(deleting.send("GET /delete HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return holding.deleting.load(); }, 3000));
    EXPECT_FALSE(waitUntil([&] { return holding.deleted.load(); }, 200));
    holding.release.store(true);
    EXPECT_TRUE(waitUntil([&] { return holding.deleted.load(); }, 3000));
    EXPECT_EQ(holding.returned.load(), 1);
    EXPECT_EQ(holding.held.load(), 1);
    EXPECT_EQ(deleting.receiveReply(),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\nbye");
    for (RawClient* client : {&held, &idle, &deleting}) {
        EXPECT_TRUE(client->waitForEnd(2000));
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, 3000));
    held.close();
    idle.close();
    deleting.close();
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(acpHTTPServer, ServersDestroyedUnderLoad)
{
    const int threadsBefore = baselineThreadCount();
    for (int round = 0; round < 5; ++round) {
        auto server = std::make_unique<TestServer>(64);
        const uint16_t port = server->port();
        std::atomic<bool> stop {false};
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&, i] {
                while (!stop.load()) {
                    RawClient client;
                    if (!client.connect(port, 200)) {
                        continue;
                    }
                    for (int r = 0; r < 5 && !stop.load(); ++r) {
                        client.send(i % 2 == 0 ? "GET /x HTTP/1.1\r\n\r\n" : "GET /x HTTP/1.1\r\n", {3}, 0);
                        client.receiveReply(100);
                    }
                    if (i % 3 == 0) {
                        client.reset();
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + round * 20));
        const auto start = Clock::now();
        server.reset();
        EXPECT_LT(msSince(start), 1000);
        stop.store(true);
        for (std::thread& t : clients) {
            t.join();
        }
    }
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }, 3000));
}

TEST(acpHTTPServer, CurlGetsItsAnswers)
{
    if (access("/usr/bin/curl", X_OK) != 0) {
        GTEST_SKIP() << "curl is not installed";
    }
    TestServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const testkit::ProcessResult result = testkit::runProcess(
        {"/usr/bin/curl", "-s", "--max-time", "5", base + "/k.js?a=1&n=5", "-d", "b=two%21", base + "/missing"},
        {false, {}, "", 10000});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "/k.js|2|a=1|b=two!|n=5");
}

}  // namespace
