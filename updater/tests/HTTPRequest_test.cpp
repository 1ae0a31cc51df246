// One GET over real libcurl against the scripted local server: the URL it builds, what it returns
// for any status, and how every way a transfer can go wrong ends in an exception, promptly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HTTPRequest.h"
#include "HttpFixture.h"
#include "LoopbackListen.h"
#include "Log.h"
#include "LogCapture.h"
#include "TempDir.h"

namespace {

using testkit::HttpFixture;
using testkit::HttpReply;
using updatertest::LogCapture;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class HTTPRequestTest : public ::testing::Test {
protected:
    // Short enough that a stall is noticed in about a second.
    void SetUp() override { HTTPRequest::set_timeouts(1, 1); }
    void TearDown() override { HTTPRequest::set_timeouts(0, 0); }

    HttpFixture server;
};

TEST_F(HTTPRequestTest, QueryIsSentInKeyOrderWithEscapedValues)
{
    struct Case {
        const char* what;
        HTTPRequest::Query query;
        const char* target;
    };
    const std::vector<Case> cases = {
        {"no query: the URL alone", {}, "/cgi/u"},
        {"key order, not insertion order; every pair ends in '&'",
         {{"sn", "40F5849A"}, {"op", "bird"}, {"bld", "99528558"}},
         "/cgi/u?bld=99528558&op=bird&sn=40F5849A&"},
        {"unreserved characters and '%' pass", {{"v", "Az09-._~%20"}}, "/cgi/u?v=Az09-._~%20&"},
        {"space, '&', '=', '?', '#', '+' and '/' are escaped", {{"fw", "1.2 b&c=d?#+/"}},
         "/cgi/u?fw=1.2%20b%26c%3Dd%3F%23%2B%2F&"},
        {"bytes above 0x7F and control bytes are escaped", {{"fw", "\xC3\xA9\r\n"}}, "/cgi/u?fw=%C3%A9%0D%0A&"},
        {"empty value", {{"a", ""}}, "/cgi/u?a=&"},
    };
    server.setDefault(HttpReply::ok("ok"));
    for (const Case& c : cases) {
        const HTTPResponse r = HTTPRequest::GET(server.url(), c.query);
        EXPECT_EQ(r.get_request(), server.url("") + c.target) << c.what;
    }
    const std::vector<std::string> targets = server.targets();
    ASSERT_EQ(targets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(targets[i], cases[i].target) << cases[i].what;
    }
}

TEST_F(HTTPRequestTest, AServerURLMayCarryAQueryOfItsOwnAndNoFragmentIsSent)
{
    struct Case {
        const char* path; // of the server URL
        HTTPRequest::Query query;
        const char* target;
    };
    const std::vector<Case> cases = {
        {"/cgi/u?site=lab", {{"op", "hi"}, {"rv", "2"}}, "/cgi/u?site=lab&op=hi&rv=2&"},
        {"/cgi/u?site=lab&", {{"op", "hi"}}, "/cgi/u?site=lab&op=hi&"},
        {"/cgi/u?", {{"op", "hi"}}, "/cgi/u?op=hi&"},
        {"/cgi/u#top", {{"op", "hi"}}, "/cgi/u?op=hi&"},
        {"/cgi/u?site=lab#top", {{"op", "hi"}}, "/cgi/u?site=lab&op=hi&"},
        {"/cgi/u?site=lab", {}, "/cgi/u?site=lab"},
    };
    server.setDefault(HttpReply::ok("ok"));
    for (const Case& c : cases) {
        const HTTPResponse r = HTTPRequest::GET(server.url(c.path), c.query);
        EXPECT_EQ(r.get_request(), server.url(c.target)) << c.path;
    }
    const std::vector<std::string> targets = server.targets();
    ASSERT_EQ(targets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(targets[i], cases[i].target) << cases[i].path;
    }
}

TEST_F(HTTPRequestTest, OnlyHttpAndHttpsAreSpoken)
{
    // Were file:// read, this reply would pass for the server's agreement.
    testkit::TempDir dir;
    const std::string reply = dir.write("reply", "ok\n101;1.0.0\n");
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string refused = curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);

    struct Case {
        std::string url;
        bool spoken;
    };
    const std::vector<Case> cases = {
        {"http://" + hostPort + "/cgi/u", true},
        {"HTTP://" + hostPort + "/cgi/u", true},
        {hostPort + "/cgi/u", true}, // no scheme: libcurl takes it as http
        {"https://" + hostPort + "/cgi/u", true}, // spoken, though this server knows no TLS
        {"file://" + reply, false},
        {"ftp://" + hostPort + "/cgi/u", false},
        {"dict://" + hostPort + "/d:x", false},
        {"gopher://" + hostPort + "/cgi/u", false},
        {"tftp://" + hostPort + "/cgi/u", false},
        {"telnet://" + hostPort, false},
        {"scp://" + hostPort + "/cgi/u", false},
    };
    server.setDefault(HttpReply::ok("ok"));
    for (const Case& c : cases) {
        const auto start = Clock::now();
        std::string error;
        try {
            const HTTPResponse r = HTTPRequest::GET(c.url, {{"op", "hi"}});
            EXPECT_EQ(r.get_status(), 200) << c.url;
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (c.spoken) {
            EXPECT_NE(error, refused) << c.url;
        } else {
            EXPECT_EQ(error, refused) << c.url;
        }
        EXPECT_LT(secondsSince(start), 10.0) << c.url;
    }
    // The refused schemes never reached the server; the three plain HTTP requests did.
    EXPECT_EQ(server.targets(), std::vector<std::string>(3, "/cgi/u?op=hi&"));
}

// Answers one connection with a fixed reply and keeps the request head it read: for the replies
// the scripted server cannot send (a Location header, a head sent slowly) and the headers it
// does not record.
class OneReplyServer {
public:
    // With msPerByte, the reply goes out one byte at a time at that pace, until the client leaves.
    explicit OneReplyServer(std::string reply, int msPerByte = 0) : m_reply(std::move(reply)), m_msPerByte(msPerByte)
    {
        m_listen = testkit::listenOnLoopback(1, port);
        if (m_listen < 0) {
            throw std::runtime_error("cannot listen");
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~OneReplyServer()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listen);
    }
    OneReplyServer(const OneReplyServer&) = delete;
    OneReplyServer& operator=(const OneReplyServer&) = delete;

    // The request head received, once the one exchange is over.
    std::string head()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_head;
    }

    uint16_t port = 0;

private:
    static constexpr int kWaitMs = 5000;

    void serve()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) {
            return;
        }
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char buffer[4096];
        pollfd c{fd, POLLIN, 0};
        while (m_head.find("\r\n\r\n") == std::string::npos && m_head.size() < 65536 && ::poll(&c, 1, kWaitMs) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            m_head.append(buffer, static_cast<size_t>(n));
        }
        if (m_msPerByte == 0) {
            (void)::send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        }
        for (size_t sent = 0; m_msPerByte > 0 && sent < m_reply.size(); ++sent) {
            if (::send(fd, m_reply.data() + sent, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_msPerByte));
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    std::string m_reply;
    int m_msPerByte;
    std::string m_head;
    int m_listen = -1;
    std::thread m_thread;
};

TEST_F(HTTPRequestTest, RedirectsToOtherSchemesAreNotFollowed)
{
    testkit::TempDir dir;
    const std::string reply = dir.write("reply", "ok\n101;1.0.0\n");
    for (const std::string& target : {"file://" + reply, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"}) {
        OneReplyServer redirecting("HTTP/1.1 302 Found\r\nLocation: " + target +
                                   "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
        std::string body;
        try {
            HTTPResponse r = HTTPRequest::GET("http://127.0.0.1:" + std::to_string(redirecting.port) + "/cgi/u", {});
            EXPECT_EQ(r.get_status(), 302) << target;
            body = r.get_response();
        } catch (const std::runtime_error& e) {
            body = e.what(); // refused on the way is as good
        }
        EXPECT_EQ(body.find("101;1.0.0"), std::string::npos) << target;
    }
    EXPECT_TRUE(server.requestLines().empty());
}

TEST_F(HTTPRequestTest, CredentialsAreSentButNeverLogged)
{
    LogCapture log(Log::DEBUG_ServerComm);
    OneReplyServer protectedServer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string at = "127.0.0.1:" + std::to_string(protectedServer.port);
    const HTTPResponse r = HTTPRequest::GET("http://user:s3cr%40t:x@" + at + "/cgi/u", {{"op", "hi"}});
    EXPECT_EQ(r.get_status(), 200);
    // Basic credentials of user:s3cr@t:x, the password as given, unescaped.
    EXPECT_NE(protectedServer.head().find("\r\nAuthorization: Basic dXNlcjpzM2NyQHQ6eA==\r\n"), std::string::npos)
        << protectedServer.head();
    const std::string text = log.text();
    EXPECT_NE(text.find("GET(http://user:***@" + at + "/cgi/u?op=hi&)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
}

TEST_F(HTTPRequestTest, AnyStatusComesBackWithItsBody)
{
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "ok\n12345\n"},
        {404, "no such page"},
        {500, ""},
        {200, std::string("bin\0ary\xFF", 8)},
    };
    for (const Case& c : cases) {
        server.enqueue(HttpReply::withStatus(c.status, c.body));
        HTTPResponse r = HTTPRequest::GET(server.url(), {{"op", "hi"}});
        EXPECT_EQ(r.get_status(), c.status);
        EXPECT_EQ(r.get_response(), c.body) << "status " << c.status;
    }
}

TEST_F(HTTPRequestTest, RequestIsLogged)
{
    LogCapture log(Log::DEBUG_ServerComm);
    server.enqueue(HttpReply::ok("ok"));
    HTTPRequest::GET(server.url(), {{"op", "hi"}, {"rv", "2"}});
    EXPECT_NE(log.text().find("GET(" + server.url() + "?op=hi&rv=2&)\n"), std::string::npos) << log.text();
}

// A listener whose accept queue is full: connection attempts get no answer at all.
class UnansweredListener {
public:
    UnansweredListener()
    {
        m_listen = testkit::listenOnLoopback(0, port);
        if (m_listen < 0) {
            throw std::runtime_error("cannot listen");
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        for (int& fd : m_fillers) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~UnansweredListener()
    {
        for (int fd : m_fillers) {
            ::close(fd);
        }
        ::close(m_listen);
    }
    uint16_t port = 0;

private:
    int m_listen = -1;
    int m_fillers[3] = {-1, -1, -1};
};

TEST_F(HTTPRequestTest, StalledOrOversizedTransfersThrowPromptly)
{
    struct Case {
        const char* what;
        HttpReply reply;
    };
    HttpReply silent;
    silent.stall = HttpReply::Stall::BeforeHeaders;
    // libcurl averages speed over several seconds: a single byte before the stall keeps it short.
    HttpReply cutOff = HttpReply::ok("xx");
    cutOff.stall = HttpReply::Stall::MidBody;
    HttpReply oversize;
    oversize.fillerBytes = HTTPResponse::MAX_BODY + 1;
    const std::vector<Case> cases = {
        {"server sends nothing", silent},
        {"server stops in the middle of the body", cutOff},
        {"body larger than the cap", oversize},
    };
    for (const Case& c : cases) {
        server.enqueue(c.reply);
        const auto start = Clock::now();
        EXPECT_THROW(HTTPRequest::GET(server.url(), {{"op", "bird"}}), std::runtime_error) << c.what;
        EXPECT_LT(secondsSince(start), 10.0) << c.what;
    }
}

TEST_F(HTTPRequestTest, TransfersThatFailSayHowInWords)
{
    HttpReply stalled;
    stalled.stall = HttpReply::Stall::BeforeHeaders;
    HttpReply cut = HttpReply::ok(std::string(40, 'c'));
    cut.stall = HttpReply::Stall::CutMidBody;
    struct Case {
        const char* what;
        HttpReply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"nothing comes", stalled, "the server stalled: less than a byte a second for 1 s"},
        {"the connection ends before the body", cut, "the reply was cut short after 20 of 40 bytes"},
    };
    for (const Case& c : cases) {
        server.enqueue(c.reply);
        try {
            HTTPRequest::GET(server.url(), {{"op", "bird"}}, HTTPRequest::Limit::Download);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const HTTPRequest::Unfinished& e) {
            ADD_FAILURE() << c.what << ": taken for the whole-request limit: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.what;
        }
    }
}

TEST_F(HTTPRequestTest, AHeadStillArrivingWhenItsTimeIsOverIsNamedForThatLimit)
{
    // Twenty bytes a second, never a stall, of a head that would take 20 s; the head's bytes do
    // not count as progress, so the stall time (2 s here) is all the head has.
    HTTPRequest::set_timeouts(1, 2);
    OneReplyServer trickling(
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(400, 'p') + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
        50);
    const auto start = Clock::now();
    try {
        HTTPRequest::GET("http://127.0.0.1:" + std::to_string(trickling.port) + "/cgi/u", {});
        ADD_FAILURE() << "no failure";
    } catch (const HTTPRequest::Unfinished& e) {
        ADD_FAILURE() << "taken for the whole-request limit: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the server did not finish its reply head within 2 s");
    }
    EXPECT_LT(secondsSince(start), 7.0);
}

TEST_F(HTTPRequestTest, AServerThatKeepsTricklingIsLeftAtTheRequestsLimit)
{
    // A byte every quarter second for 15 s: never slow enough for the stall test.
    HttpReply trickle = HttpReply::ok(std::string(60, 't'));
    trickle.chunkBytes = 1;
    trickle.chunkDelayMs = 250;
    HTTPRequest::set_timeouts(1, 5, 1, 2);
    struct Case {
        HTTPRequest::Limit limit;
        unsigned seconds;
    };
    for (const Case& c : {Case{HTTPRequest::Limit::Answer, 1}, Case{HTTPRequest::Limit::Download, 2}}) {
        server.enqueue(trickle);
        const auto start = Clock::now();
        try {
            HTTPRequest::GET(server.url(), {{"op", "bird"}}, c.limit);
            ADD_FAILURE() << "finished within " << c.seconds << " s";
        } catch (const HTTPRequest::Unfinished& e) {
            EXPECT_EQ(e.seconds(), c.seconds);
            EXPECT_EQ(std::string(e.what()),
                      "Update server did not finish answering within " + std::to_string(c.seconds) + " s");
        }
        const double took = secondsSince(start);
        EXPECT_GE(took, c.seconds - 0.2);
        EXPECT_LT(took, c.seconds + 5.0);
    }
}

TEST_F(HTTPRequestTest, UnreachableServersThrowPromptly)
{
    server.stop();
    const auto start = Clock::now();
    EXPECT_THROW(HTTPRequest::GET(server.url(), {}), std::runtime_error) << "server down";
    EXPECT_THROW(HTTPRequest::GET("nosuchscheme://x/", {}), std::runtime_error) << "unsupported scheme";
    EXPECT_LT(secondsSince(start), 10.0);

    UnansweredListener unanswered;
    const auto connectStart = Clock::now();
    EXPECT_THROW(HTTPRequest::GET("http://127.0.0.1:" + std::to_string(unanswered.port) + "/cgi/u", {}),
                 std::runtime_error)
        << "connection never accepted";
    EXPECT_LT(secondsSince(connectStart), 10.0);
}

TEST_F(HTTPRequestTest, SlowButLiveTransfersAndBodiesAtTheCapComplete)
{
    // About two seconds in all, never a whole second without a byte.
    HttpReply slow = HttpReply::ok(std::string(8, 's'));
    slow.chunkBytes = 1;
    slow.chunkDelayMs = 250;
    server.enqueue(slow);
    HTTPResponse r = HTTPRequest::GET(server.url(), {});
    EXPECT_EQ(r.get_response(), std::string(8, 's'));

    HttpReply full;
    full.fillerBytes = HTTPResponse::MAX_BODY;
    server.enqueue(full);
    HTTPResponse big = HTTPRequest::GET(server.url(), {});
    EXPECT_EQ(big.get_status(), 200);
    EXPECT_EQ(big.get_response().size(), HTTPResponse::MAX_BODY);
}

TEST(HTTPRequestReceive, AppendsAndLogsAtMostTheBytesReceived)
{
    LogCapture log(Log::DEBUG_ServerComm);
    HTTPResponse response("http://x/");
    // No terminator after the bytes: the log line must stop at the count.
    const char five[5] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(HTTPRequest::_rcv_data(const_cast<char*>(five), 1, 5, &response), 5u);
    const std::string long_(150, 'L');
    EXPECT_EQ(HTTPRequest::_rcv_data(const_cast<char*>(long_.data()), 1, long_.size(), &response), 150u);
    EXPECT_EQ(response.get_response(), "abcde" + long_);

    const std::string text = log.text();
    EXPECT_NE(text.find(") [abcde]\nrcv_data returns 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find(") [" + std::string(100, 'L') + "]\nrcv_data returns 150\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rcv_data called (..., 1, 5, "), std::string::npos) << text;
}

TEST(HTTPRequestReceive, RefusesBytesPastTheCap)
{
    HTTPResponse response("http://x/");
    const std::string block(1024 * 1024, 'b');
    for (size_t i = 0; i < HTTPResponse::MAX_BODY / block.size(); ++i) {
        ASSERT_TRUE(response.process(block.data(), block.size()));
    }
    const char one = '1';
    EXPECT_EQ(HTTPRequest::_rcv_data(const_cast<char*>(&one), 1, 1, &response), 0u);
    EXPECT_EQ(response.get_response().size(), HTTPResponse::MAX_BODY);
    EXPECT_TRUE(response.process(&one, 0));
}

} // namespace
