// The update command of the engine against the emulated device and its upgrade model: over
// the fake USB bus (tried first) and over TCP/IP found by UDP discovery, directly and behind
// a routing module. Checked: the upgrade packets in order, the bytes that reach the flash,
// the messages, the settings recorded, the delays asked for, and that a transfer disturbed
// midway either flashes exactly the image and succeeds or fails and records nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BirdBuilder.h"
#include "DownloadSupport.h"
#include "Emulator.h"
#include "EmulatorTool.h"
#include "FileContents.h"
#include "HTTPRequest.h"
#include "HttpFixture.h"
#include "KeyValueStore.h"
#include "NetNamespace.h"
#include "OwnSerial.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterSleep.h"
#include "aError.h"
#include "fake_libusb.h"

namespace {

using namespace updatertest;
using testkit::BirdBuilder;
using testkit::Bytes;
using testkit::Emulator;
using testkit::EmulatorUpgrade;
using testkit::HttpFixture;
using testkit::HttpReply;
using testkit::readFile;
namespace fakeusb = testkit::fakeusb;
namespace fs = std::filesystem;
using Display = UpdaterDisplayInterface;

constexpr uint32_t kSerial = 0x40F5849A; // the emulator's own
const std::string kDevice = "40F5849A";
constexpr time_t kNow = 1234567890;
const std::string kNowText = "Fri Feb 13 23:31:30 2009";

constexpr uint32_t kLoaderAddress = 0x10000000;
constexpr uint32_t kFirmwareAddress = 0x00008000;
constexpr uint32_t kSecondAddress = 0x00040000;

struct Message {
    int level;
    std::string text;
    bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m)
{
    return os << (m.level == Display::Error ? "E:" : "I:") << m.text;
}

Message info(const std::string& text)
{
    return {Display::Info, text};
}
Message error(const std::string& text)
{
    return {Display::Error, text};
}

class RecordingDisplay : public Display {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { messages.push_back({Info, text}); }
    void error_message(const char* text) override { messages.push_back({Error, text}); }

    bool has(const Message& m) const { return std::find(messages.begin(), messages.end(), m) != messages.end(); }

    std::vector<Message> messages;
};

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    }
    return out;
}

const Bytes kLoader = pattern(300, 1);
const Bytes kImage = pattern(2500, 7); // more than two device blocks of 1024
const Bytes kSecond = pattern(40, 9);

// A file for the emulated device: a loader, two firmware blocks and a descriptor.
BirdBuilder deviceBird(const std::string& model = "Dravik", const std::string& serial = kDevice)
{
    BirdBuilder bird;
    bird.loader(kLoaderAddress, kLoader)
        .firmware(kFirmwareAddress, kImage)
        .firmware(kSecondAddress, kSecond)
        .descriptor("5001", "2.11.0", serial, model);
    return bird;
}

time_t fixedClock()
{
    return kNow;
}

// The options of the upgrade packets the host sent, consecutive DATA packets counted as one.
std::string upgradeTrace(const Emulator& emu)
{
    static const char* const names[] = {"INIT", "DATA", "LOAD", "PREPARE", "SUM", "WRITE", "REBOOT", "REPLY"};
    std::string trace;
    std::string last;
    for (const Emulator::Received& r : emu.packets()) {
        const Bytes& d = r.packet.data;
        if (r.kind != Emulator::Kind::Request || d.size() < 2 || d[0] != EmulatorUpgrade::kCommand) {
            continue;
        }
        const std::string name = d[1] < 8 ? names[d[1]] : "?";
        if (name == "DATA" && last == "DATA") {
            continue;
        }
        trace += (trace.empty() ? "" : " ") + name;
        last = name;
    }
    return trace;
}

// Runs fault (once) when the device sees its first upgrade request of that option after
// LOAD, that is in the firmware phase; the request itself is then handled as usual.
void faultAfterLoad(Emulator& emu, uint8_t option, std::function<void()> fault)
{
    auto model = emu.model(EmulatorUpgrade::kCommand);
    auto loaded = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    emu.onCommand(EmulatorUpgrade::kCommand, [=](const Emulator::Packet& request) {
        const Bytes& d = request.data;
        if (d.size() > 1 && d[1] == EmulatorUpgrade::kLoad) {
            *loaded = true;
        } else if (*loaded && !*done && d.size() > 1 && d[1] == option) {
            *done = true;
            fault();
        }
        return model(request);
    });
}

class FirmwareUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        KeyValueStore::testOnlyClock = fixedClock;
        HTTPRequest::set_timeouts(1, 1);
        Updater_SetSleepHook([this](std::chrono::milliseconds delay) { sleeps.push_back(delay.count()); });
        fakeusb::reset();
        usbId = fakeusb::plug(fakeusb::morvellanDevice(kSerial));
        fakeusb::attachPipe(usbId, emu);
    }
    void TearDown() override
    {
        fakeusb::reset();
        Updater_SetSleepHook({});
        KeyValueStore::testOnlyClock = nullptr;
        HTTPRequest::set_timeouts(0, 0);
    }

    EmulatorUpgrade& upgrade() { return emu->device().upgrade(); }

    std::string writeBird(const BirdBuilder& bird, const std::string& name = "image.bird")
    {
        return dir.write(name, bird.file());
    }

    void afterLoad(uint8_t option, std::function<void()> fault) { faultAfterLoad(*emu, option, std::move(fault)); }

    std::map<std::string, std::string> settings() const { return settingsOf(store + "/" + kDevice + "/.settings"); }

    // Exactly the image in flash, where the file puts it.
    void expectFlashed()
    {
        EXPECT_EQ(upgrade().flash(kFirmwareAddress, kImage.size()), kImage);
        EXPECT_EQ(upgrade().flash(kSecondAddress, kSecond.size()), kSecond);
    }

    std::shared_ptr<Emulator> emu = std::make_shared<Emulator>();
    int usbId = 0;
    std::vector<long> sleeps;
    testkit::TempDir dir;
    std::string store = dir.path() + "/store";
    RecordingDisplay display;
    HttpFixture server;
    Updater engine{server.url(), store, display};
};

TEST_F(FirmwareUpdateTest, FileIsSentAsLoaderThenFirmwareAndRecorded)
{
    const std::string path = writeBird(deviceBird());
    ASSERT_TRUE(engine.Update_Firmware(kSerial, 0, path, 0, 0, false));

    EXPECT_EQ(upgradeTrace(*emu), "INIT PREPARE DATA SUM LOAD "
                                  "PREPARE DATA SUM WRITE DATA SUM WRITE DATA SUM WRITE "
                                  "PREPARE DATA SUM WRITE REBOOT");
    ASSERT_EQ(upgrade().loader().size(), 1u);
    EXPECT_EQ(upgrade().loader()[0].address, kLoaderAddress);
    EXPECT_EQ(upgrade().loader()[0].bytes, kLoader);
    expectFlashed();
    EXPECT_EQ(upgrade().reboots(), 1u);

    ASSERT_FALSE(display.messages.empty());
    const std::vector<Message> expected{
        info("Updating from Birdfile: " + path),
        info("Transferring loader to device"),
        info("Transferring loader block 1 of 1, 304 bytes"),
        info("Transferred 1 blocks, 304 total bytes"),
        info("Starting Load on Device"),
        info("Transferring firmware block 1 of 2, 2504 bytes"),
        info("Transferring firmware block 2 of 2, 44 bytes"),
        info("Transferred 2 blocks, 2548 total bytes"),
    };
    EXPECT_EQ(std::vector<Message>(display.messages.begin(), display.messages.end() - 1), expected);
    EXPECT_EQ(display.messages.back().text.rfind("Update time: ", 0), 0u) << display.messages.back();

    // A device seen for the first time gets its own directory for the settings.
    EXPECT_EQ(settings().at("LATEST_TRANSFER"), path);
    EXPECT_EQ(settings().at("LAST_TRANSFER_DATE"), kNowText);
    EXPECT_FALSE(fs::exists(".settings"));
}

TEST_F(FirmwareUpdateTest, RecordThatCannotBeSavedFailsTheUpdateAndSaysWhy)
{
    const std::string path = writeBird(deviceBird());
    const std::string settingsPath = store + "/" + kDevice + "/.settings";
    fs::create_directories(settingsPath); // the settings path taken by a directory
    EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, path, 0, 0, false));
    // The firmware is in; only its record is missing, and the user is told why.
    expectFlashed();
    ASSERT_FALSE(display.messages.empty());
    EXPECT_EQ(display.messages.back(), error("Could not save settings to " + settingsPath + " (Is a directory)"));
}

TEST_F(FirmwareUpdateTest, BuildComesFromServerOrSettingsInThatOrder)
{
    // The server names a build the store does not hold; the latest download is used.
    const std::string device = store + "/" + kDevice;
    fs::create_directories(device);
    dir.write("store/" + kDevice + "/77.bird", deviceBird().file());
    dir.write("store/" + kDevice + "/.settings", "LATEST_DOWNLOAD=77.bird\n");
    server.setDefault(HttpReply::ok("ok\n99\n1.2.3\r\n"));

    ASSERT_TRUE(engine.Update_Firmware(kSerial, 0, "", 0, 0, false));
    EXPECT_EQ(server.targets(), std::vector<std::string>{T_QUERY});
    EXPECT_EQ(std::vector<Message>(display.messages.begin(), display.messages.begin() + 3),
              (std::vector<Message>{
                  info("New firmware is available.  Updater will proceed if valid firmware is found locally."),
                  info("Updating with the Latest Download"), info("Updating firmware with build: 77")}));
    expectFlashed();
    EXPECT_EQ(settings().at("LATEST_TRANSFER"), "77.bird");

    // Nothing anywhere: refused before the device is touched.
    fs::remove(device + "/.settings");
    display.messages.clear();
    emu->clearRecords();
    server.setDefault(HttpReply::ok("no\n"));
    EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, "", 0, 0, false));
    EXPECT_EQ(display.messages, std::vector<Message>{error("Could not find valid build for this device.")});
    EXPECT_EQ(upgradeTrace(*emu), "");
}

TEST_F(FirmwareUpdateTest, AFileThatDoesNotLoadIsNamedWithItsCause)
{
    fs::create_directories(dir.path() + "/folder.bird");
    const std::string huge = dir.write("huge.bird", "");
    fs::resize_file(huge, BirdFile::MAX_DATA_SIZE + 1); // sparse: no disk is spent
    const std::string damaged = dir.write("damaged.bird", std::string("bird\x01\x01") + "not a zlib stream");
    struct Case {
        const char* what;
        std::string path; // empty: build 5 of the store
        std::string shown;
        std::string cause;
    };
    const std::string inStore = store + "/" + kDevice + "/5.bird";
    const std::vector<Case> cases = {
        {"missing", dir.path() + "/none.bird", dir.path() + "/none.bird", "missing"},
        {"a directory", dir.path() + "/folder.bird", dir.path() + "/folder.bird", "not a regular file"},
        {"too large", huge, huge, "too large (67108865 bytes, at most 67108864)"},
        {"damaged", damaged, damaged, "damaged"},
        {"missing from the store", "", inStore, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        display.messages.clear();
        EXPECT_FALSE(engine.Update_Firmware(kSerial, c.path.empty() ? 5 : 0, c.path, 0, 0, false));
        ASSERT_FALSE(display.messages.empty());
        EXPECT_EQ(display.messages.back(), error("Failed to load bird file " + c.shown + " (" + c.cause + ")"));
        EXPECT_EQ(upgradeTrace(*emu), "");
    }
}

TEST_F(FirmwareUpdateTest, ValidationRefusesAMismatchedFileUnlessOverridden)
{
    struct Case {
        const char* name;
        BirdBuilder bird;
        std::vector<Message> refusal;
    };
    BirdBuilder noFirmware;
    noFirmware.loader(kLoaderAddress, kLoader).descriptor("5001", "2.11.0", kDevice, "Dravik");
    const std::vector<Case> cases = {
        {"other model", deviceBird("Ostrel"),
         {error("Connected device model and Bird file model do not match [Dravik] (0)"),
          error("Birdfile failed validation")}},
        {"other serial", deviceBird("Dravik", "12345678"), {error("Birdfile failed validation")}},
        {"no firmware block", noFirmware, {error("Birdfile failed validation")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeBird(c.bird, std::string(c.name) + ".bird");
        display.messages.clear();
        emu->clearRecords();
        EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, path, 0, 0, false));
        EXPECT_EQ(std::vector<Message>(display.messages.begin() + 1, display.messages.end()), c.refusal);
        EXPECT_EQ(upgradeTrace(*emu), "");
        EXPECT_EQ(settings().count("LATEST_TRANSFER"), 0u);
    }

    // -OVERRIDE skips the checks: the other model's file goes on and is flashed.
    ASSERT_TRUE(engine.Update_Firmware(kSerial, 0, writeBird(deviceBird("Ostrel")), 0, 0, true));
    expectFlashed();
}

// A refusal before the device is touched names its own cause, never only "failed validation"
// and never nothing at all.
TEST_F(FirmwareUpdateTest, RefusalsNameTheirCause)
{
    BirdBuilder serialOutside = deviceBird();
    serialOutside.serialOffsets(0x00100000, 0x00100010); // past both firmware blocks
    struct Case {
        const char* name;
        BirdBuilder bird;
        std::function<void()> fault;
        std::vector<Message> refusal;
    };
    const std::vector<Case> cases = {
        {"serial-number location outside the firmware", serialOutside, [] {},
         {error("BIRD file's serial-number location lies outside its firmware; the device was not changed")}},
        // its answers to the system entity come too late to count: as good as none
        {"device too slow for the serial-number read", deviceBird(), [this] { emu->setCommandSilent(3, true); },
         {error("Device 40F5849A did not answer the serial-number read (Timeout occurred)")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display.messages.clear();
        emu->clearRecords();
        c.fault();
        EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, writeBird(c.bird), 0, 0, false));
        ASSERT_FALSE(display.messages.empty());
        EXPECT_EQ(std::vector<Message>(display.messages.begin() + 1, display.messages.end()), c.refusal);
        EXPECT_EQ(upgradeTrace(*emu), "");
        EXPECT_EQ(settings().count("LATEST_TRANSFER"), 0u);
        emu->clearFaults();
    }
}

TEST_F(FirmwareUpdateTest, WrongSumIsRetriedFiveTimesThenFails)
{
    afterLoad(EmulatorUpgrade::kPrepare, [this] { upgrade().setWrongSum(-1); });
    const std::string path = writeBird(deviceBird());

    EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, path, 0, 0, false));
    std::vector<Message> tail;
    for (int i = 0; i < 5; ++i) {
        tail.push_back(info("Transferring firmware block 1 of 2, 2504 bytes"));
        if (i > 0) {
            tail.push_back(info("  Retry " + std::to_string(i)));
        }
    }
    tail.push_back(info("Transferred 0 blocks, 0 total bytes"));
    tail.push_back(error("Firmware update failed (transfer sum mismatch)"));
    ASSERT_GE(display.messages.size(), tail.size());
    EXPECT_EQ(std::vector<Message>(display.messages.end() - static_cast<long>(tail.size()), display.messages.end()),
              tail);
    EXPECT_EQ(upgrade().requests(EmulatorUpgrade::kWrite), 0u);
    EXPECT_EQ(upgrade().requests(EmulatorUpgrade::kReboot), 0u);
    EXPECT_EQ(settings().count("LATEST_TRANSFER"), 0u);
}

TEST_F(FirmwareUpdateTest, LoaderIsNeverStartedIncomplete)
{
    // Two loader blocks; the first one's sum is wrong. The second block and LOAD never go.
    BirdBuilder bird = deviceBird();
    bird.loader(kLoaderAddress + 0x1000, pattern(50, 3));
    upgrade().setWrongSum(1);

    EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, writeBird(bird), 0, 0, false));
    EXPECT_EQ(upgradeTrace(*emu), "INIT PREPARE DATA SUM");
    EXPECT_FALSE(display.has(info("Transferring loader block 2 of 2, 54 bytes")));
    EXPECT_TRUE(display.has(info("Transferred 0 blocks, 0 total bytes")));
    EXPECT_EQ(display.messages.back(), error("Firmware update failed (transfer sum mismatch)"));
    EXPECT_EQ(settings().count("LATEST_TRANSFER"), 0u);
}

TEST_F(FirmwareUpdateTest, DisturbedTransferFlashesTheImageOrFailsCleanly)
{
    struct Case {
        const char* name;
        uint8_t option; // first firmware-phase request of this option arms the fault
        std::function<void(Emulator&)> fault;
        bool succeeds;
        // The cause the last line names: the device's own reason where it gave one, else
        // the link's error text.
        std::string cause;
    };
    const std::string timedOut = aError_GetErrorDescription(aErrTimeout);
    const std::vector<Case> cases = {
        {"one wrong sum", EmulatorUpgrade::kSum, [](Emulator& e) { e.device().upgrade().setWrongSum(2); }, true, ""},
        {"one short count", EmulatorUpgrade::kData, [](Emulator& e) { e.device().upgrade().setWrongCount(1); },
         true, ""},
        {"count never right", EmulatorUpgrade::kData,
         [](Emulator& e) { e.device().upgrade().setWrongCount(-1); }, false, "data byte count mismatch"},
        {"write refused", EmulatorUpgrade::kWrite,
         [](Emulator& e) { e.device().upgrade().setErrorStatus(EmulatorUpgrade::kWrite, 1, -1); }, false,
         "firmware write refused"},
        {"short sum reply", EmulatorUpgrade::kSum,
         [](Emulator& e) { e.device().upgrade().setShortReply(EmulatorUpgrade::kSum, 5, 1); }, true, ""},
        // The retries' PREPARE goes unanswered too: the last failure is the link's time-out.
        {"replies lost", EmulatorUpgrade::kData,
         [](Emulator& e) { e.setCommandSilent(EmulatorUpgrade::kCommand, true); }, false, timedOut},
        {"device goes silent mid-block", EmulatorUpgrade::kWrite, [](Emulator& e) { e.setSilent(true); }, false,
         timedOut},
        {"link dropped", EmulatorUpgrade::kWrite, [this](Emulator&) { fakeusb::unplug(usbId); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu = std::make_shared<Emulator>();
        fakeusb::reset();
        usbId = fakeusb::plug(fakeusb::morvellanDevice(kSerial));
        fakeusb::attachPipe(usbId, emu);
        display.messages.clear();
        fs::remove_all(store);
        afterLoad(c.option, [this, &c] { c.fault(*emu); });

        const bool ok = engine.Update_Firmware(kSerial, 0, writeBird(deviceBird()), 0, 0, false);
        EXPECT_EQ(ok, c.succeeds);
        if (ok) {
            expectFlashed();
            EXPECT_EQ(settings().count("LATEST_TRANSFER"), 1u);
        } else {
            EXPECT_EQ(settings().count("LATEST_TRANSFER"), 0u);
            EXPECT_EQ(upgrade().requests(EmulatorUpgrade::kReboot), 0u);
            ASSERT_FALSE(display.messages.empty());
            const Message& last = display.messages.back();
            EXPECT_EQ(last.level, Display::Error) << last;
            if (!c.cause.empty()) {
                EXPECT_EQ(last.text, "Firmware update failed (" + c.cause + ")");
            } else {
                EXPECT_EQ(last.text.rfind("Firmware update failed (", 0), 0u) << last;
            }
        }
    }
}

TEST_F(FirmwareUpdateTest, LostDeviceIsSoughtFifteenTimesASecondApart)
{
    // The device leaves the bus on LOAD and never comes back.
    auto model = emu->model(EmulatorUpgrade::kCommand);
    emu->onCommand(EmulatorUpgrade::kCommand, [this, model](const Emulator::Packet& request) {
        if (request.data.size() > 1 && request.data[1] == EmulatorUpgrade::kLoad) {
            fakeusb::unplug(usbId);
            return std::vector<Emulator::Packet>{};
        }
        return model(request);
    });

    EXPECT_FALSE(engine.Update_Firmware(kSerial, 0, writeBird(deviceBird()), 0, 0, false));
    // The loader's own reconnect: ten tries half a second apart; then this command's search.
    std::vector<long> expected(10, 500);
    expected.insert(expected.end(), 15, 1000);
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(settings().count("LATEST_TRANSFER"), 0u);
}

TEST_F(FirmwareUpdateTest, DeviceBackWithTheDefaultSerialAfterLoadIsUpdated)
{
    // A loader that comes up without the device's own serial: on LOAD the device leaves
    // the bus and comes back as the default serial number, still answering the request.
    int defaultId = -1;
    auto model = emu->model(EmulatorUpgrade::kCommand);
    emu->onCommand(EmulatorUpgrade::kCommand, [this, model, &defaultId](const Emulator::Packet& request) {
        if (request.data.size() > 1 && request.data[1] == EmulatorUpgrade::kLoad && defaultId < 0) {
            fakeusb::unplug(usbId);
            defaultId = fakeusb::plug(fakeusb::morvellanDevice(UpdaterEntity::kDefaultSerial));
            fakeusb::attachPipe(defaultId, emu);
        }
        return model(request);
    });

    ASSERT_TRUE(engine.Update_Firmware(kSerial, 0, writeBird(deviceBird()), 0, 0, false));
    // The device's own serial is sought five times half a second apart, then the default.
    EXPECT_EQ(std::vector<long>(sleeps.begin(), sleeps.begin() + std::min<size_t>(sleeps.size(), 5)),
              std::vector<long>(5, 500));
    expectFlashed();
    EXPECT_EQ(upgrade().reboots(), 1u);
    ASSERT_GE(defaultId, 0);
    // The firmware travelled over the device that answered to the default serial.
    bool wroteThere = false;
    for (const fakeusb::Transfer& t : fakeusb::transfers(defaultId))
        wroteThere = wroteThere || (t.endpoint == 0x01 && !t.data.empty());
    EXPECT_TRUE(wroteThere);
}

TEST_F(FirmwareUpdateTest, RoutedUpdateReachesTheModuleBehindTheRouter)
{
    constexpr uint32_t kBehind = 0x0000ABCD;
    testkit::EmulatorModule& target = emu->addModuleBehind(6, {.serial = kBehind});
    const std::string path = writeBird(deviceBird("Dravik", "0000ABCD"));

    ASSERT_TRUE(engine.Update_Firmware(kBehind, 0, path, 0, kSerial, false));
    EXPECT_EQ(target.upgrade().flash(kFirmwareAddress, kImage.size()), kImage);
    EXPECT_EQ(target.upgrade().flash(kSecondAddress, kSecond.size()), kSecond);
    EXPECT_EQ(upgrade().requests(EmulatorUpgrade::kInit), 0u); // the router itself is left alone
    // No waiting for the link to drop: the router's link stays up.
    EXPECT_LE(std::count(sleeps.begin(), sleeps.end(), 250L), 1);
    EXPECT_EQ(settingsOf(store + "/0000ABCD/.settings").at("LATEST_TRANSFER"), path);

    // A serial the router does not know is refused.
    display.messages.clear();
    EXPECT_FALSE(engine.Update_Firmware(0x0BADBEEF, 0, path, 0, kSerial, false));
    EXPECT_EQ(display.messages,
              (std::vector<Message>{info("Updating from Birdfile: " + path),
                                    error("Module address required for indirect firmware update, could not find "
                                         "serial number [0x0BADBEEF] on network")}));
}

// What the emulator tool prints, readable while the tool's thread runs.
class LockedBuffer : public std::streambuf {
public:
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// The built program against the emulator reached over TCP/IP through UDP discovery (no USB
// bus outside this process), and against the local update server for -G.
class UpdaterProgramUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        testkit::EmulatorToolOptions options;
        options.discovery = true;
        tool = std::thread([this, options] { result = testkit::runEmulatorTool(*emu, options, out, err, stop); });
        for (int i = 0; i < 500 && outBuffer.text().empty() && result < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(outBuffer.text().empty()) << errBuffer.text();
    }
    void TearDown() override
    {
        stop = true;
        tool.join();
    }

    testkit::ProcessResult run(const std::vector<std::string>& args, testkit::ProcessOptions options = {})
    {
        std::vector<std::string> argv{UPDATER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        options.timeoutMs = 60000;
        return testkit::runProcess(argv, options);
    }

    // Flashes a file with the program's standard output closed once its first line is out,
    // the signal sent then too (unless 0): the device must get its whole firmware and reboot.
    void expectFlashedWithOutputGone(int signal)
    {
        const std::string path = dir.write("image.bird", deviceBird("Dravik", device).file());
        testkit::ProcessOptions options;
        options.closeOutAfterFirstLine = true;
        options.signalAfterFirstLine = signal;
        const testkit::ProcessResult r = run({"-U", "-d", device, "-f", path, "-i", dir.path()}, options);
        EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("Updater (Version: ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(emu->device().upgrade().flash(kFirmwareAddress, kImage.size()), kImage);
        EXPECT_EQ(emu->device().upgrade().flash(kSecondAddress, kSecond.size()), kSecond);
        EXPECT_EQ(emu->device().upgrade().reboots(), 1u);
        EXPECT_EQ(settingsOf(dir.path() + "/updater/" + device + "/.settings").at("LATEST_TRANSFER"), path);
    }

    // The device answers discovery on this host's network, where a user's device or a second
    // run of the suite may answer too: it carries a serial number of this process's own, and
    // the program is told that one.
    static Emulator::Options ownDevice()
    {
        Emulator::Options options;
        options.serial = testkit::ownSerial();
        return options;
    }

    std::shared_ptr<Emulator> emu = std::make_shared<Emulator>(ownDevice());
    const std::string device = testkit::serialText(emu->options().serial);
    LockedBuffer outBuffer;
    LockedBuffer errBuffer;
    std::ostream out{&outBuffer};
    std::ostream err{&errBuffer};
    std::atomic<bool> stop{false};
    std::atomic<int> result{-1};
    std::thread tool;
    testkit::TempDir dir;
};

TEST_F(UpdaterProgramUpdate, FileAndDownloadedBuildAreFlashed)
{
    const std::string path = dir.write("image.bird", deviceBird("Dravik", device).file());
    testkit::ProcessResult r = run({"-U", "-d", device, "-f", path, "-i", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferred 2 blocks, 2548 total bytes\n"), std::string::npos) << r.out;
    EXPECT_EQ(emu->device().upgrade().flash(kFirmwareAddress, kImage.size()), kImage);
    EXPECT_EQ(settingsOf(dir.path() + "/updater/" + device + "/.settings").at("LATEST_TRANSFER"), path);

    // -G -U: the build just downloaded is the one flashed, once the device is back from
    // its reboot (the tool keeps it away for a second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    HttpFixture server;
    server.enqueue(HttpReply::ok("ok\n"));
    server.enqueue(HttpReply::ok("ok\n5001\n1.2.3\r\n"));
    server.enqueue(HttpReply::ok("ok\n5001;1.2.3\n"));
    server.enqueue(HttpReply::ok("ok\n" + base64(deviceBird("Dravik", device).file()) + "\n"));
    r = run({"-G", "-U", "-d", device, "-u", server.url(), "-i", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Updating firmware with build: 5001\n"), std::string::npos) << r.out;
    EXPECT_EQ(emu->device().upgrade().reboots(), 2u);
    EXPECT_EQ(settingsOf(dir.path() + "/updater/" + device + "/.settings").at("LATEST_TRANSFER"), "5001.bird");
}

// A reader that went away ("| head -1") or a terminal that hung up never leaves the device
// in its loader: the output stops, the work goes on, the exit code tells how it went.
TEST_F(UpdaterProgramUpdate, AClosedOutputNeverStopsTheFlash)
{
    expectFlashedWithOutputGone(0);
}

TEST_F(UpdaterProgramUpdate, AHungUpTerminalNeverStopsTheFlash)
{
    expectFlashedWithOutputGone(SIGHUP);
}

// The built program and the emulator tool on two hosts of a private network (two network
// namespaces joined by a veth pair), as on a production line: the device is found by real
// UDP discovery and updated over TCP/IP. Each run either flashes exactly the image and
// exits 0, or exits 1 with its message and records nothing.
TEST(UpdaterPrivateNetwork, DeviceOnAnotherHostIsListedAndUpdatedOrRefused)
{
    // On a host of the test's own, whose reply port no other discovery holds.
    testkit::PrivateNetwork own;
    if (!own.ok()) {
        GTEST_SKIP() << own.error();
    }
    testkit::NetNamespace deviceHost;
    testkit::NetNamespace updaterHost;
    if (!deviceHost.ok() || !updaterHost.ok()) {
        GTEST_SKIP() << "no private network namespace: " << deviceHost.error();
    }
    if (!testkit::linkByVeth(deviceHost, "10.0.0.5", updaterHost, "10.0.0.6")) {
        GTEST_SKIP() << "no veth pair between the namespaces (is iproute2 there?)";
    }

    auto emu = std::make_shared<Emulator>();
    LockedBuffer outBuffer;
    LockedBuffer errBuffer;
    std::ostream out{&outBuffer};
    std::ostream err{&errBuffer};
    std::atomic<bool> stop{false};
    std::thread tool;
    // Made on the namespace's thread, the tool's thread and its sockets live in that network.
    deviceHost.run([&] {
        testkit::EmulatorToolOptions options;
        options.discovery = true;
        tool = std::thread([&, options] { testkit::runEmulatorTool(*emu, options, out, err, stop); });
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            thread.join();
        }
    } joiner{stop, tool};
    for (int i = 0; i < 500 && outBuffer.text().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(outBuffer.text().empty()) << errBuffer.text();

    testkit::TempDir dir;
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{UPDATER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::ProcessOptions options;
        options.timeoutMs = 60000;
        testkit::ProcessResult r;
        updaterHost.run([&] { r = testkit::runProcess(argv, options); });
        return r;
    };
    auto transferSettings = [&](const std::string& store) {
        return settingsOf(store + "/updater/" + kDevice + "/.settings").count("LATEST_TRANSFER");
    };
    // After a reboot the tool turns connections away for a second, as a device does.
    auto awaitReboot = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };

    testkit::ProcessResult r = run({"-D", "-t", "TCP"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("    40F5849A  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" [10.0.0.5]\n"), std::string::npos) << r.out;

    // A file for another model is refused before anything is sent.
    const std::string other = dir.write("other.bird", deviceBird("Pemmar").file());
    r = run({"-U", "-d", kDevice, "-f", other, "-i", dir.path() + "/refused"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(emu->device().upgrade().requests(EmulatorUpgrade::kInit), 0u);
    EXPECT_EQ(transferSettings(dir.path() + "/refused"), 0u);

    const std::string path = dir.write("image.bird", deviceBird().file());
    r = run({"-U", "-d", kDevice, "-f", path, "-i", dir.path()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferred 2 blocks, 2548 total bytes\n"), std::string::npos) << r.out;
    EXPECT_EQ(emu->device().upgrade().flash(kFirmwareAddress, kImage.size()), kImage);
    EXPECT_EQ(emu->device().upgrade().flash(kSecondAddress, kSecond.size()), kSecond);
    EXPECT_EQ(settingsOf(dir.path() + "/updater/" + kDevice + "/.settings").at("LATEST_TRANSFER"), path);

    // -OVERRIDE lets the other model's file through.
    awaitReboot();
    r = run({"-U", "-d", kDevice, "-f", other, "-OVERRIDE", "-i", dir.path() + "/override"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(transferSettings(dir.path() + "/override"), 1u);
    EXPECT_EQ(emu->device().upgrade().reboots(), 2u);

    // A sum that never matches: five tries of the first firmware block, then exit 1 with
    // nothing written, no reboot and nothing recorded.
    awaitReboot();
    emu->device().upgrade().clearRecords();
    // The fault refers to the device by reference: a handler holding the emulator would keep
    // it alive for ever.
    EmulatorUpgrade& upgrade = emu->device().upgrade();
    faultAfterLoad(*emu, EmulatorUpgrade::kPrepare, [&upgrade] { upgrade.setWrongSum(-1); });
    r = run({"-U", "-d", kDevice, "-f", path, "-i", dir.path() + "/failed"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("  Retry 4\nTransferred 0 blocks, 0 total bytes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Firmware update failed (transfer sum mismatch)\n"), std::string::npos) << r.err;
    EXPECT_EQ(emu->device().upgrade().requests(EmulatorUpgrade::kWrite), 0u);
    EXPECT_EQ(emu->device().upgrade().reboots(), 0u);
    EXPECT_EQ(transferSettings(dir.path() + "/failed"), 0u);
}

} // namespace
