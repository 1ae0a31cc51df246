// The built program, run as a user runs it: exact standard output, standard error and
// exit code for the command-line roads that need no device and no working server, and what
// it makes of server URLs it must not use as they stand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileContents.h"
#include "HttpFixture.h"
#include "LoopbackListen.h"
#include "LpcIspPeer.h"
#include "ProcessRunner.h"
#include "TempDir.h"

namespace {

using testkit::readFile;

const std::string kBanner = "Updater (Version: 2.10.6 Mar 15 2024)\n";
const std::string kMaker = "Copyright (c) 2008-2024 Quorvane, Inc.\n";
const std::string kBlock1 = readFile(UPDATER_TEST_DATA "/usage_block1.txt");
const std::string kBlock2 = readFile(UPDATER_TEST_DATA "/usage_block2.txt");
const std::string kBlock3 = readFile(UPDATER_TEST_DATA "/usage_block3.txt");
const std::string kBlock4 = readFile(UPDATER_TEST_DATA "/usage_block4.txt");
const std::string kTransportError =
    "Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER\n";

class UpdaterProgram : public ::testing::Test {
protected:
    // Runs Updater with args; "%DIR%" in an argument stands for this test's directory.
    testkit::ProcessResult run(const std::vector<std::string>& args, bool merged = false)
    {
        std::vector<std::string> argv = {UPDATER_BINARY};
        for (std::string a : args) {
            if (auto at = a.find("%DIR%"); at != std::string::npos) {
                a.replace(at, 5, dir.path());
            }
            argv.push_back(a);
        }
        testkit::ProcessOptions options;
        options.merged = merged;
        return runProcess(argv, options);
    }

    testkit::TempDir dir;
};

TEST_F(UpdaterProgram, UsageAndParseFailures)
{
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::string err;
        std::string merged; // both streams in order, where the order matters
    } cases[] = {
        {{}, 0, kBanner + kMaker, kBlock1, kBanner + kMaker + kBlock1},
        {{"-h"}, 0, kBanner + kMaker, kBlock1 + kBlock2 + kBlock4, ""},
        {{"--help"}, 0, kBanner + kMaker, kBlock1 + kBlock2 + kBlock4, ""},
        {{"--"}, 0, kBanner + kMaker, kBlock1 + kBlock2 + kBlock4, ""},
        {{"-X", "1", "-h"}, 0, kBanner + kMaker, kBlock1 + kBlock2 + kBlock3 + kBlock4, ""},
        {{"-h", "-X", "1"}, 0, kBanner + kMaker, kBlock1 + kBlock2 + kBlock4, ""},
        {{"-X", "1"}, 0, kBanner + kMaker, kBlock1, ""}, // extended only matters with help
        // dropped without a word
        {{"-Q"}, 0, kBanner + kMaker, kBlock1, ""},
        {{"-d40F5849A"}, 0, kBanner + kMaker, kBlock1, ""},
        {{"-"}, 0, kBanner + kMaker, kBlock1, ""},
        // parse failures: the message, banner, maker line and short usage
        {{"-d", "0x0"},
         1,
         kBanner + kMaker,
         "Invalid serial number obtained from argument [0]\n" + kBlock1,
         "Invalid serial number obtained from argument [0]\n" + kBanner + kMaker + kBlock1},
        {{"-X", "1", "-d", "0x0"},
         1,
         kBanner + kMaker,
         "Discarding '0x' serial number prefix\nInvalid serial number obtained from argument [0]\n" + kBlock1,
         ""},
        {{"-d", "G1"}, 1, kBanner + kMaker, "Invalid serial number obtained from argument [G1]\n" + kBlock1, ""},
        {{"-r", "0"}, 1, kBanner + kMaker, "Invalid router serial number obtained from argument [0]\n" + kBlock1, ""},
        // a value past its field is refused, never cut into another device or build
        {{"-U", "-d", "140F5849A"},
         1,
         kBanner + kMaker,
         "Invalid serial number obtained from argument [140F5849A]\n" + kBlock1,
         ""},
        {{"-U", "-d", "40F5849A", "-b", "5001x"},
         1,
         kBanner + kMaker,
         "Invalid build number obtained from argument [5001x]\n" + kBlock1,
         ""},
        // an option without its value never leaves its default in force (the latest build)
        {{"-d"}, 1, kBanner + kMaker, "Missing value for option [-d]\n" + kBlock1, ""},
        {{"-G", "-d", "40F5849A", "-b", ""}, 1, kBanner + kMaker, "Missing value for option [-b]\n" + kBlock1, ""},
        {{"-t", "bad"}, 1, kBanner + kMaker, kTransportError + kBlock1, ""},
        {{"-Y"}, 1, kBanner + kMaker, "Unhandled command: [-Y]\n" + kBlock1, ""},
        // a failure is one whatever follows it, help included ("--" abbreviates --help)
        {{"-t", "bad", "-h"}, 1, kBanner + kMaker, kTransportError + kBlock1,
         kTransportError + kBanner + kMaker + kBlock1},
        {{"-U", "-d", "40F5849A", "-f", "--"}, 1, kBanner + kMaker, "Missing value for option [-f]\n" + kBlock1, ""},
        {{"-G", "-d", "--help"}, 1, kBanner + kMaker, "Missing value for option [-d]\n" + kBlock1, ""},
        {{"-U", "-d", "40F5849A", "-b", "x", "--he", "-X", "1"},
         1,
         kBanner + kMaker,
         "Invalid build number obtained from argument [x]\n" + kBlock1,
         ""},
        {{"-h", "-t", "bad"}, 0, kBanner + kMaker, kBlock1 + kBlock2 + kBlock4, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE("args: " + name);
        const testkit::ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (!c.merged.empty()) {
            EXPECT_EQ(run(c.args, true).out, c.merged);
        }
    }
}

TEST_F(UpdaterProgram, AHugeSerialIsRefusedNotCut)
{
    // 100 KB of hexadecimal digits: the message shows its head, and no device is chosen.
    const std::string huge = "4" + std::string(100 * 1024 - 1, '0');
    const testkit::ProcessResult r = run({"-U", "-d", huge, "-i", "%DIR%"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner + kMaker);
    EXPECT_EQ(r.err.rfind("Invalid serial number obtained from argument [40000", 0), 0u) << r.err.substr(0, 80);
    EXPECT_EQ(r.err.substr(r.err.size() - kBlock1.size()), kBlock1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/updater"));
}

TEST_F(UpdaterProgram, CommandsThatLackWhatTheyNeed)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-B"}, "Error must supply a serial number for the List Builds command\n" + kBlock1},
        {{"-N"}, "Must specify the serial port used for connecting\n"},
        {{"-U"}, "Must specify the specific device to be updated\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", "%DIR%"});
        SCOPED_TRACE(c.args[0]);
        const testkit::ProcessResult r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(UpdaterProgram, StorageDirectory)
{
    // -I alone makes the directory and does nothing else
    testkit::ProcessResult r = run({"-I", "-i", "%DIR%/fresh"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/fresh/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // a second run finds it in place
    r = run({"-I", "-i", "%DIR%/fresh"});
    EXPECT_EQ(r.exitCode, 0);

    // under a regular file it cannot be made
    dir.write("plain", "x");
    r = run({"-I", "-i", "%DIR%/plain"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Could not find updater directory at " + dir.path() + "/plain/updater\n");

    // a store whose files could not all be written is refused before anything is made; the
    // limit is in bytes, so a path of 2-byte characters meets it at half as many characters
    struct TooLong {
        std::string unit; // the path is made of this text (and 'd' where a byte is left over)
        size_t bytes;     // the store directory's length with "/updater"
    };
    for (const TooLong& t : {TooLong{"d", 1010}, TooLong{"\xC3\xA9", 973}}) {
        SCOPED_TRACE(t.bytes);
        std::string base = dir.path() + "/long";
        const size_t want = t.bytes - 8; // without "/updater"
        auto component = [&t](size_t bytes) {
            std::string text;
            while (text.size() + t.unit.size() <= bytes) {
                text += t.unit;
            }
            return text + std::string(bytes - text.size(), 'd');
        };
        while (base.size() + 200 < want) {
            base += "/" + component(198);
        }
        base += "/" + component(want - base.size() - 1);
        ASSERT_EQ(base.size() + 8, t.bytes);
        r = run({"-G", "-d", "40F5849A", "-u", "http://127.0.0.1:9/cgi/u", "-i", base});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, "Store path too long (" + std::to_string(t.bytes) + " bytes, at most 972)\n");
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/long"));
    }
}

TEST_F(UpdaterProgram, FingerprintIsReadFromLpcBootLoader)
{
    testkit::LpcIspPeer chip;
    chip.setDeviceId({0x0123ABCD, 0x00000001, 0xFFFFFFFF, 0x80000000});
    const testkit::ProcessResult r = run({"-N", "-s", chip.slavePath(), "-i", "%DIR%"}, true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kBanner + "[ 0123ABCD 00000001 FFFFFFFF 80000000 ]\n");
    EXPECT_TRUE(chip.synchronised());
}

// A socket that listens and never accepts: it tells whether anyone connected.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = testkit::listenOnLoopback(4, port);
        if (m_fd < 0) {
            throw std::runtime_error("cannot listen");
        }
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool connected() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    uint16_t port = 0;

private:
    int m_fd = -1;
};

TEST_F(UpdaterProgram, ServerURLsOfOtherSchemesAreRefused)
{
    // The file a file:// URL would read; the log shows whatever a request receives.
    const std::string reply = dir.write("reply", "ok\n101;1.0.0\n");
    SilentListener listener;
    const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port);
    for (const std::string& url : {"file://" + reply, "ftp://" + hostPort + "/cgi/u", "dict://" + hostPort + "/d:x"}) {
        SCOPED_TRACE(url);
        const testkit::ProcessResult r = run({"-B", "-d", "40F5849A", "-u", url, "-X", "0x20", "-i", "%DIR%"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + "No builds found for device [40F5849A]\n");
        EXPECT_EQ(r.err, "GET(" + url + "?op=hi&rv=2&)\nping ==> [Unsupported protocol]\nServer request failed for " +
                             url + " (Unsupported protocol)\n");
        EXPECT_FALSE(listener.connected());
    }
}

// A value left out or taken for an option never lets the latest build be fetched or flashed
// in place of the one meant: refused before the store, a server or a device is touched.
TEST_F(UpdaterProgram, OptionsWithoutTheirValueAreRefusedBeforeAnythingRuns)
{
    SilentListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/cgi/u";
    struct Case {
        std::vector<std::string> args;
        std::string option;
    } cases[] = {
        {{"-U", "-d", "40F5849A", "-u", url, "-i", "%DIR%", "-f"}, "-f"},
        {{"-U", "-d", "40F5849A", "-u", url, "-i", "%DIR%", "-f", "-custom.bird"}, "-f"},
        {{"-G", "-U", "-d", "40F5849A", "-u", url, "-i", "%DIR%", "-b", "-4000"}, "-b"},
        {{"-G", "-d", "40F5849A", "-i", "%DIR%", "-u"}, "-u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const testkit::ProcessResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kBanner + kMaker);
        EXPECT_EQ(r.err, "Missing value for option [" + c.option + "]\n" + kBlock1);
    }
    EXPECT_FALSE(listener.connected());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/updater"));
}

TEST_F(UpdaterProgram, PasswordsInTheServerURLAreNeverShown)
{
    testkit::HttpFixture server;
    server.setDefault(testkit::HttpReply::ok("refused"));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string url = "http://user:secret@" + hostPort + "/cgi/u";
    const std::string shown = "http://user:***@" + hostPort + "/cgi/u";

    // -B and -G each name the server they could not use, the server log lines too.
    for (const char* command : {"-B", "-G"}) {
        SCOPED_TRACE(command);
        const testkit::ProcessResult r = run({command, "-d", "40F5849A", "-u", url, "-X", "0x20", "-i", "%DIR%"});
        EXPECT_EQ(r.exitCode, 1);
        for (const std::string& line : {"GET(" + shown + "?op=hi&rv=2&)\n",
                                        "ServerCommClass: ping failed [" + shown + "?op=hi&rv=2&]\n",
                                        "Server request failed for " + shown + " (the server's reply did not begin with \"ok\")\n"}) {
            EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << r.err;
        }
        EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos) << r.out << r.err;
    }
    // Both asked the server under the URL as given.
    EXPECT_EQ(server.targets(), std::vector<std::string>(2, "/cgi/u?op=hi&rv=2&"));

    // With the server gone the message is the same.
    server.stop();
    const testkit::ProcessResult r = run({"-B", "-d", "40F5849A", "-u", url, "-i", "%DIR%"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Server request failed for " + shown + " (Couldn't connect to server)\n");
}

} // namespace
