// The five server requests over real libcurl against the scripted local server: the exact
// request targets, when a reply counts as agreement, what each reply parser takes from it, and
// the log lines that explain a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "HTTPRequest.h"
#include "HttpFixture.h"
#include "Log.h"
#include "LogCapture.h"
#include "UpdateServerRequest.h"

namespace {

using testkit::HttpFixture;
using testkit::HttpReply;
using updatertest::LogCapture;
using USR = UpdateServerRequest;

class UpdateServerRequestTest : public ::testing::Test {
protected:
    void SetUp() override { HTTPRequest::set_timeouts(1, 1); }
    void TearDown() override { HTTPRequest::set_timeouts(0, 0); }

    std::string url() const { return server.url(); }

    HttpFixture server;
};

TEST_F(UpdateServerRequestTest, EachRequestSendsItsQuery)
{
    struct Case {
        const char* what;
        std::function<bool(const char*)> call;
        const char* target;
    };
    std::string s1, s2;
    USR::BuildMap builds;
    uint32_t u1 = 0, u2 = 0;
    const std::vector<Case> cases = {
        {"ping", [](const char* u) { return USR::ping(u); }, "/cgi/u?op=hi&rv=2&"},
        {"QueryBuild", [&](const char* u) { return USR::QueryBuild(0x40F5849A, s1, s2, u); },
         "/cgi/u?op=qu&sn=40F5849A&"},
        {"GetBuild", [&](const char* u) { return USR::GetBuild(0x40F5849A, "1.2.3", "99528558", s1, u, false); },
         "/cgi/u?bld=99528558&fw=1.2.3&no_cal=false&op=bird&sn=40F5849A&"},
        {"GetBuild without calibration, firmware text with a space",
         [&](const char* u) { return USR::GetBuild(0xAB, "1.2 beta", "7", s1, u, true); },
         "/cgi/u?bld=7&fw=1.2%20beta&no_cal=true&op=bird&sn=000000AB&"},
        {"GetBuildList", [&](const char* u) { return USR::GetBuildList(0xABCD, builds, u); },
         "/cgi/u?op=builds&sn=0000ABCD&"},
        {"GetRecoveryInfo",
         [&](const char* u) {
             return USR::GetRecoveryInfo(Fingerprint{{1, 0xABCDEF01, 0, 0xFFFFFFFF}}, u1, u2, u);
         },
         "/cgi/u?brief=true&fp=00000001%20ABCDEF01%2000000000%20FFFFFFFF&op=fix&"},
    };
    server.setDefault(HttpReply::ok("ok"));
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call(url().c_str())) << c.what;
    }
    const std::vector<std::string> targets = server.targets();
    ASSERT_EQ(targets.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(targets[i], cases[i].target) << cases[i].what;
    }
}

TEST_F(UpdateServerRequestTest, NullURLMeansTheDefaultServer)
{
    // Through a proxy the request line carries the whole URL, so no name lookup is needed.
    server.enqueue(HttpReply::ok("ok"));
    ASSERT_EQ(::setenv("http_proxy", server.url("").c_str(), 1), 0);
    const bool ok = USR::ping(nullptr);
    ::unsetenv("http_proxy");
    EXPECT_TRUE(ok);
    const std::vector<std::string> lines = server.requestLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "GET http://update.quorvane.com/cgi/u?op=hi&rv=2& HTTP/1.1");
}

TEST_F(UpdateServerRequestTest, OnlyStatus200WithOkOnLineOneAgrees)
{
    struct Case {
        int status;
        const char* body;
        bool agreed;
    };
    const std::vector<Case> cases = {
        {200, "ok", true},
        {200, "ok\n", true},
        {200, "okay, more letters\n", true},
        {200, "\n\nok\n", true}, // empty lines vanish
        {200, "ok\r\n", true},
        {200, "OK", false},
        {200, "o", false},
        {200, "", false},
        {200, "\n\n", false},
        {200, " ok", false},
        {200, "no\nok", false},
        {404, "ok", false},
        {500, "ok\n1\n2\n", false},
    };
    using Call = std::function<bool(const char*)>;
    std::string s1, s2;
    USR::BuildMap builds;
    uint32_t u1 = 0, u2 = 0;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"ping", [](const char* u) { return USR::ping(u); }},
        {"QueryBuild", [&](const char* u) { return USR::QueryBuild(1, s1, s2, u); }},
        {"GetBuild", [&](const char* u) { return USR::GetBuild(1, "1.0.0", "5", s1, u, false); }},
        {"GetBuildList", [&](const char* u) { return USR::GetBuildList(1, builds, u); }},
        {"GetRecoveryInfo", [&](const char* u) { return USR::GetRecoveryInfo(Fingerprint{}, u1, u2, u); }},
    };
    for (const auto& [name, call] : calls) {
        HttpFixture own;
        for (const Case& c : cases) {
            own.enqueue(HttpReply::withStatus(c.status, c.body));
            EXPECT_EQ(call(own.url().c_str()), c.agreed) << name << " status " << c.status << " body [" << c.body << "]";
        }
        own.stop();
        EXPECT_FALSE(call(own.url().c_str())) << name << " with the server down";
    }
}

TEST_F(UpdateServerRequestTest, QueryBuildTakesBuildAndFirmwareLines)
{
    struct Case {
        const char* body;
        const char* build;
        const char* firmware;
    };
    const std::vector<Case> cases = {
        {"ok", "untouched", "untouched"},
        {"ok\n99528558", "99528558", "untouched"},
        {"ok\n99528558\n1.2.3\n", "99528558", "1.2.3"},
        {"ok\r\n99528558\r\n1.2.3\r\n", "99528558", "1.2.3"},
        {"ok\n\n99528558\n\n1.2.3", "99528558", "1.2.3"},
        {"ok\n99528558\n1.2.3\rjunk\n", "99528558", "1.2.3"},
        {"ok\n99528558\n1.2.3\nextra\n", "99528558", "1.2.3"},
    };
    for (const Case& c : cases) {
        server.enqueue(HttpReply::ok(c.body));
        std::string build = "untouched", firmware = "untouched";
        EXPECT_TRUE(USR::QueryBuild(0x40F5849A, build, firmware, url().c_str())) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(firmware, c.firmware) << c.body;
    }
}

TEST_F(UpdateServerRequestTest, GetBuildTakesLineTwo)
{
    struct Case {
        const char* body;
        const char* data;
    };
    const std::vector<Case> cases = {
        {"ok", "untouched"},
        {"ok\nUVVPUlZBTkU=", "UVVPUlZBTkU="},
        {"ok\r\nUVVPUlZBTkU=\r\n", "UVVPUlZBTkU="},
        {"ok\nAAAA\nBBBB\n", "AAAA"},
    };
    for (const Case& c : cases) {
        server.enqueue(HttpReply::ok(c.body));
        std::string data = "untouched";
        EXPECT_TRUE(USR::GetBuild(1, "1.0.0", "5", data, url().c_str(), false)) << c.body;
        EXPECT_EQ(data, c.data) << c.body;
    }
}

TEST_F(UpdateServerRequestTest, GetBuildListKeepsTheFirstVersionOfEachBuild)
{
    struct Case {
        const char* what;
        const char* body;
        USR::BuildMap expected;
    };
    const std::vector<Case> cases = {
        {"no entries", "ok\n", {}},
        {"duplicates keep the first; short lines skipped; missing version is empty",
         "ok\n101;1.0.1\n101;1.0.2\nx\n12\n102\n",
         {{"101", "1.0.1"}, {"102", ""}}},
        {"CRLF lines", "ok\r\n101;1.0.1\r\n103;2.0.0\r\n", {{"101", "1.0.1"}, {"103", "2.0.0"}}},
        {"empty fields do not count; a third field is ignored", "ok\n;;104;;v4\n105;v5;extra\n",
         {{"104", "v4"}, {"105", "v5"}}},
        {"a line of separators adds nothing", "ok\n;;;\n", {}},
    };
    for (const Case& c : cases) {
        server.enqueue(HttpReply::ok(c.body));
        USR::BuildMap builds;
        EXPECT_TRUE(USR::GetBuildList(1, builds, url().c_str())) << c.what;
        EXPECT_EQ(builds, c.expected) << c.what;
    }

    // Entries add to what the map already holds, without replacing it.
    server.enqueue(HttpReply::ok("ok\n101;new\n106;v6\n"));
    USR::BuildMap builds{{"101", "old"}};
    EXPECT_TRUE(USR::GetBuildList(1, builds, url().c_str()));
    EXPECT_EQ(builds, (USR::BuildMap{{"101", "old"}, {"106", "v6"}}));
}

TEST_F(UpdateServerRequestTest, GetRecoveryInfoReadsSerialInHexAndBuildInAnyBase)
{
    struct Case {
        const char* body;
        bool accepted;
        uint32_t serial;
        uint32_t build;
    };
    const uint32_t untouched = 0xDEADDEAD;
    const std::vector<Case> cases = {
        {"ok", true, untouched, untouched},
        {"ok\n40F5849A", true, 0x40F5849A, untouched},
        {"ok\n40F5849A\n99528558", true, 0x40F5849A, 99528558},
        {"ok\n40f5849a\n010", true, 0x40F5849A, 8},
        {"ok\r\n0x1F\r\n0x1F\r\n", true, 0x1F, 0x1F},
        {"ok\nFFFFFFFF\n4294967295", true, 0xFFFFFFFF, 4294967295u},
        // No number, or one past 32 bits, is refused whole: cut or read as 0 it would name
        // another device or build.
        {"ok\nzz\nzz", false, untouched, untouched},
        {"ok\n1D272031D\n5", false, untouched, untouched},
        {"ok\n40F5849A\n4294967297", false, untouched, untouched},
        {"ok\n40F5849A\n-1", false, untouched, untouched},
        {"ok\n40F5849A\n5001x", true, 0x40F5849A, 5001}, // what follows the digits is ignored
    };
    for (const Case& c : cases) {
        server.enqueue(HttpReply::ok(c.body));
        uint32_t serial = untouched, build = untouched;
        EXPECT_EQ(USR::GetRecoveryInfo(Fingerprint{}, serial, build, url().c_str()), c.accepted) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

TEST_F(UpdateServerRequestTest, FailuresAreExplainedInTheLog)
{
    std::string s1, s2;
    USR::BuildMap builds;
    uint32_t u1 = 0, u2 = 0;
    LogCapture log(Log::DEBUG_ServerComm);

    server.enqueue(HttpReply::withStatus(404, "not here"));
    EXPECT_FALSE(USR::GetBuildList(0x1234, builds, url().c_str()));
    server.enqueue(HttpReply::withStatus(503, "busy"));
    EXPECT_FALSE(USR::ping(url().c_str()));
    server.enqueue(HttpReply::ok("refused"));
    EXPECT_FALSE(USR::QueryBuild(0x1234, s1, s2, url().c_str()));
    server.enqueue(HttpReply::ok("ok\n101;1.0.1\n"));
    EXPECT_TRUE(USR::GetBuildList(0x1234, builds, url().c_str()));
    server.enqueue(HttpReply::ok("ok\n40F5849A\n010"));
    EXPECT_TRUE(USR::GetRecoveryInfo(Fingerprint{}, u1, u2, url().c_str()));
    server.stop();
    EXPECT_FALSE(USR::GetBuild(1, "1.0.0", "5", s1, url().c_str(), false));

    const std::string text = log.text();
    for (const std::string& expected : {
             std::string("GetBuildList ==> [404] [not here]\n"),
             std::string("PING ==> [503] [busy]\n"),
             "ServerCommClass: QueryBuild failed [" + url() + "?op=qu&sn=00001234&]\n",
             std::string("GetBuildList processing entry: [101;1.0.1]\n"),
             std::string("GetBuildList [101][1.0.1]\n"),
             std::string("GetRecoveryInfo [ok][40F5849A][010]\n"),
             std::string("GetBuild ==> [Couldn't connect to server]\n"),
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n" << text;
    }
}

TEST_F(UpdateServerRequestTest, CredentialsInTheURLNeverReachTheLog)
{
    LogCapture log(Log::DEBUG_ServerComm);
    const std::string withCredentials = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/cgi/u";
    server.enqueue(HttpReply::ok("refused"));
    EXPECT_FALSE(USR::ping(withCredentials.c_str()));
    server.enqueue(HttpReply::withStatus(404, "not here"));
    USR::BuildMap builds;
    EXPECT_FALSE(USR::GetBuildList(1, builds, withCredentials.c_str()));
    // The requests went out under the URL as given.
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=00000001&"}));

    const std::string text = log.text();
    const std::string shown = "http://user:***@127.0.0.1:" + std::to_string(server.port()) + "/cgi/u";
    EXPECT_NE(text.find("ServerCommClass: ping failed [" + shown + "?op=hi&rv=2&]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("GET(" + shown + "?op=builds&sn=00000001&)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

} // namespace
