// One GET over real libcurl against the scripted local server: the URL it builds, what it returns
// for any status, and how every way a transfer can go wrong ends in an exception, promptly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "HTTPRequest.h"
#include "HttpFixture.h"
#include "Log.h"
#include "LogCapture.h"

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
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 0) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port = ntohs(a.sin_port);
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
