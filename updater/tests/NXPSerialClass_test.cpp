/*
 * Tests NXPSerialClass, the host side of a serial boot-loader protocol. The first group checks its
 * static helpers: the copy-length table, the sector map, the line wait time, the error texts, and
 * the uuencode/uudecode line format. The second group drives its commands against LpcIspPeer, a
 * simulated chip reached through the peer's slavePath. Every command test first calls Connect and
 * then Sync, and the peer records each line and command so the tests can compare what the chip
 * received. LogCapture keeps the class's log in memory so tests can search for exact log lines.
 * The tests that read answers run twice, once with the loader's echo on and once with it off.
 */
#include "NXPSerialClass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Log.h"
#include "LpcIspPeer.h"

using testkit::LpcIspPeer;

namespace {

using Bytes = std::vector<uint8_t>;

// The same seed always gives the same bytes, so a failing case repeats exactly. Each byte is the
// low 8 bits of one mt19937 draw.
Bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes out(n);
    for (uint8_t& byte : out)
        byte = static_cast<uint8_t>(generator());
    return out;
}

// The class's log lines, all three of its packages, in memory for the test's life.
class LogCapture {
public:
    // The old package mask is saved so the destructor can restore it. open_memstream grows
    // m_buffer as the class writes, and m_size tracks the written length.
    LogCapture()
    {
        m_savedMask = Log::package_bitmask;
        m_out = open_memstream(&m_buffer, &m_size);
        Log::SetOutput(m_out);
        Log::package_bitmask = Log::DEBUG_NXPSerial | Log::DEBUG_NXPSerial_E | Log::DEBUG_NXPSerial_SR;
    }
    // Output is detached before the stream is closed, so no later log line reaches a closed FILE.
    // The buffer is freed only after fclose has finalised it.
    ~LogCapture()
    {
        Log::SetOutput(nullptr);
        Log::package_bitmask = m_savedMask;
        fclose(m_out);
        free(m_buffer);
    }
    // The fflush is required because open_memstream updates m_buffer and m_size only on a flush or
    // a close. Text builds up over the capture's whole life, so tests search it with find instead
    // of comparing all of it.
    std::string text()
    {
        fflush(m_out);
        return std::string(m_buffer, m_size);
    }

private:
    uint32_t m_savedMask = 0;
    FILE* m_out = nullptr;
    char* m_buffer = nullptr;
    size_t m_size = 0;
};

// Counts the recorded peer lines of one kind, for example the Data lines a write sent.
size_t countKind(const std::vector<LpcIspPeer::Line>& lines, LpcIspPeer::Kind kind)
{
    size_t n = 0;
    for (const auto& line : lines)
        n += line.kind == kind ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------
// The pure parts: tables, code texts, the line encoding.

TEST(NXPSerialTables, CopyLengthRoundsUpToACopySize)
{
    // Lengths round up to the next of 256, 512, 1024 and 4096, so 257 gives 512 and 1025 gives
    // 4096. Zero still gives 256. Above 4096 the length comes back unchanged (5000 gives 5000),
    // and that call logs the line checked below.
    struct Case {
        uint32_t length, expected;
    } cases[] = {{0, 256},    {1, 256},     {256, 256},   {257, 512},   {512, 512},
                 {513, 1024}, {1024, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.length), c.expected) << c.length;

    LogCapture log;
    NXPSerialClass::CopyLength(5000);
    EXPECT_NE(log.text().find("Copy length is too large. 5000 > 4096.\n"), std::string::npos);
}

TEST(NXPSerialTables, SectorFromAddressFollowsTheLpc17xxLayout)
{
    // Sectors 0 to 15 are 4 KB each, up to 0xFFFF. From 0x10000 on they are 32 KB each, so 0x7FFFF
    // gives 16 + (0x7FFFF − 0x10000) / 0x8000 = 16 + 13 = 29. Every address from 0x80000 up, even
    // 0xFFFFFFFF, gives 30, which the chip later rejects as INVALID_SECTOR.
    struct Case {
        uint32_t address, sector;
    } cases[] = {{0, 0},        {0xFFF, 0},    {0x1000, 1},   {0xFFFF, 15}, {0x10000, 16},
                 {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
}

TEST(NXPSerialTables, WaitTimeIsTheLineTimePlusOne)
{
    // The time grows with the byte count and falls with the baud: 14 bytes take 61 ms at 2400 but
    // only 2 ms at 115200. Zero bytes still give 1 ms. A baud of 0 gives the same 2 ms as 115200.
    struct Case {
        uint32_t bytes, baud, ms;
    } cases[] = {{14, 115200, 2}, {0, 115200, 1}, {14, 2400, 61}, {4, 230400, 1}, {14, 0, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(c.bytes, c.baud), c.ms) << c.bytes << " at " << c.baud;
}

TEST(NXPSerialTables, ErrorTextOfTheLeadingCode)
{
    // Only the leading code is read, either in decimal or in hex with 0x or 0X, so 19 and 0x13
    // name the same code. A leading zero does not mean octal. Codes of 20 and above, negatives, an
    // empty or non-numeric line, a bare "0x" and a number too large to fit all give "Unknown
    // error".
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {
        {"0\r\n", "CMD_SUCCESS"},
        {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"19", "CODE_READ_PROTECTION_ENABLED"},
        {"0x13\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"0X0F", "CMD_LOCKED"},
        {"010\r\n", "COMPARE_ERROR"}, // decimal, never octal
        {"20", "Unknown error"},
        {"21", "Unknown error"},
        {"-1", "Unknown error"},
        {"", "Unknown error"},
        {"\r\n", "Unknown error"},
        {"OK\r\n", "Unknown error"},
        {"0x", "Unknown error"},
        {"99999999999999999999999", "Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << "[" << c.line << "]";
    EXPECT_STREQ(NXPSerialClass::GetErrorText(nullptr), "Unknown error");
}

TEST(NXPSerialTables, UuencodeWritesGraveAccentsForZeroAndRoundTrips)
{
    // The first character is ' ' plus the byte count, so '#' means 3 and '!' means 1. Four
    // characters follow for each three bytes, with a zero six-bit group written as '`' and not as
    // a space. A single byte is still padded out to a full four-character group.
    struct Case {
        Bytes data;
        const char* line;
    } cases[] = {
        {{'C', 'a', 't'}, "#0V%T"},
        {{0, 0, 0}, "#````"},
        {{0xFF}, "!_P``"},
        {{0x00, 0x10, 0x83}, "#`!\"#"},
    };
    for (const Case& c : cases) {
        // The line comes back null-terminated, and the return value is its length without the
        // terminator.
        char line[NXPSerialClass::UU_LINE_SIZE];
        EXPECT_EQ(NXPSerialClass::uuencode(c.data.data(), c.data.size(), line), strlen(c.line));
        EXPECT_STREQ(line, c.line);
    }

    // Every length a line can carry, with and without the line end after it.
    const Bytes data = randomBytes(NXPSerialClass::MAX_BYTES_PER_LINE, 7);
    // Every count from 1 through MAX_BYTES_PER_LINE encodes to 1 + 4·ceil(n/3) characters, so n =
    // 4 gives 9.
    for (size_t n = 1; n <= data.size(); ++n) {
        char line[NXPSerialClass::UU_LINE_SIZE + 2];
        const size_t length = NXPSerialClass::uuencode(data.data(), n, line);
        EXPECT_EQ(length, 1 + 4 * ((n + 2) / 3));
        for (const char* ending : {"", "\r\n"}) {
            std::string text = std::string(line) + ending;
            // The buffer has eight spare bytes preset to 0xEE, and uudecode is given room for
            // exactly n. A write past the count therefore shows up as a changed back[n].
            Bytes back(n + 8, 0xEE);
            // A trailing CR LF must decode the same as the bare line.
            ASSERT_EQ(NXPSerialClass::uudecode(text.c_str(), back.data(), n), n) << n;
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), back.begin()));
            EXPECT_EQ(back[n], 0xEE) << "wrote past the count";
        }
    }
}

TEST(NXPSerialTables, UudecodeRefusesWhatDoesNotFit)
{
    uint8_t room[64];
    struct Case {
        const char* line;
        size_t room;
    } cases[] = {
        {"#0V%T", 2},  // three bytes, room for two
        {"`", 64},     // a count of zero
        {"#0V", 64},   // shorter than its count says
        {"#0V%\x7F", 64}, // outside the alphabet
        {"", 64},
        {"~0V%T", 64}, // not a count at all
        {"N````````````````````````````````````````````````````````````````", 64}, // 46, above a line's 45
    };
    // A return of 0 is the only failure signal, and none of these cases returns a partial decode.
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::uudecode(c.line, room, c.room), 0u) << "[" << c.line << "]";
}

// ---------------------------------------------------------------------------------
// Against the boot-loader peer.

class NXPSerialPeerTest : public ::testing::Test {
protected:
    // A fatal ASSERT inside a helper only leaves the helper, so the calling test carries on after
    // a failed Connect.
    void connect() { ASSERT_EQ(nxp.Connect(peer.slavePath().c_str(), 115200), aErrNone); }
    // Connect followed by Sync is the order every chip command relies on.
    void connectAndSync()
    {
        connect();
        ASSERT_EQ(nxp.Sync(), aErrNone);
    }

    // Members are destroyed in reverse order, so log outlives nxp and peer and still captures
    // their teardown.
    LogCapture log;
    LpcIspPeer peer;
    NXPSerialClass nxp;
};

// The class picks the first table rate not below the request and logs it as rate(index): 100000
// gives 115200(6) and 0 gives 2400(0). A request above the top rate of 230400 falls back to
// 9600(2). Each round calls Connect again on the same object.
TEST_F(NXPSerialPeerTest, ConnectPicksTheFirstTableRateNotBelowTheRequest)
{
    struct Case {
        uint32_t requested;
        speed_t speed;
        const char* logged; // rate(index)
    } cases[] = {{115200, B115200, "115200(6)"}, {100000, B115200, "115200(6)"}, {0, B2400, "2400(0)"},
                 {9600, B9600, "9600(2)"},       {230400, B230400, "230400(7)"}, {230401, B9600, "9600(2)"}};
    for (const Case& c : cases) {
        ASSERT_EQ(nxp.Connect(peer.slavePath().c_str(), c.requested), aErrNone) << c.requested;
        EXPECT_EQ(peer.hostSpeed(), c.speed) << c.requested;
        const std::string expected =
            "Creating serial connection: [" + peer.slavePath() + "] stream baud:" + c.logged + "\n";
        EXPECT_NE(log.text().find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(nxp.Disconnect(), aErrNone);
}

TEST_F(NXPSerialPeerTest, WithoutAPortEveryCommandFailsQuietly)
{
    // No device can exist below /dev/null, so opening fails with aErrNotFound and an error line. A
    // null path is refused with aErrParam.
    EXPECT_EQ(nxp.Connect("/dev/null/lpc", 115200), aErrNotFound);
    EXPECT_NE(log.text().find("Error Creating Serial [/dev/null/lpc] ==> "), std::string::npos);
    EXPECT_EQ(nxp.Connect(nullptr, 115200), aErrParam);

    // Never opened at all, and opened then closed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        uint8_t data[8] = {};
        uint32_t a = 0, b = 0;
        EXPECT_NE(nxp.Sync(), aErrNone);
        EXPECT_NE(nxp.Unlock(), aErrNone);
        EXPECT_NE(nxp.GetDeviceID(), aErrNone);
        EXPECT_NE(nxp.GetPartNumber(&a), aErrNone);
        EXPECT_NE(nxp.GetBootLoaderVersion(&a, &b), aErrNone);
        // The arguments are valid, so the failure comes from the missing port and not from the
        // argument checks.
        EXPECT_NE(nxp.Write(NXPSerialClass::WRITE_ADDRESS, sizeof data, data), aErrNone);
        EXPECT_NE(nxp.Read(0, sizeof data, data), aErrNone);
        EXPECT_NE(nxp.ExecuteFrom(0), aErrNone);
        connect();
        EXPECT_EQ(nxp.Disconnect(), aErrNone);
    }
    EXPECT_TRUE(peer.commands().empty());
}

TEST_F(NXPSerialPeerTest, SyncHandshakesAndSendsTheCrystalInKilohertz)
{
    // Sync sends "?", answers the chip's reply with "Synchronized", then sends the crystal as
    // 14746 kHz. That is three recorded lines in all.
    connectAndSync();
    EXPECT_TRUE(peer.synchronised());
    EXPECT_EQ(peer.crystalKHz(), 14746u);
    const auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "?");
    EXPECT_EQ(lines[1].text, "Synchronized");
    EXPECT_EQ(lines[2].text, "14746");
}

TEST_F(NXPSerialPeerTest, SyncFailures)
{
    // Each case builds its own chip and host, so no fault carries over into the next case, while
    // the fixture's log collects all of them. A silent chip gives aErrTimeout, and a reply other
    // than OK gives aErrIO. The log escapes CR LF, and after "Synchronized" only the first four
    // characters of the reply are shown.
    struct Case {
        const char* name;
        std::function<void(LpcIspPeer&)> fault;
        aErr expected;
        const char* logged;
    } cases[] = {
        {"silent chip", [](LpcIspPeer& p) { p.setSilent(true); }, aErrTimeout,
         "Did not receive correct response to opening sync command: [Synchronized\\r\\n]. Response: []\n"},
        {"no OK after Synchronized", [](LpcIspPeer& p) { p.setReply("Synchronized", "ERROR\r\n"); }, aErrIO,
         "Did not receive correct response [ERRO] != [OK]\n"},
        {"no OK after the crystal", [](LpcIspPeer& p) { p.setReply("crystal", "1\r\n"); }, aErrIO,
         "Did not receive correct response [1\\r\\n] != [OK]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LpcIspPeer chip;
        c.fault(chip);
        NXPSerialClass host;
        ASSERT_EQ(host.Connect(chip.slavePath().c_str(), 115200), aErrNone);
        EXPECT_EQ(host.Sync(), c.expected);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

TEST_F(NXPSerialPeerTest, SyncToleratesAnOddAutobaudAnswerButLogsIt)
{
    // A different spelling in the reply to "?" is logged, but the handshake goes on and the chip
    // still ends up synchronised.
    peer.setReply("?", "Synchronised\r\n");
    connectAndSync();
    EXPECT_TRUE(peer.synchronised());
    EXPECT_NE(log.text().find("Did not receive correct response [Synchronised\\r\\n]\n"), std::string::npos);
}

// Calls refused by the class itself never reach the chip.
TEST_F(NXPSerialPeerTest, InvalidArgumentsAreRefusedBeforeSending)
{
    // Each case breaks a rule the class checks itself: a reversed sector range, a copy length
    // outside the table, a copy to flash address 0x80, a zero count, counts of 6 and 2, or null
    // data. All of them return aErrParam and nothing reaches the chip.
    connectAndSync();
    const Bytes data(16, 0x5A);
    uint8_t out[16];
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    struct Case {
        const char* name;
        std::function<aErr()> call;
    } cases[] = {
        {"prepare backwards", [&] { return nxp.Prepare(3, 2); }},
        {"erase backwards", [&] { return nxp.Erase(5, 4); }},
        {"copy 2048", [&] { return nxp.CopyToFlash(0, ram, 2048); }},
        {"copy 0", [&] { return nxp.CopyToFlash(0, ram, 0); }},
        {"copy to an unaligned address", [&] { return nxp.CopyToFlash(0x80, ram, 256); }},
        {"write nothing", [&] { return nxp.Write(ram, 0, data.data()); }},
        {"write 6 bytes", [&] { return nxp.Write(ram, 6, data.data()); }},
        {"write from nowhere", [&] { return nxp.Write(ram, 4, nullptr); }},
        {"read nothing", [&] { return nxp.Read(0, 0, out); }},
        {"read 2 bytes", [&] { return nxp.Read(0, 2, out); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), aErrParam) << c.name;
    EXPECT_TRUE(peer.commands().empty());
}

TEST_F(NXPSerialPeerTest, FlashRulesOfTheLoaderComeBackAsParamErrors)
{
    // These rules are enforced by the chip, not the class. Erasing before Unlock gets CMD_LOCKED,
    // erasing an unprepared sector gets SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION, and sector 30
    // gets INVALID_SECTOR. Each returned code becomes aErrParam, and its text is logged.
    connectAndSync();
    EXPECT_EQ(nxp.Erase(0, 0), aErrParam); // locked
    EXPECT_NE(log.text().find("Error response ==>[CMD_LOCKED]\n"), std::string::npos);
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    EXPECT_EQ(nxp.Erase(0, 1), aErrParam); // not prepared
    EXPECT_NE(log.text().find("Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n"), std::string::npos);
    EXPECT_EQ(nxp.Prepare(0, 30), aErrParam); // there is no sector 30
    EXPECT_NE(log.text().find("Error response ==>[INVALID_SECTOR]\n"), std::string::npos);
    ASSERT_EQ(nxp.Prepare(0, 1), aErrNone);
    ASSERT_EQ(nxp.Erase(0, 1), aErrNone);
    // An erase uses up the preparation.
    EXPECT_EQ(nxp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    // The refused commands still appear in the list, because they were sent and the chip answered
    // them. 268439552 is WRITE_ADDRESS printed in decimal.
    EXPECT_EQ(peer.commands(),
              (std::vector<std::string>{"E 0 0", "I 46625", "E 0 1", "P 0 30", "P 0 1", "E 0 1", "C 0 268439552 256"}));
}

// ---------------------------------------------------------------------------------
// Everything that reads an answer, with the loader's echo on and off.

class NXPSerialEchoTest : public NXPSerialPeerTest, public ::testing::WithParamInterface<bool> {
protected:
    // With the parameter true, echo stays on as Sync left it. With it false, echo is switched off
    // before the test body runs, and the peer's own state confirms that the switch took.
    void SetUp() override
    {
        connectAndSync();
        if (!GetParam()) {
            ASSERT_EQ(nxp.SetEcho(false), aErrNone);
            ASSERT_FALSE(peer.echo());
        }
    }

    // A fresh port on the same chip: what a case left unread is gone, and what the
    // host sent last has arrived.
    void reconnect()
    {
        ASSERT_TRUE(peer.waitForQuiet(30, 2000));
        connect();
    }
};

TEST_P(NXPSerialEchoTest, EveryCommandSucceedsAgainstAWillingChip)
{
    // This is the full path in the order an update needs: Unlock, Prepare, Erase, Write into RAM,
    // Prepare again because the erase used up the preparation, CopyToFlash, and finally Read the
    // data back.
    const Bytes data = randomBytes(1024, 11);
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    // The words include 0 and 0xFFFFFFFF, so the full unsigned 32-bit range has to come through
    // the parsing.
    peer.setDeviceId({0x01020304, 0xA0B0C0D0, 0, 0xFFFFFFFF});
    peer.setPartId(0x26113F37);
    peer.setBootCodeVersion(8, 4);

    EXPECT_EQ(nxp.Unlock(), aErrNone);
    EXPECT_TRUE(peer.unlocked());
    EXPECT_EQ(nxp.SetBaudRate(57600), aErrNone);
    EXPECT_EQ(nxp.Prepare(0, 29), aErrNone);
    // Prepare(0, 29) covers sectors 0 through 29 inclusive, which is 30 sectors.
    EXPECT_EQ(peer.prepared().size(), 30u);
    EXPECT_EQ(nxp.Erase(0, 29), aErrNone);
    EXPECT_EQ(nxp.Write(ram, 1024, data.data()), aErrNone);
    EXPECT_EQ(peer.ram(ram, 1024), data);
    EXPECT_EQ(nxp.Prepare(0, 0), aErrNone);
    EXPECT_EQ(nxp.CopyToFlash(0, ram, 1024), aErrNone);
    Bytes back(1024);
    EXPECT_EQ(nxp.Read(0, 1024, back.data()), aErrNone);
    EXPECT_EQ(back, data);

    EXPECT_EQ(nxp.GetDeviceID(), aErrNone);
    EXPECT_EQ(nxp.DeviceID(), (std::array<uint32_t, 4>{0x01020304, 0xA0B0C0D0, 0, 0xFFFFFFFF}));
    uint32_t part = 0, major = 0, minor = 0;
    EXPECT_EQ(nxp.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26113F37u);
    EXPECT_EQ(nxp.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 8u);
    EXPECT_EQ(minor, 4u);
    EXPECT_NE(log.text().find("Device responded with version: 8.4\n"), std::string::npos);

    // Echo is flipped to the other state. The GetDeviceID call that follows succeeds only if the
    // class reads answers according to its own latest echo setting.
    EXPECT_EQ(nxp.SetEcho(!GetParam()), aErrNone);
    EXPECT_EQ(peer.echo(), !GetParam());
    EXPECT_EQ(nxp.GetDeviceID(), aErrNone); // the class follows the switch

    // ExecuteFrom can return before the peer has read the line, so the test waits until the
    // command count has grown by one.
    const size_t sent = peer.commands().size();
    EXPECT_EQ(nxp.ExecuteFrom(0), aErrNone);
    ASSERT_TRUE(peer.waitForCommands(sent + 1, 2000));
    EXPECT_EQ(peer.commands().back(), "G 0 T");
    EXPECT_EQ(peer.startedAt(), std::optional<uint32_t>(0));
}

// Each refusal of the loader is aErrParam, and the log names the code, two-digit codes
// included (a code ending in 0 is not a success).
TEST_P(NXPSerialEchoTest, LoaderReturnCodesBecomeParamErrors)
{
    // The peer answers one command letter with the given code, each call returns aErrParam, and
    // the log names the code's text. Code 10 ends in 0 and is still an error, and code 20 lies
    // outside the table and is logged as Unknown error. Write's log line carries a "Write()"
    // prefix. clearReplies resets the peer before the next case.
    const Bytes data(8, 1);
    uint8_t out[8];
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    struct Case {
        char command;
        int code;
        std::function<aErr()> call;
        const char* logged;
    } cases[] = {
        {'I', 16, [&] { return nxp.Unlock(); }, "Error response ==>[INVALID_CODE]\n"},
        {'A', 12, [&] { return nxp.SetEcho(true); }, "Error response ==>[PARAM_ERROR]\n"},
        {'B', 17, [&] { return nxp.SetBaudRate(1234); }, "Error response ==>[INVALID_BAUD_RATE]\n"},
        {'P', 7, [&] { return nxp.Prepare(0, 1); }, "Error response ==>[INVALID_SECTOR]\n"},
        {'E', 9, [&] { return nxp.Erase(0, 1); }, "Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n"},
        {'C', 10, [&] { return nxp.CopyToFlash(0, ram, 256); }, "Error response ==>[COMPARE_ERROR]\n"},
        {'C', 15, [&] { return nxp.CopyToFlash(0, ram, 256); }, "Error response ==>[CMD_LOCKED]\n"},
        {'W', 14, [&] { return nxp.Write(ram, 8, data.data()); }, "Write() Error response ==>[ADDR_NOT_MAPPED]\n"},
        {'R', 13, [&] { return nxp.Read(0, 8, out); }, "Error response ==>[ADDR_ERROR]\n"},
        {'R', 20, [&] { return nxp.Read(0, 8, out); }, "Error response ==>[Unknown error]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.command) + " " + std::to_string(c.code));
        peer.setCommandError(c.command, c.code);
        EXPECT_EQ(c.call(), aErrParam);
        EXPECT_NE(log.text().find(c.logged), std::string::npos);
        peer.clearReplies();
    }
    // The refused echo switch left the class's idea of the echo alone.
    EXPECT_EQ(nxp.GetDeviceID(), aErrNone);
}

TEST_P(NXPSerialEchoTest, ASilentChipTimesOutPromptly)
{
    // With no reply at all, Unlock and Prepare each end with aErrTimeout, and the chip never
    // becomes unlocked.
    peer.setSilent(true);
    EXPECT_EQ(nxp.Unlock(), aErrTimeout);
    EXPECT_EQ(nxp.Prepare(0, 1), aErrTimeout);
    EXPECT_FALSE(peer.unlocked());
}

TEST_P(NXPSerialEchoTest, WriteSendsTwentyLinesPerChecksum)
{
    // A block holds up to 20 data lines of 45 bytes, which is 900 bytes, followed by a checksum.
    // 904 is 900 plus one line of 4 bytes. 1024 is 900 plus 45, 45 and 34. 4096 is 4·900 + 496,
    // where 496 is 11·45 + 1, so the last block has 12 lines and its last line carries 1 byte.
    struct Case {
        uint32_t count;
        std::vector<size_t> linesPerChecksum;
        size_t lastLineBytes;
    } cases[] = {
        {4, {1}, 4},
        {900, {20}, 45},
        {904, {20, 1}, 4},
        {1024, {20, 3}, 34},
        {4096, {20, 20, 20, 20, 12}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // Lines pile up on the shared peer across cases, so only those after `before` belong to
        // this write.
        const size_t before = peer.lines().size();
        const Bytes data = randomBytes(c.count, c.count);
        ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, c.count, data.data()), aErrNone);
        EXPECT_EQ(peer.ram(NXPSerialClass::WRITE_ADDRESS, c.count), data);

        const auto all = peer.lines();
        std::vector<LpcIspPeer::Line> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().text, "W 268439552 " + std::to_string(c.count));
        std::vector<size_t> groups;
        size_t run = 0;
        std::string lastData;
        // The loop starts at 1 to skip the W command line. It counts data lines up to each
        // checksum line and keeps the last data line, whose first character minus ' ' is its byte
        // count.
        for (size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].kind == LpcIspPeer::Kind::Data) {
                ++run;
                lastData = lines[i].text;
            } else if (lines[i].kind == LpcIspPeer::Kind::Checksum) {
                groups.push_back(run);
                run = 0;
            }
        }
        EXPECT_EQ(groups, c.linesPerChecksum);
        ASSERT_FALSE(lastData.empty());
        EXPECT_EQ(static_cast<size_t>(lastData[0] - ' '), c.lastLineBytes);
    }
    EXPECT_EQ(peer.resendsSent(), 0);
}

TEST_P(NXPSerialEchoTest, WriteResendsFromTheLastAcknowledgedChecksum)
{
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    // The data-line counts are for a 904-byte write. Noise in the first block resends it: 20 + 20
    // + 1 = 41. A corrupted final line resends only the second block: 20 + 1 + 1 = 22. Two RESENDs
    // of the first block give 20·3 + 1 = 61. A third RESEND ends the write with aErrTimeout after
    // 60 lines, before the last block is sent, and so does noise on every line. An unknown
    // checksum answer stops the write with aErrIO after 20 lines, with no resend.
    struct Case {
        const char* name;
        std::function<void(LpcIspPeer&)> fault;
        aErr expected;
        int resends;
        size_t dataLines; // of the 904-byte write: 20 + 1 without faults
        const char* logged;
    } cases[] = {
        {"noise in the first block", [](LpcIspPeer& p) { p.corruptDataLines(1); }, aErrNone, 1, 41,
         "Write() valid transfer of 904 of 904 (100%) bytes\n"},
        {"noise in the last line", [](LpcIspPeer& p) { p.corruptDataLines(1, 20); }, aErrNone, 1, 22,
         "Write() valid transfer of 904 of 904 (100%) bytes\n"},
        {"two RESENDs", [](LpcIspPeer& p) { p.resendChecksums(2); }, aErrNone, 2, 61, "Write() Checksum: "},
        {"three RESENDs", [](LpcIspPeer& p) { p.resendChecksums(3); }, aErrTimeout, 3, 60,
         "Write() exceeded retries\n"},
        {"noise in every line", [](LpcIspPeer& p) { p.corruptDataLines(1000); }, aErrTimeout, 3, 60,
         "Write() exceeded retries\n"},
        {"garbage for a checksum answer", [](LpcIspPeer& p) { p.setReply("checksum", "OKAY\r\n"); }, aErrIO, 0, 20,
         "Write() unexpected response [OKAY\\r\\n]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LpcIspPeer chip;
        c.fault(chip);
        NXPSerialClass host;
        ASSERT_EQ(host.Connect(chip.slavePath().c_str(), 115200), aErrNone);
        ASSERT_EQ(host.Sync(), aErrNone);
        // Echo is switched off here because each case has a fresh host, and SetUp only changed the
        // fixture's nxp.
        if (!GetParam()) {
            ASSERT_EQ(host.SetEcho(false), aErrNone);
        }
        const Bytes data = randomBytes(904, 3);
        EXPECT_EQ(host.Write(ram, 904, data.data()), c.expected);
        EXPECT_EQ(chip.resendsSent(), c.resends);
        EXPECT_EQ(countKind(chip.lines(), LpcIspPeer::Kind::Data), c.dataLines);
        if (c.expected == aErrNone) {
            EXPECT_EQ(chip.ram(ram, 904), data);
        }
        EXPECT_NE(log.text().find(c.logged), std::string::npos);
    }
}

TEST_P(NXPSerialEchoTest, ReadChecksEveryBlockAndAsksForItAgain)
{
    const Bytes image = randomBytes(1024, 5);
    peer.setFlash(0x2000, image);
    struct Case {
        int badSums;
        aErr expected;
        size_t resends;
    } cases[] = {{0, aErrNone, 0}, {1, aErrNone, 1}, {2, aErrNone, 2}, {3, aErrTimeout, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badSums);
        reconnect();
        const size_t before = peer.lines().size();
        peer.corruptReadChecksums(c.badSums);
        Bytes back(1024, 0);
        EXPECT_EQ(nxp.Read(0x2000, 1024, back.data()), c.expected);
        if (c.expected == aErrNone) {
            EXPECT_EQ(back, image);
        }
        const auto all = peer.lines();
        size_t resends = 0;
        // Only Reply lines with the text RESEND that come after this case's starting point are
        // counted.
        for (size_t i = before; i < all.size(); ++i)
            resends += all[i].kind == LpcIspPeer::Kind::Reply && all[i].text == "RESEND" ? 1 : 0;
        EXPECT_EQ(resends, c.resends);
    }
}

TEST_P(NXPSerialEchoTest, DeviceIdNeedsASuccessCodeAndFourNumbers)
{
    peer.setDeviceId({0x12345678, 0x9ABCDEF0, 0x0F0F0F0F, 0x80000001});
    ASSERT_EQ(nxp.GetDeviceID(), aErrNone);
    const std::array<uint32_t, 4> known = {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F, 0x80000001};
    ASSERT_EQ(nxp.DeviceID(), known);

    // The 300-digit word is longer than any read buffer, and it must fail with aErrIO rather than
    // be cut down into a number.
    const std::string longLine = "0\r\n1\r\n2\r\n3\r\n" + std::string(300, '4') + "\r\n";
    struct Case {
        const char* name;
        const char* reply; // null: the chip stays silent
    } failures[] = {
        {"silent chip", nullptr},
        {"error code", "1\r\n"},
        {"two-digit code ending in 0", "10\r\n1\r\n2\r\n3\r\n4\r\n"},
        {"no code line end", "0"},
        {"three words", "0\r\n1\r\n2\r\n3\r\n"},
        {"a word with letters", "0\r\n1\r\n2\r\n3x\r\n4\r\n"},
        {"an empty word", "0\r\n1\r\n\r\n3\r\n4\r\n"},
        {"a negative word", "0\r\n1\r\n2\r\n-3\r\n4\r\n"},
        {"a word above 32 bits", "0\r\n1\r\n2\r\n4294967296\r\n4\r\n"},
        {"a line longer than any buffer", longLine.c_str()},
    };
    // Each failure returns aErrIO and leaves DeviceID holding the last good four values. A
    // two-digit code ending in 0 is refused like any other error code.
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        reconnect();
        if (c.reply == nullptr)
            peer.setSilent(true);
        else
            peer.setReply("N", c.reply);
        EXPECT_EQ(nxp.GetDeviceID(), aErrIO);
        EXPECT_EQ(nxp.DeviceID(), known);
        peer.setSilent(false);
        peer.clearReplies();
    }

    // Numbers come in any base strtoul takes by prefix.
    reconnect();
    // Here the words are read with base detection, so 0x10 gives 16 and 017 gives 15 in octal.
    // GetErrorText, by contrast, reads 010 as decimal.
    peer.setReply("N", "0\r\n0x10\r\n4294967295\r\n0\r\n017\r\n");
    ASSERT_EQ(nxp.GetDeviceID(), aErrNone);
    EXPECT_EQ(nxp.DeviceID(), (std::array<uint32_t, 4>{16, 0xFFFFFFFF, 0, 15}));
}

TEST_P(NXPSerialEchoTest, PartNumberAndVersionNeedNumbersToo)
{
    // The outputs start at 7 so the test can check that failed calls leave them untouched. The
    // part number must be numeric, and the version needs two numbers after the code while only one
    // is given.
    uint32_t part = 7, major = 7, minor = 7;
    peer.setReply("J", "0\r\nLPC1768\r\n");
    EXPECT_EQ(nxp.GetPartNumber(&part), aErrIO);
    reconnect();
    peer.setReply("K", "0\r\n4\r\n");
    EXPECT_EQ(nxp.GetBootLoaderVersion(&major, &minor), aErrIO);
    EXPECT_EQ(part, 7u);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 7u);
}

// The two instances of each test are named with On or Off, after their echo setting.
INSTANTIATE_TEST_SUITE_P(Echo, NXPSerialEchoTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "On" : "Off"; });

// ---------------------------------------------------------------------------------
// A whole image through RAM into flash, the way a recovery does it.

TEST_F(NXPSerialPeerTest, ProgramsAnImageIntoFlashByteForByte)
{
    // Over the 4 KB / 32 KB sector boundary, ending in a short piece.
    const uint32_t base = 0xF000;
    // 8492 bytes starting at 0xF000. The first 4096-byte piece fills sector 15, and the next two
    // land in the 32 KB sector 16, the last of them only 300 bytes long.
    Bytes image = randomBytes(2 * 4096 + 300, 21);
    // Presetting flash to 0x00 means a missed erase would leave zeros where 0xFF is expected.
    peer.setFlash(0, Bytes(LpcIspPeer::kFlashSize, 0x00)); // nothing survives without an erase
    connectAndSync();

    ASSERT_EQ(nxp.Unlock(), aErrNone);
    ASSERT_EQ(nxp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(nxp.Erase(0, 29), aErrNone);
    // The transfers run with echo off, and echo is turned back on before ExecuteFrom, which the "A
    // 0" and "A 1" commands show.
    ASSERT_EQ(nxp.SetEcho(false), aErrNone);
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    for (uint32_t done = 0; done < image.size();) {
        const uint32_t piece = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - done);
        // The final 300-byte piece rounds up to a 512-byte copy.
        const uint32_t copy = NXPSerialClass::CopyLength(piece);
        // The copy may be wider than the piece: fill the rest as erased flash.
        Bytes staged(copy, 0xFF);
        std::copy(image.begin() + done, image.begin() + done + piece, staged.begin());
        ASSERT_EQ(nxp.Write(ram, copy, staged.data()), aErrNone);
        const uint32_t address = base + done;
        // A Prepare covering the first through the last sector of the piece comes before every
        // copy, so sector 16 is prepared twice.
        ASSERT_EQ(nxp.Prepare(NXPSerialClass::SectorFromAddress(address),
                              NXPSerialClass::SectorFromAddress(address + piece - 1)),
                  aErrNone);
        ASSERT_EQ(nxp.CopyToFlash(address, ram, copy), aErrNone);
        done += piece;
    }
    ASSERT_EQ(nxp.SetEcho(true), aErrNone);
    ASSERT_EQ(nxp.ExecuteFrom(0), aErrNone);
    // 15 is the length of the expected command list, so waiting for it makes sure the G command
    // has arrived.
    ASSERT_TRUE(peer.waitForCommands(15, 2000));

    const Bytes flash = peer.flash();
    // All of flash is expected to be 0xFF except the image. So the 212 padding bytes of the last
    // 512-byte copy must also read as erased.
    Bytes expected(LpcIspPeer::kFlashSize, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + base);
    EXPECT_TRUE(flash == expected);
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{
                                   "I 46625", "P 0 29", "E 0 29", "A 0",
                                   "W 268439552 4096", "P 15 15", "C 61440 268439552 4096",
                                   "W 268439552 4096", "P 16 16", "C 65536 268439552 4096",
                                   "W 268439552 512", "P 16 16", "C 69632 268439552 512",
                                   "A 1", "G 0 T"}));
}

} // namespace
