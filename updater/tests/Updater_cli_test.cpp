// The built program, run as a user runs it: exact standard output, standard error and
// exit code for the command-line roads that need no device and no server.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "FileContents.h"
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
        {{"-d"}, 0, kBanner + kMaker, kBlock1, ""},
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
        {{"-t", "bad"}, 1, kBanner + kMaker, kTransportError + kBlock1, ""},
        {{"-Y"}, 1, kBanner + kMaker, "Unhandled command: [-Y]\n" + kBlock1, ""},
        // help wins over an earlier failure, whose message still shows
        {{"-t", "bad", "-h"},
         0,
         kBanner + kMaker,
         kTransportError + kBlock1 + kBlock2 + kBlock4,
         kTransportError + kBanner + kMaker + kBlock1 + kBlock2 + kBlock4},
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

} // namespace
