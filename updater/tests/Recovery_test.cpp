// Fingerprint reads and recoveries of the engine against the chips' boot loaders: the LPC
// ISP loader on a pty (flash compared with the plain image, the command lines in order,
// bad files and refusing loaders, the image named by the scripted update server and
// downloaded into the store), and the i.MX road through the boot ROM, behind the fake HID
// bus or on a pty, whose jump brings up the emulated device's loader on the fake USB bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

#include "BirdBuilder.h"
#include "DownloadSupport.h"
#include "FileContents.h"
#include "Emulator.h"
#include "EmulatorUpgrade.h"
#include "HttpFixture.h"
#include "HTTPRequest.h"
#include "ImxRomPeer.h"
#include "Log.h"
#include "LogCapture.h"
#include "LpcIspPeer.h"
#include "Serial_SDPLoader.h"
#include "TempDir.h"
#include "Updater.h"
#include "UpdaterSleep.h"
#include "fake_hidapi.h"
#include "fake_libusb.h"

namespace {

using testkit::BirdBuilder;
using testkit::Bytes;
using testkit::Emulator;
using testkit::EmulatorModule;
using testkit::EmulatorUpgrade;
using testkit::HttpFixture;
using testkit::HttpReply;
using testkit::ImxRomPeer;
using testkit::LpcIspPeer;
using updatertest::LogCapture;
using updatertest::T_PING;
using updatertest::base64;
using updatertest::settingsOf;
namespace fakeusb = testkit::fakeusb;
namespace fakehid = testkit::fakehid;
using Display = UpdaterDisplayInterface;

struct Message {
    int level;
    std::string text;
    bool operator==(const Message&) const = default;
};

class RecordingDisplay : public Display {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { messages.push_back({Info, text}); }
    void error_message(const char* text) override { messages.push_back({Error, text}); }

    bool has(int level, const std::string& text) const
    {
        return std::find(messages.begin(), messages.end(), Message{level, text}) != messages.end();
    }

    std::vector<Message> messages;
};

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    }
    return out;
}

constexpr std::array<uint32_t, 4> kChipId = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};

// ---------------------------------------------------------------------------------------
// NXP LPC: the ISP boot loader on a pty.

// One firmware block of a recovery image: where it goes and its plain bytes.
struct Piece {
    uint32_t address;
    Bytes plain;
};

// A recovery image as it travels: each firmware block scrambled with the chip's
// identifier, then the 8-byte end marker.
std::string recoveryImage(const std::vector<Piece>& pieces, bool withSerial = false)
{
    BirdBuilder bird;
    for (const Piece& p : pieces) {
        bird.firmware(p.address, BirdBuilder::scramble(kChipId, p.plain));
    }
    bird.firmware(0, Bytes(4, 0));
    if (withSerial) {
        bird.serialOffsets(0x100, 0x200);
    }
    return bird.file();
}

class LpcRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        chip.setDeviceId(kChipId);
        HTTPRequest::set_timeouts(1, 1);
        Updater_SetSleepHook([](std::chrono::milliseconds) {});
    }
    void TearDown() override
    {
        Updater_SetSleepHook({});
        HTTPRequest::set_timeouts(0, 0);
    }

    bool recover(const std::string& file, int baud = 115200, uint32_t serial = 0x1234)
    {
        const std::string path = dir.write("recovery.bird", file);
        return engine.Recover_Firmware(chip.slavePath(), 0, baud, serial, path, false);
    }

    // The commands after the identifier read: what the recovery itself sent.
    std::vector<std::string> recoveryCommands() const
    {
        const std::vector<std::string> all = chip.commands();
        const auto id = std::find(all.rbegin(), all.rend(), "N");
        return id == all.rend() ? all : std::vector<std::string>(id.base(), all.end());
    }

    LpcIspPeer chip;
    testkit::TempDir dir;
    RecordingDisplay display;
    HttpFixture server;
    Updater engine{server.url(), dir.path() + "/store", display};
};

TEST_F(LpcRecoveryTest, ImageIsDescrambledIntoFlashWithTheExactCommands)
{
    // A block of two pieces whose last piece (6 bytes) is neither a multiple of 4 nor a
    // copy length, and a short block in a large sector.
    const Piece first{0x00000, pattern(4102, 3)};
    const Piece second{0x10000, pattern(300, 77)};
    chip.setFlash(0x20000, Bytes(64, 0x5A)); // old firmware, erased by the recovery

    ASSERT_TRUE(recover(recoveryImage({first, second})));

    const std::vector<std::string> expected{
        "I 46625",
        "P 0 29",
        "E 0 29",
        "A 0",
        "W 268439552 4096", "P 0 0", "C 0 268439552 4096",
        "W 268439552 256", "P 1 1", "C 4096 268439552 256",
        "W 268439552 512", "P 16 16", "C 65536 268439552 512",
        "A 1",
        "G 0 T",
    };
    EXPECT_EQ(recoveryCommands(), expected);

    Bytes flash = chip.flash();
    Bytes want(LpcIspPeer::kFlashSize, 0xFF);
    std::copy(first.plain.begin(), first.plain.end(), want.begin() + first.address);
    std::copy(second.plain.begin(), second.plain.end(), want.begin() + second.address);
    EXPECT_TRUE(flash == want) << "flash differs from the plain image";
    ASSERT_TRUE(chip.startedAt().has_value());
    EXPECT_EQ(*chip.startedAt(), 0u);

    EXPECT_TRUE(display.has(Display::Info, "Transferring firmware block 1 of 2, 4102 bytes"));
    EXPECT_TRUE(display.has(Display::Info, "Transferring firmware block 2 of 2, 300 bytes"));
    EXPECT_TRUE(display.has(Display::Info, "Transferred 2 blocks, 4402 total bytes"));
    EXPECT_TRUE(display.has(Display::Info, "Rebooting Device"));
    EXPECT_EQ(display.messages.back().text.rfind("Update time: ", 0), 0u);
}

TEST_F(LpcRecoveryTest, StaleRamNeverReachesFlash)
{
    // A full piece first leaves RAM full of its bytes; the short piece after it must not
    // carry them into flash beyond its own end.
    const Piece block{0x01000, pattern(4096 + 10, 200)};
    ASSERT_TRUE(recover(recoveryImage({block})));
    const Bytes flash = chip.flash();
    EXPECT_TRUE(std::equal(block.plain.begin(), block.plain.end(), flash.begin() + block.address));
    EXPECT_TRUE(std::all_of(flash.begin() + block.address + block.plain.size(), flash.begin() + 0x2100,
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(LpcRecoveryTest, BadFilesAreRefusedBeforeTheChipIsTouched)
{
    const Piece good{0x00000, pattern(512, 1)};
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        Bytes rawBlock; // a firmware block added as it is, when not empty
    } cases[] = {
        {"block shorter than its address", {good}, {0x00, 0x01}},
        {"address not on a 256-byte line", {good, {0x00180, pattern(16, 2)}}, {}},
        {"address past the flash", {good, {0x80000, pattern(16, 2)}}, {}},
        {"image running past the flash", {good, {0x7FF00, pattern(512, 2)}}, {}},
        {"last copy running past the flash", {good, {0x7FD00, pattern(600, 2)}}, {}},
    };
    const Bytes old = pattern(LpcIspPeer::kFlashSize, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip.setFlash(0, old);
        chip.resetToBootLoader();
        std::string file;
        if (c.rawBlock.empty()) {
            file = recoveryImage(c.pieces);
        } else {
            BirdBuilder bird;
            for (const Piece& p : c.pieces) {
                bird.firmware(p.address, BirdBuilder::scramble(kChipId, p.plain));
            }
            bird.block(BirdBuilder::FIRMWARE, c.rawBlock).firmware(0, Bytes(4, 0));
            file = bird.file();
        }
        EXPECT_FALSE(recover(file));
        EXPECT_EQ(recoveryCommands(), std::vector<std::string>{});
        EXPECT_FALSE(chip.unlocked());
        EXPECT_TRUE(chip.flash() == old);
    }
}

TEST_F(LpcRecoveryTest, RefusingLoaderEndsTheRecovery)
{
    const Piece block{0x00000, pattern(5000, 4)};
    struct Case {
        char command;
        std::string log;       // the line that says why
        bool flashUntouched;   // failed before anything was erased
    } cases[] = {
        {'I', "Could not unlock\n", true},
        {'P', "Could not prepare\n", true},
        {'E', "Could not erase\n", true},
        {'W', "\t Write to RAM failed\n", false},
        {'C', "\t Transfer to flash failed\n", false},
    };
    const Bytes old = pattern(LpcIspPeer::kFlashSize, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.command));
        chip.setFlash(0, old);
        chip.resetToBootLoader();
        chip.clearReplies();
        chip.setCommandError(c.command, 9);
        LogCapture log(Log::DEBUG_Updater | Log::DEBUG_Network_Link);
        EXPECT_FALSE(recover(recoveryImage({block})));
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        const std::vector<std::string> sent = recoveryCommands();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "G 0 T"), 0);
        if (c.flashUntouched) {
            EXPECT_TRUE(chip.flash() == old);
            EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s[0] == 'E'; }),
                      c.command == 'E' ? 1 : 0);
        }
    }
}

TEST_F(LpcRecoveryTest, FileWithSerialNumberIsRefusedAsOfflineRecovery)
{
    EXPECT_FALSE(recover(recoveryImage({{0x00000, pattern(64, 1)}}, true)));
    EXPECT_TRUE(display.has(Display::Error, "Updater does not support offline recovery"));
    EXPECT_EQ(recoveryCommands(), std::vector<std::string>{});
}

TEST_F(LpcRecoveryTest, APortThatIsNotThereIsNamedAndNothingIsAsked)
{
    const std::string path = dir.write("recovery.bird", recoveryImage({{0x00000, pattern(64, 1)}}));
    const std::string missing = dir.path() + "/ttyUSB9";
    EXPECT_FALSE(engine.Recover_Firmware(missing, 0, 115200, 0x1234, path, false));
    EXPECT_EQ(display.messages,
              (std::vector<Message>{
                  {Display::Error, "Serial port " + missing + " not found (No such file or directory)"}}));
    EXPECT_TRUE(chip.commands().empty());
}

TEST_F(LpcRecoveryTest, FingerprintIsReadAtTheRateAsked)
{
    // A chip that stays silent: the LPC attempt fails at the rate asked, and the i.MX road
    // refuses a file given without a device.
    // The port's rate goes back when the host closes it, so it is watched while it is open.
    chip.setSilent(true);
    std::atomic<bool> done{false};
    std::set<speed_t> seen;
    std::thread watcher([&] {
        for (int i = 0; i < 20000 && !done; ++i) {
            seen.insert(chip.hostSpeed());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_FALSE(recover(recoveryImage({{0x00000, pattern(64, 1)}}), 57600, 0));
    done = true;
    watcher.join();
    EXPECT_TRUE(seen.count(B57600) == 1);
    EXPECT_TRUE(seen.count(B115200) == 0);
    EXPECT_TRUE(display.has(Display::Error, "Could not get Device Identifier"));
}

TEST_F(LpcRecoveryTest, FingerprintWordsInTheOrderTheChipSendsThem)
{
    Fingerprint fp;
    ASSERT_TRUE(engine.Get_Fingerprint(fp, chip.slavePath(), kNoDeviceSerial, "", 115200, true));
    EXPECT_EQ(std::vector<uint32_t>(fp.word, fp.word + 4), std::vector<uint32_t>(kChipId.begin(), kChipId.end()));
}

// Without a file the server says which device and build the chip belongs to, and the
// image comes down into the store before it is written.

const std::string kServerDevice = "40F5849A";
const std::string kFixTarget = "/cgi/u?brief=true&fp=0A1B2C3D%204E5F6071%208293A4B5%20C6D7E8F9&op=fix&";

std::string birdTargetFor(uint32_t build)
{
    return "/cgi/u?bld=" + std::to_string(build) + "&fw=1.2.3&no_cal=false&op=bird&sn=" + kServerDevice + "&";
}

TEST_F(LpcRecoveryTest, ServerNamesTheImageWhichIsDownloadedAndWritten)
{
    const Piece block{0x02000, pattern(4500, 31)};
    const std::string image = recoveryImage({block});
    const std::vector<std::string> download{
        T_PING, "/cgi/u?op=qu&sn=" + kServerDevice + "&", "/cgi/u?op=builds&sn=" + kServerDevice + "&"};
    struct Case {
        const char* name;
        uint32_t givenBuild;  // what the caller asks for (0: whatever the server says)
        uint32_t usedBuild;   // the build that must be fetched and written
        bool alreadyStored;   // the image is in the store: nothing to download
    } cases[] = {
        {"server's build", 0, 99528558, false},
        {"build given wins over the server's", 99528000, 99528000, false},
        {"stored image is used as it is", 0, 99528558, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir own;
        HttpFixture server;
        RecordingDisplay shown;
        Updater updater{server.url(), own.path() + "/store", shown};
        const std::string device = own.path() + "/store/" + kServerDevice;
        const std::string stored = device + "/" + std::to_string(c.usedBuild) + ".bird";
        if (c.alreadyStored) {
            std::filesystem::create_directories(device);
            own.write("store/" + kServerDevice + "/" + std::to_string(c.usedBuild) + ".bird", image);
        }
        chip.setFlash(0, Bytes(LpcIspPeer::kFlashSize, 0x3C));
        chip.resetToBootLoader();
        server.enqueue(HttpReply::ok("ok\n" + kServerDevice + "\n99528558\n"));
        server.enqueue(HttpReply::ok("ok"));
        server.enqueue(HttpReply::ok("ok\n99528558\n1.2.3\n"));
        server.enqueue(HttpReply::ok("ok\n99528000;1.2.2\n99528558;1.2.3\n"));
        server.enqueue(HttpReply::ok("ok\n" + base64(image) + "\n"));

        // The serial given is only a hint: the server's one names the store entry.
        ASSERT_TRUE(updater.Recover_Firmware(chip.slavePath(), c.givenBuild, 115200, 0x1234, "", false));

        std::vector<std::string> expected{kFixTarget};
        if (!c.alreadyStored) {
            expected.insert(expected.end(), download.begin(), download.end());
            expected.push_back(birdTargetFor(c.usedBuild));
        }
        EXPECT_EQ(server.targets(), expected);
        EXPECT_TRUE(testkit::readFile(stored) == image) << "stored file differs from the one served";
        if (!c.alreadyStored) {
            const auto settings = settingsOf(device + "/.settings");
            EXPECT_EQ(settings.count("LATEST_DOWNLOAD") ? settings.at("LATEST_DOWNLOAD") : "",
                      std::to_string(c.usedBuild) + ".bird");
            EXPECT_FALSE(settings.count("LAST_DOWNLOAD_DATE") == 0 || settings.at("LAST_DOWNLOAD_DATE").empty());
        }
        EXPECT_FALSE(std::filesystem::exists(own.path() + "/store/00001234"));

        Bytes want(LpcIspPeer::kFlashSize, 0xFF);
        std::copy(block.plain.begin(), block.plain.end(), want.begin() + block.address);
        EXPECT_TRUE(chip.flash() == want) << "flash differs from the plain image";
        EXPECT_TRUE(chip.startedAt().has_value());
        EXPECT_TRUE(shown.has(Display::Info, "Recovering firmware with build: " + std::to_string(c.usedBuild)));
    }
}

TEST_F(LpcRecoveryTest, NoRecoveryImageLeavesTheChipAlone)
{
    struct Case {
        const char* name;
        std::vector<HttpReply> replies; // empty: the server is down
        std::string error;
        size_t requests; // how many reached the server
    } cases[] = {
        {"server down", {}, "Failed to retrieve recovery information from Quorvane server", 0},
        {"chip unknown to the server", {HttpReply::ok("unknown fingerprint\n")},
         "Failed to retrieve recovery information from Quorvane server", 1},
        {"lookup fails", {HttpReply::withStatus(500, "ok\n40F5849A\n1\n")},
         "Failed to retrieve recovery information from Quorvane server", 1},
        {"image cannot be downloaded",
         {HttpReply::ok("ok\n" + kServerDevice + "\n99528558\n"), HttpReply::ok("ok"),
          HttpReply::ok("ok\n99528558\n1.2.3\n"), HttpReply::ok("ok\n99528558;1.2.3\n"),
          HttpReply::withStatus(503, "busy")},
         "Failed to load bird file %STORE%/" + kServerDevice + "/99528558.bird (missing)", 5},
    };
    const Bytes old = pattern(LpcIspPeer::kFlashSize, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir own;
        HttpFixture server;
        RecordingDisplay shown;
        Updater updater{server.url(), own.path() + "/store", shown};
        if (c.replies.empty()) {
            server.stop();
        }
        for (const HttpReply& r : c.replies) {
            server.enqueue(r);
        }
        chip.setFlash(0, old);
        chip.resetToBootLoader();

        EXPECT_FALSE(updater.Recover_Firmware(chip.slavePath(), 0, 115200, 0x1234, "", false));
        std::string error = c.error;
        if (const size_t at = error.find("%STORE%"); at != std::string::npos) {
            error.replace(at, 7, own.path() + "/store");
        }
        EXPECT_TRUE(shown.has(Display::Error, error)) << error;
        EXPECT_EQ(server.targets().size(), c.requests);
        if (!server.targets().empty()) {
            EXPECT_EQ(server.targets()[0], kFixTarget);
        }
        EXPECT_EQ(recoveryCommands(), std::vector<std::string>{});
        EXPECT_FALSE(chip.unlocked());
        EXPECT_TRUE(chip.flash() == old);
        EXPECT_FALSE(chip.startedAt().has_value());
    }
}

// ---------------------------------------------------------------------------------------
// i.MX: the boot ROM behind the fake HID bus. Its jump starts the loader: the emulated
// device appears on the fake USB bus under the loader's serial number, already in its
// loader, answering the chip's identifier with one word per subindex.

const Bytes kLoaderImage = pattern(700, 21);
constexpr uint32_t kLoaderAddress = 0x20000400;
constexpr uint32_t kFirmwareAddress = 0x00008000;

class ImxRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HTTPRequest::set_timeouts(1, 1);
        Updater_SetSleepHook([this](std::chrono::milliseconds delay) { sleeps.push_back(delay.count()); });
        fakeusb::reset();
        fakehid::reset();
        fakehid::attachPeer(fakehid::plug(fakehid::Device{}), rom);
        rom->setJumpHook([this](uint32_t) { startLoader(); });
    }
    void TearDown() override
    {
        rom->setJumpHook({});
        fakehid::reset();
        fakeusb::reset();
        Updater_SetSleepHook({});
        HTTPRequest::set_timeouts(0, 0);
    }

    // What the ROM's jump does: the loader comes up on USB as loaderSerial.
    void startLoader()
    {
        EmulatorModule::Options options;
        options.serial = loaderSerial;
        loader = std::make_shared<Emulator>(options);
        for (uint8_t sub = 0; sub < 4; ++sub) {
            loader->device().setValue(EmulatorModule::kChipId, sub, kChipId[sub]);
        }
        (void)loader->device().upgrade().handle({EmulatorUpgrade::kCommand, EmulatorUpgrade::kLoad});
        loader->device().upgrade().clearRecords();
        const int id = fakeusb::plug(fakeusb::morvellanDevice(loaderSerial));
        fakeusb::attachPipe(id, loader);
    }

    static BirdBuilder loaderBird(const Bytes& firmware = {})
    {
        BirdBuilder bird;
        bird.loader(kLoaderAddress, kLoaderImage);
        if (!firmware.empty()) {
            bird.firmware(kFirmwareAddress, firmware);
        }
        return bird;
    }

    std::shared_ptr<ImxRomPeer> rom = std::make_shared<ImxRomPeer>();
    std::shared_ptr<Emulator> loader;
    uint32_t loaderSerial = kNoDeviceSerial;
    std::vector<long> sleeps;
    testkit::TempDir dir;
    RecordingDisplay display;
    HttpFixture server;
    Updater engine{server.url(), dir.path() + "/store", display};
};

TEST_F(ImxRecoveryTest, RecoveryRunsFromRomToFirmwareTransfer)
{
    constexpr uint32_t kSerial = 0x0BAD1234;
    loaderSerial = kSerial;
    const Bytes firmware = pattern(2500, 8);
    const std::string path = dir.write("recovery.bird", loaderBird(firmware).file());

    ASSERT_TRUE(engine.Recover_Firmware("USB", 0, 115200, kSerial, path, false));

    const std::vector<ImxRomPeer::File> files = rom->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].address, kLoaderAddress);
    EXPECT_EQ(files[0].data, kLoaderImage);
    EXPECT_EQ(rom->jumps(), std::vector<uint32_t>{kLoaderAddress});
    ASSERT_TRUE(loader);
    // Firmware goes over the device protocol unscrambled, and the loader is rebooted.
    EXPECT_EQ(loader->device().upgrade().flash(kFirmwareAddress, firmware.size()), firmware);
    EXPECT_EQ(loader->device().upgrade().reboots(), 1u);
    EXPECT_EQ(loader->device().calls(EmulatorModule::kReset), 0u) << "no reset after a recovery's read";
    EXPECT_TRUE(display.has(Display::Info, "Transferred 1 blocks, 2504 total bytes"));
}

TEST_F(ImxRecoveryTest, FingerprintWordsArriveLastFirst)
{
    // -N: no device given, a loader image already in the store.
    const std::string device = "store/BADFBFBE";
    std::filesystem::create_directories(dir.path() + "/" + device);
    dir.write(device + "/7.bird", loaderBird().file());
    dir.write(device + "/.settings", "LATEST_DOWNLOAD=7.bird\n");

    LogCapture log(Log::DEBUG_APP);
    Fingerprint fp;
    ASSERT_TRUE(engine.Get_Fingerprint(fp, "USB", kNoDeviceSerial, "", 115200, true)) << log.text();
    EXPECT_EQ(std::vector<uint32_t>(fp.word, fp.word + 4),
              (std::vector<uint32_t>{kChipId[3], kChipId[2], kChipId[1], kChipId[0]}));
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->device().calls(EmulatorModule::kReset), 1u);
}

TEST_F(ImxRecoveryTest, FailedMutedDownloadUnmutesAndFails)
{
    // No store entry and no path: the default image is downloaded with the display muted.
    // The server refuses it.
    server.setDefault(HttpReply::withStatus(500, "no"));
    LogCapture log(Log::DEBUG_APP);
    Fingerprint fp;
    EXPECT_FALSE(engine.Get_Fingerprint(fp, "USB", kNoDeviceSerial, "", 115200, true));
    EXPECT_NE(log.text().find("Existing loader device not found. Downloading.\n"), std::string::npos);
    EXPECT_TRUE(rom->files().empty());
    // The download's own messages stayed muted, and what comes after is shown again.
    display.message(Display::Info, "after");
    EXPECT_EQ(display.messages, (std::vector<Message>{{Display::Info, "after"}}));
}

TEST_F(ImxRecoveryTest, LoaderThatNeverAppearsFailsAfterItsTries)
{
    rom->setJumpHook({});
    const std::string path = dir.write("recovery.bird", loaderBird(pattern(64, 1)).file());
    LogCapture log(Log::DEBUG_APP);
    EXPECT_FALSE(engine.Recover_Firmware("USB", 0, 115200, 0x55, path, false));
    EXPECT_NE(log.text().find("Could not connect to device.\n"), std::string::npos);
    EXPECT_EQ(sleeps, std::vector<long>(15, 1000));
    EXPECT_TRUE(display.has(Display::Error, "Could not get Device Identifier"));
}

TEST_F(ImxRecoveryTest, RecoveryOverTheSerialPort)
{
    // The ROM on a serial line: the LPC attempt hears nothing back on it, then the loader
    // goes down the same line and comes up on USB, where the firmware follows.
    constexpr uint32_t kSerial = 0x0BAD5678;
    loaderSerial = kSerial;
    // The ROM here takes in what comes at once; the port needs no full second to settle.
    struct Settle {
        std::chrono::milliseconds saved = Serial_SDPLoader::testOnlySettleTime;
        Settle() { Serial_SDPLoader::testOnlySettleTime = std::chrono::milliseconds(100); }
        ~Settle() { Serial_SDPLoader::testOnlySettleTime = saved; }
    } settle;
    const std::string port = rom->openPty();
    const Bytes firmware = pattern(3000, 17);
    const std::string path = dir.write("recovery.bird", loaderBird(firmware).file());

    LogCapture log(Log::DEBUG_APP | Log::DEBUG_Updater);
    ASSERT_TRUE(engine.Recover_Firmware(port, 0, 115200, kSerial, path, false)) << log.text();

    // The LPC loader's "?" filled up to a whole frame the ROM ignores, so every command
    // after it is read from its first byte: status, write file, jump.
    std::vector<uint16_t> types;
    for (const ImxRomPeer::Command& c : rom->commands()) {
        types.push_back(c.type);
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{0x3F00, ImxRomPeer::ERROR_STATUS, ImxRomPeer::WRITE_FILE,
                                            ImxRomPeer::JUMP_ADDRESS}));

    const std::vector<ImxRomPeer::File> files = rom->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].address, kLoaderAddress);
    EXPECT_TRUE(files[0].complete);
    EXPECT_EQ(files[0].data, kLoaderImage);
    EXPECT_EQ(rom->jumps(), std::vector<uint32_t>{kLoaderAddress});
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->device().upgrade().flash(kFirmwareAddress, firmware.size()), firmware);
    EXPECT_EQ(loader->device().upgrade().reboots(), 1u);
    EXPECT_TRUE(display.has(Display::Info, "Transferred 1 blocks, 3004 total bytes"));
}

} // namespace
