/*
 * Tests the serial-port stream against a pseudo-terminal, whose slave path is opened as the port
 * while the master plays the far device. A pty keeps only part of a termios request, so a
 * process-wide tcsetattr interposer records what the stream asked for. The cflag bits are checked
 * from that record and the rest from the port itself. The cases cover line settings per baud index
 * and framing, and bad arguments or paths that leave the port untouched. They also cover raw
 * two-way data, paced idle reads, discarded stale input, settings restored on destroy, hang-up and
 * a write the port stops taking.
 */
#include "aError.h"
#include "aStream.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A pty keeps only some line settings (it always reports 8 data bits and no parity),
// so the settings the stream asks for are also seen on their way to the terminal.
std::mutex gAppliedLock;
// Copy of the most recent settings passed to tcsetattr anywhere in the process, Pty::setSettings
// included; written and read only under gAppliedLock.
termios gApplied{};

termios lastApplied()
{
    // Copying under the lock means a caller never sees a termios half overwritten by a concurrent
    // tcsetattr.
    std::lock_guard<std::mutex> hold(gAppliedLock);
    return gApplied;
}

}  // namespace

// Defining tcsetattr here takes the place of the C library's for every caller in the program, the
// stream included. It records the settings, then forwards to the next definition that dlsym finds
// with RTLD_NEXT, so the port is still really configured.
extern "C" int tcsetattr(int fd, int action, const termios* settings)
{
    using Real = int (*)(int, int, const termios*);
    // Looked up once on first use; initialisation of a function-local static is thread-safe in
    // C++.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (settings != nullptr) {
        std::lock_guard<std::mutex> hold(gAppliedLock);
        gApplied = *settings;
    }
    return real(fd, action, settings);
}

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A pseudo-terminal: the slave path stands in for the serial port, the master is the
// device at the far end of the cable.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. On any
        // failure the test is marked failed and path() gives an empty string, because name starts
        // zeroed.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pty";
        }
        m_slave = name;
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const char* path() const { return m_slave.c_str(); }
    int master() const { return m_master; }
    // Closing the master hangs up the slave side, which HangUpIsAnError relies on. A second call
    // does nothing, because m_master is -1 after the first.
    void closeMaster()
    {
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

    // The port's settings as anyone opening it sees them.
    termios settings() const
    {
        termios t{};
        const int fd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
        return t;
    }
    void setSettings(const termios& t) const
    {
        const int fd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // This call also passes through the interposer, so it overwrites gApplied.
        EXPECT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        ::close(fd);
    }

    // What the far end receives within timeoutMs, up to count bytes.
    std::string receive(size_t count, int timeoutMs = 2000) const
    {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < count && msSince(start) < timeoutMs) {
            pollfd wait{m_master, POLLIN, 0};
            // Polls in 20 ms slices so the overall timeout is checked again even while nothing
            // arrives.
            if (::poll(&wait, 1, 20) != 1) {
                continue;
            }
            char buf[256];
            // Never asks for more than is still missing, so bytes beyond count stay unread for a
            // later call.
            const ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - got.size()));
            // End of file or an error, as after the slave closes, ends the wait early.
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

// Settings that differ from everything the stream applies, to tell whether it touched them.
termios distinctive(termios t)
{
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CREAD | CS8 | HUPCL;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    return t;
}

// Compares only the fields the stream is expected to set: output speed alone of the two speeds,
// and VMIN and VTIME alone of the control characters.
void expectSame(const termios& actual, const termios& expected)
{
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
}

class aStreamSerialTest : public testing::Test {
protected:
    // Per the cases below, index 6 is 115200 baud. Parity, seven bits and two stop bits are all
    // off.
    void open(int32_t baudIndex = 6)
    {
        ASSERT_EQ(aStream_CreateSerial(pty.path(), baudIndex, 0, 0, 0, &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override
    {
        if (stream != nullptr) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }

    Pty pty;
    aStream stream = nullptr;
};

TEST_F(aStreamSerialTest, OpenAppliesTheRequestedLineSettings)
{
    const struct {
        const char* label;
        int32_t baud;
        int32_t parity;
        int32_t sevenBits;
        int32_t twoStopBits;
        speed_t speed;
        tcflag_t cflagSet;
        tcflag_t iflagSet;
    } cases[] = {
        {"8N1 at 2400", 0, 0, 0, 0, B2400, CS8, 0},
        {"8N1 at 230400", 7, 0, 0, 0, B230400, CS8, 0},
        {"7E1 at 9600", 2, 1, 1, 0, B9600, CS7 | PARENB, INPCK | IGNPAR},
        {"8O2 at 115200", 6, 3, 0, 1, B115200, CS8 | PARENB | PARODD | CSTOPB, INPCK | IGNPAR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        aStream s = nullptr;
        ASSERT_EQ(aStream_CreateSerial(pty.path(), c.baud, c.parity, c.sevenBits, c.twoStopBits, &s), aErrNone);
        // The requested cflag is read from the interposer's record, since the pty reports neither
        // the asked character size nor the parity.
        const termios asked = lastApplied();
        // CRTSCTS is inside the mask, so hardware flow control must never be requested, while
        // CREAD and CLOCAL always must be.
        EXPECT_EQ(asked.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS),
                  c.cflagSet | CREAD | CLOCAL);
        const termios t = pty.settings();
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // On the port itself only the bits a pty keeps are compared; CSIZE and PARENB are left
        // out.
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS), (c.cflagSet & (PARODD | CSTOPB)) | CREAD | CLOCAL);
        // IGNBRK is always set, and INPCK with IGNPAR join it when parity is on. Output and local
        // processing are off, and VMIN and VTIME are zero so a read returns at once with whatever
        // is there.
        EXPECT_EQ(t.c_iflag, IGNBRK | c.iflagSet);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST_F(aStreamSerialTest, BadArgumentsAndMissingPortsOpenNothing)
{
    testkit::TempDir tmp;
    const std::string regular = tmp.write("plain", "x");
    const std::string underFile = regular + "/tty";
    // 1101 characters, which creation rejects with aErrResource.
    const std::string tooLong = "/" + std::string(1100, 'p');
    // Distinctive settings go on first, so the final expectSame shows that no failing case touched
    // the port.
    const termios before = distinctive(pty.settings());
    pty.setSettings(before);

    const struct {
        const char* label;
        const char* path;
        int32_t baud;
        int32_t sevenBits;
        int32_t twoStopBits;
        bool nullOut;
        aErr result;
    } cases[] = {
        {"seven bits 2", pty.path(), 6, 2, 0, false, aErrResource},
        {"seven bits -1", pty.path(), 6, -1, 0, false, aErrResource},
        {"two stop bits 2", pty.path(), 6, 0, 2, false, aErrResource},
        {"no out pointer", pty.path(), 6, 0, 0, true, aErrResource},
        {"no path", nullptr, 6, 0, 0, false, aErrResource},
        {"baud index 8", pty.path(), 8, 0, 0, false, aErrRange},
        {"baud index 9", pty.path(), 9, 0, 0, false, aErrRange},
        {"baud index -1", pty.path(), -1, 0, 0, false, aErrRange},
        {"path too long to hold", tooLong.c_str(), 6, 0, 0, false, aErrResource},
        {"no such device", "/dev/nonexistent-serial-port", 6, 0, 0, false, aErrNotFound},
        {"path under a regular file", underFile.c_str(), 6, 0, 0, false, aErrNotFound},
        {"not a terminal", regular.c_str(), 6, 0, 0, false, aErrIO},
        {"a directory", tmp.path().c_str(), 6, 0, 0, false, aErrIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        aStream s = reinterpret_cast<aStream>(&s);
        EXPECT_EQ(aStream_CreateSerial(c.path, c.baud, 0, c.sevenBits, c.twoStopBits, c.nullOut ? nullptr : &s),
                  c.result);
        if (!c.nullOut) {
            EXPECT_EQ(s, nullptr);
        }
    }
    expectSame(pty.settings(), before);
}

TEST_F(aStreamSerialTest, BytesFlowBothWays)
{
    open();
    ASSERT_EQ(::write(pty.master(), "abc\n", 4), 4);
    std::string in;
    const auto start = Clock::now();
    // aStream_Read may return aErrNotReady before the bytes cross the pty, so it is retried within
    // a 2 s limit.
    while (in.size() < 4 && msSince(start) < 2000) {
        char byte = 0;
        if (aStream_Read(stream, &byte, 1) == aErrNone) {
            in += byte;
        }
    }
    EXPECT_EQ(in, "abc\n");  // raw: no line editing or translation

    EXPECT_EQ(aStream_Write(stream, "hello\n", 6), aErrNone);
    EXPECT_EQ(aStream_Write(stream, "!", 1), aErrNone);
    EXPECT_EQ(pty.receive(7), "hello\n!");
}

TEST_F(aStreamSerialTest, IdleGetWaitsBrieflyInsteadOfSpinning)
{
    open();
    char byte = 0;
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    }
    const long elapsed = msSince(start);
    // Each of the four empty reads must take at least 40 ms, so an idle reader waits rather than
    // returning at once.
    EXPECT_GE(elapsed, 4 * 40);
    EXPECT_LT(elapsed, 2000);
}

TEST_F(aStreamSerialTest, InputWaitingAtOpenIsDiscarded)
{
    // Bytes written before the stream opens wait in the slave's input queue; opening must drop
    // them, so the first read finds nothing.
    ASSERT_EQ(::write(pty.master(), "stale", 5), 5);
    open();
    char byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
}

TEST_F(aStreamSerialTest, DestroyRestoresTheSettingsFoundAtOpen)
{
    const termios before = distinctive(pty.settings());
    pty.setSettings(before);
    // The port stays open elsewhere, so its settings outlive the stream's descriptor.
    const int keeper = ::open(pty.path(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    // Index 7 is 230400 baud, unlike the 1200 of the distinctive settings, so the change shows
    // while the stream is open.
    open(7);
    const termios during = pty.settings();
    EXPECT_NE(cfgetospeed(&during), cfgetospeed(&before));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    expectSame(pty.settings(), before);
    ::close(keeper);
}

TEST_F(aStreamSerialTest, HangUpIsAnError)
{
    open();
    pty.closeMaster();
    char byte = 0;
    // With the master gone, a read and a write both give aErrIO, not aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrIO);
    EXPECT_EQ(aStream_Write(stream, "xy", 2), aErrIO);
}

TEST_F(aStreamSerialTest, WriteThatThePortStopsTakingEnds)
{
    open();
    // The far end never reads: the port's buffers fill and it takes no more.
    const std::string block(1 << 20, 'w');
    const auto start = Clock::now();
    EXPECT_EQ(aStream_Write(stream, block.data(), block.size()), aErrIO);
    const long elapsed = msSince(start);
    // The write must keep trying for at least 900 ms before giving up with aErrIO, yet end within
    // 6 s.
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 6000);
}

}  // namespace
