// The serial download protocol against the boot-ROM model, over HID and over a pty: the
// liveness check (five tries, each with a fresh reply), file uploads in 1 KiB reports and
// the ROM's verdict, uploads broken off, the fingerprint fuse words (little-endian), the
// jump, and the loading of a BIRD file's recovery loader from the first check of the file
// to the start of the loader.
#include "SDPLoader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "CLI_Display.h"
#include "HID_SDPLoader.h"
#include "ImxRomPeer.h"
#include "SDPLoaderSupport.h"
#include "Serial_SDPLoader.h"
#include "TempDir.h"
#include "fake_hidapi.h"

namespace {

namespace fakehid = testkit::fakehid;
using sdptest::Bytes;
using sdptest::contains;
using testkit::BirdBuilder;
using testkit::ImxRomPeer;

// Picks what the rig builds: a fake HID device with the ROM model as its peer, or a pty that the
// ROM model serves.
enum class Wire { Hid, Serial };

// Gives each instantiated test a readable name suffix, Hid or Serial, instead of a bare parameter
// index.
std::string wireName(const ::testing::TestParamInfo<Wire>& info)
{
    return info.param == Wire::Hid ? "Hid" : "Serial";
}

// googletest finds this through argument-dependent lookup and uses it to print a Wire in failure
// messages instead of its raw bytes.
void PrintTo(Wire wire, std::ostream* out)
{
    *out << (wire == Wire::Hid ? "Hid" : "Serial");
}

// Builds repeatable test data. For example, pattern(3, 1) is {1, 14, 27}. Because 13 is odd, i *
// 13 repeats every 256 bytes, so the i >> 8 term shifts each later 256-byte stretch by one more.
// At i = 256 with seed 1 this gives 1 + 3328 + 1 = 3330, which truncates to 2 rather than
// repeating the 1 at i = 0. A stretch moved by a multiple of 256 bytes therefore no longer
// compares equal.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return bytes;
}

// The ROM model on one wire, and transports that reach it.
struct Rig {
    // The rom member is built by its default initializer before this body runs, so it can already
    // be attached or asked for a pty. On HID the port is the literal "USB". On serial the port is
    // the pty path that the ROM model hands back, and device stays 0.
    explicit Rig(Wire w) : wire(w)
    {
        if (wire == Wire::Hid) {
            device = fakehid::plug(fakehid::Device{});
            fakehid::attachPeer(device, rom);
            port = "USB";
        } else {
            port = rom->openPty();
        }
    }

    // Each call makes a new, separate transport. The HID one finds the device by vendor and
    // product ID rather than by the rig's device number. The serial one is bound to the rig's port
    // path.
    std::unique_ptr<SDPLoader_Interface> transport() const
    {
        if (wire == Wire::Hid)
            return std::make_unique<HID_SDPLoader>(HID_SDPLoader::IMX_VENDOR_ID, HID_SDPLoader::IMX_PRODUCT_ID);
        return std::make_unique<Serial_SDPLoader>(port);
    }

    // Payload sizes of the data reports written so far (HID only).
    std::vector<size_t> dataReports() const
    {
        // Payload sizes come from the fake device's record of writes. Only writes whose first byte
        // is the data report ID count, and one byte is taken off for that ID, so a 1025-byte write
        // counts as 1024.
        std::vector<size_t> sizes;
        for (const fakehid::Write& write : fakehid::writes(device))
            if (!write.data.empty() && write.data[0] == SDPLoader::DATA_REPORT_ID)
                sizes.push_back(write.data.size() - 1);
        return sizes;
    }

    // Lists the types of the commands the ROM model has received so far, in arrival order, across
    // the rig's whole life.
    std::vector<uint16_t> commandTypes() const
    {
        std::vector<uint16_t> types;
        for (const ImxRomPeer::Command& c : rom->commands())
            types.push_back(c.type);
        return types;
    }

    Wire wire;
    // The rom is shared because the fake HID device, and in one test a wrapping peer, hold it as
    // well as the rig.
    std::shared_ptr<ImxRomPeer> rom = std::make_shared<ImxRomPeer>();
    int device = 0;
    std::string port;
};

class SdpFixture {
protected:
    // Clears the fake HID state so that devices, writes and open counts from earlier tests do not
    // carry over. It also zeroes the serial transport's test-only settle time, and the destructor
    // restores the saved value.
    SdpFixture()
    {
        fakehid::reset();
        m_savedSettle = Serial_SDPLoader::testOnlySettleTime;
        Serial_SDPLoader::testOnlySettleTime = std::chrono::milliseconds(0);
    }
    ~SdpFixture()
    {
        Serial_SDPLoader::testOnlySettleTime = m_savedSettle;
        fakehid::reset();
    }

    // SdpFixture is the first base class, so this capture is set up before the derived test's
    // members (rig, loader) and takes in their setup logging as well.
    sdptest::LogCapture m_log;

private:
    std::chrono::milliseconds m_savedSettle{};
};

// Short names for the ROM model's command type codes, used when comparing the commands it has
// recorded.
constexpr uint16_t STATUS = ImxRomPeer::ERROR_STATUS;
constexpr uint16_t WRITE = ImxRomPeer::WRITE_FILE;
constexpr uint16_t READ = ImxRomPeer::READ_REGISTER;
constexpr uint16_t JUMP = ImxRomPeer::JUMP_ADDRESS;

// ---- the protocol client, on both wires ----

class SdpLoaderTest : public SdpFixture, public ::testing::TestWithParam<Wire> {
protected:
    // Every parameterised test starts with a transport bound and init having returned 0. EXPECT is
    // used here, so a failure is noted but the test body still runs.
    SdpLoaderTest() : m_rig(GetParam())
    {
        EXPECT_TRUE(m_loader.setLoader(m_rig.transport()));
        EXPECT_EQ(m_loader.init(), 0);
    }

    // m_rig is declared before m_loader, so the loader, and the transport it holds, is destroyed
    // before the ROM model and the fake device go away.
    Rig m_rig;
    SDPLoader m_loader;
};

// Runs each SdpLoaderTest case once per wire.
INSTANTIATE_TEST_SUITE_P(Wires, SdpLoaderTest, ::testing::Values(Wire::Hid, Wire::Serial), wireName);

TEST_P(SdpLoaderTest, UploadsAFileIn1KiBReports)
{
    // size is the file length. reports is the payload size of each HID data report expected for
    // it: 2049 splits into 1024, 1024 and 1, and 0 sends no data report at all while still issuing
    // a WRITE.
    struct Case {
        size_t size;
        std::vector<size_t> reports;
    };
    const Case cases[] = {
        {1, {1}}, {1024, {1024}}, {2048, {1024, 1024}}, {2049, {1024, 1024, 1}}, {0, {}},
    };
    // The address moves on by 0x1000 per case, so files.back() can be tied to this case by its
    // address.
    uint32_t address = 0x20000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The rig keeps its records across cases, so only what comes after these counts belongs to
        // the current upload.
        const size_t reportsBefore = m_rig.dataReports().size();
        const size_t commandsBefore = m_rig.rom->commands().size();
        const Bytes payload = pattern(c.size, static_cast<uint8_t>(c.size));
        EXPECT_EQ(m_loader.writeLoader(payload, address), 0);

        const std::vector<ImxRomPeer::File> files = m_rig.rom->files();
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files.back().address, address);
        EXPECT_EQ(files.back().count, c.size);
        EXPECT_EQ(files.back().data, payload);
        const std::vector<ImxRomPeer::Command> commands = m_rig.rom->commands();
        // Each upload is one liveness STATUS followed by one WRITE carrying the 32-bit format,
        // whatever the size, including 0.
        ASSERT_EQ(commands.size(), commandsBefore + 2);
        EXPECT_EQ(commands[commandsBefore].type, STATUS);
        EXPECT_EQ(commands[commandsBefore + 1].type, WRITE);
        EXPECT_EQ(commands[commandsBefore + 1].format, SDPLoader::FORMAT_32BIT);
        // Only HID keeps report boundaries. On the pty the data arrives as one byte stream.
        if (GetParam() == Wire::Hid) {
            const std::vector<size_t> all = m_rig.dataReports();
            EXPECT_EQ(std::vector<size_t>(all.begin() + static_cast<std::ptrdiff_t>(reportsBefore), all.end()),
                      c.reports);
        }
        address += 0x1000;
    }
    // The whole log is checked once after the loop; the byte count 2049 can only come from the
    // 2049-byte case.
    EXPECT_TRUE(contains(m_log.text(), "Loader Transfer Successful\n"));
    EXPECT_TRUE(contains(m_log.text(), "Written Bytes: 2049\n"));
}

TEST_P(SdpLoaderTest, TheRomMustConfirmTheWholeFile)
{
    // completeWord is what the ROM model answers once the file is in. cutFinalReply goes to
    // setShortReplies for WRITE replies, and 0 leaves the first two cases' replies whole.
    struct Case {
        const char* name;
        uint32_t completeWord;
        size_t cutFinalReply;
    };
    const Case cases[] = {
        {"other reply word", 0x12345678, 0},
        {"acknowledgement instead of completion", SDPLoader::expectAck, 0},
        {"reply one byte short", ImxRomPeer::FILE_COMPLETE, 1},
        {"no reply word", ImxRomPeer::FILE_COMPLETE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_rig.rom->setFileCompleteWord(c.completeWord);
        m_rig.rom->setShortReplies(c.cutFinalReply, -1, WRITE);
        const Bytes payload = pattern(1500, 3);
        // In every case the ROM model holds the whole payload, yet writeLoader returns 4. The
        // ROM's final reply, not the data transfer, decides the result.
        EXPECT_EQ(m_loader.writeLoader(payload, 0x20000000), 4);
        EXPECT_EQ(m_rig.rom->files().back().data, payload);
    }
    EXPECT_TRUE(contains(m_log.text(), "Loader Transfer Unsuccessful\n"));
}

TEST_P(SdpLoaderTest, ASilentRomFailsTheLivenessCheckAfterFiveTries)
{
    // With no replies, writeLoader returns 2 after exactly five STATUS commands. getFingerprint
    // also returns 2 and leaves its output at 0, so it runs the same check before reading
    // anything.
    m_rig.rom->setSilent(true);
    EXPECT_EQ(m_loader.writeLoader(pattern(10, 1), 0x20000000), 2);
    EXPECT_EQ(m_rig.commandTypes(), std::vector<uint16_t>(5, STATUS)) << "nothing follows a failed check";
    uint64_t fingerprint = 0;
    EXPECT_EQ(m_loader.getFingerprint(fingerprint), 2);
    EXPECT_EQ(fingerprint, 0u);
    EXPECT_TRUE(contains(m_log.text(), "Error: No ack from iMX device\n"));
}

TEST_P(SdpLoaderTest, EachLivenessTryReadsAFreshReply)
{
    // The first two status answers come cut; the third is whole and must be judged alone.
    m_rig.rom->setShortReplies(1, 2, STATUS);
    m_rig.rom->setStatusWord(0x0A0B0C0D);
    const Bytes payload = pattern(100, 9);
    EXPECT_EQ(m_loader.writeLoader(payload, 0x20000000), 0);
    EXPECT_EQ(m_rig.commandTypes(), (std::vector<uint16_t>{STATUS, STATUS, STATUS, WRITE}));
    EXPECT_EQ(m_rig.rom->files().back().data, payload);
}

TEST_P(SdpLoaderTest, TheRomSpeakingDuringTheDataBreaksTheUploadOff)
{
    // Over the pty the line buffers hold tens of KiB, so the file is made far larger
    // than that for the answer to overtake the data.
    const size_t size = GetParam() == Wire::Hid ? 4096 : 256 * 1024;
    // The ROM model answers once 1024 data bytes have come in. writeLoader returns 3, the file
    // stays incomplete, and on HID only one 1024-byte report went out.
    m_rig.rom->setAnswerDuringData(1024);
    EXPECT_EQ(m_loader.writeLoader(pattern(size, 5), 0x20000000), 3);
    EXPECT_FALSE(m_rig.rom->files().back().complete);
    if (GetParam() == Wire::Hid) {
        EXPECT_EQ(m_rig.dataReports(), std::vector<size_t>{1024});
    }
    EXPECT_TRUE(contains(m_log.text(), "Error while transfering loader. Aborting\n"));
    EXPECT_FALSE(contains(m_log.text(), "Written Bytes"));
}

TEST_P(SdpLoaderTest, ReadsTheFingerprintFuseWordsLittleEndian)
{
    m_rig.rom->setRegister(SDPLoader::FINGERPRINT_LOW_REGISTER, 0x11223344);
    m_rig.rom->setRegister(SDPLoader::FINGERPRINT_HIGH_REGISTER, 0xA5B6C7D8);
    // The word just after the low register is filled with ones. The expected result shows it plays
    // no part, so the high word is read from its own register.
    m_rig.rom->setRegister(SDPLoader::FINGERPRINT_LOW_REGISTER + 4, 0xFFFFFFFF);
    // The words are ORed into the existing value. The low word 0x11223344 ORed with 0xF00 gives
    // 0x11223F44, and the high word fills the upper half.
    uint64_t fingerprint = 0x0000000000000F00;
    EXPECT_EQ(m_loader.getFingerprint(fingerprint), 0);
    EXPECT_EQ(fingerprint, 0xA5B6C7D811223F44u) << "both words ORed in, low word first";
    const std::vector<ImxRomPeer::Command> commands = m_rig.rom->commands();
    // One STATUS, then two READs of 4 bytes in 32-bit format: the low register first, then the
    // high.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].type, STATUS);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(commands[i].type, READ);
        EXPECT_EQ(commands[i].format, SDPLoader::FORMAT_32BIT);
        EXPECT_EQ(commands[i].count, 4u);
    }
    EXPECT_EQ(commands[1].address, SDPLoader::FINGERPRINT_LOW_REGISTER);
    EXPECT_EQ(commands[2].address, SDPLoader::FINGERPRINT_HIGH_REGISTER);
}

TEST_P(SdpLoaderTest, ARegisterReplyThatIsNoReplyGives7)
{
    m_rig.rom->setRegister(SDPLoader::FINGERPRINT_LOW_REGISTER, 0x11223344);
    // Only READ replies are cut. getFingerprint returns 7 without touching its output and sends no
    // second READ.
    m_rig.rom->setShortReplies(1, -1, READ);
    uint64_t fingerprint = 0;
    EXPECT_EQ(m_loader.getFingerprint(fingerprint), 7);
    EXPECT_EQ(fingerprint, 0u);
    EXPECT_EQ(m_rig.commandTypes(), (std::vector<uint16_t>{STATUS, READ})) << "stops at the first refused reply";
}

TEST_P(SdpLoaderTest, JumpsToTheLoader)
{
    // hooked is written by the jump hook and read here only after waitForJump has seen the jump.
    std::atomic<uint32_t> hooked{0};
    m_rig.rom->setJumpHook([&](uint32_t address) { hooked = address; });
    // startLoader's result is not checked. waitForJump bounds the wait at 1000 ms, and the last
    // recorded command must be the JUMP, with format 0 and count 0.
    m_loader.startLoader(0x20001234);
    ASSERT_TRUE(m_rig.rom->waitForJump(1000));
    EXPECT_EQ(m_rig.rom->jumps(), std::vector<uint32_t>{0x20001234});
    EXPECT_EQ(hooked.load(), 0x20001234u);
    const ImxRomPeer::Command jump = m_rig.rom->commands().back();
    EXPECT_EQ(jump.type, JUMP);
    EXPECT_EQ(jump.format, 0);
    EXPECT_EQ(jump.count, 0u);
}

// ---- the client's own checks, and what only HID shows ----

class SdpLoaderHidTest : public SdpFixture, public ::testing::Test {};

// With no transport, init returns 1, and setLoader refuses null. An HID transport with no fake
// device plugged makes init return 6. A second transport is refused, and the caller's pointer
// still holds it afterwards.
TEST_F(SdpLoaderHidTest, TakesOneTransportAndReportsWhetherItOpened)
{
    SDPLoader none;
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));
    EXPECT_EQ(none.init(), 1);

    SDPLoader unplugged;
    EXPECT_TRUE(unplugged.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
    EXPECT_EQ(unplugged.init(), 6);

    Rig rig(Wire::Hid);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(rig.transport()));
    std::unique_ptr<SDPLoader_Interface> second = rig.transport();
    EXPECT_FALSE(loader.setLoader(std::move(second)));
    EXPECT_NE(second, nullptr) << "a refused transport stays with the caller";
    EXPECT_EQ(loader.init(), 0);
}

// Each command is a 17-byte report: ID 1, the command type twice, the address big-endian, a format
// byte, then the count big-endian. For example, 0x0801 is the 2049-byte count, sent as 0x08 0x01.
TEST_F(SdpLoaderHidTest, CommandsAreBigEndian17ByteReportsAndAreLogged)
{
    Rig rig(Wire::Hid);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(rig.transport()));
    ASSERT_EQ(loader.init(), 0);
    ASSERT_EQ(loader.writeLoader(pattern(0x0801, 1), 0x20A1B2C3), 0);
    const std::vector<fakehid::Write> writes = fakehid::writes(rig.device);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, (Bytes{1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(writes[1].data, (Bytes{1, 4, 4, 0x20, 0xA1, 0xB2, 0xC3, 0x20, 0, 0, 0x08, 0x01, 0, 0, 0, 0, 0}));

    const std::string log = m_log.text();
    // The log gives each write's size followed by its bytes in hex, and each read's size followed
    // by its bytes.
    EXPECT_TRUE(contains(log, "Write Res: 17\n1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \nRead Data: 70\n"
                              "3 56 78 78 56 4 F0 F0 F0 F0 0 "));
    EXPECT_TRUE(contains(log, "Write Res: 17\n1 4 4 20 A1 B2 C3 20 0 0 8 1 0 0 0 0 0 \n"));
    // Data report lines count the report ID in the write size. The third report, Loop 2 at offset
    // 2048, carries one byte, so 2 bytes are written.
    EXPECT_TRUE(contains(log, "Write Res: 1025 , Total: 1024, Loop: 0, tell: 0, size: 1024\n"));
    EXPECT_TRUE(contains(log, "Write Res: 2 , Total: 2049, Loop: 2, tell: 2048, size: 1\n"));
}

// Passes everything to the ROM but fails data reports from the second on.
class FailingDataWrites : public fakehid::Peer {
public:
    // Forwards every call to the ROM model, except that the second and later data reports return
    // -1 without reaching it.
    explicit FailingDataWrites(std::shared_ptr<ImxRomPeer> rom) : m_rom(std::move(rom)) {}
    int hostWrote(const uint8_t* data, size_t length) override
    {
        if (length > 0 && data[0] == SDPLoader::DATA_REPORT_ID && ++dataReports > 1)
            return -1;
        return m_rom->hostWrote(data, length);
    }
    int hostRead(uint8_t* data, size_t length, int timeoutMs) override
    {
        return m_rom->hostRead(data, length, timeoutMs);
    }
    std::atomic<int> dataReports{0};

private:
    std::shared_ptr<ImxRomPeer> m_rom;
};

TEST_F(SdpLoaderHidTest, AFailedDataWriteBreaksTheUploadOff)
{
    Rig rig(Wire::Hid);
    auto failing = std::make_shared<FailingDataWrites>(rig.rom);
    // Attaching the wrapper after the Rig has been built routes the host's traffic through it; the
    // counter below depends on that.
    fakehid::attachPeer(rig.device, failing);
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(rig.transport()));
    ASSERT_EQ(loader.init(), 0);
    // 8192 bytes would make eight reports. The failed second report yields 3, and a count of 2
    // shows no third report was tried.
    EXPECT_EQ(loader.writeLoader(pattern(8192, 1), 0x20000000), 3);
    EXPECT_EQ(failing->dataReports.load(), 2) << "nothing more is sent after a failed report";
}

// ---- loading a BIRD file's recovery loader ----

class TransferLoaderTest : public SdpFixture, public ::testing::TestWithParam<Wire> {
protected:
    // Writes the built file into the temporary directory and loads it from there by path.
    BirdFile load(const BirdBuilder& builder) { return BirdFile(m_dir.write("loader.bird", builder.file()).c_str()); }

    testkit::TempDir m_dir;
    CLI_Display m_display;
};

INSTANTIATE_TEST_SUITE_P(Wires, TransferLoaderTest, ::testing::Values(Wire::Hid, Wire::Serial), wireName);

// Loader blocks go up in file order at their own addresses, the firmware block is skipped, and the
// file's jump address is used. The log shows addresses in decimal: 0x20000000 is 536870912 and
// 0x20200000 is 538968064.
TEST_P(TransferLoaderTest, WritesEveryLoaderBlockInOrderThenStartsIt)
{
    Rig rig(GetParam());
    const Bytes first = pattern(2049, 1);
    const Bytes second = pattern(16, 2);
    BirdFile bird = load(BirdBuilder()
                             .descriptor("1234", "1.2.3", "", "MODEL")
                             .loader(0x20000000, first)
                             .firmware(0x00000000, pattern(300, 3))
                             .loader(0x20200000, second)
                             .jumpAddress(0x20000411));
    EXPECT_EQ(_transfer_recovery_loader(m_display, bird, rig.port), aErrNone);

    const std::vector<ImxRomPeer::File> files = rig.rom->files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].address, 0x20000000u);
    EXPECT_EQ(files[0].data, first);
    EXPECT_EQ(files[1].address, 0x20200000u);
    EXPECT_EQ(files[1].data, second);
    ASSERT_TRUE(rig.rom->waitForJump(1000));
    EXPECT_EQ(rig.rom->jumps(), std::vector<uint32_t>{0x20000411});

    const std::string log = m_log.text();
    EXPECT_TRUE(contains(log, "Transfer Loader via Serial Interface (iMX):\n"));
    EXPECT_TRUE(contains(log, "Writting Block: 0, size 2049, address: 536870912\b"));
    EXPECT_TRUE(contains(log, "Writting Block: 1, size 16, address: 538968064\b"));
}

TEST_P(TransferLoaderTest, ABlockTheRomDoesNotConfirmEndsTheTransfer)
{
    Rig rig(GetParam());
    // A complete word of 0 leaves the first block unconfirmed. The transfer returns
    // aErrConnection, the second block is never sent, and there is no jump.
    rig.rom->setFileCompleteWord(0);
    BirdFile bird = load(BirdBuilder().loader(0x20000000, pattern(64, 1)).loader(0x20200000, pattern(64, 2)));
    EXPECT_EQ(_transfer_recovery_loader(m_display, bird, rig.port), aErrConnection);
    EXPECT_EQ(rig.rom->files().size(), 1u);
    EXPECT_TRUE(rig.rom->jumps().empty());
}

class TransferLoaderHidTest : public SdpFixture, public ::testing::Test {
protected:
    testkit::TempDir m_dir;
    CLI_Display m_display;
};

TEST_F(TransferLoaderHidTest, StartsAtTheFilesEntryAddressOrTheDefault)
{
    struct Case {
        const char* name;
        std::vector<Bytes> jumpBlocks;
        uint32_t entry;
    };
    // With no jump block, or only a 3-byte one, the jump goes to 0x20000400. Otherwise the first
    // 4-byte block wins, read big-endian, and later ones are ignored.
    const Case cases[] = {
        {"no entry block", {}, 0x20000400},
        {"entry block too short", {Bytes{0x20, 0x00, 0x80}}, 0x20000400},
        {"entry block", {BirdBuilder::be32(0x2000ABCD)}, 0x2000ABCD},
        {"first whole entry block", {Bytes{0x20, 0x00, 0x80}, BirdBuilder::be32(0x20001000),
                                     BirdBuilder::be32(0x20002000)}, 0x20001000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so the Rig plugs a fresh device with its own ROM model and empty
        // records.
        fakehid::reset();
        Rig rig(Wire::Hid);
        BirdBuilder builder;
        builder.loader(0x20000000, pattern(8, 1));
        for (const Bytes& block : c.jumpBlocks)
            builder.block(BirdBuilder::JUMP_ADDRESS, block);
        BirdFile bird(m_dir.write("loader.bird", builder.file()).c_str());
        EXPECT_EQ(_transfer_recovery_loader(m_display, bird, rig.port), aErrNone);
        EXPECT_EQ(rig.rom->jumps(), std::vector<uint32_t>{c.entry});
    }
}

TEST_F(TransferLoaderHidTest, AFileWithoutUsableLoaderIsRefusedBeforeTheChipHearsAnything)
{
    struct Case {
        const char* name;
        BirdBuilder builder;
    };
    std::vector<Case> cases;
    // Loader blocks of 0 to 3 bytes cannot hold an address. So, like a file with no loader block
    // at all, they must give aErrParam before hidapi is even set up or opened.
    for (size_t length = 0; length < 4; ++length)
        cases.push_back({"loader block without address", BirdBuilder()
                                                             .loader(0x20000000, pattern(64, 1))
                                                             .block(BirdBuilder::LOADER, pattern(length, 2))
                                                             .jumpAddress(0x20000000)});
    cases.push_back({"no loader block", BirdBuilder().firmware(0, pattern(64, 1)).jumpAddress(0x20000000)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehid::reset();
        Rig rig(Wire::Hid);
        // Loading refuses an address-less loader block, so the blocks are scanned directly.
        const std::string body = c.builder.body();
        BirdFile bird;
        bird.ScanBlocks(reinterpret_cast<const uint8_t*>(body.data()), static_cast<unsigned>(body.size()));
        EXPECT_EQ(_transfer_recovery_loader(m_display, bird, rig.port), aErrParam);
        EXPECT_EQ(fakehid::initCalls(), 0);
        EXPECT_EQ(fakehid::openCalls(), 0);
        EXPECT_TRUE(rig.rom->commands().empty());
    }
}

// Each case gives aErrNotReady. Only the upper-case "USB" port tries HID, opening once, while
// "usb", a missing path and /dev/null go the serial way. In every case no HID handle stays open.
TEST_F(TransferLoaderHidTest, ATransportThatDoesNotOpenGivesNotReady)
{
    const std::string bird = m_dir.write("loader.bird", BirdBuilder().loader(0x20000000, pattern(8, 1)).file());
    struct Case {
        const char* name;
        bool romPlugged;
        std::string port;
        int hidOpens;
    };
    const Case cases[] = {
        {"no boot-ROM device", false, "USB", 1},
        {"lower-case usb is a serial path", true, "usb", 0},
        {"missing serial port", true, m_dir.file("ttyNone"), 0},
        {"no terminal", true, "/dev/null", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehid::reset();
        // A rig is made only when the ROM device is meant to be plugged, so the first case has no
        // device to find.
        std::unique_ptr<Rig> rig;
        if (c.romPlugged)
            rig = std::make_unique<Rig>(Wire::Hid);
        BirdFile file(bird.c_str());
        EXPECT_EQ(_transfer_recovery_loader(m_display, file, c.port), aErrNotReady);
        EXPECT_EQ(fakehid::openCalls(), c.hidOpens);
        EXPECT_EQ(fakehid::openHandles(), 0);
        if (rig) {
            EXPECT_TRUE(rig->rom->commands().empty());
        }
    }
}

} // namespace
