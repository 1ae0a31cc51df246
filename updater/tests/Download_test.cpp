// The download and build-list commands of the engine against the scripted local server and a
// store in a temporary directory: the requests in order, the messages, the stored file byte for
// byte, the settings it records, and the store left alone when a download fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DownloadSupport.h"
#include "FileContents.h"
#include "FileSizeLimit.h"
#include "HTTPRequest.h"
#include "HttpFixture.h"
#include "KeyValueStore.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterStore.h"

namespace {

using namespace updatertest;
using testkit::HttpFixture;
using testkit::HttpReply;
using testkit::readFile;
using testkit::snapshot;
namespace fs = std::filesystem;

// The serial number and its hexadecimal text name the same device; paths and messages use the text
// form.
constexpr uint32_t kSerial = 0x40F5849A;
const std::string kDevice = "40F5849A";
// SetUp sets the time zone to UTC, so this instant formats as kNowText.
constexpr time_t kNow = 1234567890;
const std::string kNowText = "Fri Feb 13 23:31:30 2009"; // kNow in UTC

struct Message {
    int level;
    std::string text;
    // Defaulted equality lets whole message vectors be compared in one expectation.
    bool operator==(const Message&) const = default;
};

// Gives gtest failure output readable "E:" and "I:" prefixes.
std::ostream& operator<<(std::ostream& os, const Message& m)
{
    return os << (m.level == UpdaterDisplayInterface::Error ? "E:" : "I:") << m.text;
}

// Progress calls are ignored. Spinner calls are recorded as "on:"/"off:" plus the label, with a
// null label shown as "(null)". Messages are kept in order with their level.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool active, const char* label) override
    {
        spinner.push_back(std::string(active ? "on:" : "off:") + (label != nullptr ? label : "(null)"));
    }
    void info_message(const char* text) override { messages.push_back({Info, text}); }
    void error_message(const char* text) override { messages.push_back({Error, text}); }

    std::vector<Message> messages;
    std::vector<std::string> spinner;
};

Message info(const std::string& text)
{
    return {UpdaterDisplayInterface::Info, text};
}
Message error(const std::string& text)
{
    return {UpdaterDisplayInterface::Error, text};
}

// Installed as KeyValueStore::testOnlyClock, so every time written into settings is kNow.
time_t fixedClock()
{
    return kNow;
}

// A reply that announces bytes bytes and ends, the connection closed, after half of them.
HttpReply cutBody(size_t bytes)
{
    // "ok\n" plus bytes-3 letters makes the body exactly bytes long, so bytes must be at least 3.
    // cutBody(40) yields the "after 20 of 40 bytes" message.
    HttpReply r = HttpReply::ok("ok\n" + std::string(bytes - 3, 'A'));
    r.stall = HttpReply::Stall::CutMidBody;
    return r;
}

// A reply that keeps coming, a byte every quarter of a second (never a stall), for 15 s.
HttpReply trickle()
{
    // 3 + 57 = 60 bytes at one per 250 ms takes 15 s. A byte keeps arriving, so only an overall
    // time limit can end the request.
    HttpReply r = HttpReply::ok("ok\n" + std::string(57, 'A'));
    r.chunkBytes = 1;
    r.chunkDelayMs = 250;
    return r;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The clock and the timeouts are process-wide statics, so they are set per test here and
        // reset in TearDown.
        KeyValueStore::testOnlyClock = fixedClock;
        // Short limits keep the stall test quick.
        HTTPRequest::set_timeouts(1, 1);
    }
    void TearDown() override
    {
        // These statics are reset so no hook or short limit leaks into other tests. The spinner
        // period goes back to 100 ms after tests that shorten it.
        KeyValueStore::testOnlyClock = nullptr;
        HTTPRequest::set_timeouts(0, 0);
        Updater::testOnlySpinnerPeriod = std::chrono::milliseconds(100);
    }

    // The whole conversation of a download of the server's current build.
    void scriptDownload(const std::string& birdBody, const std::string& queryBody = "ok\n99528558\n1.2.3\r\n")
    {
        // Replies in request order: ping, build query, build list, firmware. The default query
        // names build 99528558, version 1.2.3.
        server.enqueue(HttpReply::ok("ok\n"));
        server.enqueue(HttpReply::ok(queryBody));
        server.enqueue(HttpReply::ok("ok\n99528000;1.2.2\n99528558;1.2.3\n"));
        server.enqueue(HttpReply::ok(birdBody));
    }

    std::string deviceDir() const { return store + "/" + kDevice; }

    // Members initialise in declaration order. server and dir must come before store and engine,
    // because store reads dir.path() and engine reads server.url() and store.
    HttpFixture server;
    testkit::TempDir dir;
    std::string store = dir.path() + "/store";
    RecordingDisplay display;
    Updater engine{server.url(), store, display};
};

TEST_F(DownloadTest, CurrentBuildIsValidatedFetchedStoredAndRecorded)
{
    // The trailing CRLF after the Base64 text must be accepted.
    scriptDownload("ok\n" + base64(kFirmware) + "\r\n");

    // Success returns the downloaded build's number; with no build text that is the one the query
    // named.
    EXPECT_EQ(engine.Download_Firmware(kSerial, "", false, false), 99528558u);

    EXPECT_EQ(server.targets(), (std::vector<std::string>{T_PING, T_QUERY, T_BUILDS, birdTarget("99528558")}));
    EXPECT_EQ(display.messages, (std::vector<Message>{info("Retrieving build 99528558"),
                                                      info("Validating build 99528558 with server"),
                                                      info("Build 99528558 is valid")}));
    // The spinner runs for the download itself: it is first switched on and last switched off with
    // the label "Downloading".
    ASSERT_FALSE(display.spinner.empty());
    EXPECT_EQ(display.spinner.front(), "on:Downloading");
    EXPECT_EQ(display.spinner.back(), "off:Downloading");

    EXPECT_EQ(readFile(deviceDir() + "/99528558.bird"), kFirmware);
    const auto settings = settingsOf(deviceDir() + "/.settings");
    EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "99528558.bird");
    EXPECT_EQ(settings.at("LAST_DOWNLOAD_DATE"), kNowText);
    // The device is new, so its creation stamp also comes from the fixed clock.
    EXPECT_EQ(settings.at("CREATED_TIME"), kNowText);
}

TEST_F(DownloadTest, BuildTextOverrideAndCalibrationShapeTheRequests)
{
    struct Case {
        const char* what;
        std::string build;
        bool override;
        bool noCal;
        uint32_t result;
        std::vector<std::string> targets;
    };
    // Build text is read as its leading digits, so "99528000abc" asks for 99528000. The noCal flag
    // changes only the firmware request, shown by birdTarget's third argument.
    const std::vector<Case> cases = {
        {"a listed build given", "99528000", false, false, 99528000,
         {T_PING, T_QUERY, T_BUILDS, birdTarget("99528000")}},
        {"digits before other text count", "99528000abc", false, false, 99528000,
         {T_PING, T_QUERY, T_BUILDS, birdTarget("99528000")}},
        {"override downloads a build the server does not list", "12", true, false, 12,
         {T_PING, T_QUERY, birdTarget("12")}},
        {"without calibration", "", false, true, 99528558, {T_PING, T_QUERY, T_BUILDS, birdTarget("99528558", "1.2.3", true)}},
    };
    for (const Case& c : cases) {
        HttpFixture own;
        RecordingDisplay shown;
        // Each case has its own server and display but shares the store, so earlier cases' files
        // remain.
        Updater updater(own.url(), store, shown);
        own.enqueue(HttpReply::ok("ok"));
        own.enqueue(HttpReply::ok("ok\n99528558\n1.2.3\n"));
        if (!c.override) {
            own.enqueue(HttpReply::ok("ok\n99528000;1.2.2\n99528558;1.2.3\n"));
        }
        // The file is made for the expected build, so its descriptor agrees with the request.
        const std::string file = firmwareOf(std::to_string(c.result));
        own.enqueue(HttpReply::ok("ok\n" + base64(file)));

        EXPECT_EQ(updater.Download_Firmware(kSerial, c.build, c.override, c.noCal), c.result) << c.what;
        EXPECT_EQ(own.targets(), c.targets) << c.what;
        EXPECT_EQ(readFile(deviceDir() + "/" + std::to_string(c.result) + ".bird"), file) << c.what;
        EXPECT_EQ(settingsOf(deviceDir() + "/.settings")["LATEST_DOWNLOAD"], std::to_string(c.result) + ".bird")
            << c.what;
        if (c.override) {
            // The override notice comes second, right after "Retrieving build 12".
            EXPECT_EQ(shown.messages[1], info("Override specified, skipping validation of build 12")) << c.what;
        }
    }
}

// The descriptor's build decides what a file is: stored under the name of another build it
// would be flashed and recorded as that one. Serial numbers are no concern of the download.
TEST_F(DownloadTest, OnlyTheBuildAskedForIsStored)
{
    fs::create_directories(deviceDir());
    std::ofstream(deviceDir() + "/.settings") << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\n";
    const auto before = snapshot(store);

    // The descriptor names build 5001 and the file has a serial-number block. Whatever serial that
    // block holds, the file must still be stored.
    testkit::BirdBuilder anySerial;
    anySerial.descriptor("5001", "1.2.3", "12345678", "Dravik")
        .serialOffsets(0x8000, 0x8004)
        .firmware(0x8000, {1, 2, 3, 4, 5, 6, 7, 8});
    // The recovery image has a loader and firmware but no descriptor.
    testkit::BirdBuilder recoveryImage; // names no build at all
    recoveryImage.loader(0x10000000, {9, 9, 9, 9}).firmware(0x8000, {1, 2, 3, 4});
    struct Case {
        const char* what;
        std::string file;
        bool stored;
    } cases[] = {
        {"the server sends build 4000 for 5001", firmwareOf("4000"), false},
        {"a file with a serial-number block, another device's serial", anySerial.file(), true},
        {"a recovery image", recoveryImage.file(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without 5001.bird, so a stored case writes it afresh and the refusal
        // case can match the snapshot taken before any was written.
        fs::remove(deviceDir() + "/5001.bird");
        HttpFixture own;
        RecordingDisplay shown;
        Updater updater(own.url(), store, shown);
        // Override is passed below, so only ping, query (naming 5001) and file are asked for.
        own.enqueue(HttpReply::ok("ok"));
        own.enqueue(HttpReply::ok("ok\n5001\n1.2.3\n"));
        own.enqueue(HttpReply::ok("ok\n" + base64(c.file)));
        const uint32_t result = updater.Download_Firmware(kSerial, "", true, false);
        if (c.stored) {
            EXPECT_EQ(result, 5001u);
            EXPECT_EQ(readFile(deviceDir() + "/5001.bird"), c.file);
            EXPECT_EQ(settingsOf(deviceDir() + "/.settings").at("LATEST_DOWNLOAD"), "5001.bird");
        } else {
            // A build mismatch returns 0, names both builds in the last message and leaves the
            // store as it was.
            EXPECT_EQ(result, 0u);
            ASSERT_FALSE(shown.messages.empty());
            EXPECT_EQ(shown.messages.back(), error("Downloaded file is build 4000, not the requested build 5001"));
            EXPECT_EQ(snapshot(store), before);
        }
    }
}

TEST_F(DownloadTest, FailuresSayWhyReturnZeroAndRecordNothing)
{
    // A device already in the store, with a download and settings of its own.
    fs::create_directories(deviceDir());
    std::ofstream(deviceDir() + "/.settings") << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\nLAST_DOWNLOAD_DATE=then\n";
    std::ofstream(deviceDir() + "/5.bird") << "old firmware";
    // Every case below must leave this store byte for byte as it was.
    const auto before = snapshot(store);

    struct Case {
        const char* what;
        std::string build;
        std::vector<HttpReply> replies;
        std::vector<Message> messages;
        size_t requests;
    };
    // requests counts how many requests were made before the engine gave up. Bad build text is
    // refused with 0 requests; 4294967296 is 2^32, one past the 32-bit range.
    std::vector<Case> cases = {
        {"build text that is no number", "abc", {}, {error("Build number 'abc' must be an number")}, 0},
        {"build number past 32 bits", "4294967296", {}, {error("Build number '4294967296' must be an number")}, 0},
        {"server refuses the ping", "", {HttpReply::ok("no")}, {error("Server request failed for %URL% (the server's reply did not begin with \"ok\")")}, 1},
        {"server refuses the build query",
         "",
         {HttpReply::ok("ok"), HttpReply::withStatus(404, "ok")},
         {error("No build information for device")},
         2},
        {"server names no build", "", {HttpReply::ok("ok"), HttpReply::ok("ok")}, {error("No build information for device")}, 2},
        {"server's build is no number",
         "",
         {HttpReply::ok("ok"), HttpReply::ok("ok\nlatest\n1.2.3")},
         {error("No build information for device")},
         2},
        {"build not listed",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n99528558;1.2.3\nabc;x\n")},
         {info("Retrieving build 5"), info("Validating build 5 with server"), error("No valid build 5")},
         3},
        {"build list refused",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("busy")},
         {info("Retrieving build 5"), info("Validating build 5 with server"), error("No valid build 5")},
         3},
        {"download refused",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"), HttpReply::ok("no")},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error("Download failed (the server's reply did not begin with \"ok\")"),
          error("Failed to retrieve a valid BIRD file")},
         4},
        {"download answered with an error status",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"),
          HttpReply::withStatus(404, "ok\n" + base64(kFirmware))},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error("Download failed (HTTP status 404)"), error("Failed to retrieve a valid BIRD file")},
         4},
        {"download redirected",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"),
          HttpReply::withStatus(302, "ok\n" + base64(kFirmware))},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error("Download failed (HTTP status 302, a redirect, not followed)"),
          error("Failed to retrieve a valid BIRD file")},
         4},
        {"download cut short",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"), cutBody(40)},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error("Download failed (the reply was cut short after 20 of 40 bytes)"),
          error("Failed to retrieve a valid BIRD file")},
         4},
        {"download agreed without a file",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"), HttpReply::ok("ok")},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error("Failed to retrieve a valid BIRD file")},
         4},
        {"file text that is no Base64",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"),
          HttpReply::ok("ok\nnot base64!")},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error("Failed to retrieve a valid BIRD file")},
         4},
    };
    // A file that would not load for an update is neither stored nor recorded.
    for (const DamagedFile& damaged : damagedFirmware()) {
        // Each damaged firmware variant is added as a further case for build 5, expected to fail
        // with the generic message after four requests.
        cases.push_back({damaged.what,
                         "5",
                         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"),
                          HttpReply::ok("ok\n" + base64(damaged.bytes))},
                         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
                          error("Failed to retrieve a valid BIRD file")},
                         4});
    }
    for (const Case& c : cases) {
        HttpFixture own;
        RecordingDisplay shown;
        Updater updater(own.url(), store, shown);
        for (const HttpReply& r : c.replies) {
            own.enqueue(r);
        }
        std::vector<Message> expected = c.messages;
        for (Message& m : expected) {
            // Expected messages hold "%URL%" because each case's server address is known only once
            // its fixture exists.
            if (const size_t at = m.text.find("%URL%"); at != std::string::npos) {
                m.text.replace(at, 5, own.url());
            }
        }
        EXPECT_EQ(updater.Download_Firmware(kSerial, c.build, false, false), 0u) << c.what;
        EXPECT_EQ(shown.messages, expected) << c.what;
        // The request count shows the engine stops asking once a step fails.
        EXPECT_EQ(own.requestLines().size(), c.requests) << c.what;
        EXPECT_EQ(snapshot(store), before) << c.what;
    }

    RecordingDisplay shown;
    // A zero serial number is refused with that single message.
    EXPECT_EQ(Updater(server.url(), store, shown).Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(shown.messages, (std::vector<Message>{error("Serial Number must be non-zero")}));
}

TEST_F(DownloadTest, UnwritableFileLeavesTheSettingsAsTheyWere)
{
    // A directory stands where the firmware file would go, so the write fails with the system's
    // error text.
    fs::create_directories(deviceDir() + "/99528558.bird"); // a directory where the file would go
    std::ofstream(deviceDir() + "/.settings") << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\n";
    const auto before = snapshot(store);
    scriptDownload("ok\n" + base64(kFirmware));

    EXPECT_EQ(engine.Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_EQ(display.messages.back(), error("Failed to write file " + deviceDir() + "/99528558.bird (Is a directory)"));
    // The settings are recorded only after the file is written, so a failed write leaves them
    // untouched.
    EXPECT_EQ(snapshot(store), before);
}

TEST_F(DownloadTest, SettingsThatCannotBeSavedFailTheDownloadAndSayWhy)
{
    fs::create_directories(deviceDir());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"the settings path taken by a directory",
         [&] { fs::create_directories(deviceDir() + "/.settings"); }, "Is a directory"},
        // The firmware fits under the cap, the long settings do not: a disk that fills
        // between the two writes.
        {"no room left for the settings",
         [&] {
             // Eight lines of "NOTEi=" plus 1000 characters and a newline are 1007 bytes each,
             // 8056 in all. Rewriting them exceeds the 4096-byte cap, while the firmware fits
             // under it.
             std::ofstream settings(deviceDir() + "/.settings");
             for (int i = 0; i < 8; ++i) {
                 settings << "NOTE" << i << "=" << std::string(1000, 'n') << "\n";
             }
         },
         "File too large"},
    };
    for (const Case& c : cases) {
        // The device directory is rebuilt for each case so one case's arrangement does not carry
        // into the next.
        fs::remove_all(deviceDir());
        fs::create_directories(deviceDir());
        c.arrange();
        HttpFixture own;
        RecordingDisplay shown;
        Updater updater(own.url(), store, shown);
        own.enqueue(HttpReply::ok("ok"));
        own.enqueue(HttpReply::ok("ok\n99528558\n1.2.3"));
        own.enqueue(HttpReply::ok("ok\n99528558;1.2.3"));
        own.enqueue(HttpReply::ok("ok\n" + base64(kFirmware)));
        // result starts nonzero, so the zero expected below can only come from the call.
        uint32_t result = 1;
        {
            // The size cap lasts only for the call's scope; the checks and cleanup that follow run
            // without it.
            testkit::FileSizeLimit disk(4096);
            result = updater.Download_Firmware(kSerial, "", false, false);
        }
        EXPECT_EQ(result, 0u) << c.what;
        EXPECT_EQ(shown.messages.back(),
                  error("Could not save settings to " + deviceDir() + "/.settings (" + c.cause + ")"))
            << c.what;
        // When the settings cannot be saved, no LATEST_DOWNLOAD is recorded.
        EXPECT_EQ(settingsOf(deviceDir() + "/.settings").count("LATEST_DOWNLOAD"), 0u) << c.what;
    }
}

TEST_F(DownloadTest, NewDeviceGetsItsDirectoryBeforeTheBuildQuery)
{
    server.enqueue(HttpReply::ok("ok"));
    // The query is refused, yet the device directory and its creation stamp exist. They are made
    // after the ping and before the query.
    server.enqueue(HttpReply::ok("refused"));
    EXPECT_EQ(engine.Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_TRUE(fs::is_directory(deviceDir()));
    EXPECT_EQ(settingsOf(deviceDir() + "/.settings").at("CREATED_TIME"), kNowText);
}

TEST_F(DownloadTest, StoreProblemsAreReported)
{
    // The device directory cannot be made where nothing may be created.
    RecordingDisplay shown;
    // Creating the device directory fails here, and only the ping was sent. The store step sits
    // between ping and query.
    Updater inProc(server.url(), "/proc/self", shown);
    server.enqueue(HttpReply::ok("ok"));
    EXPECT_EQ(inProc.Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_EQ(shown.messages, (std::vector<Message>{error("Could not create directory for storing BIRD file")}));
    EXPECT_EQ(server.targets(), (std::vector<std::string>{T_PING}));

    // A store root that is a file is the store's own error, for the caller to report.
    const std::string file = dir.write("plain", "x");
    server.enqueue(HttpReply::ok("ok"));
    RecordingDisplay other;
    EXPECT_THROW(Updater(server.url(), file, other).Download_Firmware(kSerial, "", false, false), std::runtime_error);
}

TEST_F(DownloadTest, LaterDownloadReplacesTheFileAndKeepsOtherSettings)
{
    fs::create_directories(deviceDir());
    // LATEST_TRANSFER and CREATED_TIME are unrelated to the download and must survive it.
    std::ofstream(deviceDir() + "/.settings") << "CREATED_TIME=then\nLATEST_TRANSFER=7\nLATEST_DOWNLOAD=5.bird\n";
    // An older copy of the same build is overwritten, while other builds' files stay as they are.
    std::ofstream(deviceDir() + "/99528558.bird") << "older copy of the same build";
    std::ofstream(deviceDir() + "/5.bird") << "old firmware";
    scriptDownload("ok\n" + base64(kFirmware));

    EXPECT_EQ(engine.Download_Firmware(kSerial, "", false, false), 99528558u);
    EXPECT_EQ(readFile(deviceDir() + "/99528558.bird"), kFirmware);
    EXPECT_EQ(readFile(deviceDir() + "/5.bird"), "old firmware");
    const auto settings = settingsOf(deviceDir() + "/.settings");
    EXPECT_EQ(settings.at("CREATED_TIME"), "then");
    EXPECT_EQ(settings.at("LATEST_TRANSFER"), "7");
    EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "99528558.bird");
    EXPECT_EQ(settings.at("LAST_DOWNLOAD_DATE"), kNowText);
}

TEST_F(DownloadTest, SpinnerTurnsWhileTheWorkerWaitsAndAStallEndsAsAFailure)
{
    // Turns come every 20 ms, so about a second of stall gives roughly fifty; at least ten are
    // required. TearDown restores the period.
    Updater::testOnlySpinnerPeriod = std::chrono::milliseconds(20);
    HttpReply stalled;
    // The stalled reply never sends headers, so the request ends only through the engine's stall
    // limit.
    stalled.stall = HttpReply::Stall::BeforeHeaders;
    server.enqueue(HttpReply::ok("ok"));
    server.enqueue(HttpReply::ok("ok\n99528558\n1.2.3"));
    server.enqueue(HttpReply::ok("ok\n99528558;1.2.3"));
    server.enqueue(stalled);
    RecordingDisplay& shown = display;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.Download_Firmware(kSerial, "", false, false), 0u);
    // The call must return well before 10 s, which shows the stall was detected rather than waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // About a second of stall at 20 ms a turn.
    ASSERT_GE(shown.spinner.size(), 10u);
    // Every turn is reported as "on:"; only the final entry switches the spinner off.
    for (size_t i = 0; i + 1 < shown.spinner.size(); ++i) {
        EXPECT_EQ(shown.spinner[i], "on:Downloading");
    }
    EXPECT_EQ(shown.spinner.back(), "off:Downloading");
    EXPECT_EQ(std::vector<Message>(shown.messages.end() - 2, shown.messages.end()),
              (std::vector<Message>{error("Download failed (the server stalled: less than a byte a second for 1 s)"),
                                    error("Failed to retrieve a valid BIRD file")}));
    EXPECT_FALSE(fs::exists(deviceDir() + "/99528558.bird"));
}

TEST_F(DownloadTest, EveryRequestEndsAtItsLimitAndSaysSo)
{
    // One second for the answers, two for the file; the stall test stays out of the way.
    HTTPRequest::set_timeouts(1, 5, 1, 2);
    const std::string unfinished = "Update server did not finish answering within ";
    struct Case {
        const char* what;
        std::string build;
        std::vector<HttpReply> replies;
        std::vector<Message> messages;
    };
    // Each trickle lasts 15 s, so every request must end at its limit: 1 s for the answers, 2 s
    // for the firmware file. Only the file failure is followed by the generic message.
    const std::vector<Case> cases = {
        {"ping", "", {trickle()}, {error(unfinished + "1 s")}},
        {"build query", "", {HttpReply::ok("ok"), trickle()}, {error(unfinished + "1 s")}},
        {"validation",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), trickle()},
         {info("Retrieving build 5"), info("Validating build 5 with server"), error(unfinished + "1 s")}},
        {"firmware file",
         "5",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n99528558\n1.2.3"), HttpReply::ok("ok\n5;1.0.0"), trickle()},
         {info("Retrieving build 5"), info("Validating build 5 with server"), info("Build 5 is valid"),
          error(unfinished + "2 s"), error("Failed to retrieve a valid BIRD file")}},
    };
    for (const Case& c : cases) {
        HttpFixture own;
        RecordingDisplay shown;
        for (const HttpReply& r : c.replies) {
            own.enqueue(r);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Updater(own.url(), store, shown).Download_Firmware(kSerial, c.build, false, false), 0u) << c.what;
        // Under 10 s although the trickle would take 15.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(shown.messages, c.messages) << c.what;
    }

    // The build list, and the update's question for the current build: a stored download is
    // not flashed in place of what a slow server may have named.
    fs::create_directories(deviceDir());
    // A stored download exists, yet the update below must fail rather than use it.
    std::ofstream(deviceDir() + "/.settings") << "CREATED_TIME=then\nLATEST_DOWNLOAD=5.bird\n";
    {
        HttpFixture own;
        RecordingDisplay shown;
        own.enqueue(HttpReply::ok("ok"));
        own.enqueue(trickle());
        // answered starts true, so false afterwards shows Get_BuildList reported no answer. That
        // separates a timeout from a server that lists nothing.
        bool answered = true;
        EXPECT_TRUE(Updater(own.url(), store, shown).Get_BuildList(kSerial, answered).empty());
        EXPECT_FALSE(answered);
        EXPECT_EQ(shown.messages, (std::vector<Message>{error(unfinished + "1 s")}));
    }
    {
        HttpFixture own;
        RecordingDisplay shown;
        // The update's very first request trickles, so it must end at the 1 s limit and return
        // false.
        own.enqueue(trickle());
        EXPECT_FALSE(Updater(own.url(), store, shown).Update_Firmware(kSerial, 0, "", 0, 0, false));
        EXPECT_EQ(shown.messages, (std::vector<Message>{error(unfinished + "1 s")}));
    }
}

// A path of exactly length characters below base, in components the file system takes.
std::string pathOfLength(std::string path, size_t length)
{
    while (path.size() < length) {
        const size_t left = length - path.size();
        // Never leave a single character over for a component of its own after the '/'.
        const size_t component = left <= 201 ? left - 1 : std::min<size_t>(200, left - 2);
        path += "/" + std::string(component, 'd');
    }
    return path;
}

TEST_F(DownloadTest, AStorePathTooLongForItsFilesIsRefusedBeforeAnythingIsWritten)
{
    // A store path of exactly MAX_PATH_LENGTH bytes must work for both the firmware file and the
    // settings.
    const size_t limit = UpdaterStore::MAX_PATH_LENGTH;
    // At the limit a download keeps its file and its record.
    {
        const std::string atLimit = pathOfLength(dir.path() + "/at", limit);
        ASSERT_EQ(atLimit.size(), limit);
        scriptDownload("ok\n" + base64(kFirmware));
        RecordingDisplay shown;
        EXPECT_EQ(Updater(server.url(), atLimit, shown).Download_Firmware(kSerial, "", false, false), 99528558u)
            << ::testing::PrintToString(shown.messages);
        EXPECT_EQ(readFile(atLimit + "/" + kDevice + "/99528558.bird"), kFirmware);
        EXPECT_EQ(settingsOf(atLimit + "/" + kDevice + "/.settings").at("LATEST_DOWNLOAD"), "99528558.bird");
    }
    // Past it, and near the file layer's own limit, where the firmware file would go in and its
    // record fail: nothing at all.
    for (const size_t length : {limit + 1, size_t{1010}}) {
        const std::string base = dir.path() + "/past" + std::to_string(length);
        const std::string tooLong = pathOfLength(base, length);
        HttpFixture own;
        for (const std::string& body :
             {std::string("ok\n"), std::string("ok\n99528558\n1.2.3\r\n"), std::string("ok\n99528558;1.2.3\n"),
              "ok\n" + base64(kFirmware)}) {
            own.enqueue(HttpReply::ok(body));
        }
        RecordingDisplay shown;
        try {
            Updater(own.url(), tooLong, shown).Download_Firmware(kSerial, "", false, false);
            // Reached only if no exception was thrown.
            ADD_FAILURE() << length << ": not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Store path too long (" + std::to_string(length) +
                                                 " bytes, at most " + std::to_string(limit) + ")");
        }
        // Nothing, not even the first directory of the path, may be created before the refusal.
        EXPECT_FALSE(fs::exists(base)) << length;
    }
}

TEST_F(DownloadTest, FingerprintAsksForTheDeviceThenDownloads)
{
    const Fingerprint fp{{1, 2, 3, 4}};
    // The fix request carries the four fingerprint words as eight hex digits each, separated by
    // "%20".
    const std::string fix = "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&";
    struct Case {
        const char* what;
        std::string build;
        std::string recovery;
        uint32_t result;
        std::vector<std::string> targets;
    };
    // The query reply below names build 1, yet with no build given the download is of 99528558.
    // The first request always goes to fix.
    const std::vector<Case> cases = {
        {"the server's build", "", "ok\n40F5849A\n0x05EEAF6E", 99528558,
         {fix, T_PING, T_QUERY, T_BUILDS, birdTarget("99528558")}},
        {"a build given", "99528000", "ok\n40F5849A\n99528558", 99528000,
         {fix, T_PING, T_QUERY, T_BUILDS, birdTarget("99528000")}},
    };
    for (const Case& c : cases) {
        HttpFixture own;
        RecordingDisplay shown;
        Updater updater(own.url(), store, shown);
        own.enqueue(HttpReply::ok(c.recovery));
        own.enqueue(HttpReply::ok("ok"));
        own.enqueue(HttpReply::ok("ok\n1\n1.2.3"));
        own.enqueue(HttpReply::ok("ok\n99528000;1.2.2\n99528558;1.2.3\n"));
        own.enqueue(HttpReply::ok("ok\n" + base64(firmwareOf(std::to_string(c.result)))));
        EXPECT_EQ(updater.Download_Firmware(fp, c.build, false), c.result) << c.what;
        EXPECT_EQ(own.targets(), c.targets) << c.what;
    }

    // A recovery reply that does not begin with "ok" ends the download with a single error and 0.
    server.enqueue(HttpReply::ok("unknown chip"));
    EXPECT_EQ(engine.Download_Firmware(fp, "", false), 0u);
    EXPECT_EQ(display.messages,
              (std::vector<Message>{error("Failed to retrieve recovery information from Quorvane update server")}));
}

TEST_F(DownloadTest, BuildListComesFromTheServerOrSaysWhyNot)
{
    struct Case {
        const char* what;
        std::vector<HttpReply> replies;
        BuildList builds;
        std::vector<Message> messages;
        std::vector<std::string> targets;
    };
    // Listing sends only ping and build list. An empty list is no error. A 500 status is reported
    // with the serial number.
    const std::vector<Case> cases = {
        {"listed",
         {HttpReply::ok("ok"), HttpReply::ok("ok\n101;1.0.1\n102;1.0.0\n")},
         {{"101", "1.0.1"}, {"102", "1.0.0"}},
         {},
         {T_PING, T_BUILDS}},
        {"nothing listed", {HttpReply::ok("ok"), HttpReply::ok("ok")}, {}, {}, {T_PING, T_BUILDS}},
        {"list refused",
         {HttpReply::ok("ok"), HttpReply::withStatus(500, "")},
         {},
         {error("Failed to retrieve builds for 40F5849A (HTTP status 500)")},
         {T_PING, T_BUILDS}},
    };
    for (const Case& c : cases) {
        HttpFixture own;
        RecordingDisplay shown;
        for (const HttpReply& r : c.replies) {
            own.enqueue(r);
        }
        EXPECT_EQ(Updater(own.url(), store, shown).Get_BuildList(kSerial), c.builds) << c.what;
        EXPECT_EQ(shown.messages, c.messages) << c.what;
        EXPECT_EQ(own.targets(), c.targets) << c.what;
    }

    // With the server stopped, the list is empty and the connection failure is reported with the
    // server's address.
    server.stop();
    EXPECT_TRUE(engine.Get_BuildList(kSerial).empty());
    EXPECT_EQ(display.messages, (std::vector<Message>{error("Server request failed for " + server.url() + " (Couldn't connect to server)")}));
}

} // namespace
