// The firmware-upgrade command against the emulated device over loopback TCP: each
// option's exchange, the checks and bounds on the device's replies, the loader start with
// its reconnect, the reboot poll, and the flash the device ends up with.

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Emulator.h"
#include "EmulatorTcpListener.h"
#include "EmulatorUpgrade.h"
#include "LogCapture.h"
#include "Log.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "UpdaterSleep.h"
#include "WaitFor.h"
#include "aLinkSpec.h"

using Quorvane::Morvellan::aEtherConfig;
using Quorvane::Morvellan::Module;
using testkit::Emulator;
using testkit::EmulatorUpgrade;
using Bytes = std::vector<uint8_t>;

namespace {

// Command byte that opens every upgrade request; requests() and goneAfter() pick upgrade traffic
// out of the recorded packets by data[0].
constexpr uint8_t kUpgrade = 0x5F;
// Log packages LogCapture turns on, so the NETWORK lines the tests search for are captured.
constexpr uint32_t kLogPackages = Log::DEBUG_Network_FIRM | Log::DEBUG_Network_Link;

// Keeps the progress and spinner calls in order and drops the messages, which these tests read
// from the log instead.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool on) override { progressShown.push_back(on); }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool active, const char* label) override
    {
        spinner.push_back(active);
        // A null label is kept as an empty string so spinnerLabels stays index-aligned with
        // spinner.
        spinnerLabels.emplace_back(label != nullptr ? label : "");
    }
    void info_message(const char*) override {}
    void error_message(const char*) override {}

    std::vector<bool> progressShown;
    std::vector<double> fractions;
    std::vector<bool> spinner;
    std::vector<std::string> spinnerLabels;
};

// [address BE32][payload]: a block as the BIRD file holds it.
Bytes block(uint32_t address, const Bytes& payload)
{
    // The address goes out most significant byte first: block(0x1000, {a, b}) gives 00 00 10 00 a
    // b, and the prepare test expects these four bytes unchanged in the request.
    Bytes out(4 + payload.size());
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // Byte i is seed + 7i + i/256, cut to 8 bits: seed 1 gives 1, 8, 15 and so on. The i >> 8
        // term keeps the sequence from repeating every 256 bytes, so a misplaced chunk shows in
        // the comparison.
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return out;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Searching again from at + 1 counts overlapping hits: aa occurs twice in aaa.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// An emulated module on loopback TCP, a Module connected to it directly, and the
// updater's sleeps recorded instead of slept.
class UpgradeDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every updater sleep is recorded in milliseconds and replaced by a real sleep of
        // realSleepMs. That is zero unless a test needs the device to go away meanwhile; TearDown
        // puts the previous hook back.
        previousSleep = Updater_SetSleepHook([this](std::chrono::milliseconds delay) {
            sleeps.push_back(delay.count());
            std::this_thread::sleep_for(std::chrono::milliseconds(realSleepMs));
        });
        aEtherConfig config;
        config.enabled = false;
        config.fallback = false;
        ASSERT_EQ(module.setConfig(config), aErrNone);
        connect();
        // The third argument turns on the sum check (WithoutValidationNoSumIsAsked passes false),
        // and the fourth is the no-wait flag the reboot tests vary.
        entity.init(&module, 0, true, false);
        // Log lines compared whole carry no time stamp.
        Log::timestamped = false;
    }
    void TearDown() override { Updater_SetSleepHook(previousSleep); }

    void connect()
    {
        // Each connection gets a new listener on the current emulator. Clearing the records
        // afterwards keeps the connect traffic out of requests() and the counts.
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.address = listener->address();
        spec.port = listener->port();
        ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
        emu->clearRecords();
    }

    // A new device in its application, and the module connected to it.
    void freshDevice()
    {
        // The order follows the fixture's destruction rule: the link goes first, then the
        // listener, and only then is the old emulator replaced.
        module.disconnect();
        listener.reset();
        emu = std::make_shared<Emulator>();
        connect();
    }

    // Takes the device off the network once it has this request: the host's link then
    // finds it gone instead of quietly connecting again.
    std::thread goneAfter(uint8_t option)
    {
        // The thread waits for the matching request, bounded by 3000, then drops the listener
        // whether or not it came. The caller must join it, since a joinable std::thread destroyed
        // unjoined terminates the program.
        return std::thread([this, option] {
            emu->waitForPacket(
                [option](const Emulator::Received& r) {
                    // Link-level packets are skipped: only an upgrade request carrying this option
                    // byte counts.
                    return !r.linkLevel() && r.packet.data.size() >= 2 && r.packet.data[0] == kUpgrade &&
                           r.packet.data[1] == option;
                },
                3000);
            listener.reset();
        });
    }

    // Follows emu, so after freshDevice() it refers to the new emulator's upgrade model.
    EmulatorUpgrade& device() { return emu->device().upgrade(); }

    // The data bytes (after the command byte) of each upgrade request of this option.
    std::vector<Bytes> requests(uint8_t option) const
    {
        // Covers every packet recorded since the last clearRecords(), in arrival order.
        std::vector<Bytes> out;
        for (const auto& received : emu->packets()) {
            const Bytes& data = received.packet.data;
            if (!received.linkLevel() && data.size() >= 2 && data[0] == kUpgrade && data[1] == option) {
                // The command byte is dropped, so each entry starts with the option byte; a DATA
                // entry is that byte followed by its chunk.
                out.emplace_back(data.begin() + 1, data.end());
            }
        }
        return out;
    }

    // Loader phase as the update command runs it; the device is then in its loader.
    void loadLoader(const std::vector<Bytes>& blocks)
    {
        // A failed ASSERT here returns only from this helper and the calling test goes on, which
        // is why the whole-update test asserts the device's mode afterwards.
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        for (const Bytes& b : blocks) {
            uint16_t size = 0;
            // Each loader block is prepared with header 0 before it is transferred, as the update
            // command does; the returned block size is not used here.
            ASSERT_EQ(entity.TransferPrepare(b.data(), static_cast<uint32_t>(b.size()), 0, size), aErrNone);
            ASSERT_EQ(entity.LoaderTransfer(b.data(), static_cast<uint32_t>(b.size())), aErrNone);
        }
        ASSERT_EQ(entity.LoaderStart(), aErrNone);
    }

    aErr sendFirmware(UpdaterEntity& e, const Bytes& b, uint8_t header = 0)
    {
        uint16_t size = 0;
        // PREPARE reports the device's block size through size, which FirmwareTransfer then uses
        // as its piece length. A failed PREPARE is returned without sending data.
        const aErr err = e.TransferPrepare(b.data(), static_cast<uint32_t>(b.size()), header, size);
        if (err != aErrNone) {
            return err;
        }
        return e.FirmwareTransfer(b.data(), static_cast<uint32_t>(b.size()), size, display);
    }

    // Real time per hooked sleep; tests raise it to 5 where the reboot poll must give the
    // goneAfter thread time to drop the device.
    int realSleepMs = 0;
    std::vector<long long> sleeps;
    Updater_SleepHook previousSleep;
    // Destroyed in reverse: the module's link before the listener, the listener before
    // the device.
    std::shared_ptr<Emulator> emu = std::make_shared<Emulator>();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    Module module{2, false, 0};
    UpdaterEntity entity;
    RecordingDisplay display;
};

// ---------------------------------------------------------------------------------------
// Arguments and state checked before anything is sent

TEST(UpdaterEntityArguments, NoModuleGivesResourceForEveryOperation)
{
    // With no module, every operation must return aErrResource before touching size or the
    // display.
    UpdaterEntity entity;
    entity.init(nullptr, 0, true, false);
    RecordingDisplay display;
    const Bytes b = block(0x1000, pattern(8));
    // 77 is a sentinel: any write to size would show in the check after the loop.
    uint16_t size = 77;
    const std::vector<std::pair<const char*, std::function<aErr()>>> cases = {
        {"LoaderInit", [&] { return entity.LoaderInit(); }},
        {"TransferPrepare", [&] { return entity.TransferPrepare(b.data(), 12, 0, size); }},
        {"LoaderTransfer", [&] { return entity.LoaderTransfer(b.data(), 12); }},
        {"FirmwareTransfer", [&] { return entity.FirmwareTransfer(b.data(), 12, 1024, display); }},
        {"FirmwareWrite", [&] { return entity.FirmwareWrite(8); }},
        {"LoaderStart", [&] { return entity.LoaderStart(); }},
        {"LoaderReboot", [&] { return entity.LoaderReboot(display); }},
    };
    for (const auto& [name, call] : cases) {
        EXPECT_EQ(call(), aErrResource) << name;
    }
    EXPECT_EQ(size, 77);
    EXPECT_TRUE(display.spinner.empty());
}

TEST_F(UpgradeDevice, BlockShorterThanItsAddressIsRefusedBeforeSending)
{
    // Three bytes cannot even hold the four-byte address, so lengths 0 and 3 are both refused.
    const Bytes b = {0x00, 0x00, 0x10};
    uint16_t size = 77;
    for (uint32_t length : {0u, 3u}) {
        EXPECT_EQ(entity.TransferPrepare(b.data(), length, 0, size), aErrParam) << length;
        EXPECT_EQ(entity.LoaderTransfer(b.data(), length), aErrParam) << length;
        EXPECT_EQ(entity.FirmwareTransfer(b.data(), length, 1024, display), aErrParam) << length;
    }
    // A null data pointer is refused the same way.
    EXPECT_EQ(entity.FirmwareTransfer(nullptr, 12, 1024, display), aErrParam);
    // A block size of 0 would never finish the block.
    const Bytes whole = block(0x1000, pattern(8));
    EXPECT_EQ(entity.FirmwareTransfer(whole.data(), 12, 0, display), aErrInvalidOption);
    EXPECT_EQ(size, 77);
    // No upgrade command reached the emulator, and no refused call showed the progress bar.
    EXPECT_EQ(emu->count(Emulator::commandIs(kUpgrade)), 0u);
    EXPECT_TRUE(display.progressShown.empty());
}

// ---------------------------------------------------------------------------------------
// INIT and PREPARE replies

TEST_F(UpgradeDevice, InitReadsTheLoadBaseAndRefusesAShortReply)
{
    // 0x20001234 is 536875572 in decimal; the expected log line shows both forms.
    device().setLoadBase(0x20001234);
    struct Case {
        int resize;  // bytes cut (<0) or added (>0) to the 6-byte reply
        aErr expected;
    };
    // A reply one byte short fails with aErrPacket and logs no load base; 22 extra bytes are
    // ignored.
    for (const Case c : {Case{-1, aErrPacket}, Case{0, aErrNone}, Case{+22, aErrNone}}) {
        updatertest::LogCapture log(kLogPackages);
        emu->setReplyResize(kUpgrade, c.resize);
        EXPECT_EQ(entity.LoaderInit(), c.expected) << c.resize;
        const bool logged = log.text().find("NETWORK: load base = 536875572 [20001234]\n") != std::string::npos;
        EXPECT_EQ(logged, c.expected == aErrNone) << c.resize;
    }
    // One INIT per case, three in all; each request is the option byte alone.
    EXPECT_EQ(requests(EmulatorUpgrade::kInit), (std::vector<Bytes>(3, Bytes{0})));
}

TEST_F(UpgradeDevice, PrepareSendsHeaderAndAddressAndChecksTheReply)
{
    const Bytes b = block(0x08004000, pattern(40));
    struct Case {
        const char* name;
        std::function<void(EmulatorUpgrade&)> fault;
        aErr expected;
        uint16_t size;
    };
    // Only the accepted case writes the block size. Every refusal returns aErrInvalidOption and
    // leaves the sentinel 77 in size.
    const std::vector<Case> cases = {
        {"accepted", [](EmulatorUpgrade&) {}, aErrNone, 512},
        {"status 1", [](EmulatorUpgrade& d) { d.setErrorStatus(EmulatorUpgrade::kPrepare, 1, 1); }, aErrInvalidOption, 77},
        {"block size 0", [](EmulatorUpgrade& d) { d.setBlockSize(0); }, aErrInvalidOption, 77},
        {"no block size", [](EmulatorUpgrade& d) { d.setShortReply(EmulatorUpgrade::kPrepare, 4, 1); }, aErrInvalidOption, 77},
        {"no status", [](EmulatorUpgrade& d) { d.setShortReply(EmulatorUpgrade::kPrepare, 2, 1); }, aErrInvalidOption, 77},
    };
    for (const Case& c : cases) {
        // Restores the size that the block size 0 case sets to zero, before this case's fault is
        // applied.
        device().setBlockSize(512);
        c.fault(device());
        // Clearing here leaves exactly one PREPARE per case to compare.
        emu->clearRecords();
        uint16_t size = 77;
        // The request is the option byte, the 0xA5 header and the block's four address bytes as
        // block() laid them out: 0x08004000 goes out as 08 00 40 00, and no payload travels with
        // PREPARE.
        EXPECT_EQ(entity.TransferPrepare(b.data(), static_cast<uint32_t>(b.size()), 0xA5, size), c.expected) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(requests(EmulatorUpgrade::kPrepare), (std::vector<Bytes>{{3, 0xA5, 0x08, 0x00, 0x40, 0x00}}))
            << c.name;
        device().clearFaults();
    }
}

TEST_F(UpgradeDevice, PrepareWithoutReplyPassesTheTimeOutOn)
{
    emu->setCommandSilent(kUpgrade, true);
    const Bytes b = block(0x1000, pattern(8));
    uint16_t size = 77;
    // The link's timeout comes back unchanged, and size keeps its sentinel.
    EXPECT_EQ(entity.TransferPrepare(b.data(), static_cast<uint32_t>(b.size()), 0, size), aErrTimeout);
    EXPECT_EQ(size, 77);
}

// ---------------------------------------------------------------------------------------
// Loader blocks: chunking and the sum over exactly one transfer

TEST_F(UpgradeDevice, LoaderBlockGoesInChunksOf26AndIsSumChecked)
{
    struct Case {
        size_t payload;
        std::vector<size_t> chunks;
    };
    const std::vector<Case> cases = {
        {0, {}}, {1, {1}}, {26, {26}}, {27, {26, 1}}, {53, {26, 26, 1}}, {300, std::vector<size_t>(11, 26)},
    };
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    std::vector<EmulatorUpgrade::Segment> expected;
    uint8_t seed = 1;
    for (Case c : cases) {
        if (c.payload == 300) {
            c.chunks.push_back(300 - 11 * 26);
        }
        const Bytes payload = pattern(c.payload, seed);
        // Each case uses a different address and header; the middle field of each expected segment
        // is the header passed to TransferPrepare.
        const uint32_t address = 0x20000000u + seed * 0x1000u;
        const Bytes b = block(address, payload);
        emu->clearRecords();
        uint16_t size = 0;
        ASSERT_EQ(entity.TransferPrepare(b.data(), static_cast<uint32_t>(b.size()), seed, size), aErrNone);
        EXPECT_EQ(entity.LoaderTransfer(b.data(), static_cast<uint32_t>(b.size())), aErrNone) << c.payload;
        std::vector<size_t> sent;
        for (const Bytes& data : requests(EmulatorUpgrade::kData)) {
            // Minus the option byte, what is left is the chunk's length.
            sent.push_back(data.size() - 1);
        }
        EXPECT_EQ(sent, c.chunks) << c.payload;
        // The sum check runs even for a block without payload.
        EXPECT_EQ(requests(EmulatorUpgrade::kSum).size(), 1u) << c.payload;
        expected.push_back({address, seed, payload});
        ++seed;
    }
    // The loader keeps all six segments in order, the empty one included.
    EXPECT_EQ(device().loader(), expected);
    // Loader blocks never cause a flash write.
    EXPECT_TRUE(device().writes().empty());
}

TEST_F(UpgradeDevice, WithoutValidationNoSumIsAsked)
{
    // With validation off, 60 bytes still go as 26, 26 and 8, but no SUM follows.
    entity.init(&module, 0, false, false);
    const Bytes b = block(0x20000000, pattern(60));
    EXPECT_EQ(entity.LoaderTransfer(b.data(), static_cast<uint32_t>(b.size())), aErrNone);
    EXPECT_EQ(requests(EmulatorUpgrade::kData).size(), 3u);
    EXPECT_TRUE(requests(EmulatorUpgrade::kSum).empty());
}

// ---------------------------------------------------------------------------------------
// DATA count, SUM and WRITE faults

TEST_F(UpgradeDevice, WrongCountsAreResentAtMostThreeTimes)
{
    const Bytes payload = pattern(60);
    const Bytes b = block(0x20000000, payload);
    struct Case {
        const char* name;
        std::function<void(EmulatorUpgrade&)> fault;
        aErr expected;
        size_t firstChunkSends;
        size_t dataSends;
        bool sumAsked;
    };
    // Three wrong counts: the first chunk goes four times (one send plus three resends), then two
    // more chunks make six DATA sends. A fourth wrong count ends the transfer with
    // aErrInvalidOption after four sends and before any SUM.
    const std::vector<Case> cases = {
        {"three wrong counts", [](EmulatorUpgrade& d) { d.setWrongCount(3); }, aErrNone, 4, 3 + 3, true},
        {"four wrong counts", [](EmulatorUpgrade& d) { d.setWrongCount(4); }, aErrInvalidOption, 4, 4, false},
        {"always wrong", [](EmulatorUpgrade& d) { d.setWrongCount(); }, aErrInvalidOption, 4, 4, false},
        // The device took the bytes but its reply lost the count: sent again, the device
        // holds them twice and only the sum shows it.
        {"reply without count", [](EmulatorUpgrade& d) { d.setShortReply(EmulatorUpgrade::kData, 2, 2); },
         aErrInvalidOption, 3, 3 + 2, true},
    };
    // The first 26 payload bytes; every resend must repeat exactly these.
    const Bytes firstChunk(b.begin() + 4, b.begin() + 4 + 26);
    for (const Case& c : cases) {
        // Each case starts with INIT; the check below expects the loader to hold only this case's
        // segment.
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        c.fault(device());
        emu->clearRecords();
        EXPECT_EQ(entity.LoaderTransfer(b.data(), static_cast<uint32_t>(b.size())), c.expected) << c.name;
        const auto data = requests(EmulatorUpgrade::kData);
        ASSERT_EQ(data.size(), c.dataSends) << c.name;
        for (size_t i = 0; i < c.firstChunkSends; ++i) {
            // Skipping the option byte leaves the chunk itself.
            EXPECT_EQ(Bytes(data[i].begin() + 1, data[i].end()), firstChunk) << c.name << " send " << i;
        }
        EXPECT_EQ(requests(EmulatorUpgrade::kSum).size(), c.sumAsked ? 1u : 0u) << c.name;
        if (c.expected == aErrNone) {
            ASSERT_EQ(device().loader().size(), 1u);
            EXPECT_EQ(device().loader()[0].bytes, payload) << c.name;
        }
        device().clearFaults();
    }
}

TEST_F(UpgradeDevice, SumAndWriteRepliesDecideTheFirmwareTransfer)
{
    // With the block size set to 64 below, 100 bytes go as two pieces, 64 then 36.
    const Bytes b = block(0x08000000, pattern(100));
    struct Case {
        const char* name;
        std::function<void(EmulatorUpgrade&)> fault;
        bool someWrite;  // the first piece is written before the fault hits
    };
    const std::vector<Case> cases = {
        {"wrong sum", [](EmulatorUpgrade& d) { d.setWrongSum(1); }, false},
        {"sum status", [](EmulatorUpgrade& d) { d.setErrorStatus(EmulatorUpgrade::kSum, 2, 1); }, false},
        {"sum reply short", [](EmulatorUpgrade& d) { d.setShortReply(EmulatorUpgrade::kSum, 6, 1); }, false},
        {"write status", [](EmulatorUpgrade& d) { d.setErrorStatus(EmulatorUpgrade::kWrite, 3, 1); }, false},
        {"write reply short", [](EmulatorUpgrade& d) { d.setShortReply(EmulatorUpgrade::kWrite, 2, 1); }, true},
        {"second sum wrong", [](EmulatorUpgrade& d) { d.setWrongSum(0); }, true},
    };
    // The device enters its loader once; each case then uses a new UpdaterEntity with its own
    // PREPARE.
    loadLoader({block(0x20000000, pattern(10))});
    device().setBlockSize(64);
    for (const Case& c : cases) {
        updatertest::LogCapture log(kLogPackages);
        UpdaterEntity firmware;
        firmware.init(&module, 0, true, false);
        uint16_t size = 0;
        ASSERT_EQ(firmware.TransferPrepare(b.data(), static_cast<uint32_t>(b.size()), 0, size), aErrNone);
        if (std::string(c.name) == "second sum wrong") {
            // Lets the first piece through, then spoils the second one's sum.
            auto sums = std::make_shared<int>(0);
            // The wrapper counts SUM requests and spoils the reply to the second one before the
            // model answers it, so the first piece is summed and written normally.
            emu->onCommand(kUpgrade, [model = emu->model(kUpgrade), this, sums](const Emulator::Packet& p) {
                if (p.data.size() >= 2 && p.data[1] == EmulatorUpgrade::kSum && ++*sums == 2) {
                    device().setWrongSum(1);
                }
                return model(p);
            });
        } else {
            c.fault(device());
        }
        // Writes pile up across cases, so only this case's new ones are counted.
        const size_t writesBefore = device().writes().size();
        EXPECT_EQ(firmware.FirmwareTransfer(b.data(), static_cast<uint32_t>(b.size()), size, display),
                  aErrInvalidOption)
            << c.name;
        // The write's own failure shows only in its reply: the device may have written.
        EXPECT_EQ(device().writes().size() - writesBefore, c.someWrite ? 1u : 0u) << c.name;
        EXPECT_NE(log.text().find("NETWORK: Failed to transfer firmware\n"), std::string::npos) << c.name;
        // The progress bar is switched off on failure too.
        EXPECT_EQ(display.progressShown.back(), false) << c.name;
        // Puts the plain model back so the counting wrapper does not reach the next case.
        emu->onCommand(kUpgrade, emu->model(kUpgrade));
        device().clearFaults();
    }
}

TEST_F(UpgradeDevice, MissingDataOrSumReplyGivesPacketError)
{
    const Bytes b = block(0x20000000, pattern(30));
    for (uint8_t silent : {EmulatorUpgrade::kData, EmulatorUpgrade::kSum}) {
        // The model still sees every request and updates its state; only the replies to the chosen
        // option are thrown away.
        emu->onCommand(kUpgrade, [model = emu->model(kUpgrade), silent](const Emulator::Packet& p) {
            auto replies = model(p);
            return p.data.size() >= 2 && p.data[1] == silent ? std::vector<Emulator::Packet>{} : replies;
        });
        emu->clearRecords();
        // A missing DATA reply and a missing SUM reply both end as aErrPacket.
        EXPECT_EQ(entity.LoaderTransfer(b.data(), static_cast<uint32_t>(b.size())), aErrPacket) << int(silent);
        // No reply to DATA ends the transfer without a sum check.
        EXPECT_EQ(requests(EmulatorUpgrade::kSum).size(), silent == EmulatorUpgrade::kData ? 0u : 1u);
    }
}

// ---------------------------------------------------------------------------------------
// Firmware pieces, progress and the flash

TEST_F(UpgradeDevice, FirmwareGoesInDeviceSizedPiecesAndIsWrittenWhereItBelongs)
{
    loadLoader({block(0x20000000, pattern(50))});
    struct Case {
        uint16_t blockSize;
        size_t payload;
    };
    uint32_t address = 0x08000000;
    // Pieces per case: 1024 over 3000 gives 1024, 1024, 952, and 26 over 60 gives 26, 26, 8. 27
    // and 4096 each take the whole payload at once. An empty payload sends no WRITE yet still
    // shows and hides the bar.
    for (const Case c : {Case{1024, 3000}, Case{26, 60}, Case{27, 27}, Case{4096, 1000}, Case{1024, 0}}) {
        device().setBlockSize(c.blockSize);
        const Bytes payload = pattern(c.payload, static_cast<uint8_t>(c.blockSize));
        const Bytes b = block(address, payload);
        emu->clearRecords();
        // A fresh recorder, so the fractions and bar calls are this case's alone.
        display = RecordingDisplay{};
        // Set to true on purpose: the check after the transfer expects the transfer to have left
        // it false.
        Log::timestamped = true;
        UpdaterEntity firmware;
        firmware.init(&module, 0, true, false);
        ASSERT_EQ(sendFirmware(firmware, b), aErrNone) << c.blockSize;

        std::vector<Bytes> expectedWrites;
        std::vector<double> expectedFractions;
        for (size_t at = 0; at < c.payload; at += c.blockSize) {
            const size_t piece = std::min<size_t>(c.blockSize, c.payload - at);
            // Each WRITE carries the piece length after the option byte, high byte first: 952 is
            // 03 B8.
            expectedWrites.push_back({5, static_cast<uint8_t>(piece >> 8), static_cast<uint8_t>(piece)});
            // The fraction counts the four address bytes as sent. For 3000 bytes (a block of
            // 3004), the first is 1028/3004 and the last exactly 1.
            expectedFractions.push_back(static_cast<double>(4 + at + piece) / static_cast<double>(b.size()));
        }
        EXPECT_EQ(requests(EmulatorUpgrade::kWrite), expectedWrites) << c.blockSize;
        EXPECT_EQ(requests(EmulatorUpgrade::kSum).size(), expectedWrites.size()) << c.blockSize;
        EXPECT_EQ(display.fractions, expectedFractions) << c.blockSize;
        EXPECT_EQ(display.progressShown, (std::vector<bool>{true, false})) << c.blockSize;
        EXPECT_FALSE(Log::timestamped);
        EXPECT_EQ(device().flash(address, c.payload), payload) << c.blockSize;
        // Each case writes 64 KiB further on, so an earlier image cannot hide a wrong address.
        address += 0x10000;
    }
}

TEST_F(UpgradeDevice, WholeUpdateLeavesExactlyTheImageInFlash)
{
    // Two loader blocks, then three firmware blocks, the second one failing its first try
    // the way the update command retries it: PREPARE again and send the whole block.
    const std::vector<Bytes> loaderBlocks = {block(0x20000000, pattern(700, 3)), block(0x20004000, pattern(33, 9))};
    const std::vector<Bytes> firmwareBlocks = {block(0x08000000, pattern(5000, 1)), block(0x08002000, pattern(2100, 2)),
                                               block(0x08010000, pattern(4, 5))};
    // The device drops the connection when told to start its loader and replies afterwards, so the
    // start goes through the reconnect path.
    device().setLoadBehavior(EmulatorUpgrade::LoadBehavior::DropThenReply);
    loadLoader(loaderBlocks);
    ASSERT_EQ(device().mode(), EmulatorUpgrade::Mode::Loader);
    ASSERT_EQ(device().loader().size(), 2u);
    for (size_t i = 0; i < loaderBlocks.size(); ++i) {
        // Rebuilding each block from the stored segment checks address and bytes together.
        EXPECT_EQ(block(device().loader()[i].address, device().loader()[i].bytes), loaderBlocks[i]);
    }

    UpdaterEntity firmware;
    firmware.init(&module, 0, true, false);
    for (size_t i = 0; i < firmwareBlocks.size(); ++i) {
        if (i == 1) {
            device().setWrongSum(1);
            // The failed first try must leave the same entity usable: the retry with a new PREPARE
            // has to succeed.
            EXPECT_EQ(sendFirmware(firmware, firmwareBlocks[i], 1), aErrInvalidOption);
        }
        ASSERT_EQ(sendFirmware(firmware, firmwareBlocks[i], 1), aErrNone) << i;
    }
    // A real 5 ms per poll gives goneAfter time to take the device off the network while
    // LoaderReboot waits for the link to drop.
    realSleepMs = 5;
    std::thread gone = goneAfter(EmulatorUpgrade::kReboot);
    EXPECT_EQ(firmware.LoaderReboot(display), aErrNone);
    gone.join();
    EXPECT_EQ(device().reboots(), 1u);
    EXPECT_EQ(device().mode(), EmulatorUpgrade::Mode::Application);

    const std::vector<uint32_t> starts = {0x08000000, 0x08002000, 0x08010000};
    for (size_t i = 0; i < firmwareBlocks.size(); ++i) {
        const Bytes payload(firmwareBlocks[i].begin() + 4, firmwareBlocks[i].end());
        EXPECT_EQ(device().flash(starts[i], payload.size()), payload) << i;
    }
    // Nothing beyond the blocks was touched.
    EXPECT_EQ(device().flash(0x08000000 + 5000, 16), Bytes(16, 0xFF));
    EXPECT_EQ(device().flash(0x08002000 + 2100, 16), Bytes(16, 0xFF));
}

TEST_F(UpgradeDevice, ModuleBehindARouterIsFlashedThroughTheRoutersLink)
{
    // Device 4 sits behind the emulated router; target reaches it only through module's link.
    emu->addModuleBehind(4, {.serial = 0x104});
    EmulatorUpgrade& behind = emu->moduleBehind(4)->upgrade();
    behind.setLoadBehavior(EmulatorUpgrade::LoadBehavior::DropThenReply);
    Module target(4, false, 0);
    ASSERT_EQ(target.connectThroughLinkModule(&module), aErrNone);

    const Bytes loader = block(0x20000000, pattern(100, 4));
    const Bytes image = block(0x08000000, pattern(3000, 6));
    UpdaterEntity load;
    load.init(&target, 0, true, false);
    uint16_t size = 0;
    ASSERT_EQ(load.LoaderInit(), aErrNone);
    ASSERT_EQ(load.TransferPrepare(loader.data(), static_cast<uint32_t>(loader.size()), 0, size), aErrNone);
    ASSERT_EQ(load.LoaderTransfer(loader.data(), static_cast<uint32_t>(loader.size())), aErrNone);
    ASSERT_EQ(load.LoaderStart(), aErrNone);
    // The routed firmware phase does not wait for a link that stays up.
    UpdaterEntity firmware;
    // The fourth argument, true here, is the no-wait flag: the router's link stays up while only
    // the device behind it reboots.
    firmware.init(&target, 0, true, true);
    ASSERT_EQ(sendFirmware(firmware, image), aErrNone);
    EXPECT_EQ(firmware.LoaderReboot(display), aErrNone);

    EXPECT_TRUE(testkit::waitFor([&] { return behind.reboots() == 1; }, 2000));
    EXPECT_EQ(behind.flash(0x08000000, 3000), Bytes(image.begin() + 4, image.end()));
    EXPECT_EQ(behind.loader().size(), 1u);
    // The router itself saw no INIT and no write: every upgrade request was passed on.
    EXPECT_TRUE(device().writes().empty());
    EXPECT_EQ(device().requests(EmulatorUpgrade::kInit), 0u);
    // With no-wait, exactly one reboot poll of kRebootPollMs is slept.
    EXPECT_EQ(sleeps, (std::vector<long long>{UpdaterEntity::kRebootPollMs}));
    // A single accept shows the router's connection was never dropped or reopened during the whole
    // update.
    EXPECT_EQ(listener->acceptCount(), 1u);
    EXPECT_TRUE(module.isConnected());
}

// ---------------------------------------------------------------------------------------
// Loader start and reconnect

TEST_F(UpgradeDevice, LoaderStartFollowsTheDeviceIntoItsLoader)
{
    using LB = EmulatorUpgrade::LoadBehavior;
    struct Case {
        LB behavior;
        aErr expected;
        const char* logged;
        size_t accepts;  // 0: whichever connection the answer came on
    };
    const std::vector<Case> cases = {
        {LB::Reply, aErrNone, "NETWORK: Loader validated start\n", 1},
        // The socket stream takes the dropped connection up again by itself; the answer
        // arrives on that one or, should it be missed, on the host's own reconnect.
        {LB::DropThenReply, aErrNone, "NETWORK: Loader validated start", 0},
        {LB::ReplyAfterReconnect, aErrNone, "NETWORK: Loader validated start (Reconnect)\n", 2},
        {LB::Silent, aErrTimeout, "NETWORK: Invalid or reply when starting loader (Reconnect). [18, ", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // A fresh device each time: the model stays in its loader once there.
        freshDevice();
        device().setLoadBehavior(c.behavior);

        updatertest::LogCapture log(kLogPackages);
        sleeps.clear();
        EXPECT_EQ(entity.LoaderStart(), c.expected);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        if (c.accepts != 0) {
            // Reply and ReplyAfterReconnect give exact counts; DropThenReply only guarantees a
            // second connection.
            EXPECT_EQ(listener->acceptCount(), c.accepts);
        } else {
            EXPECT_GE(listener->acceptCount(), 2u);
        }
        // Whatever the reconnects, LOAD is requested only once.
        EXPECT_EQ(requests(EmulatorUpgrade::kLoad).size(), 1u);
        // A silent device never enters its loader.
        EXPECT_EQ(device().mode(), c.behavior == LB::Silent ? EmulatorUpgrade::Mode::Application
                                                            : EmulatorUpgrade::Mode::Loader);
        // Reconnected at the first attempt: no delay.
        EXPECT_TRUE(sleeps.empty());
        EXPECT_TRUE(module.isConnected());
    }
}

TEST_F(UpgradeDevice, ReconnectTriesFiveTimesThenFiveTimesTheDefaultSerial)
{
    // The device never answers LOAD, and goneAfter then removes it, so every reconnect fails.
    device().setLoadBehavior(EmulatorUpgrade::LoadBehavior::Silent);
    // The device goes away for good while the host waits for its answer.
    std::thread gone = goneAfter(EmulatorUpgrade::kLoad);
    updatertest::LogCapture log(kLogPackages);
    const aErr err = entity.LoaderStart();
    gone.join();
    EXPECT_EQ(err, aErrTimeout);
    // Five attempts on the device's serial and five on the default serial, each failure followed
    // by a 500 ms delay, make ten sleeps.
    EXPECT_EQ(sleeps, std::vector<long long>(10, 500));
    const std::string text = log.text();
    std::string expected;
    for (const char* series : {"NETWORK: Attempting to reconnect. Attempt: %d of 5\n",
                               "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of 5\n"}) {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            char line[128];
            std::snprintf(line, sizeof line, series, attempt);
            expected += line;
            expected += "NETWORK: Couldn't reconnect to device delaying: 500 ms\n";
        }
    }
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Invalid or reply when starting loader. ["), std::string::npos);
    // No attempt succeeds.
    EXPECT_EQ(count(text, "NETWORK: Reconnected to device\n"), 0u);
}

// ---------------------------------------------------------------------------------------
// Reboot

TEST_F(UpgradeDevice, RebootWaitsForTheLinkToDropWithinItsBound)
{
    struct Case {
        const char* name;
        bool deviceReboots;
        bool noWait;
        size_t polls;  // exactly, or at least 1 when the device drops the link
        const char* logged;
    };
    // When the device reboots, the link drops after at least one poll. With no wait there is one
    // poll and no more. When the link never drops, all kRebootPolls polls run, then the give-up
    // line is logged.
    const std::vector<Case> cases = {
        {"device reboots", true, false, 0, nullptr},
        {"no wait, link stays", false, true, 1, nullptr},
        {"link never drops", false, false, UpdaterEntity::kRebootPolls,
         "NETWORK: Link did not drop after 30000 ms; not waiting any longer.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshDevice();
        device().setRebootDrops(c.deviceReboots);
        // Real time is spent only when the device must vanish during the polling.
        realSleepMs = c.deviceReboots ? 5 : 0;
        sleeps.clear();
        display = RecordingDisplay{};
        updatertest::LogCapture log(kLogPackages);
        UpdaterEntity e;
        e.init(&module, 0, true, c.noWait);
        // A rebooting device is off the network for a while.
        std::thread gone = c.deviceReboots ? goneAfter(EmulatorUpgrade::kReboot) : std::thread();
        // Copies the emulator pointer for the lambda below, which is polled after LoaderReboot
        // returns.
        const std::shared_ptr<Emulator> device = emu;
        EXPECT_EQ(e.LoaderReboot(display), aErrNone);
        if (gone.joinable()) {
            gone.join();
        }
        // Nothing is awaited after the request: it may still be on its way.
        EXPECT_TRUE(testkit::waitFor([&] { return device->device().upgrade().requests(EmulatorUpgrade::kReboot) == 1; },
                                     2000));
        EXPECT_EQ(device->device().upgrade().reboots(), c.deviceReboots ? 1u : 0u);
        const size_t polls = sleeps.size();
        if (c.deviceReboots) {
            EXPECT_GE(polls, 1u);
            // The host's module sees the dropped link.
            EXPECT_FALSE(module.isConnected());
        } else {
            EXPECT_EQ(polls, c.polls);
        }
        EXPECT_EQ(sleeps, std::vector<long long>(polls, UpdaterEntity::kRebootPollMs));
        // The spinner is on once per poll and switched off once at the end, every call labelled
        // Verifying Update.
        std::vector<bool> spinner(polls, true);
        spinner.push_back(false);
        EXPECT_EQ(display.spinner, spinner);
        EXPECT_EQ(display.spinnerLabels, std::vector<std::string>(polls + 1, "Verifying Update"));
        // Each poll logs one waiting line.
        EXPECT_EQ(count(log.text(), "Waiting for link to drop.\n"), polls);
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos);
        }
    }
}

TEST_F(UpgradeDevice, RebootOnALinkThatIsGoneReportsTheSendError)
{
    module.disconnect();
    updatertest::LogCapture log(kLogPackages);
    // The send error is returned with no poll at all; the spinner is only switched off.
    EXPECT_NE(entity.LoaderReboot(display), aErrNone);
    EXPECT_NE(log.text().find("NETWORK: Error sending Loader REBOOT\n"), std::string::npos);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(display.spinner, (std::vector<bool>{false}));
}

} // namespace
