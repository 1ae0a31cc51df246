// Serial-port streams over a pty whose slave is the port ("pts/N" under /dev) and whose master
// plays the device: the settings the port is given and gets back, what is discarded on
// opening, the bytes both ways and the answers of a port that fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "PtyDevice.h"
#include "aStreamBuffer.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"
#include "aStreamSerial.h"

namespace {

using testkit::fw::expectForeignContextRefused;
using testkit::fw::expectFromDevice;
using testkit::fw::expectRefused;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::PtyDevice;
using testkit::fw::Refusal;
using testkit::fw::refusalOf;
using testkit::fw::runUnprivileged;

using Clock = std::chrono::steady_clock;

const unsigned char* bytesOf(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

// Gives the pty settings no part of which the stream's own settings share, so that every
// field it sets shows, and a restore that misses one shows too. Returns what the pty kept.
termios cookPort(const PtyDevice& pty)
{
    termios mode = pty.settings();
    mode.c_iflag = ICRNL | IXON | BRKINT;
    mode.c_oflag = OPOST | ONLCR;
    mode.c_cflag = (mode.c_cflag & ~CLOCAL) | CSTOPB | CRTSCTS | HUPCL | CREAD;
    mode.c_lflag = ICANON | ECHO | ISIG;
    mode.c_cc[VMIN] = 3;
    mode.c_cc[VTIME] = 7;
    cfsetispeed(&mode, B4800);
    cfsetospeed(&mode, B4800);
    pty.setSettings(mode);
    return pty.settings();
}

void expectSameSettings(const termios& actual, const termios& expected)
{
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
    EXPECT_EQ(cfgetispeed(&actual), cfgetispeed(&expected));
    EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
}

// A serial stream over the pty at 9600, or a failed expectation.
aStream openPort(void* ref, const PtyDevice& pty, int32_t baudRate = 9600)
{
    aStream stream = nullptr;
    aErr err = aErrUnknown;
    EXPECT_FALSE(aStream_CreateSerial(ref, pty.portName().c_str(), baudRate, &stream, &err));
    EXPECT_EQ(err, aErrNone);
    return stream;
}

aErr destroy(void* ref, aStream stream)
{
    aErr err = aErrUnknown;
    aStream_Destroy(ref, stream, &err);
    return err;
}

// What one create of a serial stream answers when it is to fail.
Refusal refusal(void* ref, const char* portName, int32_t baudRate)
{
    return refusalOf(ref, [&](aStream* stream, aErr* err) {
        return aStream_CreateSerial(ref, portName, baudRate, stream, err);
    });
}

TEST(aStream_CreateSerial, RefusesBadArgumentsBeforeOpeningAnything)
{
    LibRef ref;
    PtyDevice pty;
    const termios before = cookPort(pty);
    const std::string port = pty.portName();
    unsigned junkRef[4] = {0x1234, 0, 0, 0};
    aStream stream = nullptr;
    aErr err = aErrNone;

    EXPECT_TRUE(aStream_CreateSerial(nullptr, port.c_str(), 9600, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_CreateSerial(junkRef, port.c_str(), 9600, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_CreateSerial(ref, port.c_str(), 9600, nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    const std::string longest(126, 'x');
    const std::string tooLong(127, 'x');
    const struct {
        const char* what;
        const char* name;
        int32_t rate;
        aErr code;
    } cases[] = {
        {"no name", nullptr, 9600, aErrParam},
        {"name of 127 characters", tooLong.c_str(), 9600, aErrParam},
        // 126 characters pass the length check: no such port.
        {"name of 126 characters", longest.c_str(), 9600, aErrNotFound},
        {"14400 on a real port", port.c_str(), 14400, aErrRange},
        {"14400 on a missing port", "pts/999999", 14400, aErrRange},
        {"0", port.c_str(), 0, aErrRange},
        {"a negative rate", port.c_str(), -9600, aErrRange},
        {"300, below the table", port.c_str(), 300, aErrRange},
        {"460800, above it", port.c_str(), 460800, aErrRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(refusal(ref, c.name, c.rate), c.code);
    }
    // Nothing above opened the port: it still has its own settings.
    expectSameSettings(pty.settings(), before);
}

TEST(aStream_CreateSerial, NamesWhyThePortCouldNotBeOpened)
{
    LibRef ref;
    const struct {
        const char* name;
        aErr code;
    } cases[] = {
        {"pts/999999", aErrNotFound},
        {"no-such-port", aErrNotFound},
        // A directory cannot be opened for writing.
        {"pts", aErrIO},
        // Opens, but is no terminal: its settings cannot be read.
        {"null", aErrIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(refusal(ref, c.name, 9600), c.code);
    }

    // Permission is only ever refused to an unprivileged caller.
    PtyDevice pty;
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0), 0);
    const std::string port = pty.portName();
    const int code = runUnprivileged([&] {
        aStream stream = nullptr;
        aErr err = aErrUnknown;
        aStream_CreateSerial(ref, port.c_str(), 9600, &stream, &err);
        return static_cast<int>(err);
    });
    EXPECT_EQ(code, static_cast<int>(aErrPermission));
}

TEST(aStream_CreateSerial, NoMemoryLeavesThePortAsItWas)
{
    LibRef ref;
    PtyDevice pty;
    const termios before = cookPort(pty);
    // The context first, then the stream record (made once the port is set up).
    for (unsigned long skip : {0ul, 1ul}) {
        SCOPED_TRACE(skip);
        FailAllocations fail(skip, 1);
        expectRefused(refusal(ref, pty.portName().c_str(), 9600), aErrMemory);
        expectSameSettings(pty.settings(), before);
    }
}

TEST(aStream_CreateSerial, MakesThePortRawAtEachRateAndGivesItsSettingsBack)
{
    LibRef ref;
    const struct {
        int32_t rate;
        speed_t speed;
    } rates[] = {
        {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        PtyDevice pty;
        const termios before = cookPort(pty);
        aStream stream = openPort(ref, pty, r.rate);
        ASSERT_NE(stream, nullptr);

        const termios raw = pty.settings();
        EXPECT_EQ(raw.c_iflag, tcflag_t(IGNBRK | IGNPAR));
        EXPECT_EQ(raw.c_oflag, 0u);
        EXPECT_EQ(raw.c_lflag, 0u);
        // 8N1 with the modem lines ignored and no hardware flow control. (A pty keeps no
        // parity bit of its own, so parity cannot be seen here.)
        EXPECT_EQ(raw.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(raw.c_cflag & (CSTOPB | CRTSCTS | HUPCL), 0u);
        EXPECT_EQ(raw.c_cc[VMIN], 0);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
        EXPECT_EQ(cfgetispeed(&raw), r.speed);
        EXPECT_EQ(cfgetospeed(&raw), r.speed);

        EXPECT_EQ(destroy(ref, stream), aErrNone);
        expectSameSettings(pty.settings(), before);
    }
}

TEST(aStream_CreateSerial, DiscardsWhatTheDeviceSentBeforeAndWhileOpening)
{
    LibRef ref;
    PtyDevice pty;
    termios before = pty.settings();
    before.c_cflag &= ~CLOCAL;
    pty.setSettings(before);
    ASSERT_TRUE(pty.send("before-open|"));

    // The device talks again once the port has its settings, while the open still waits for
    // the line to settle.
    std::atomic<bool> sentDuring{false};
    std::thread device([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline && (pty.settings().c_cflag & CLOCAL) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sentDuring = pty.send("while-opening|");
    });
    const auto start = Clock::now();
    aStream stream = openPort(ref, pty);
    const auto took = Clock::now() - start;
    device.join();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(sentDuring);
    EXPECT_GE(took, std::chrono::milliseconds(190));

    expectFromDevice(ref, stream, pty, "fresh");
    EXPECT_EQ(destroy(ref, stream), aErrNone);
}

TEST(aStreamSerial, CarriesBytesBothWaysAndNeverWaitsInGet)
{
    LibRef ref;
    PtyDevice pty;
    aStream stream = openPort(ref, pty);
    ASSERT_NE(stream, nullptr);

    unsigned char byte = 0;
    aErr err = aErrNone;
    const auto start = Clock::now();
    EXPECT_TRUE(aStream_Read(ref, stream, &byte, 1, &err));
    EXPECT_EQ(err, aErrNotReady);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));

    // Every byte value passes unchanged both ways; put (one byte) and write (a block).
    std::string all;
    for (int i = 0; i < 256; i++) {
        all += static_cast<char>(i);
    }
    EXPECT_FALSE(aStream_Write(ref, stream, bytesOf("!"), 1, &err));
    EXPECT_FALSE(aStream_Write(ref, stream, reinterpret_cast<const unsigned char*>(all.data()), all.size(), &err));
    EXPECT_EQ(pty.receive(257), "!" + all);

    expectFromDevice(ref, stream, pty, all);

    ASSERT_TRUE(pty.send("first line\r\nsecond\n"));
    char line[32] = {};
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    do {
        aStream_ReadLine(ref, stream, line, sizeof line, &err);
    } while (err == aErrNotReady && Clock::now() < deadline);
    EXPECT_EQ(err, aErrNone);
    EXPECT_STREQ(line, "first line");
    EXPECT_FALSE(aStream_ReadLine(ref, stream, line, sizeof line, &err));
    EXPECT_STREQ(line, "second");

    EXPECT_EQ(destroy(ref, stream), aErrNone);
}

TEST(aStreamSerial, APortThatFailsAnswersIO)
{
    LibRef ref;
    unsigned char byte = 0;
    aErr err = aErrNone;
    {
        // Hung up: a tty that was hung up reads as empty, and takes no more bytes.
        PtyDevice pty;
        aStream stream = openPort(ref, pty);
        ASSERT_NE(stream, nullptr);
        pty.hangUp();
        EXPECT_TRUE(aStream_Write(ref, stream, bytesOf("x"), 1, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_TRUE(aStream_Write(ref, stream, bytesOf("xyz"), 3, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_TRUE(aStream_Read(ref, stream, &byte, 1, &err));
        EXPECT_EQ(err, aErrNotReady);
        EXPECT_EQ(destroy(ref, stream), aErrNone);
    }
    {
        // A read that fails (the port's descriptor now names a directory).
        PtyDevice pty;
        aStream stream = openPort(ref, pty);
        ASSERT_NE(stream, nullptr);
        const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        ASSERT_GE(dup2(directory, aStreamInternal_Descriptor(stream)), 0);
        close(directory);
        EXPECT_TRUE(aStream_Read(ref, stream, &byte, 1, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_TRUE(aStream_Write(ref, stream, bytesOf("xyz"), 3, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_EQ(destroy(ref, stream), aErrNone);
    }
}

TEST(aStreamSerial, OperationsRefuseAContextOfAnotherKind)
{
    LibRef ref;
    PtyDevice pty;
    aStream stream = openPort(ref, pty);
    ASSERT_NE(stream, nullptr);
    // The node and socket streams' check word.
    expectForeignContextRefused(stream, 0xDEAD, pty);
    EXPECT_EQ(destroy(ref, stream), aErrNone);
}

// Descriptor 0 is a port like any other (a host may have closed its standard input).
TEST(aStreamSerial, DescriptorZeroIsAnOpenPort)
{
    LibRef ref;
    PtyDevice pty;
    aStream buffer = nullptr;
    ASSERT_FALSE(aStreamBuffer_Create(ref, 16, &buffer, nullptr));

    const int savedInput = fcntl(STDIN_FILENO, F_GETFD) != -1 ? dup(STDIN_FILENO) : -1;
    close(STDIN_FILENO);
    // Not a terminal: the failed create must close what it opened as descriptor 0.
    const Refusal notATerminal = refusal(ref, "null", 9600);
    const bool zeroFreeAfterFailure = fcntl(STDIN_FILENO, F_GETFD) == -1;

    aStream stream = nullptr;
    aErr err = aErrUnknown;
    aStream_CreateSerial(ref, pty.portName().c_str(), 9600, &stream, &err);
    const int descriptor = aStreamInternal_Descriptor(stream);
    const int serialDescriptor = aStreamSerialInternal_Descriptor(stream);
    const int usbDescriptor = aStreamUSBInternal_Descriptor(stream);
    const aErr destroyed = stream != nullptr ? destroy(ref, stream) : aErrUnknown;
    const bool zeroFreeAfterDelete = fcntl(STDIN_FILENO, F_GETFD) == -1;
    if (savedInput >= 0) {
        dup2(savedInput, STDIN_FILENO);
        close(savedInput);
    }

    EXPECT_EQ(notATerminal.code, aErrIO);
    EXPECT_TRUE(zeroFreeAfterFailure);
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(descriptor, 0);
    EXPECT_EQ(serialDescriptor, 0);
    EXPECT_EQ(usbDescriptor, -1);
    EXPECT_EQ(destroyed, aErrNone);
    EXPECT_TRUE(zeroFreeAfterDelete);

    // Streams of other kinds have no descriptor.
    EXPECT_EQ(aStreamInternal_Descriptor(buffer), -1);
    EXPECT_EQ(aStreamSerialInternal_Descriptor(buffer), -1);
    EXPECT_EQ(aStreamInternal_Descriptor(nullptr), -1);
    EXPECT_EQ(destroy(ref, buffer), aErrNone);
}

}  // namespace
