// The program entry against a recording engine: which commands run, in what order, with
// which arguments, how their results are shown and which exit code follows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Argv.h"
#include "Log.h"
#include "OutputCapture.h"
#include "TempDir.h"
#include "UpdaterMain.h"
#include "aDirectory.h"

namespace {

// What a test scripts the engine to answer.
struct Script {
    // Each field is read by the RecordingEngine method it is named for; the defaults make every
    // command succeed.
    bool fingerprintOk = true;
    // Four words that FingerprintDisplay expects printed as eight uppercase hex digits each,
    // inside brackets.
    Fingerprint fingerprint{{0x01234567, 0x89ABCDEF, 0, 0xFFFFFFFF}};
    // Nonzero is both success and the build number that a following -U passes to Update_Firmware;
    // 0 marks a failed download, as in failedDownload below.
    uint32_t downloaded = 1234;
    BuildList builds;
    // False makes Get_BuildList report that no list came; builds is still returned, and the run
    // fails even though that list is empty.
    bool listAnswered = true;
    DeviceList devices;
    bool discoveryRefused = false; // the listing could not search the network
    bool updateOk = true;
    bool recoverOk = true;
    // Compared by text with each recorded command name; null means no command throws.
    const char* throwFrom = nullptr; // name of a command that throws
};

// Stands in for the engine: each command appends its name and formatted arguments to the shared
// call list and then answers from the Script, so a test can compare the exact sequence
// Updater_Main issued.
class RecordingEngine : public UpdaterCommands {
public:
    // Holds references only, so the Script and the call vector must outlive the engine; run()
    // keeps both alive until Updater_Main returns.
    RecordingEngine(const Script& script, std::vector<std::string>& calls) : m_script(script), m_calls(calls) {}

    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird, uint8_t address, uint32_t router,
                         bool override) override
    {
        // Serial and router print as eight hex digits and bools as 0 or 1, so
        // Update_Firmware(00000005,0,,0,00000000,0) reads serial 5, build 0, empty bird, address
        // 0, router 0, no override.
        record("Update_Firmware", fmt("%08X,%u,%s,%u,%08X,%d", serial, build, bird.c_str(), address, router, override));
        return m_script.updateOk;
    }
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCal) override
    {
        record("Download_Firmware", fmt("%08X,%s,%d,%d", serial, build.c_str(), override, noCal));
        return m_script.downloaded;
    }
    BuildList Get_BuildList(uint32_t serial, bool& answered) override
    {
        record("Get_BuildList", fmt("%08X", serial));
        // The out flag is set before returning, which lets Updater_Main tell a list that never
        // came from an empty one.
        answered = m_script.listAnswered;
        return m_script.builds;
    }
    DeviceList Discover_Devices(int type) override
    {
        record("Discover_Devices", fmt("%d", type));
        return m_script.devices;
    }
    DeviceList Discover_MVLNetwork_Devices(uint32_t router, int type) override
    {
        record("Discover_MVLNetwork_Devices", fmt("%08X,%d", router, type));
        return m_script.devices;
    }
    // Not recorded, so it never appears in the expected call lists; it only reports on the
    // discovery that already ran.
    bool Discovery_Refused() const override { return m_script.discoveryRefused; }
    bool Get_Fingerprint(Fingerprint& fp, const std::string& port, uint32_t serial, const std::string& bird, int baud,
                         bool reset) override
    {
        record("Get_Fingerprint", fmt("%s,%08X,%s,%d,%d", port.c_str(), serial, bird.c_str(), baud, reset));
        // fp is written only on success; on failure the caller's Fingerprint is left as it was.
        if (m_script.fingerprintOk) {
            fp = m_script.fingerprint;
        }
        return m_script.fingerprintOk;
    }
    bool Recover_Firmware(const std::string& port, uint32_t build, int baud, uint32_t serial, const std::string& bird,
                          bool override) override
    {
        record("Recover_Firmware", fmt("%s,%u,%d,%08X,%s,%d", port.c_str(), build, baud, serial, bird.c_str(), override));
        return m_script.recoverOk;
    }

private:
    template <typename... A>
    static std::string fmt(const char* f, A... a)
    {
        // snprintf cuts any output past 511 characters; every argument list recorded here is far
        // shorter.
        char buf[512];
        std::snprintf(buf, sizeof buf, f, a...);
        return buf;
    }
    // The call is recorded before any throw, so a throwing command still appears in calls, as
    // AnEscapingExceptionIsReportedNotAborted expects.
    void record(const char* name, const std::string& args)
    {
        m_calls.push_back(std::string(name) + "(" + args + ")");
        if (m_script.throwFrom && std::string(m_script.throwFrom) == name) {
            // The message contains a %s directive so the test can tell whether the handler prints
            // the text verbatim.
            throw std::runtime_error("Could not create directory /x/%s");
        }
    }
    const Script& m_script;
    std::vector<std::string>& m_calls;
};

// Everything observed from one Updater_Main invocation, returned by value from run().
struct MainRun {
    int exit = -1;
    std::string transcript; // stdout and stderr merged, in order
    std::vector<std::string> calls;
    // Both stay empty when the factory is never called.
    std::string url, storage; // what the engine was built with
};

class UpdaterMainTest : public ::testing::Test {
protected:
    // Log::package_bitmask is global; holding it at 0 before and after each test keeps stray log
    // lines out of the transcripts that are compared exactly.
    void SetUp() override { Log::package_bitmask = 0; }
    void TearDown() override { Log::package_bitmask = 0; }

    // Builds the argument list "Updater <words> -i <temp dir>" so every store lands in this
    // fixture's TempDir, runs Updater_Main with output captured, and passes a factory that records
    // the URL and storage path and returns a RecordingEngine; the default Script makes every
    // command succeed.
    MainRun run(std::vector<std::string> words, const Script& script = {})
    {
        words.insert(words.begin(), "Updater");
        words.push_back("-i");
        words.push_back(dir.path());
        testkit::Argv argv(words);
        MainRun r;
        // Capture starts before Updater_Main, so the banner is part of the transcript, and is read
        // only after the call returns.
        testkit::OutputCapture capture;
        r.exit = Updater_Main(argv.argc(), argv.argv(),
                              [&](const std::string& url, const std::string& storage, UpdaterDisplayInterface&) {
                                  r.url = url;
                                  r.storage = storage;
                                  // The engine writes into r.calls directly, so the list is
                                  // complete once Updater_Main returns, whatever becomes of the
                                  // engine it owns.
                                  return std::make_unique<RecordingEngine>(script, r.calls);
                              });
        r.transcript = capture.out();
        return r;
    }

    testkit::TempDir dir;
};

// Printed first on every run, so each expected transcript begins with it.
const std::string kBanner = "Updater (Version: 2.10.6 Mar 15 2024)\n";

TEST_F(UpdaterMainTest, CommandOrderArgumentsAndExitCodes)
{
    // Each Script below changes one answer from the all-succeeding default.
    Script failedDownload;
    failedDownload.downloaded = 0;
    Script failedFingerprint;
    failedFingerprint.fingerprintOk = false;
    Script failedUpdate;
    failedUpdate.updateOk = false;
    Script failedRecover;
    failedRecover.recoverOk = false;
    Script unansweredList;
    unansweredList.listAnswered = false;

    // words are the arguments between Updater and -i; calls is the exact ordered list the engine
    // must record, empty when the run must stop before using it. For example, -U -G -d 2181F0EE -r
    // D272031D downloads first and then calls Update_Firmware with the 1234 the download returned
    // and router D272031D, while -U -d 5 with no -b passes build 0.
    struct Case {
        std::vector<std::string> words;
        Script script;
        int exit;
        std::vector<std::string> calls;
    } cases[] = {
        {{"-I"}, {}, 0, {}},
        {{"-C"}, {}, 0, {}},
        {{"-Z", "x"}, {}, 0, {}},
        {{"-G", "-d", "40F5849A"}, {}, 0, {"Download_Firmware(40F5849A,,0,0)"}},
        {{"-G", "-d", "40F5849A", "-b", "99528558", "-OVER"}, {}, 0, {"Download_Firmware(40F5849A,99528558,1,0)"}},
        {{"-G", "-d", "1"}, failedDownload, 1, {"Download_Firmware(00000001,,0,0)"}},
        // -G hands its build to -U
        {{"-U", "-G", "-d", "2181F0EE", "-r", "D272031D"},
         {},
         0,
         {"Download_Firmware(2181F0EE,,0,0)", "Update_Firmware(2181F0EE,1234,,0,D272031D,0)"}},
        // a failed download flashes nothing: the store may hold an older build
        {{"-G", "-U", "-d", "5", "-b", "77"}, failedDownload, 1, {"Download_Firmware(00000005,77,0,0)"}},
        {{"-G", "-U", "-t", "RECOVER", "-d", "5"}, failedDownload, 1, {"Download_Firmware(00000005,,0,0)"}},
        {{"-U", "-d", "5", "-b", "abc", "-f", "x.bird"}, {}, 1, {}}, // a mistyped build is no "latest"
        {{"-U", "-d", "5"}, failedUpdate, 1, {"Update_Firmware(00000005,0,,0,00000000,0)"}},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyUSB0", "-o", "57600", "-b", "9"},
         {},
         0,
         {"Recover_Firmware(/dev/ttyUSB0,9,57600,00000000,,0)"}},
        {{"-U", "-t", "RECOVER"}, failedRecover, 1, {"Recover_Firmware(,0,115200,00000000,,0)"}},
        {{"-N", "-s", "/dev/null", "-f", "r.bird"}, {}, 0, {"Get_Fingerprint(/dev/null,BADFBFBE,r.bird,115200,1)"}},
        {{"-N", "-s", "/dev/null"}, failedFingerprint, 1, {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)"}},
        // a failed command makes the exit status 1 whatever runs after it; the others still run
        {{"-N", "-s", "/dev/null", "-G", "-d", "1"},
         failedFingerprint,
         1,
         {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Download_Firmware(00000001,,0,0)"}},
        {{"-N", "-s", "/dev/null", "-G", "-d", "1"},
         failedDownload,
         1,
         {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Download_Firmware(00000001,,0,0)"}},
        {{"-N", "-s", "/dev/null", "-B", "-d", "1"},
         failedFingerprint,
         1,
         {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Get_BuildList(00000001)"}},
        {{"-N", "-s", "/dev/null", "-D"}, failedFingerprint, 1, {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Discover_Devices(1)"}},
        {{"-N", "-s", "/dev/null", "-U", "-d", "1"},
         failedFingerprint,
         1,
         {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Update_Firmware(00000001,0,,0,00000000,0)"}},
        {{"-G", "-D", "-d", "1"}, failedDownload, 1, {"Download_Firmware(00000001,,0,0)", "Discover_Devices(1)"}},
        {{"-G", "-B", "-d", "1"}, failedDownload, 1, {"Download_Firmware(00000001,,0,0)", "Get_BuildList(00000001)"}},
        {{"-N", "-s", "/dev/null", "-G", "-D", "-d", "1"},
         {},
         0,
         {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Download_Firmware(00000001,,0,0)", "Discover_Devices(1)"}},
        // -B fails when no list came, and only then: an empty list is an answer
        {{"-B", "-d", "1"}, unansweredList, 1, {"Get_BuildList(00000001)"}},
        {{"-N", "-s", "/dev/null", "-B", "-d", "1"},
         unansweredList,
         1,
         {"Get_Fingerprint(/dev/null,BADFBFBE,,115200,1)", "Get_BuildList(00000001)"}},
        {{"-B", "-d", "1"}, {}, 0, {"Get_BuildList(00000001)"}},
        // one of -D, -U, -B, in that priority
        {{"-B", "-U", "-D", "-d", "1"}, {}, 0, {"Discover_Devices(1)"}},
        {{"-B", "-U", "-d", "1"}, failedUpdate, 1, {"Update_Firmware(00000001,0,,0,00000000,0)"}},
        {{"-D", "-t", "TCPIP"}, {}, 0, {"Discover_Devices(2)"}},
        {{"-D", "-t", "USB"}, {}, 0, {"Discover_Devices(1)"}},
        {{"-D", "-t", "RECOVER"}, {}, 0, {"Discover_Devices(1)"}},
        {{"-D", "-r", "D272031D"}, {}, 0, {"Discover_MVLNetwork_Devices(D272031D,0)"}},
        {{"-D", "-r", "D272031D", "-t", "TCP"}, {}, 0, {"Discover_MVLNetwork_Devices(D272031D,2)"}},
        // missing what the command needs: nothing runs
        {{"-G"}, {}, 1, {}},
        {{"-U"}, {}, 1, {}},
        {{"-B"}, {}, 1, {}},
        {{"-N"}, {}, 1, {}},
        {{"-N", "-G", "-d", "1"}, {}, 1, {}},
    };
    // Every case reuses the fixture's one TempDir, so the store directory made by an earlier case
    // is already present for later ones.
    for (const Case& c : cases) {
        std::string name;
        for (const auto& w : c.words) {
            name += w + " ";
        }
        // The argument words serve as the case name, since the table has none.
        SCOPED_TRACE(name);
        const MainRun r = run(c.words, c.script);
        // On a mismatch the transcript is printed, showing what Updater_Main said about the
        // outcome.
        EXPECT_EQ(r.exit, c.exit) << r.transcript;
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST_F(UpdaterMainTest, EngineGetsUrlAndStorageDirectory)
{
    MainRun r = run({"-I"});
    // With no -u the factory receives the built-in server URL.
    EXPECT_EQ(r.url, "http://update.quorvane.com/cgi/u");
    // The store is the updater subdirectory of the -i directory, and it already exists when the
    // factory is called.
    EXPECT_EQ(r.storage, dir.path() + "/updater");
    struct stat st {};
    ASSERT_EQ(::stat(r.storage.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the permission bits are compared; the file-type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // -I alone prints nothing past the banner.
    EXPECT_EQ(r.transcript, kBanner);

    // -u replaces the URL handed to the factory.
    r = run({"-I", "-u", "http://127.0.0.1:8080/cgi/u"});
    EXPECT_EQ(r.url, "http://127.0.0.1:8080/cgi/u");
}

TEST_F(UpdaterMainTest, DownloadMessages)
{
    // With no -b the serial is echoed and the latest build is chosen; the table shows
    // Download_Firmware then receiving an empty build.
    EXPECT_EQ(run({"-G", "-d", "40F5849A"}).transcript,
              kBanner +
                  "Retrieving firmware for device with serial number 40F5849A\n"
                  "No build specified\n"
                  "Using Latest build\n");
    // -d is read as hex and echoed as eight digits, so a becomes 0000000A.
    EXPECT_EQ(run({"-G", "-d", "a", "-b", "12"}).transcript,
              kBanner +
                  "Retrieving firmware for device with serial number 0000000A\n"
                  "Retrieving firmware build 12\n");
    // -G without -d stops with a usage hint before any engine call.
    EXPECT_EQ(run({"-G"}).transcript, kBanner +
                                          "-G must specify a specific device via -d\n"
                                          "--help for usage information\n");
}

TEST_F(UpdaterMainTest, AFailedDownloadSaysWhyTheUpdateIsSkipped)
{
    Script failedDownload;
    failedDownload.downloaded = 0;
    // With -G and -U, a download that returns 0 prints this reason instead of calling
    // Update_Firmware.
    EXPECT_EQ(run({"-G", "-U", "-d", "5"}, failedDownload).transcript,
              kBanner +
                  "Retrieving firmware for device with serial number 00000005\n"
                  "No build specified\n"
                  "Using Latest build\n"
                  "Firmware update skipped: the download failed\n");
}

TEST_F(UpdaterMainTest, FingerprintDisplay)
{
    // Each word of the scripted Fingerprint appears as eight uppercase hex digits.
    EXPECT_EQ(run({"-N", "-s", "/dev/null"}).transcript, kBanner + "[ 01234567 89ABCDEF 00000000 FFFFFFFF ]\n");
    Script none;
    none.fingerprintOk = false;
    EXPECT_EQ(run({"-N", "-s", "/dev/null"}, none).transcript, kBanner + "Got no response from chip\n");
    // A port that is not there is no silent chip: nothing is asked of the engine.
    const MainRun missing = run({"-N", "-s", dir.path() + "/ttyUSB9"}, none);
    // The message ends with the system's reason for the failed lookup of a path inside the TempDir
    // that was never created.
    EXPECT_EQ(missing.transcript,
              kBanner + "Serial port " + dir.path() + "/ttyUSB9 not found (No such file or directory)\n");
    EXPECT_EQ(missing.exit, 1);
    EXPECT_TRUE(missing.calls.empty());
    // -N without -s prints its own message; the table shows it exits 1 with no calls.
    EXPECT_EQ(run({"-N"}).transcript, kBanner + "Must specify the serial port used for connecting\n");
}

TEST_F(UpdaterMainTest, BuildListDisplay)
{
    Script s;
    // An answered but empty list prints this line and exits 0.
    EXPECT_EQ(run({"-B", "-d", "40F5849A"}, s).transcript, kBanner + "No builds found for device [40F5849A]\n");
    // a list that never came shows the same; only the exit code tells them apart
    Script unanswered;
    unanswered.listAnswered = false;
    EXPECT_EQ(run({"-B", "-d", "40F5849A"}, unanswered).transcript,
              kBanner + "No builds found for device [40F5849A]\n");

    // sorted by version text, byte-wise; build and version cut to 15 characters
    s.builds = {{"300", "2.10.6"}, {"100", "2.1.0"}, {"200", "10.0.0"}, {"1234567890123456789", "2.9.12345678901234567"}};
    EXPECT_EQ(run({"-B", "-d", "40F5849A"}, s).transcript,
              kBanner +
                  "Build List for device [40F5849A]:\n\n"
                  "Build          \tVersion        \n"
                  "200            \t10.0.0         \n"
                  "100            \t2.1.0          \n"
                  "300            \t2.10.6         \n"
                  "123456789012345\t2.9.12345678901\n");

    // server text reaches the terminal printable: no clearing the screen, no hiding lines
    s.builds = {{"7\x1b[2J", "1.0\r\x7f\tx"}, {"8\n9", "\x1b]0;t\x07"}};
    // Each control byte is shown as '?', but the tab inside a version is kept. Sorting uses the
    // raw bytes before replacement, which puts the entry with build 8?9 first.
    EXPECT_EQ(run({"-B", "-d", "40F5849A"}, s).transcript,
              kBanner +
                  "Build List for device [40F5849A]:\n\n"
                  "Build          \tVersion        \n"
                  "8?9            \t?]0;t?         \n"
                  "7?[2J          \t1.0??\tx        \n");
}

// Builds a DeviceInfo for the display tests; version packs major, minor and patch into one word,
// so 0x020A06 gives 2, 10 and 6 and prints as 2.10.6.
DeviceInfo device(int type, uint32_t serial, int module, int router, int model, uint32_t build, uint32_t version,
                  int32_t error = 0)
{
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = module;
    d.spec.router = router;
    d.spec.model = model;
    d.buildNumber = build;
    d.versionMajor = static_cast<uint8_t>(version >> 16);
    d.versionMinor = static_cast<uint8_t>(version >> 8);
    d.versionPatch = version & 0xFF;
    d.error = error;
    return d;
}

TEST_F(UpdaterMainTest, DeviceListDisplay)
{
    Script s;
    // With no -t the listing is of USB devices, and an empty result prints a line of its own.
    EXPECT_EQ(run({"-D"}, s).transcript,
              kBanner + "Searching for Morvellan devices\nDiscovered Devices: (USB)\n    No devices found.\n");

    // The second entry carries error 25, so its row shows the error text in place of module,
    // router, model and firmware.
    s.devices = {device(USB, 0x40F5849A, 2, 0, 4, 99528558, 0x020A06),
                 device(USB, 0x0000ABCD, 6, 2, 24, 0, 0, 25)};
    EXPECT_EQ(run({"-D", "-t", "USB"}, s).transcript,
              kBanner +
                  "Searching for Morvellan devices\n"
                  "Discovered Devices: (USB)\n"
                  "    Device    Module   Router  Model          Firmware Version (Build)\n"
                  "    40F5849A  02       00      Dravik         2.10.6 (99528558)\n"
                  "    0000ABCD  [Error (25): Is someone else connected to this device?]\n");

    // Model 99 prints as Unknown, while model 4 above has a name.
    DeviceInfo tcp = device(TCPIP, 0xD272031D, 4, 4, 99, 7, 0x010203);
    const unsigned char ip[4] = {192, 0, 2, 17};
    // The four bytes are copied in memory order, and the display prints them as dotted decimal in
    // that same order.
    std::memcpy(&tcp.spec.address, ip, 4);
    // a TCP/IP entry shows its address, error or not; one that could not be read shows no firmware
    DeviceInfo unread = device(TCPIP, 0x0BADBEEF, 2, 0, 4, 0, 0, 3);
    std::memcpy(&unread.spec.address, ip, 4);
    s.devices = {tcp, unread};
    // With -r and no -t the type passed is 0, which the heading shows as Unknown; the router is
    // echoed in the searching line.
    EXPECT_EQ(run({"-D", "-r", "D272031D"}, s).transcript,
              kBanner +
                  "Searching for Morvellan Network devices connected to D272031D\n"
                  "Discovered Devices: (Unknown)\n"
                  "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n"
                  "    D272031D  04       04      Unknown        1.2.3 (7) [192.0.2.17]\n"
                  "    0BADBEEF  [Error (3): Is someone else connected to this device?] [192.0.2.17]\n");
}

// A listing whose network search never ran (another discovery kept the reply port) is an
// error, not an empty network; whatever it returned is not shown, and the run fails.
TEST_F(UpdaterMainTest, ADiscoveryThatCouldNotSearchFailsTheRun)
{
    Script s;
    s.discoveryRefused = true;
    // A device is scripted as well, so the test can check that a refused discovery hides whatever
    // it returned.
    s.devices = {device(USB, 0x40F5849A, 2, 0, 4, 99528558, 0x020A06)};
    const std::string refused =
        "Discovery did not search the network, for the reason above; no devices are listed\n";
    const struct {
        std::vector<std::string> words;
        std::string searching;
        std::vector<std::string> calls;
    } cases[] = {
        {{"-D", "-t", "TCPIP"}, "Searching for Morvellan devices\n", {"Discover_Devices(2)"}},
        {{"-D", "-r", "D272031D"}, "Searching for Morvellan Network devices connected to D272031D\n",
         {"Discover_MVLNetwork_Devices(D272031D,0)"}},
    };
    // Plain discovery and discovery through a router must both print the same refusal after their
    // own searching line.
    for (const auto& c : cases) {
        // c.words[1] is the word after -D, which is enough to tell the two cases apart.
        SCOPED_TRACE(c.words[1]);
        const MainRun r = run(c.words, s);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.transcript, kBanner + c.searching + refused);
        EXPECT_EQ(r.calls, c.calls);
    }
}

TEST_F(UpdaterMainTest, AnEscapingExceptionIsReportedNotAborted)
{
    Script s;
    // Download_Firmware throws after it is recorded, so the -U requested in the same run is never
    // reached.
    s.throwFrom = "Download_Firmware";
    const MainRun r = run({"-G", "-U", "-d", "1"}, s);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.calls, std::vector<std::string>{"Download_Firmware(00000001,,0,0)"});
    // the text is shown as it is, never used as a format
    EXPECT_NE(r.transcript.find("\nCould not create directory /x/%s\n"), std::string::npos) << r.transcript;
}

// An -i directory below a regular file cannot be created, so Updater_Main must exit 1 before the
// factory is called.
TEST_F(UpdaterMainTest, StorageDirectoryThatCannotBeMade)
{
    testkit::TempDir other;
    const std::string file = other.path() + "/plain";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    testkit::Argv argv({"Updater", "-I", "-i", file + "/sub"});
    bool built = false;
    testkit::OutputCapture capture;
    const int exit = Updater_Main(argv.argc(), argv.argv(), [&](const std::string&, const std::string&, UpdaterDisplayInterface&) {
        built = true;
        // Returns an empty pointer; built shows that this line is never reached.
        return std::unique_ptr<UpdaterCommands>();
    });
    EXPECT_EQ(exit, 1);
    EXPECT_FALSE(built);
    // The reported path is the updater subdirectory under the -i argument.
    EXPECT_EQ(capture.out(), kBanner + "Could not find updater directory at " + file + "/sub/updater\n");
}

// Without -i the store lives under the home directory. A user without a user-database entry
// falls back on HOME; with neither the program says so and stops.
class HomeDirectoryTest : public ::testing::Test {
protected:
    // Replaces the user-database hook with one that always finds no entry, so the home directory
    // must come from HOME; the real hook and HOME are saved for TearDown.
    void SetUp() override
    {
        savedLookup = aDirectory_testOnlyGetpwuid;
        aDirectory_testOnlyGetpwuid = [](uid_t, struct passwd*, char*, size_t, struct passwd** result) {
            *result = nullptr;
            return 0;
        };
        // HOME may be unset; savedHome then stays empty, and TearDown unsets it again.
        if (const char* home = std::getenv("HOME")) {
            savedHome = home;
        }
        Log::package_bitmask = 0;
    }
    void TearDown() override
    {
        aDirectory_testOnlyGetpwuid = savedLookup;
        if (savedHome.empty()) {
            ::unsetenv("HOME");
        } else {
            ::setenv("HOME", savedHome.c_str(), 1);
        }
        Log::package_bitmask = 0;
    }

    // Unlike UpdaterMainTest::run it adds no -i, so the store location comes from the home
    // directory; the factory records only the storage path it receives.
    int run(std::vector<std::string> words, std::string& storage, std::string& transcript)
    {
        words.insert(words.begin(), "Updater");
        testkit::Argv argv(words);
        testkit::OutputCapture capture;
        const int exit = Updater_Main(argv.argc(), argv.argv(),
                                      [&](const std::string&, const std::string& dir, UpdaterDisplayInterface&) {
                                          storage = dir;
                                          // The engine uses the fixture's Script and calls, and
                                          // both outlive the run.
                                          return std::unique_ptr<UpdaterCommands>(new RecordingEngine(script, calls));
                                      });
        transcript = capture.out();
        return exit;
    }

    // Restored in TearDown so that later tests get the real lookup.
    aDirectory_TestOnlyPasswdLookup savedLookup = nullptr;
    std::string savedHome;
    Script script;
    std::vector<std::string> calls;
};

TEST_F(HomeDirectoryTest, StoreUnderHome)
{
    testkit::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    std::string storage, transcript;
    EXPECT_EQ(run({"-I", "-X", "0x10000"}, storage, transcript), 0);
    // The store is a fixed hidden path under HOME and is created before the factory is called, as
    // the stat below confirms.
    EXPECT_EQ(storage, home.path() + "/.quorvane/updater");
    struct stat st {};
    EXPECT_EQ(::stat(storage.c_str(), &st), 0);
    EXPECT_NE(transcript.find("Home directory:[" + home.path() + "]\n"), std::string::npos) << transcript;
}

TEST_F(HomeDirectoryTest, NoHomeAtAll)
{
    ::unsetenv("HOME");
    // storage starts as a marker that stays unchanged only if the factory was never called.
    std::string storage = "not built", transcript;
    EXPECT_EQ(run({"-I", "-X", "0x10000"}, storage, transcript), 1);
    EXPECT_EQ(storage, "not built");
    // Two messages are expected: the logged failure of the home-directory lookup, and the one that
    // tells the user to pass -i.
    EXPECT_NE(transcript.find("Updater: FailedaDirectory_GetHomeDirectory()==> 3\n"), std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("Could not find the home directory (Not found); name a directory with -i\n"),
              std::string::npos)
        << transcript;
}

} // namespace
