// The built program's -G and -B against the scripted local server: exact output, exit code,
// the requests in order, the stored file and the settings it leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "DownloadSupport.h"
#include "FileContents.h"
#include "FileReplacer.h"
#include "HttpFixture.h"
#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

using namespace updatertest;
using testkit::HttpFixture;
using testkit::HttpReply;
using testkit::readFile;
using testkit::snapshot;
namespace fs = std::filesystem;

const std::string kBanner = "Updater (Version: 2.10.6 Mar 15 2024)\n";
const std::string kAsked = "Retrieving firmware for device with serial number 40F5849A\n";
const std::string kLatest = kAsked + "No build specified\nUsing Latest build\n";

// Has the server give these replies in order; with none, the server is down.
void serve(HttpFixture& server, const std::vector<HttpReply>& replies)
{
    // Replies are queued in the order the program's requests will consume them.
    for (const HttpReply& reply : replies) {
        server.enqueue(reply);
    }
    // An empty list stops the server, so the program's first connection fails and gives the
    // "Couldn't connect to server" cases.
    if (replies.empty()) {
        server.stop();
    }
}

// An expected message with "%URL%" standing for the server's address.
std::string withUrl(std::string text, const HttpFixture& server)
{
    // Only the first "%URL%" is replaced (5 is the placeholder's length); each expected message
    // here holds at most one.
    if (const size_t at = text.find("%URL%"); at != std::string::npos) {
        text.replace(at, 5, server.url());
    }
    return text;
}

class DownloadProgram : public ::testing::Test {
protected:
    // Runs Updater with args, this test's directory and the given server.
    testkit::ProcessResult run(std::vector<std::string> args, const HttpFixture& at)
    {
        // The binary goes in front as argv[0], and "-i <temp dir> -u <url>" goes after the test's
        // own arguments. Every run therefore uses this test's store and the given fixture. For
        // example {"-G","-d","40F5849A"} becomes
        // {UPDATER_BINARY,"-G","-d","40F5849A","-i",<dir>,"-u",<url>}.
        args.insert(args.begin(), UPDATER_BINARY);
        args.insert(args.end(), {"-i", dir.path(), "-u", at.url()});
        return testkit::runProcess(args);
    }

    // The program keeps each device under updater/<serial> below the -i directory.
    std::string deviceDir() const { return dir.path() + "/updater/40F5849A"; }

    // A device the store already knows, with a download of its own.
    void seedStore()
    {
        // The seeded settings and 5.bird give the failure cases a prior download that a failed run
        // must leave byte for byte as it was.
        fs::create_directories(deviceDir());
        std::ofstream(deviceDir() + "/.settings") << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\n";
        std::ofstream(deviceDir() + "/5.bird") << "old firmware";
    }

    // One temporary store serves every case of a test, so files from earlier cases stay beside
    // later ones.
    testkit::TempDir dir;
    // Only the single-run tests use this fixture; case loops make their own so each case starts
    // with a fresh reply queue.
    HttpFixture server;
};

TEST_F(DownloadProgram, GetStoresTheBuildAndRecordsIt)
{
    struct Case {
        std::vector<std::string> args;
        std::string build;
        std::string out;
        std::vector<std::string> targets;
    };
    // With no -b the program announces the latest build. With -b it announces the requested one.
    // -OVERRIDE skips validation, so that case makes no T_BUILDS request.
    const std::vector<Case> cases = {
        {{"-G", "-d", "40F5849A"},
         "99528558",
         kBanner + kLatest +
             "Retrieving build 99528558\nValidating build 99528558 with server\nBuild 99528558 is valid\n",
         {T_PING, T_QUERY, T_BUILDS, birdTarget("99528558")}},
        {{"-G", "-d", "40F5849A", "-b", "99528000"},
         "99528000",
         kBanner + kAsked + "Retrieving firmware build 99528000\n" +
             "Retrieving build 99528000\nValidating build 99528000 with server\nBuild 99528000 is valid\n",
         {T_PING, T_QUERY, T_BUILDS, birdTarget("99528000")}},
        {{"-G", "-d", "40F5849A", "-b", "77", "-OVERRIDE"},
         "77",
         kBanner + kAsked + "Retrieving firmware build 77\n" +
             "Retrieving build 77\nOverride specified, skipping validation of build 77\n",
         {T_PING, T_QUERY, birdTarget("77")}},
    };
    for (const Case& c : cases) {
        // The queue runs ping, build query (naming 99528558, version 1.2.3, with a CRLF line end),
        // build list, then the Base64 firmware.
        HttpFixture own;
        own.enqueue(HttpReply::ok("ok"));
        own.enqueue(HttpReply::ok("ok\n99528558\n1.2.3\r\n"));
        // The build list is queued only for cases that validate; the override case is recognised
        // by its build text "77".
        if (c.build != "77") {
            own.enqueue(HttpReply::ok("ok\n99528000;1.2.2\n99528558;1.2.3\n"));
        }
        own.enqueue(HttpReply::ok("ok\n" + base64(firmwareOf(c.build)) + "\n"));
        const testkit::ProcessResult r = run(c.args, own);
        EXPECT_EQ(r.exitCode, 0) << c.build;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(own.targets(), c.targets);
        // The stored file is named after the requested build and must hold exactly the bytes sent
        // for it.
        EXPECT_EQ(readFile(deviceDir() + "/" + c.build + ".bird"), firmwareOf(c.build));
        const auto settings = settingsOf(deviceDir() + "/.settings");
        // LAST_DOWNLOAD_DATE comes from the child's real clock, so only its shape is checked, not
        // its value.
        EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), c.build + ".bird");
        // ctime text without its line end, e.g. "Fri Feb 13 23:31:30 2009"
        EXPECT_TRUE(std::regex_match(settings.at("LAST_DOWNLOAD_DATE"),
                                     std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
            << settings.at("LAST_DOWNLOAD_DATE");
        // The creation and update stamps must be present, whatever their values.
        EXPECT_EQ(settings.count("CREATED_TIME"), 1u);
        EXPECT_EQ(settings.count("UPDATED_TIME"), 1u);
    }
}

TEST_F(DownloadProgram, FailedGetSaysWhyExitsOneAndLeavesTheStore)
{
    seedStore();
    // The snapshot is taken after this directory is made, so "before" includes it and every case
    // must leave it in place.
    fs::create_directories(deviceDir() + "/66.bird"); // the file cannot be written over a directory
    const auto before = snapshot(dir.path());

    struct Case {
        const char* what;
        std::string build;
        std::vector<HttpReply> replies; // none: the server is down
        std::string out;
        std::string err;
    };
    const std::string validating5 = "Retrieving build 5\nValidating build 5 with server\n";
    const std::string valid66 = "Retrieving build 66\nValidating build 66 with server\nBuild 66 is valid\n";
    // Each case's stdout tail follows the fixed prefix checked below. The server-down case prints
    // nothing after that prefix.
    std::vector<Case> cases = {
        {"build not listed", "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n99528558;1.2.3\n")},
         validating5, "No valid build 5\n"},
        {"server down", "5", {}, "", "Server request failed for %URL% (Couldn't connect to server)\n"},
        {"file text that is no Base64", "66",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n1\n1.2.3"), HttpReply::ok("ok\n66;1.0\n"),
          HttpReply::ok("ok\n#not-base64#\n")},
         valid66, "Failed to retrieve a valid BIRD file\n"},
        {"store cannot take the file", "66",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n1\n1.2.3"), HttpReply::ok("ok\n66;1.0\n"),
          HttpReply::ok("ok\n" + base64(firmwareOf("66")))},
         valid66, "Failed to write file " + deviceDir() + "/66.bird (Is a directory)\n"},
        // kept as 68.bird, another build would be flashed and recorded as 68
        {"another build sent", "68",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n1\n1.2.3"), HttpReply::ok("ok\n68;1.0\n"),
          HttpReply::ok("ok\n" + base64(kFirmware))},
         "Retrieving build 68\nValidating build 68 with server\nBuild 68 is valid\n",
         "Downloaded file is build 99528558, not the requested build 68\n"},
    };
    // Every damaged firmware variant is requested as build 67 and must end with the same generic
    // failure.
    for (const DamagedFile& damaged : damagedFirmware()) {
        cases.push_back({damaged.what, "67",
                         {HttpReply::ok("ok"), HttpReply::ok("ok\n1\n1.2.3"), HttpReply::ok("ok\n67;1.0\n"),
                          HttpReply::ok("ok\n" + base64(damaged.bytes))},
                         "Retrieving build 67\nValidating build 67 with server\nBuild 67 is valid\n",
                         "Failed to retrieve a valid BIRD file\n"});
    }
    for (const Case& c : cases) {
        HttpFixture own;
        serve(own, c.replies);
        const std::string err = withUrl(c.err, own);
        const testkit::ProcessResult r = run({"-G", "-d", "40F5849A", "-b", c.build}, own);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        // The program prints the banner, the serial line and "Retrieving firmware build N" even
        // when the server is down.
        EXPECT_EQ(r.out, kBanner + kAsked + "Retrieving firmware build " + c.build + "\n" + c.out) << c.what;
        EXPECT_EQ(r.err, err) << c.what;
        // Every failure, whatever its stage, leaves the store unchanged and exits 1.
        EXPECT_EQ(snapshot(dir.path()), before) << c.what;
    }
}

TEST_F(DownloadProgram, ListBuildsShowsThemByVersion)
{
    server.enqueue(HttpReply::ok("ok"));
    // The list arrives out of order. The rows come out in ascending build number, which here is
    // also the plain text order of the versions (1.2.10 before 1.2.3).
    server.enqueue(HttpReply::ok("ok\n99528558;1.2.3\n99528000;1.2.10\n99527000;1.0.0\n"));
    const testkit::ProcessResult r = run({"-B", "-d", "40F5849A"}, server);
    EXPECT_EQ(r.exitCode, 0);
    // Each column is padded to 15 characters and the columns are separated by a tab.
    EXPECT_EQ(r.out, kBanner +
                         "Build List for device [40F5849A]:\n\n"
                         "Build          \tVersion        \n"
                         "99527000       \t1.0.0          \n"
                         "99528000       \t1.2.10         \n"
                         "99528558       \t1.2.3          \n");
    EXPECT_EQ(r.err, "");
    // Listing asks only ping and build list, never the build query.
    EXPECT_EQ(server.targets(), (std::vector<std::string>{T_PING, T_BUILDS}));
}

TEST_F(DownloadProgram, ListBuildsWithoutAListSaysSoAndFails)
{
    struct Case {
        const char* what;
        std::vector<HttpReply> replies; // none: the server is down
        std::string err;
        int exit;
    };
    // stdout is "No builds found" in every case. Only a server that answers with an empty list
    // exits 0 with nothing on stderr.
    const std::vector<Case> cases = {
        {"server down", {}, "Server request failed for %URL% (Couldn't connect to server)\n", 1},
        {"ping refused", {HttpReply::withStatus(503, "busy")}, "Server request failed for %URL% (HTTP status 503)\n", 1},
        {"list refused", {HttpReply::ok("ok"), HttpReply::ok("no")},
         "Failed to retrieve builds for 40F5849A (the server's reply did not begin with \"ok\")\n", 1},
        {"list unreadable", {HttpReply::ok("ok"), HttpReply::withStatus(500, "ok\n1;1\n")},
         "Failed to retrieve builds for 40F5849A (HTTP status 500)\n", 1},
        // a working server that lists nothing has answered
        {"nothing listed", {HttpReply::ok("ok"), HttpReply::ok("ok")}, "", 0},
    };
    for (const Case& c : cases) {
        HttpFixture own;
        serve(own, c.replies);
        const std::string err = withUrl(c.err, own);
        const testkit::ProcessResult r = run({"-B", "-d", "40F5849A"}, own);
        EXPECT_EQ(r.exitCode, c.exit) << c.what;
        EXPECT_EQ(r.out, kBanner + "No builds found for device [40F5849A]\n") << c.what;
        EXPECT_EQ(r.err, err) << c.what;
    }
}

// The program on PATH named name, or "" when there is none.
std::string onPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // When PATH is unset, "/usr/bin:/bin" is searched instead.
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t from = 0;
    // The "<=" lets the last entry, which has no ':' after it, be examined. find returns npos
    // there, and min turns that into the string's end.
    while (from <= dirs.size()) {
        const size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, to - from) + "/" + name;
        // Empty entries (to == from) are skipped rather than treated as a directory. For PATH
        // "/a::/b" the candidates are "/a/name" and then "/b/name".
        if (to > from && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        from = to + 1;
    }
    return "";
}

TEST_F(DownloadProgram, ADownloadInAnotherPidNamespaceLeavesALiveWritersFileAlone)
{
    // A container sharing the store with the host: this process writes a firmware file, and
    // the program, run where this process's id is not seen, downloads into the same directory.
    const std::string unshare = onPath("unshare");
    // Runs a command as the first process of a fresh PID namespace, with /proc remounted so that
    // only that namespace's processes are visible.
    const std::vector<std::string> inNamespace = {unshare, "--pid", "--fork", "--mount-proc"};
    std::vector<std::string> probe = inNamespace;
    // "! kill -0 <this pid>" succeeds only when this process cannot be seen from inside the
    // namespace, which is the situation the test needs.
    probe.insert(probe.end(), {"/bin/sh", "-c", "! kill -0 " + std::to_string(::getpid()) + " 2>/dev/null"});
    const testkit::ProcessResult probed = unshare.empty() ? testkit::ProcessResult{} : testkit::runProcess(probe);
    if (probed.exitCode != 0) {
        GTEST_SKIP() << "no PID namespace to be had here (needs unshare and root): "
                     << (unshare.empty() ? "unshare not found" : probed.err);
    }

    fs::create_directories(deviceDir());
    // The writer opens and writes but does not commit yet, so its unfinished file sits in the
    // device directory while the program runs.
    FileReplacer writer(deviceDir() + "/5001.bird");
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write("the host's download, not yet in place"));

    // Three replies suffice: with -OVERRIDE the program skips the build list.
    server.enqueue(HttpReply::ok("ok"));
    server.enqueue(HttpReply::ok("ok\n99528558\n1.2.3\r\n"));
    server.enqueue(HttpReply::ok("ok\n" + base64(firmwareOf("77")) + "\n"));
    std::vector<std::string> args = inNamespace;
    args.insert(args.end(),
                {UPDATER_BINARY, "-G", "-d", "40F5849A", "-b", "77", "-OVERRIDE", "-i", dir.path(), "-u", server.url()});
    const testkit::ProcessResult r = testkit::runProcess(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(deviceDir() + "/77.bird"), firmwareOf("77"));

    // Committing after the program has finished must still work, and 5001.bird must hold the
    // writer's text. The download in the shared directory must leave a writer it could not see
    // untouched. Error() is passed to strerror, so it is an errno value.
    EXPECT_TRUE(writer.Commit()) << std::strerror(writer.Error());
    EXPECT_EQ(readFile(deviceDir() + "/5001.bird"), "the host's download, not yet in place");
}

} // namespace
