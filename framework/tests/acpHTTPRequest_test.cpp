// The HTTP client against scripted peers (well-formed, malformed, truncated, slow, silent,
// endless and oversized replies; kept connections reused, closed and reset) and against
// nginx for real files and error statuses; its URL splitting, request text, credentials and
// the typed data blocks that carry bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "HttpPeer.h"
#include "LibRef.h"
#include "NginxFixture.h"
#include "OutputCapture.h"
#include "ProcessProbes.h"
#include "TcpPeer.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamMemory.h"
#include "acpException.h"
#include "acpHTTPRequest.h"
#include "acpHTTPRequestInternal.h"
#include "acpTypedData.h"
#include "aStreamDeviceInternal.h"

namespace {

using testkit::OutputCapture;
using testkit::fw::FailAllocations;
using testkit::fw::HttpPeer;
using testkit::fw::HttpStep;
using testkit::fw::LibRef;
using testkit::fw::msSince;
using testkit::fw::NginxFixture;
using testkit::fw::TcpPeer;
using Clock = std::chrono::steady_clock;

// A request whose state a test can look at, counting (and optionally stopping) progress.
class Client : public acpHTTPRequest {
public:
    // The last flag asks for an Authorization: Basic line made from user and password.
    // HeadLinesCredentialsExtraHeadersAndBody checks the exact text of that line.
    explicit Client(const std::string& url, const char* method = "GET", const char* user = nullptr,
                    const char* password = nullptr, bool credentials = false)
        : acpHTTPRequest(acpString(url.c_str()), method, user, password, credentials)
    {
    }
    // Has no URL at all. sendRequest on such an object returns aErrParam without connecting.
    Client() = default;

    // Receives the body bytes so far and the total, which is 0 when the total is unknown. Any
    // nonzero return stops the exchange, and sendRequest returns that same value as its code.
    uint32_t update(size_t done, size_t total) override
    {
        ++updates;
        lastDone = done;
        lastTotal = total;
        return stopWith;
    }

    std::string host() const { return mHost.text(); }
    std::string path() const { return mPath.text(); }
    // A path no URL gives (parseURL refuses control characters), for what the request line
    // makes of it all the same.
    void setPath(const std::string& path) { mPath = path.c_str(); }
    int port() const { return mPort; }
    bool secure() const { return mSecure != 0; }
    bool done() const { return mDone != 0; }
    bool connected() const { return mConnection != nullptr; }
    // Waits at most ms for the peer's next word on the kept connection (a byte, the end or a
    // reset): a loaded machine may run the peer's thread late.
    bool peerSpoke(int ms) const
    {
        // Uses the descriptor of the kept connection, or -1 when there is none. The check below
        // then reports silence without calling poll.
        pollfd entry {mConnection != nullptr ? aStreamInternal_Descriptor(mConnection) : -1, POLLIN, 0};
        // poll counts the entry on data, end of stream or error alike. So a close or a reset also
        // counts as the peer speaking.
        return entry.fd >= 0 && ::poll(&entry, 1, ms) == 1;
    }

    unsigned updates = 0;
    size_t lastDone = 0;
    size_t lastTotal = 0;
    // Zero lets every exchange run to its end. A test sets a nonzero value to make the next update
    // stop the exchange with it.
    uint32_t stopWith = 0;
};

std::string bodyOf(const acpTypedData& data)
{
    void* bytes = nullptr;
    size_t length = 0;
    data.getData(&bytes, &length);
    // Without a data pointer the body reads as empty, which is what an exchange that stored
    // nothing leaves behind.
    return bytes != nullptr ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// Gives "<absent>" when the lookup fails, so a missing header compares unequal to any real value,
// even an empty one.
std::string header(acpHTTPRequest& request, acpHash& table, const char* name)
{
    acpString value;
    return request.getHeaderVal(value, name, &table) == aErrNone ? value.text() : "<absent>";
}

// Shortens the waits on a silent server for one test: a line 1 s, a body's back-off
// 1 + 2 + ... + 40 ms. Short enough to keep the silent cases quick, long enough that a peer
// thread starved for a few hundred ms on a loaded machine is not taken for a silent one.
class ShortWaits {
public:
    // The first value, 1000, is the wait for a line. The second, 40, is the last step of the
    // body's back-off, 1 + 2 + ... + 40 ms, which is about 820 ms in all.
    ShortWaits() { aHTTPInternal_SetWaits(1000, 40); }
    // Sets both back to 0 when the test ends, so the short waits do not carry over into later
    // tests.
    ~ShortWaits() { aHTTPInternal_SetWaits(0, 0); }
};

struct Exchange {
    // aErrUnknown and -1 stay in place when sendRequest never wrote a code or a status.
    aErr code = aErrUnknown;
    int status = -1;
    std::string body;
    long ms = 0;
};

// The peer records the request, then plays steps.
void scriptAfterTheRequest(HttpPeer& peer, const std::vector<HttpStep>& steps)
{
    // The peer first records the request head and body, so the test can compare it later. Only
    // then does it play the given steps.
    std::vector<HttpStep> all {HttpStep::record()};
    all.insert(all.end(), steps.begin(), steps.end());
    peer.script(all);
}

Exchange fetch(acpHTTPRequest& request, acpHash& headers, acpTypedData& body)
{
    Exchange result;
    const auto start = Clock::now();
    // The time covers sendRequest alone. The silence and slowness tests set their lower and upper
    // bounds against it.
    result.code = request.sendRequest(&body, &headers, &result.status);
    result.ms = msSince(start);
    result.body = bodyOf(body);
    return result;
}

Exchange fetch(acpHTTPRequest& request)
{
    // Fresh tables on each call, so no header or body from an earlier exchange can show through.
    acpHash headers;
    acpTypedData body;
    return fetch(request, headers, body);
}

// ---------------------------------------------------------------------------------------
// URLs

TEST(HttpUrl, SplitsHostPortAndPath)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
        bool secure;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b", "127.0.0.1", 8080, "/a/b", false},
        {"http://127.0.0.1", "127.0.0.1", 80, "/", false},
        {"http://127.0.0.1/", "127.0.0.1", 80, "/", false},
        {"http://127.0.0.1:443/", "127.0.0.1", 443, "/", true},
        {"https://127.0.0.1/x?q=1", "127.0.0.1", 443, "/x?q=1", true},
        {"https://127.0.0.1:8443/", "127.0.0.1", 8443, "/", true},
        {"http://localhost:65535/p", "localhost", 65535, "/p", false},
        {"http://127.0.0.1:1//double", "127.0.0.1", 1, "/double", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Client request(c.url);
        EXPECT_EQ(request.host(), c.host);
        EXPECT_EQ(request.port(), c.port);
        EXPECT_EQ(request.path(), c.path);
        EXPECT_EQ(request.secure(), c.secure);
    }
}

TEST(HttpUrl, RefusesBadUrlsAndKeepsTheOldAddress)
{
    // Refused: unknown or missing schemes, ports of 0, above 65535, signed, lettered, empty or
    // spaced, no host, and any control byte in the path.
    const char* bad[] = {
        "ftp://127.0.0.1/",        "127.0.0.1/",
        "http://127.0.0.1:0/",     "http://127.0.0.1:65536/",
        "http://127.0.0.1:99999999999/", "http://127.0.0.1:-80/",
        "http://127.0.0.1:8o/",    "http://127.0.0.1:/",
        "http://127.0.0.1: 80/",   "http:///path",
        "http://127.0.0.1/a\r\nX-Injected: 1", "http://127.0.0.1/a\nb",
        "http://127.0.0.1/a\tb",   "http://127.0.0.1/a\x7f",
    };
    Client request("http://127.0.0.1:8080/kept");
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        aErr code = aErrNone;
        // parseURL returns true on failure and sets aErrParam. Every field from the earlier good
        // URL stays as it was.
        EXPECT_TRUE(request.parseURL(acpString(url), &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_EQ(request.host(), "127.0.0.1");
        EXPECT_EQ(request.port(), 8080);
        EXPECT_EQ(request.path(), "/kept");
        EXPECT_FALSE(request.secure());
    }
}

TEST(HttpUrl, ConstructorAndSetUrlThrowOnBadUrls)
{
    try {
        Client request("gopher://x/");
        FAIL() << "no exception";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrParam);
        EXPECT_STREQ(e.message, "Parsing Inet address");
    }
    Client request("http://127.0.0.1:81/a");
    try {
        request.setURL(acpString("http://127.0.0.1:0/"));
        FAIL() << "no exception";
    } catch (const acpException& e) {
        EXPECT_EQ(e.code, aErrParam);
        EXPECT_STREQ(e.message, "Parsing Inet address");
    }
    // The failed setURL left the port from the constructor's URL, 81.
    EXPECT_EQ(request.port(), 81);
}

TEST(HttpUrl, RequestsWithoutAServer)
{
    Client empty;
    // With no address at all, the request refuses to start even with null tables and a null
    // status.
    EXPECT_EQ(empty.sendRequest(nullptr, nullptr, nullptr), aErrParam);
    TcpPeer gone;
    const uint16_t port = gone.listen();
    // Closing the listener leaves a port that was just free and now has nobody listening, so the
    // connect is refused.
    gone.closeListener();
    Client refused("http://127.0.0.1:" + std::to_string(port) + "/");
    const Exchange result = fetch(refused);
    EXPECT_EQ(result.code, aErrConnection);
    EXPECT_FALSE(refused.done());
    // A refused connection fails at once instead of waiting out a time-out.
    EXPECT_LT(result.ms, 1000);
}

// ---------------------------------------------------------------------------------------
// The request

TEST(HttpRequestText, HeadLinesCredentialsExtraHeadersAndBody)
{
    HttpPeer peer;
    // Two exchanges on one connection, so the second request can reuse the connection kept from
    // the first.
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "one")), HttpStep::record(),
                 HttpStep::send(HttpPeer::reply(200, "two"))});
    // Credentials longer than one base64 line of the filter (57 bytes in, 76 out).
    const std::string user(40, 'u');
    // "user:password" comes to 40 + 1 + 30 = 71 bytes, more than one 57-byte filter line. The
    // Authorization value must still be a single line.
    const std::string password(30, 'p');
    Client request(peer.url("/form?x=1"), "POST", user.c_str(), password.c_str(), true);
    // Queued for the next request only. The comparison below shows that the second request lacks
    // it.
    request.addReqHeader(acpString("X-Once"), acpString("yes"));
    // Allocated on the heap and handed to the request with setBody. The test never deletes it, and
    // the same body goes with both requests.
    auto* body = new acpTypedData();
    body->setData("a=1&b=2", 7, acpString("application/x-www-form-urlencoded"));
    request.setBody(body);
    ASSERT_EQ(fetch(request).code, aErrNone);
    ASSERT_EQ(fetch(request).code, aErrNone);

    acpString pair((user + ":" + password).c_str());
    acpString encoded;
    // base64Write returns false on success. The expected Authorization value is built with the
    // same routine.
    ASSERT_FALSE(request.base64Write(encoded, pair, nullptr));
    // The Host line includes the peer's port because it is not 80. The User-Agent line is fixed
    // text.
    const std::string expectedHead = "POST /form?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                     "\r\nUser-Agent: QuorvaneHTTP-client\r\n"
                                     "Authorization: Basic " +
                                     std::string(encoded.text()) + "\r\n";
    const std::string bodyLines = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2";
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expectedHead + "X-Once: yes\r\n" + bodyLines);
    // The extra header went with the first request only.
    EXPECT_EQ(requests[1], expectedHead + bodyLines);
    // Both requests went over the single connection the peer accepted.
    EXPECT_EQ(peer.connections(), 1u);
}

// A server on port 80, the one port the Host line leaves out: the head of one request, then
// a short reply. Skips the test where the port cannot be had (not root, or taken).
class PortEightyPeer {
public:
    PortEightyPeer()
    {
        // Any failure here, including a bad socket, ends in m_why being set. The test then skips
        // instead of failing.
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        // An address of the loopback net nobody else here listens on.
        address.sin_addr.s_addr = htonl(0x7F000057);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 1) != 0) {
            m_why = std::string("127.0.0.87:80 cannot be had: ") + std::strerror(errno);
        }
    }
    // Joins the serving thread before closing the listening socket, because that thread still
    // polls and accepts on it.
    ~PortEightyPeer()
    {
        if (m_server.joinable()) {
            m_server.join();
        }
        ::close(m_listen);
    }
    const std::string& whyNot() const { return m_why; }

    // Serves one request on a thread: records its head, answers 200 with an empty body.
    void serveOne()
    {
        // Waits up to 5 s for the client. If no client comes, the thread ends with the head left
        // empty.
        m_server = std::thread([this] {
            pollfd entry {m_listen, POLLIN, 0};
            if (::poll(&entry, 1, 5000) != 1) {
                return;
            }
            const int fd = ::accept(m_listen, nullptr, nullptr);
            std::string received;
            char bytes[1024];
            // Reads until the blank line that ends a request head. n is 0 when a 5 s poll sees
            // nothing, and that ends the loop just as a close or an error does.
            while (received.find("\r\n\r\n") == std::string::npos) {
                pollfd in {fd, POLLIN, 0};
                const ssize_t n = ::poll(&in, 1, 5000) == 1 ? ::recv(fd, bytes, sizeof bytes, 0) : 0;
                if (n <= 0) {
                    break;
                }
                received.append(bytes, static_cast<size_t>(n));
            }
            m_head = received;
            // sizeof counts the closing NUL, so one is subtracted before sending.
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    // The head served, once the thread is done with it.
    std::string head()
    {
        // Only valid after serveOne. The join makes sure the thread's write to m_head is finished
        // before it is read.
        m_server.join();
        return m_head;
    }

private:
    int m_listen = -1;
    std::string m_why;
    std::thread m_server;
    std::string m_head;
};

TEST(HttpRequestText, TheHostLineNamesThePortUnlessItIs80)
{
    HttpPeer peer;
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, ""))});
    Client request(peer.url("/"));
    ASSERT_EQ(fetch(request).code, aErrNone);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // For any port other than 80, the Host line carries the port after a colon.
    EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos)
        << requests[0];

    PortEightyPeer eighty;
    if (!eighty.whyNot().empty()) {
        GTEST_SKIP() << eighty.whyNot();
    }
    eighty.serveOne();
    // The URL has no port, so the request goes to 80.
    Client plain("http://127.0.0.87/p");
    EXPECT_EQ(fetch(plain).code, aErrNone);
    const std::string head = eighty.head();
    // Everything before User-Agent is just the request line and a Host line with no ":80".
    EXPECT_EQ(head.substr(0, head.find("\r\nUser-Agent")), "GET /p HTTP/1.1\r\nHost: 127.0.0.87");
}

// Whatever the path holds, the request line stays method, target and version, one space
// between each: a blank or a byte outside printable ASCII goes percent-encoded, escapes the
// URL holds already go as they are.
TEST(HttpRequestText, TheTargetIsOneWordOfTheRequestLine)
{
    struct Case {
        const char* name;
        // Given as the URL's path, or straight as the request's path where the URL would be
        // refused.
        std::string path;
        bool throughTheUrl;
        std::string target;
    };
    // Blanks and bytes at or above 0x80 are encoded. Existing %xx escapes, malformed ones like
    // %zz, and a lone trailing % all pass unchanged.
    const Case cases[] = {
        {"plain", "/a/b.txt?x=1&y=2", true, "/a/b.txt?x=1&y=2"},
        {"a space in the path", "/a b", true, "/a%20b"},
        {"a space posing as the version", "/a b HTTP/1.0 x", true, "/a%20b%20HTTP/1.0%20x"},
        {"spaces in the query", "/s?q=x y&r= z", true, "/s?q=x%20y&r=%20z"},
        {"UTF-8 bytes", "/caf\xC3\xA9?w=\xFF\x80", true, "/caf%C3%A9?w=%FF%80"},
        {"escapes kept", "/a%20b%2F?q=%41%zz", true, "/a%20b%2F?q=%41%zz"},
        {"a lone '%' kept", "/100%", true, "/100%"},
        {"a tab", "/a\tb", false, "/a%09b"},
        {"control characters", "/\x01\x1Fx", false, "/%01%1Fx"},
        {"DEL", "/a\x7F", false, "/a%7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, ""))});
        // Cases the URL parser would refuse start from "/" and then get their path set directly.
        Client request(peer.url(c.throughTheUrl ? c.path : "/"));
        if (!c.throughTheUrl) {
            request.setPath(c.path);
        }
        ASSERT_EQ(fetch(request).code, aErrNone);
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request line is everything up to the first CR LF.
        const std::string line = requests[0].substr(0, requests[0].find("\r\n"));
        EXPECT_EQ(line, "GET " + c.target + " HTTP/1.1");
    }
}

TEST(HttpRequestText, ExtraHeadersWithLineBreaksAreRefused)
{
    HttpPeer peer;
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, ""))});
    Client request(peer.url("/"));
    // A CR or LF anywhere, in the name or the value, alone or paired, makes the header refused.
    const std::pair<const char*, const char*> bad[] = {
        {"X-Value", "a\r\nInjected: 1"}, {"X-Value", "a\nInjected: 1"}, {"X-Value", "a\rInjected: 1"},
        {"X-Name\r\nInjected", "1"},   {"X-Name\n", "1"},              {"\r", ""},
    };
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(testing::PrintToString(std::string(name) + ": " + value));
        try {
            // Throws at once when queued, so a bad header never reaches a request.
            request.addReqHeader(acpString(name), acpString(value));
            ADD_FAILURE() << "no exception";
        } catch (const acpException& e) {
            EXPECT_EQ(e.code, aErrParam);
            EXPECT_STREQ(e.message, "line break in a request header");
        }
    }
    // A blank and a tab inside a value are allowed and go out unchanged.
    request.addReqHeader(acpString("X-Fine"), acpString("a b\tc"));
    ASSERT_EQ(fetch(request).code, aErrNone);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Nothing of a refused header went out; the good one did.
    EXPECT_EQ(requests[0].find("Injected"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].find("X-Value"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\r\nX-Fine: a b\tc\r\n"), std::string::npos) << requests[0];
}

TEST(HttpRequestText, Base64IsOneLineWhateverTheLength)
{
    // 120 'a' bytes are 40 groups of "aaa", and each group encodes as "YWFh". The expected output
    // is those 40 groups with no line break.
    const auto fortyTimes = [](const std::string& group) {
        std::string out;
        for (int i = 0; i < 40; ++i) {
            out += group;
        }
        return out;
    };
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {std::string(120, 'a'), fortyTimes("YWFh")},
    };
    Client request;
    for (const Case& c : cases) {
        // The target starts as "old". The exact comparison below shows that base64Write replaces
        // its contents instead of appending.
        acpString target("old");
        aErr code = aErrUnknown;
        EXPECT_FALSE(request.base64Write(target, acpString(c.in.c_str()), &code));
        EXPECT_EQ(code, aErrNone);
        EXPECT_EQ(std::string(target.text()), c.out) << c.in.size() << " bytes";
    }
}

TEST(HttpRequestText, HttpsFailsBeforeSending)
{
    TcpPeer peer;
    const uint16_t port = peer.listen();
    Client request("https://127.0.0.1:" + std::to_string(port) + "/");
    // Captures standard error apart from standard output, to read the message printed for the
    // failed secure connection.
    OutputCapture output(OutputCapture::Separate);
    const Exchange result = fetch(request);
    const std::string printed = output.err();
    EXPECT_EQ(result.code, aErrUnimplemented);
    EXPECT_NE(printed.find("Error creating SSL connection: 21"), std::string::npos) << printed;
    EXPECT_FALSE(request.connected());
    // If a connection came in at all, no byte of a request arrives on it.
    if (peer.accept(200)) {
        EXPECT_EQ(peer.receive(1, 100), "");
    }
}

// ---------------------------------------------------------------------------------------
// Replies: the three kinds of body, headers, status

TEST(HttpReply, BodiesHeadersAndStatus)
{
    // 990 header lines plus Content-Length stay under the line bound. The 1001 lines in
    // MalformedRepliesFailAndCloseTheConnection exceed it.
    std::string manyHeaders;
    for (int i = 0; i < 990; ++i) {
        manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    }
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string body;
        std::vector<std::pair<const char*, const char*>> headers;
    };
    // A continuation line joins its header with ", ". A repeated header joins with nothing ("xy").
    // Chunk extensions and trailers are dropped, 204 ignores its length, and chunked framing wins
    // over Content-Length.
    const Case cases[] = {
        {"content length", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", 201,
         "hello", {{"content-type", "text/plain"}, {"Content-Length", "5"}}},
        {"chunked 5 and 3", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n3;ext=1\r\nfgh\r\n0\r\n\r\n",
         200, "abcdefgh", {{"Content-Type", "<absent>"}}},
        {"names and values without case",
         "HTTP/1.1 200 OK\r\nTRANSFER-encoding: CHUNKED\r\nCONTENT-TYPE: a/b\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "hi",
         {{"Content-Type", "a/b"}, {"Transfer-Encoding", "CHUNKED"}}},
        {"length in capitals", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nhi", 200, "hi", {}},
        {"continuation and join",
         "HTTP/1.1 200 OK\r\nA: 1\r\n 2\r\nB: x\r\nB: y\r\nContent-Length: 0\r\n\r\n", 200, "",
         {{"A", "1, 2"}, {"B", "xy"}}},
        {"header without space", "HTTP/1.1 200 OK\r\nContent-Length:2\r\nX:y\r\n\r\nok", 200, "ok", {{"X", "y"}}},
        {"status without reason", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nn", 404, "n", {}},
        {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
         "ok", {}},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204, "", {}},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", 200, "abc", {}},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", 200, "z", {}},
        {"many headers within the bound", "HTTP/1.1 200 OK\r\n" + manyHeaders + "Content-Length: 1\r\n\r\nm", 200,
         "m", {{"h989", "v"}}},
        {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\nT1: a\r\nT2: b\r\n\r\n", 200,
         "q", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        peer.script({HttpStep::record(), HttpStep::send(c.reply)});
        Client request(peer.url("/"));
        acpHash headers;
        acpTypedData body;
        const Exchange result = fetch(request, headers, body);
        EXPECT_EQ(result.code, aErrNone);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
        EXPECT_TRUE(request.done());
        // Names are looked up in a different case from the reply's, which shows the lookup ignores
        // case.
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(header(request, headers, name), value) << name;
        }
    }
}

TEST(HttpReply, ContentTypeDefaultsAndNulTerminates)
{
    HttpPeer peer;
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "text"))});
    Client request(peer.url("/"));
    acpHash headers;
    acpTypedData body;
    ASSERT_EQ(fetch(request, headers, body).code, aErrNone);
    // With no Content-Type in the reply, the body takes application/octet-stream.
    EXPECT_STREQ(body.getType().text(), "application/octet-stream");
    void* bytes = nullptr;
    // The length pointer may be null. The bytes are followed by a NUL, so they read as a C string.
    body.getData(&bytes, nullptr);
    EXPECT_STREQ(static_cast<const char*>(bytes), "text");
}

TEST(HttpReply, ABodyWithoutALengthEndsAtTheServersCloseNeverAtAPause)
{
    ShortWaits waits;
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<HttpStep> steps;
        aErr code;
        std::string body;
        long minMs;
    };
    const Case cases[] = {
        {"closed", {HttpStep::send(head + "all of it"), HttpStep::close()}, aErrNone, "all of it", 0},
        // Pauses shorter than the silence given up on are part of the body.
        {"pauses before the close",
         {HttpStep::send(head + "first"), HttpStep::pause(300), HttpStep::send(" second"), HttpStep::pause(300),
          HttpStep::send(" third"), HttpStep::close()},
         aErrNone, "first second third", 500},
        {"a pause before any byte", {HttpStep::send(head), HttpStep::pause(300), HttpStep::send("late"), HttpStep::close()},
         aErrNone, "late", 250},
        // Cut short: a failure, the bytes that came kept.
        {"reset", {HttpStep::send(head + "first"), HttpStep::pause(50), HttpStep::reset()}, aErrConnection, "first", 0},
        // The give-up silence of the waits above: 1 + 2 + ... + 40 ms.
        {"silent", {HttpStep::send(head + "first"), HttpStep::silent()}, aErrNotReady, "first", 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        scriptAfterTheRequest(peer, c.steps);
        Client request(peer.url("/"));
        OutputCapture output(OutputCapture::Separate);
        const Exchange result = fetch(request);
        // Capture stops before the checks, so a failed expectation's output is not swallowed.
        output.stop();
        EXPECT_EQ(result.code, c.code) << testkit::fw::errName(result.code);
        EXPECT_EQ(result.body, c.body);
        // The lower bound shows the pauses were waited through rather than taken as the end of the
        // body.
        EXPECT_GE(result.ms, c.minMs);
        EXPECT_EQ(request.done(), c.code == aErrNone);
        // The connection was used up by the body: the next request opens another.
        EXPECT_FALSE(request.connected());
    }
}

TEST(HttpReply, RepeatedFramingHeadersAreReadAsValuesNotAsTheirJoin)
{
    ShortWaits waits;
    struct Case {
        const char* name;
        std::string reply;
        aErr code;
        std::string body;
        // What the caller's table holds: the values joined one after the other.
        std::vector<std::pair<const char*, const char*>> headers;
        bool kept;
    };
    // Equal values are accepted, and different or bad ones give aErrIO. chunked and close count
    // when they are on a line of their own, even though the joined table value ("gzipchunked")
    // differs. keep-alive keeps an HTTP/1.0 connection.
    const Case cases[] = {
        {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         aErrNone, "hello", {{"Content-Length", "55"}}, true},
        {"the same length in another spelling",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:  2\r\n\r\nhi", aErrNone, "hi", {}, true},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         aErrIO, "", {}, false},
        {"a bad length among good ones",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5x\r\n\r\nhello", aErrIO, "", {}, false},
        {"chunked on a line of its own",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         aErrNone, "abc", {{"Transfer-Encoding", "gzipchunked"}}, true},
        {"close on a line of its own",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\nz",
         aErrNone, "z", {{"Connection", "keep-aliveclose"}}, false},
        {"keep-alive on a line of its own",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: x\r\nConnection: keep-alive\r\n\r\nz", aErrNone, "z",
         {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        peer.script({HttpStep::record(), HttpStep::send(c.reply)});
        Client request(peer.url("/"));
        acpHash headers;
        acpTypedData body;
        OutputCapture output(OutputCapture::Separate);
        const Exchange result = fetch(request, headers, body);
        output.stop();
        EXPECT_EQ(result.code, c.code) << testkit::fw::errName(result.code);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(request.connected(), c.kept);
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(header(request, headers, name), value) << name;
        }
    }
}

TEST(HttpReply, MalformedRepliesFailAndCloseTheConnection)
{
    // A single line of 300 KiB. bigHead's lines are only about 1000 bytes each, but they add up to
    // about 300 KB of head.
    const std::string longLine = "X: " + std::string(300 * 1024, 'a') + "\r\n";
    std::string manyLines;
    for (int i = 0; i < 1001; ++i) {
        manyLines += "H" + std::to_string(i) + ": v\r\n";
    }
    std::string bigHead;
    for (int i = 0; i < 300; ++i) {
        bigHead += "H" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    }
    struct Case {
        const char* name;
        std::vector<HttpStep> steps;
        aErr code;
    };
    const Case cases[] = {
        {"not http", {HttpStep::send("SMTP ready\r\n\r\n")}, aErrAsyncReturn},
        // A status is three digits: a reply with any other is no reply to judge by.
        {"status of eleven digits", {HttpStep::send("HTTP/1.1 99999999999 OK\r\nContent-Length: 0\r\n\r\n")},
         aErrIO},
        {"status of two digits", {HttpStep::send("HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n")}, aErrIO},
        {"status of four digits", {HttpStep::send("HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n")}, aErrIO},
        {"status with a sign", {HttpStep::send("HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n")}, aErrIO},
        {"status run into its reason", {HttpStep::send("HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n")}, aErrIO},
        {"no status", {HttpStep::send("HTTP/1.1\r\nContent-Length: 0\r\n\r\n")}, aErrIO},
        {"interim status of four digits",
         {HttpStep::send("HTTP/1.1 1000 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}, aErrIO},
        {"negative length", {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n")}, aErrIO},
        {"length not a number", {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n")}, aErrIO},
        {"length beyond size_t",
         {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n")}, aErrIO},
        {"chunk size not hex", {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}, aErrIO},
        {"chunk size negative", {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n")}, aErrIO},
        {"chunk size beyond size_t",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n")}, aErrIO},
        {"chunk without its line end",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n")}, aErrIO},
        {"header line over the bound", {HttpStep::send("HTTP/1.1 200 OK\r\n" + longLine + "\r\n")}, aErrIO},
        {"too many header lines", {HttpStep::send("HTTP/1.1 200 OK\r\n" + manyLines + "\r\n")}, aErrIO},
        {"head over the bound", {HttpStep::send("HTTP/1.1 200 OK\r\n" + bigHead + "\r\n")}, aErrIO},
        {"endless header line", {HttpStep::send("HTTP/1.1 200 OK\r\nX: "), HttpStep::flood(std::string(4096, 'e'))},
         aErrIO},
        {"endless header lines", {HttpStep::send("HTTP/1.1 200 OK\r\n"), HttpStep::flood("X: y\r\n")}, aErrIO},
        {"endless trailers",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"), HttpStep::flood("T: t\r\n")},
         aErrIO},
        {"closed without a reply", {HttpStep::close()}, aErrEOF},
        {"closed in the status line", {HttpStep::send("HTTP/1.1 20"), HttpStep::close()}, aErrEOF},
        {"closed in the headers", {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Le"), HttpStep::close()}, aErrEOF},
        {"reset in the headers", {HttpStep::send("HTTP/1.1 200 OK\r\n"), HttpStep::pause(50), HttpStep::reset()},
         aErrConnection},
        {"closed in a chunk",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"), HttpStep::close()}, aErrEOF},
        {"closed before the trailers end",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n"), HttpStep::close()},
         aErrEOF},
        {"reset in the body",
         {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"), HttpStep::pause(50), HttpStep::reset()},
         aErrConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        scriptAfterTheRequest(peer, c.steps);
        Client request(peer.url("/"));
        acpHash headers;
        acpTypedData body;
        // A stale body is placed first. A failed reply must replace it rather than leave it to
        // show through.
        body.setData("stale", 5, acpString("old/type"));
        OutputCapture output(OutputCapture::Separate);
        const Exchange result = fetch(request, headers, body);
        output.stop();
        EXPECT_EQ(result.code, c.code);
        // Nothing of an earlier body shows through a failed reply.
        EXPECT_EQ(result.body.find("stale"), std::string::npos) << result.body;
        EXPECT_FALSE(request.done());
        EXPECT_FALSE(request.connected());
        // Hostile replies are refused as they come, never waited out.
        EXPECT_LT(result.ms, 3000);
        // Waits until the peer has played its whole script, so the connection count below is
        // final.
        EXPECT_TRUE(peer.waitFinished(1));
        // A fresh connection that failed is not tried again.
        EXPECT_EQ(peer.connections(), 1u);
    }
}

TEST(HttpReply, TruncatedBodyKeepsTheBytesRead)
{
    HttpPeer peer;
    // Each script serves one connection in turn. This one closes after 4 of the 10 promised bytes.
    peer.script({HttpStep::record(), HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"), HttpStep::close()});
    // A peer claiming a terabyte must not make the client reserve it.
    peer.script({HttpStep::record(), HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nxyz"),
                 HttpStep::close()});
    Client request(peer.url("/"));
    acpHash headers;
    acpTypedData body;
    // The earlier body is longer than what will arrive, so an exact "abcd" shows no old bytes
    // remain after it.
    body.setData("earlier body, longer", 20, acpString("x/y"));
    Exchange result = fetch(request, headers, body);
    EXPECT_EQ(result.code, aErrEOF);
    EXPECT_EQ(result.body, "abcd");
    result = fetch(request, headers, body);
    EXPECT_EQ(result.code, aErrEOF);
    EXPECT_EQ(result.body, "xyz");
}

TEST(HttpReply, SilentAndSlowPeers)
{
    ShortWaits waits;
    struct Case {
        const char* name;
        std::vector<HttpStep> steps;
        aErr code;
        std::string body;
        long minMs;
        long maxMs;
    };
    const std::string dripped(400, 'd');
    // drip(text, n, ms) sends n bytes every ms. 400 bytes at 10 per 15 ms take about 600 ms. The
    // 40-byte head at 3 per 20 ms takes about 260 ms. Every gap stays under the give-up silence.
    const Case cases[] = {
        {"silent before the status", {HttpStep::silent()}, aErrTimeout, "", 900, 5000},
        {"silent in the headers", {HttpStep::send("HTTP/1.1 200 OK\r\n"), HttpStep::silent()}, aErrTimeout, "", 900,
         5000},
        // The give-up silence of a body: 1 + 2 + ... + 40 ms.
        {"silent in a counted body",
         {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"), HttpStep::silent()}, aErrNotReady, "ab",
         600, 5000},
        {"silent in a chunk",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab"), HttpStep::silent()},
         aErrNotReady, "ab", 600, 5000},
        // A body that keeps coming is never given up, however slowly it comes.
        {"dripped body",
         {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n"), HttpStep::drip(dripped, 10, 15)},
         aErrNone, dripped, 500, 6000},
        {"dripped head",
         {HttpStep::drip("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 3, 20)}, aErrNone, "ok", 200, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        scriptAfterTheRequest(peer, c.steps);
        Client request(peer.url("/"));
        acpHash headers;
        acpTypedData body;
        OutputCapture output(OutputCapture::Separate);
        const Exchange result = fetch(request, headers, body);
        output.stop();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.body, c.body);
        EXPECT_GE(result.ms, c.minMs);
        EXPECT_LE(result.ms, c.maxMs);
    }
}

TEST(HttpReply, UpdateReportsProgressAndCanStop)
{
    // 600 bytes in 30 pieces of 20, one piece every 10 ms: about 300 ms of body.
    const std::string body(600, 'b');
    std::string chunks;
    for (int i = 0; i < 40; ++i) {
        // Forty one-byte chunks of 6 bytes each, dripped 6 bytes at a time, so one chunk arrives
        // every 10 ms.
        chunks += "1\r\nc\r\n";
    }
    HttpPeer peer;
    peer.script({HttpStep::record(), HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n"),
                 HttpStep::drip(body, 20, 10), HttpStep::record(),
                 HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), HttpStep::drip(chunks, 6, 10),
                 HttpStep::send("0\r\n\r\n"), HttpStep::record(),
                 HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n"), HttpStep::drip(body, 20, 10)});
    Client request(peer.url("/"));
    Exchange result = fetch(request);
    ASSERT_EQ(result.code, aErrNone);
    // About 300 ms of body: an update every 30 ms or so, never one per piece (30 pieces). A
    // loaded machine stretches the body, and the updates with it.
    EXPECT_GE(request.updates, 3u);
    // For example, 300 ms allows at most 300 / 30 + 2 = 12 updates, far fewer than the 30 pieces.
    EXPECT_LE(request.updates, static_cast<unsigned>(result.ms / 30 + 2));
    EXPECT_EQ(request.lastTotal, 600u);
    EXPECT_LE(request.lastDone, 600u);

    // Chunks that each come quicker than the interval still make up a body that reports:
    // the whole body so far, of a total not known.
    request.updates = 0;
    result = fetch(request);
    ASSERT_EQ(result.code, aErrNone);
    EXPECT_EQ(result.body, std::string(40, 'c'));
    EXPECT_GE(request.updates, 3u);
    // A chunked body has no known total, so it reports 0.
    EXPECT_EQ(request.lastTotal, 0u);
    EXPECT_GE(request.lastDone, 5u);

    // The third script's exchange stops at its first update with the value 5.
    request.stopWith = 5;
    result = fetch(request);
    EXPECT_EQ(result.code, static_cast<aErr>(5));
    EXPECT_LT(result.body.size(), body.size());
    // The first update comes long before the 300 ms the whole body would take.
    EXPECT_LT(result.ms, 200);
}

TEST(HttpReply, AHostsStopIsItsAnswerWhateverTheValueAndTheBody)
{
    const std::string body(600, 'b');
    std::string chunks;
    for (int i = 0; i < 40; ++i) {
        // Forty chunks of 20 bytes each, "f\r\n" plus 15 bytes plus "\r\n". They are dripped 19
        // bytes at a time, so pieces straddle chunk borders.
        chunks += "f\r\n" + std::string(15, 'c') + "\r\n";
    }
    struct Kind {
        const char* name;
        std::vector<HttpStep> steps;
    };
    const Kind kinds[] = {
        {"counted", {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n"), HttpStep::drip(body, 20, 10)}},
        {"chunked",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), HttpStep::drip(chunks, 19, 10),
          HttpStep::send("0\r\n\r\n")}},
        {"without a length",
         {HttpStep::send("HTTP/1.1 200 OK\r\n\r\n"), HttpStep::drip(body, 20, 10), HttpStep::close()}},
        // The whole body in one read, after the first update is due: the stop comes with the
        // body's last byte.
        {"counted, stopped at its last byte",
         {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n"), HttpStep::pause(300),
          HttpStep::send(std::string(20, 'l'))}},
    };
    // Among them the codes a read itself ends with: the end of the data and a pause.
    const uint32_t stops[] = {5, aErrEOF, aErrNotReady, 1000};
    for (const Kind& kind : kinds) {
        for (uint32_t stop : stops) {
            SCOPED_TRACE(std::string(kind.name) + ", stop " + std::to_string(stop));
            HttpPeer peer;
            std::vector<HttpStep> steps {HttpStep::record()};
            steps.insert(steps.end(), kind.steps.begin(), kind.steps.end());
            peer.script(steps);
            Client request(peer.url("/"));
            request.stopWith = stop;
            OutputCapture output(OutputCapture::Separate);
            const Exchange result = fetch(request);
            output.stop();
            EXPECT_EQ(static_cast<uint32_t>(result.code), stop);
            EXPECT_FALSE(request.done());
            EXPECT_FALSE(request.connected());
            // At least one update happened, so the code returned is the stop rather than a failure
            // of the read.
            EXPECT_GE(request.updates, 1u);
        }
    }
}

TEST(HttpReply, TheWholeHeadMustArriveInItsTime)
{
    // Every line well within its own time-out, the head as a whole not within its limit.
    struct ShortHeadLimit {
        // Gives the whole head 700 ms, and sets the limit back to 0 when the test ends.
        ShortHeadLimit() { aHTTPInternal_SetHeadLimit(700); }
        ~ShortHeadLimit() { aHTTPInternal_SetHeadLimit(0); }
    } limit;
    // 3 s of lines, a line every 150 ms, then the end of the head.
    std::string lines;
    std::string interim;
    // Each line is 7 bytes ("X0: y\r\n"), so a 7-byte drip gives one line every 150 ms. Each
    // interim reply is 19 bytes, matching the 19-byte drip.
    for (int i = 0; i < 20; ++i) {
        lines += "X" + std::to_string(i % 10) + ": y\r\n";
        interim += "HTTP/1.1 100 Go\r\n\r\n";
    }
    lines += "\r\n";
    struct Case {
        const char* name;
        std::vector<HttpStep> steps;
    };
    const Case cases[] = {
        {"headers", {HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), HttpStep::drip(lines, 7, 150)}},
        {"interim replies",
         {HttpStep::drip(interim, 19, 150), HttpStep::send(HttpPeer::reply(200, "late"))}},
        // Trailers have a head's time of their own, counted from the body's end.
        {"trailers",
         {HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n"), HttpStep::pause(500),
          HttpStep::send("0\r\n"), HttpStep::drip(lines, 7, 150)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        scriptAfterTheRequest(peer, c.steps);
        Client request(peer.url("/"));
        OutputCapture output(OutputCapture::Separate);
        const Exchange result = fetch(request);
        output.stop();
        EXPECT_EQ(result.code, aErrTimeout) << testkit::fw::errName(result.code);
        // At least 650 ms: close to the 700 ms head limit, with room for timer slack.
        EXPECT_GE(result.ms, 650);
        // Long before the 3 s the whole drip would take.
        EXPECT_LT(result.ms, 2500);
        EXPECT_FALSE(request.connected());
    }
}

// ---------------------------------------------------------------------------------------
// Kept connections

TEST(HttpKeepAlive, ReusesOneConnectionAcrossReplyKinds)
{
    HttpPeer peer;
    // A chunked reply with a trailer, a counted one, a counted one with a pause before its body,
    // and another counted one, all on the same connection.
    peer.script({HttpStep::record(),
                 HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nlong\r\n0\r\nT: x\r\n\r\n"),
                 HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "two")), HttpStep::record(),
                 HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), HttpStep::pause(30),
                 HttpStep::send("three"), HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "four"))});
    Client request(peer.url("/"));
    const char* expected[] = {"long", "two", "three", "four"};
    for (const char* body : expected) {
        const Exchange result = fetch(request);
        EXPECT_EQ(result.code, aErrNone);
        EXPECT_EQ(result.body, body);
        EXPECT_TRUE(request.connected());
    }
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(peer.requests().size(), 4u);
}

TEST(HttpKeepAlive, ClosesWhenTheReplySaysSo)
{
    struct Case {
        const char* name;
        std::string reply;
        bool kept;
    };
    const Case cases[] = {
        {"close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\na", false},
        {"close in capitals", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nCONNECTION: Close\r\n\r\na", false},
        {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na", false},
        {"http/1.0 keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\na", true},
        {"http/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        // The first script serves both requests if the connection is kept. The second script is
        // used only when the client has to connect again.
        peer.script({HttpStep::record(), HttpStep::send(c.reply), HttpStep::record(),
                     HttpStep::send(HttpPeer::reply(200, "b"))});
        peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "b"))});
        Client request(peer.url("/"));
        EXPECT_EQ(fetch(request).body, "a");
        EXPECT_EQ(request.connected(), c.kept);
        const Exchange second = fetch(request);
        EXPECT_EQ(second.code, aErrNone);
        EXPECT_EQ(second.body, "b");
        // A kept connection serves both requests. A closed one makes the client use the second
        // script.
        EXPECT_EQ(peer.connections(), c.kept ? 1u : 2u);
        // The second request was never lost on a connection the server had given up.
        EXPECT_LT(second.ms, 1000);
    }
}

TEST(HttpKeepAlive, ReplacesAKeptConnectionThePeerEnded)
{
    struct Case {
        const char* name;
        HttpStep end;
    };
    // The peer ends the kept connection by closing it, by resetting it, or by sending a reply
    // nobody asked for.
    const Case cases[] = {
        {"closed", HttpStep::close()},
        {"reset", HttpStep::reset()},
        {"stray bytes", HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "a")), HttpStep::pause(20), c.end});
        peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "b"))});
        Client request(peer.url("/"));
        EXPECT_EQ(fetch(request).body, "a");
        ASSERT_TRUE(request.connected());
        // Waiting until the client's socket shows the peer's move makes the second fetch find the
        // connection already ended.
        ASSERT_TRUE(request.peerSpoke(5000));
        const Exchange second = fetch(request);
        EXPECT_EQ(second.code, aErrNone);
        EXPECT_EQ(second.body, "b");
        EXPECT_EQ(peer.connections(), 2u);
    }
}

TEST(HttpKeepAlive, RetriesOnceWhenAKeptConnectionDiesUnderTheRequest)
{
    HttpPeer peer;
    // The server takes the second request and closes without a word, as one whose idle
    // time ran out just then: the request goes once more on a new connection.
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "a")), HttpStep::record(),
                 HttpStep::close()});
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "b"))});
    Client request(peer.url("/"));
    EXPECT_EQ(fetch(request).body, "a");
    // Queued just before the request that the peer will answer by closing.
    request.addReqHeader(acpString("X-Again"), acpString("1"));
    const Exchange result = fetch(request);
    EXPECT_EQ(result.code, aErrNone);
    EXPECT_EQ(result.body, "b");
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The request sent again is the same request, its queued header included.
    EXPECT_EQ(requests[2], requests[1]);
    EXPECT_NE(requests[2].find("\r\nX-Again: 1\r\n"), std::string::npos);
    EXPECT_EQ(peer.connections(), 2u);
}

TEST(HttpKeepAlive, ReusedTablesAndBodiesStartOver)
{
    HttpPeer peer;
    // The second reply has no Content-Length, so its body has to follow the chunked framing and
    // not the length left over from the first reply.
    peer.script({HttpStep::record(),
                 HttpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nX-Tag: first\r\nx-case: one\r\n\r\nlonger body!"),
                 HttpStep::record(),
                 HttpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Tag: second\r\nX-CASE: two\r\n\r\n"
                                "3\r\nabc\r\n0\r\n\r\n")});
    Client request(peer.url("/"));
    acpHash headers;
    acpTypedData body;
    ASSERT_EQ(fetch(request, headers, body).body, "longer body!");
    const Exchange second = fetch(request, headers, body);
    EXPECT_EQ(second.code, aErrNone);
    EXPECT_EQ(second.body, "abc");
    // A header of the new reply replaces the earlier value, even when the case of its name changed
    // from "x-case" to "X-CASE".
    EXPECT_EQ(header(request, headers, "X-Tag"), "second");
    EXPECT_EQ(header(request, headers, "x-case"), "two");
    // A header of the earlier reply that this one lacks does not steer this one's body.
    EXPECT_EQ(header(request, headers, "Content-Length"), "12");
}

TEST(HttpKeepAlive, NullTablesReadAndDropTheReply)
{
    HttpPeer peer;
    // A 100000-byte body is read with null tables. The reply must still be consumed to its end so
    // that the connection can carry the next one.
    peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, std::string(100000, 'z'))),
                 HttpStep::record(), HttpStep::send(HttpPeer::reply(200, "kept"))});
    Client request(peer.url("/"));
    int status = 0;
    // Null body and header tables are allowed. The status is still reported.
    EXPECT_EQ(request.sendRequest(nullptr, nullptr, &status), aErrNone);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(fetch(request).body, "kept");
    EXPECT_EQ(peer.connections(), 1u);
}

// ---------------------------------------------------------------------------------------
// The steps on their own, over streams other than sockets

TEST(HttpSteps, ReadOverAMemoryStreamAndGiveBackWhatTheyDidNotUse)
{
    LibRef ref;
    std::string text = "line one\r\nA: 1\r\n\r\nrest";
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream,
                                      nullptr));
    Client request;
    acpString line;
    aErr code = aErrUnknown;
    // Gives the line without its CR LF and leaves the stream at the next line.
    EXPECT_FALSE(request.readLine(stream, line, 100, &code));
    EXPECT_STREQ(line.text(), "line one");
    acpHash headers;
    // Reads up to the blank line and stops there, leaving "rest" unread.
    EXPECT_FALSE(request.readRespHeaders(stream, &headers, &code));
    EXPECT_STREQ(headers.find("A"), "1");
    uint8_t buffer[8] = {};
    // Asked for 8 bytes, it gets the 4 that remain. It returns that count and also reports
    // aErrEOF.
    EXPECT_EQ(request.readBytes(stream, 8, buffer, &code, 5), 4u);
    EXPECT_EQ(code, aErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "rest");
    aStream_Destroy(ref, stream, nullptr);
}

TEST(HttpSteps, WriteLineAndCertificateRecords)
{
    LibRef ref;
    aStream buffer = nullptr;
    ASSERT_FALSE(aStreamBuffer_Create(ref, 16, &buffer, nullptr));
    Client request;
    aErr code = aErrUnknown;
    EXPECT_FALSE(request.writeLine(buffer, acpString("GET / HTTP/1.1"), &code));
    // An empty line writes just CR LF, which ends the head.
    EXPECT_FALSE(request.writeLine(buffer, acpString(""), &code));
    size_t count = 0;
    unsigned char* bytes = nullptr;
    ASSERT_FALSE(aStreamBuffer_Get(ref, buffer, &count, &bytes, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), count), "GET / HTTP/1.1\r\n\r\n");
    aStream_Destroy(ref, buffer, nullptr);

    // No request completed: the caller's records stay as they were.
    aSSLInfoStruct subject;
    aSSLInfoStruct issuer;
    // Marker bytes fill both records, so any field that getSSLInfo wrote would show.
    std::memset(&subject, 'S', sizeof subject);
    std::memset(&issuer, 'I', sizeof issuer);
    request.getSSLInfo(subject, issuer);
    EXPECT_EQ(subject.organization[0], 'S');
    // Index 31 is the last byte of a 32-byte field, which stays as the marker.
    EXPECT_EQ(issuer.email[31], 'I');
    // Fields that fill their 32 bytes are printed without reading past them.
    OutputCapture output(OutputCapture::Separate);
    request.showSSLInfo(acpString("Subject"), &subject);
    // A null record prints nothing, which the exact comparison below confirms.
    request.showSSLInfo(acpString("none"), nullptr);
    const std::string printed = output.err();
    const std::string field(32, 'S');
    EXPECT_EQ(printed, "  Subject\n    organization: " + field + "\n    unit: " + field + "\n    name: " + field +
                           "\n    email: " + field + "\n");
}

TEST(HttpSteps, HeaderLookupIgnoresCase)
{
    Client request;
    acpHash table;
    table.set("Content-Type", "text/html");
    acpString value("old");
    EXPECT_EQ(request.getHeaderVal(value, "content-type", &table), aErrNone);
    EXPECT_STREQ(value.text(), "text/html");
    EXPECT_EQ(request.getHeaderVal(value, "CONTENT-TYPE", &table), aErrNone);
    EXPECT_EQ(request.getHeaderVal(value, "Content-Length", &table), aErrNotFound);
    // With a null table, every lookup reports aErrNotFound.
    EXPECT_EQ(request.getHeaderVal(value, "Content-Type", nullptr), aErrNotFound);
}

// ---------------------------------------------------------------------------------------
// Typed data

TEST(TypedData, CopiesServesAndSurvivesFailedAllocations)
{
    LibRef ref;
    acpTypedData data;
    // Sentinels 1 and 99 must be overwritten with null and 0 for an empty block.
    void* bytes = reinterpret_cast<void*>(1);
    size_t length = 99;
    data.getData(&bytes, &length);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);

    // The embedded NUL is copied too, because the copy goes by length and not by string end.
    const char source[] = {'a', 0, 'b'};
    data.setData(source, 3, acpString("x/y"));
    data.getData(&bytes, &length);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(bytes, source, 3), 0);
    EXPECT_EQ(static_cast<const char*>(bytes)[3], 0);
    EXPECT_STREQ(data.getType().text(), "x/y");

    // The stream reads the block's bytes and is the caller's to destroy.
    auto* stream = static_cast<aStream>(data.getDataStream());
    unsigned char read[3] = {};
    EXPECT_FALSE(aStream_Read(ref, stream, read, 3, nullptr));
    EXPECT_EQ(std::memcmp(read, source, 3), 0);
    aStream_Destroy(ref, stream, nullptr);

    {
        const acpString other("other");
        FailAllocations fail;
        try {
            data.setData("zz", 2, other);
            FAIL() << "no exception";
        } catch (const acpException& e) {
            EXPECT_EQ(e.code, aErrMemory);
            EXPECT_STREQ(e.message, "allocating CGI binary data");
        }
    }
    // A null data pointer is allowed and only the length is read: the failed setData left the 3
    // bytes and the type as they were.
    data.getData(nullptr, &length);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(data.getType().text(), "x/y");

    // Null data with a nonzero length gives an empty block: no bytes and a length of 0.
    data.setData(nullptr, 5, acpString(""));
    data.getData(&bytes, &length);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    // An empty block still gives a stream, at its end at once.
    stream = static_cast<aStream>(data.getDataStream());
    aErr code = aErrNone;
    EXPECT_TRUE(aStream_Read(ref, stream, read, 1, &code));
    EXPECT_EQ(code, aErrEOF);
    aStream_Destroy(ref, stream, nullptr);
}

TEST(TypedData, EveryFailedAllocationOfAnExchangeIsReported)
{
    HttpPeer peer;
    bool succeeded = false;
    bool bodyFailed = false;
    // Allocation number `skip` of the exchange and all after it fail; the exchange reports
    // aErrMemory (or throws it), until skip passes the last one.
    for (unsigned long skip = 0; skip < 500 && !succeeded; ++skip) {
        // A new script and a new request for each skip. The body is large enough to need many
        // allocations while it arrives.
        peer.script({HttpStep::record(), HttpStep::send(HttpPeer::reply(200, std::string(200000, 'm')))});
        Client request(peer.url("/"));
        acpHash headers;
        acpTypedData body;
        aErr code = aErrUnknown;
        {
            FailAllocations fail(skip, 1000000);
            try {
                code = request.sendRequest(&body, &headers, nullptr);
            } catch (const acpException& e) {
                code = e.code;
            }
        }
        SCOPED_TRACE(skip);
        if (code == aErrNone) {
            succeeded = true;
            EXPECT_EQ(bodyOf(body), std::string(200000, 'm'));
        } else if (code == aErrMemory) {
            // Notes whether a memory failure came after some of the body had already arrived.
            bodyFailed = bodyFailed || bodyOf(body).size() > 0;
        } else {
            // The socket stream reports its own allocation failures in its words.
            EXPECT_TRUE(code == aErrConnection || code == aErrIO) << testkit::fw::errName(code);
        }
    }
    EXPECT_TRUE(succeeded);
    // At least one failure hit in the middle of the body, and the exchange reported it rather than
    // succeeding.
    EXPECT_TRUE(bodyFailed);
}

// ---------------------------------------------------------------------------------------
// Against nginx

class HttpNginx : public testing::Test {
protected:
    void SetUp() override
    {
        if (!m_nginx.start()) {
            GTEST_SKIP() << m_nginx.whyNot();
        }
    }
    NginxFixture m_nginx {1};
};

TEST_F(HttpNginx, FilesOfSeveralSizesOnOneConnection)
{
    // From an empty file up to 5 MiB, with some sizes a few bytes off powers of two.
    const size_t sizes[] = {0, 1, 1000, 16 * 1024 - 1, 64 * 1024 + 1, 1024 * 1024 + 3, 5 * 1024 * 1024};
    for (size_t size : sizes) {
        m_nginx.addPatternFile("f" + std::to_string(size) + ".bin", size);
    }
    m_nginx.addFile("page.html", "<p>hi</p>");
    Client request(m_nginx.url("/"));
    acpHash headers;
    acpTypedData body;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // Only the path changes between requests. The loop below checks that the connection stays
        // open across such requests.
        request.setURL(acpString(m_nginx.url("/f" + std::to_string(size) + ".bin").c_str()));
        const Exchange result = fetch(request, headers, body);
        ASSERT_EQ(result.code, aErrNone);
        EXPECT_EQ(result.status, 200);
        ASSERT_EQ(result.body.size(), size);
        size_t wrong = 0;
        for (size_t i = 0; i < size; ++i) {
            // Counts the wrong bytes instead of failing once per byte, so a bad file gives one
            // failure line rather than millions.
            wrong += static_cast<unsigned char>(result.body[i]) != NginxFixture::patternByte(i) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_STREQ(body.getType().text(), "application/octet-stream");
    }
    request.setURL(acpString(m_nginx.url("/page.html").c_str()));
    Exchange result = fetch(request, headers, body);
    EXPECT_EQ(result.body, "<p>hi</p>");
    EXPECT_STREQ(body.getType().text(), "text/html");
    // The same request object again and again, the connection kept between them.
    for (int i = 0; i < 20; ++i) {
        result = fetch(request, headers, body);
        ASSERT_EQ(result.code, aErrNone);
        EXPECT_TRUE(request.connected());
    }
}

TEST_F(HttpNginx, ErrorStatusesAndHead)
{
    // Each status in the fixture's list answers with the body "status N" and a line feed.
    for (int code : NginxFixture::statuses()) {
        SCOPED_TRACE(code);
        Client request(m_nginx.url("/status/" + std::to_string(code)));
        const Exchange result = fetch(request);
        EXPECT_EQ(result.code, aErrNone);
        EXPECT_EQ(result.status, code);
        EXPECT_EQ(result.body, "status " + std::to_string(code) + "\n");
    }
    Client missing(m_nginx.url("/no-such-file"));
    Exchange result = fetch(missing);
    EXPECT_EQ(result.code, aErrNone);
    EXPECT_EQ(result.status, 404);
    EXPECT_NE(result.body.find("404"), std::string::npos);

    m_nginx.addPatternFile("h.bin", 5000);
    // A HEAD reply announces 5000 bytes but sends none. The time bound shows the client does not
    // wait for them.
    Client head(m_nginx.url("/h.bin"), "HEAD");
    acpHash headers;
    acpTypedData body;
    result = fetch(head, headers, body);
    EXPECT_EQ(result.code, aErrNone);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "");
    EXPECT_EQ(header(head, headers, "content-length"), "5000");
    EXPECT_LT(result.ms, 1000);
}

}  // namespace
