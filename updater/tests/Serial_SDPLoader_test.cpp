// The serial transport on ptys: the line it sets up, the paths it refuses (and that it
// leaves no descriptor behind, nor closes one it never opened), commands going out
// without their report ID, the bounded retries of a write nobody takes and the at-once
// failure of a write to a hung-up line, reads that wait and then take what is there (at
// most 4 KiB), and which replies yield a word.
#include "Serial_SDPLoader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "SDPLoaderSupport.h"
#include "TempDir.h"

namespace {

using sdptest::BarePty;
using sdptest::Bytes;
using Clock = std::chrono::steady_clock;

// The settle time is zeroed and the pty is required to have opened before each test, and the
// settle time is restored afterwards.
class SerialSdpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedSettle = Serial_SDPLoader::testOnlySettleTime;
        Serial_SDPLoader::testOnlySettleTime = std::chrono::milliseconds(0);
        ASSERT_TRUE(m_pty.ok());
    }
    void TearDown() override { Serial_SDPLoader::testOnlySettleTime = m_savedSettle; }

    BarePty m_pty;

private:
    std::chrono::milliseconds m_savedSettle{};
};

// The count includes ".", ".." and the descriptor opendir itself holds. That offset is the same on
// every call, so comparing a before count with an after count still works.
int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Bytes already waiting on the line must be dropped by init. A second open of the slave sees the
// settings init made, because the settings belong to the terminal and not to one descriptor: raw,
// 115200 baud both ways, 8 data bits, no parity, one stop bit, no hardware flow control, receiver
// on and modem lines ignored.
TEST_F(SerialSdpTest, InitSetsUpARaw115200LineAndDropsWhatCameBefore)
{
    const uint8_t stale[] = {0x12, 0x34, 0x34, 0x12};
    ASSERT_EQ(write(m_pty.master(), stale, sizeof stale), static_cast<ssize_t>(sizeof stale));
    Serial_SDPLoader loader(m_pty.path());
    ASSERT_TRUE(loader.init());

    const int probe = open(m_pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    termios mode{};
    ASSERT_EQ(tcgetattr(probe, &mode), 0);
    close(probe);
    EXPECT_EQ(cfgetispeed(&mode), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&mode), static_cast<speed_t>(B115200));
    EXPECT_EQ(mode.c_iflag, 0u);
    EXPECT_EQ(mode.c_oflag, 0u);
    EXPECT_EQ(mode.c_lflag, 0u);
    EXPECT_EQ(mode.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));

    Bytes out;
    EXPECT_EQ(loader.readData(out, 20), 0) << "input from before the open is flushed";
}

// A character device that is not a terminal, a plain file, a directory, a missing path and a path
// below a file are each refused. Every one must leave the descriptor count unchanged, both after
// the failed init and after destruction, and later writes and reads return -1.
TEST_F(SerialSdpTest, RefusesWhatIsNoTerminalAndLeavesNoDescriptorOpen)
{
    testkit::TempDir dir;
    const std::string plainFile = dir.write("plain", "not a line");
    const std::string cases[] = {"/dev/null", plainFile, dir.path(), dir.file("missing"), plainFile + "/below"};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const int before = openDescriptors();
        {
            Serial_SDPLoader loader(path);
            EXPECT_FALSE(loader.init());
            EXPECT_EQ(openDescriptors(), before);
            Bytes out;
            EXPECT_EQ(loader.writeData(Bytes{1, 5, 5}), -1);
            EXPECT_EQ(loader.readData(out, 0), -1);
        }
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(SerialSdpTest, NeverClosesADescriptorItDidNotOpen)
{
    // Descriptor 0 must be open for the check to mean anything.
    int extra = -1;
    // If descriptor 0 is free, the open takes it, because POSIX hands out the lowest free number.
    // It is closed again at the end only in that case.
    if (fcntl(0, F_GETFD) == -1)
        extra = open("/dev/null", O_RDONLY);
    ASSERT_NE(fcntl(0, F_GETFD), -1);
    { Serial_SDPLoader unopened(m_pty.path()); }
    {
        Serial_SDPLoader refused("/dev/null");
        EXPECT_FALSE(refused.init());
    }
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
    if (extra == 0)
        close(extra);
}

// Report ID 2 is dropped, so 200000 of the 200001 bytes go out. The master is drained on a second
// thread, with a 10 s limit, so that the write can finish.
TEST_F(SerialSdpTest, WriteSendsEverythingButTheReportId)
{
    Serial_SDPLoader loader(m_pty.path());
    ASSERT_TRUE(loader.init());
    // Larger than the line buffers, so the write has to wait for room while the
    // other side drains.
    Bytes report(200001);
    report[0] = 2;
    for (size_t i = 1; i < report.size(); ++i)
        report[i] = static_cast<uint8_t>(i * 7);
    Bytes received;
    std::thread reader([&] { received = m_pty.drain(report.size() - 1, 10000); });
    EXPECT_EQ(loader.writeData(report), static_cast<ssize_t>(report.size() - 1));
    reader.join();
    EXPECT_EQ(received, Bytes(report.begin() + 1, report.end()));
}

// A 1 MiB write that nobody reads must fail with -1, taking at least 2 s but less than 8 s.
TEST_F(SerialSdpTest, AWriteNobodyTakesGivesUpAfterBoundedRetries)
{
    Serial_SDPLoader loader(m_pty.path());
    ASSERT_TRUE(loader.init());
    const Bytes report(1 << 20, 0x55);
    const auto start = Clock::now();
    EXPECT_EQ(loader.writeData(report), -1);
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, 2000) << "gave up before its retries were spent";
    EXPECT_LT(elapsed, 8000);
}

TEST_F(SerialSdpTest, AWriteToAHungUpLineFailsAtOnce)
{
    Serial_SDPLoader loader(m_pty.path());
    ASSERT_TRUE(loader.init());
    // Closing the master hangs up the line, and the write must then fail in under 500 ms.
    m_pty.closeMaster();
    const auto start = Clock::now();
    EXPECT_EQ(loader.writeData(Bytes(17, 1)), -1);
    EXPECT_LT(msSince(start), 500);
}

// The reply arrives about 20 ms in. readData still waits the full 150 ms, then appends everything
// after the caller's 0xAA. A following read with a 0 ms wait finds nothing and returns 0.
TEST_F(SerialSdpTest, ReadWaitsThenTakesWhatIsThere)
{
    Serial_SDPLoader loader(m_pty.path());
    ASSERT_TRUE(loader.init());
    const Bytes reply = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    std::thread late([&] {
        usleep(20000);
        (void)!write(m_pty.master(), reply.data(), reply.size());
    });
    Bytes out = {0xAA};
    const auto start = Clock::now();
    const ssize_t n = loader.readData(out, 150);
    late.join();
    EXPECT_GE(msSince(start), 150);
    EXPECT_EQ(n, static_cast<ssize_t>(reply.size()));
    Bytes expected = {0xAA};
    expected.insert(expected.end(), reply.begin(), reply.end());
    EXPECT_EQ(out, expected) << "appended to what the caller had";
    EXPECT_EQ(loader.readData(out, 0), 0);
}

// The talker keeps writing until all 12000 bytes are in. The first read returns at most
// MAX_READ_BYTES, and up to 50 further 10 ms reads must gather the rest intact and in order.
TEST_F(SerialSdpTest, OneReadTakesAtMost4KiB)
{
    Serial_SDPLoader loader(m_pty.path());
    ASSERT_TRUE(loader.init());
    Bytes flood(12000);
    for (size_t i = 0; i < flood.size(); ++i)
        flood[i] = static_cast<uint8_t>(i);
    std::thread talker([&] {
        size_t sent = 0;
        for (int round = 0; sent < flood.size() && round < 2000; ++round) {
            const ssize_t n = write(m_pty.master(), flood.data() + sent, flood.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                usleep(1000);
        }
    });
    Bytes out;
    const ssize_t first = loader.readData(out, 100);
    EXPECT_LE(first, static_cast<ssize_t>(SDPLoader_Interface::MAX_READ_BYTES));
    EXPECT_GT(first, 0);
    // The rest is still there for the next reads, nothing lost.
    for (int i = 0; i < 50 && out.size() < flood.size(); ++i)
        loader.readData(out, 10);
    talker.join();
    EXPECT_EQ(out, flood);
}

// A reply is 4 status bytes followed by little-endian words, so word i needs 4 + 4 * (i + 1)
// bytes: 12 bytes for word 1, and 11 is refused. Index 16 is refused even with 200 bytes. No init
// is needed for this.
TEST_F(SerialSdpTest, AWordNeedsTheStatusAndTheWholeWord)
{
    // The security state, then the words 0x03020100, 0x07060504, ...
    Bytes reply = {0x56, 0x78, 0x78, 0x56};
    for (int i = 0; i < 64; ++i)
        reply.push_back(static_cast<uint8_t>(i));

    struct Case {
        const char* name;
        size_t size;
        unsigned index;
        bool accepted;
        uint32_t word;
    };
    const Case cases[] = {
        {"status and one word", 8, 0, true, 0x03020100},
        {"one byte short", 7, 0, false, 0},
        {"second word", 12, 1, true, 0x07060504},
        {"second word cut", 11, 1, false, 0},
        {"last word", 68, 15, true, 0x3F3E3D3C},
        {"index past the limit", 200, 16, false, 0},
        {"longer than needed", 68, 0, true, 0x03020100},
    };
    Serial_SDPLoader loader(m_pty.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = reply;
        bytes.resize(c.size, 0x40);
        uint32_t value = 0;
        EXPECT_EQ(loader.getDataFromBuffer(bytes, c.index, value), c.accepted);
        EXPECT_EQ(value, c.word);
    }
    // The value is not cleared first: 0xA0000000 ORed with 0x03020100 gives 0xA3020100.
    uint32_t value = 0xA0000000;
    ASSERT_TRUE(loader.getDataFromBuffer(Bytes(reply.begin(), reply.begin() + 8), 0, value));
    EXPECT_EQ(value, 0xA3020100u) << "the word is ORed into the value";
}

} // namespace
