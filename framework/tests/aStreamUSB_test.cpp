// USB-node streams over a pty linked as the device's node in a temporary node directory; the
// master plays the device. Writes are interrupted by signals while the device reads slowly
// or not at all, so the node takes blocks in pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "OutputCapture.h"
#include "PtyDevice.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"
#include "aStreamUSB.h"

namespace {

using testkit::OutputCapture;
using testkit::fw::expectForeignContextRefused;
using testkit::fw::expectFromDevice;
using testkit::fw::expectRefused;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::NodeDirectory;
using testkit::fw::PtyDevice;
using testkit::fw::Refusal;
using testkit::fw::refusalOf;
using testkit::fw::runUnprivileged;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x00ABCDEF;

const unsigned char* bytesOf(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

aErr destroy(void* ref, aStream stream)
{
    aErr err = aErrUnknown;
    aStream_Destroy(ref, stream, &err);
    return err;
}

// A pty linked as the node of kSerial, and a stream over it.
struct LinkedDevice {
    NodeDirectory nodes;
    PtyDevice pty;
    aStream stream = nullptr;

    explicit LinkedDevice(void* ref)
    {
        nodes.link(kSerial, pty.slavePath());
        aErr err = aErrUnknown;
        EXPECT_FALSE(aStream_CreateUSB(ref, kSerial, &stream, &err));
        EXPECT_EQ(err, aErrNone);
    }
};

// What one create of a node stream answers when it is to fail.
Refusal refusal(void* ref, uint32_t serialNumber)
{
    return refusalOf(ref, [&](aStream* stream, aErr* err) { return aStream_CreateUSB(ref, serialNumber, stream, err); });
}

// Interrupts one thread with a signal every millisecond while it writes, the way a host's
// timer would, so that a blocked write returns with part of its block or nothing. It stops
// after `most` signals and then, when asked, reads the device side empty, so a write that
// never gives up still ends. The handler does nothing and does not restart the call.
class Interrupter {
public:
    Interrupter(const PtyDevice& pty, int most, bool drainAfter) : mPty(pty), mTarget(pthread_self())
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &mSaved);
        mThread = std::thread([this, most, drainAfter] {
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (!mStop && Clock::now() < deadline) {
                if (mSent < most) {
                    pthread_kill(mTarget, SIGUSR1);
                    mSent++;
                } else if (drainAfter) {
                    mDrained += mPty.receive(1 << 16, 1).size();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Interrupter()
    {
        stop();
        sigaction(SIGUSR1, &mSaved, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

    void stop()
    {
        mStop = true;
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    int sent() const { return mSent; }

private:
    const PtyDevice& mPty;
    pthread_t mTarget;
    struct sigaction mSaved {};
    std::atomic<bool> mStop{false};
    std::atomic<int> mSent{0};
    std::atomic<size_t> mDrained{0};
    std::thread mThread;
};

std::string pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

TEST(aStreamDevice, NodeDirectoryIsDevUnlessATestMovedIt)
{
    EXPECT_STREQ(aStreamInternal_NodeDirectory(), "/dev");
    {
        NodeDirectory nodes;
        EXPECT_EQ(aStreamInternal_NodeDirectory(), nodes.path());
    }
    EXPECT_STREQ(aStreamInternal_NodeDirectory(), "/dev");
    aStreamInternal_SetNodeDirectory("/somewhere");
    aStreamInternal_SetNodeDirectory("");
    EXPECT_STREQ(aStreamInternal_NodeDirectory(), "/dev");
}

TEST(aStream_CreateUSB, OpensTheNodeNamedAfterTheSerialNumber)
{
    LibRef ref;
    NodeDirectory nodes;
    PtyDevice pty;
    ASSERT_EQ(symlink(pty.slavePath().c_str(), nodes.file("morvellan.00ABCDEF").c_str()), 0);

    // Eight upper-case digits: no other number finds the node.
    for (uint32_t other : {0x00ABCDEEu, 0xABCDEF00u, 0u}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(refusal(ref, other).code, aErrIO);
    }

    aStream stream = nullptr;
    aErr err = aErrUnknown;
    ASSERT_FALSE(aStream_CreateUSB(ref, 0x00ABCDEF, &stream, &err));
    EXPECT_FALSE(aStream_Write(ref, stream, bytesOf("ping"), 4, &err));
    EXPECT_FALSE(aStream_Write(ref, stream, bytesOf("!"), 1, &err));
    EXPECT_EQ(pty.receive(5), "ping!");
    expectFromDevice(ref, stream, pty, "pong");
    EXPECT_EQ(destroy(ref, stream), aErrNone);
}

TEST(aStream_CreateUSB, RefusesBadArgumentsAndNamesOpenFailures)
{
    LibRef ref;
    NodeDirectory nodes;
    PtyDevice pty;
    nodes.link(kSerial, pty.slavePath());
    unsigned junkRef[4] = {0x1234, 0, 0, 0};
    aStream stream = nullptr;
    aErr err = aErrNone;

    EXPECT_TRUE(aStream_CreateUSB(nullptr, kSerial, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_CreateUSB(junkRef, kSerial, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_CreateUSB(ref, kSerial, nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    ASSERT_EQ(mkdir(nodes.file(NodeDirectory::nodeName(2)).c_str(), 0700), 0);
    nodes.link(3, nodes.file("nowhere"));
    const struct {
        const char* what;
        uint32_t serialNumber;
        unsigned long failSkip;  // allocations before the one that fails; ~0: none fails
        aErr code;
    } cases[] = {
        {"no node", 1, ~0ul, aErrIO},
        {"a directory", 2, ~0ul, aErrIO},
        {"a link to nothing", 3, ~0ul, aErrIO},
        {"no memory for the context", kSerial, 0, aErrMemory},
        {"no memory for the stream", kSerial, 1, aErrMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Refusal r{};
        if (c.failSkip != ~0ul) {
            FailAllocations fail(c.failSkip, 1);
            r = refusal(ref, c.serialNumber);
        } else {
            r = refusal(ref, c.serialNumber);
        }
        expectRefused(r, c.code);
    }

    // Busy: the tty is held exclusively, which only an unprivileged caller is refused.
    ASSERT_EQ(ioctl(pty.slave(), TIOCEXCL), 0);
    ASSERT_EQ(chmod(pty.slavePath().c_str(), 0666), 0);
    ASSERT_EQ(chmod(nodes.path().c_str(), 0755), 0);
    const int code = runUnprivileged([&] {
        aStream busy = nullptr;
        aErr busyErr = aErrUnknown;
        aStream_CreateUSB(ref, kSerial, &busy, &busyErr);
        return static_cast<int>(busyErr);
    });
    EXPECT_EQ(code, static_cast<int>(aErrBusy));
}

TEST(aStreamUSB, GetNeverWaitsForTheDevice)
{
    LibRef ref;
    LinkedDevice device(ref);
    ASSERT_NE(device.stream, nullptr);
    // Should get block in a read after all, this byte ends the wait and the time shows it.
    std::atomic<bool> returned{false};
    std::thread rescue([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (!returned && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!returned) {
            device.pty.send("z");
        }
    });
    unsigned char byte = 0;
    aErr err = aErrNone;
    const auto start = Clock::now();
    const bool failed = aStream_Read(ref, device.stream, &byte, 1, &err);
    const auto took = Clock::now() - start;
    returned = true;
    rescue.join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(err, aErrNotReady);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(destroy(ref, device.stream), aErrNone);
}

TEST(aStreamUSB, WriteCarriesABlockTheNodeTakesInPieces)
{
    LibRef ref;
    LinkedDevice device(ref);
    ASSERT_NE(device.stream, nullptr);
    // Far more than the pty buffers, read slowly: the write blocks and signals cut it.
    const std::string block = pattern(256 * 1024);
    std::string received;
    std::atomic<bool> written{false};
    std::thread reader([&] {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (received.size() < block.size() && Clock::now() < deadline) {
            if (written.exchange(false)) {
                // Whatever the write answered, the rest is in the pty by now.
                deadline = std::min(deadline, Clock::now() + std::chrono::seconds(1));
            }
            received += device.pty.receive(4096, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    aErr err = aErrUnknown;
    int signals = 0;
    {
        Interrupter interrupter(device.pty, 1 << 30, false);
        aStream_Write(ref, device.stream, reinterpret_cast<const unsigned char*>(block.data()), block.size(), &err);
        written = true;
        interrupter.stop();
        signals = interrupter.sent();
    }
    reader.join();
    EXPECT_EQ(err, aErrNone);
    EXPECT_GT(signals, 0);
    EXPECT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block);
    EXPECT_EQ(destroy(ref, device.stream), aErrNone);
}

TEST(aStreamUSB, WriteGivesUpAfterAThousandPieces)
{
    LibRef ref;
    LinkedDevice device(ref);
    ASSERT_NE(device.stream, nullptr);
    // The device never reads, so every try after the buffer filled ends with a signal (some
    // signals come between tries and are spent on nothing). After 3000 signals the device
    // reads again: a write without a limit would then succeed.
    const std::string block = pattern(256 * 1024);
    aErr err = aErrUnknown;
    int signals = 0;
    {
        Interrupter interrupter(device.pty, 3000, true);
        aStream_Write(ref, device.stream, reinterpret_cast<const unsigned char*>(block.data()), block.size(), &err);
        interrupter.stop();
        signals = interrupter.sent();
    }
    EXPECT_EQ(err, aErrIO);
    EXPECT_GE(signals, 1000);
    EXPECT_EQ(destroy(ref, device.stream), aErrNone);
}

TEST(aStreamUSB, ANodeThatFailsAnswersIOAndSaysSo)
{
    LibRef ref;
    unsigned char byte = 0;
    aErr err = aErrNone;
    {
        // Hung up: the node is readable but gives no byte, and takes none.
        LinkedDevice device(ref);
        ASSERT_NE(device.stream, nullptr);
        device.pty.hangUp();
        OutputCapture output(OutputCapture::Separate);
        EXPECT_TRUE(aStream_Read(ref, device.stream, &byte, 1, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_EQ(output.out(), "sUSBStreamGet DEBUG error, nRead = 0\n");
        EXPECT_TRUE(aStream_Write(ref, device.stream, bytesOf("x"), 1, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_TRUE(aStream_Write(ref, device.stream, bytesOf("xyz"), 3, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_EQ(destroy(ref, device.stream), aErrNone);
    }
    {
        // A read that fails (the node's descriptor now names a directory).
        LinkedDevice device(ref);
        ASSERT_NE(device.stream, nullptr);
        const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        ASSERT_GE(dup2(directory, aStreamInternal_Descriptor(device.stream)), 0);
        close(directory);
        OutputCapture output(OutputCapture::Separate);
        EXPECT_TRUE(aStream_Read(ref, device.stream, &byte, 1, &err));
        EXPECT_EQ(err, aErrIO);
        EXPECT_EQ(output.out(), "sUSBStreamGet DEBUG error, nRead = -1\n");
        EXPECT_EQ(destroy(ref, device.stream), aErrNone);
    }
}

TEST(aStreamUSB, OperationsRefuseAContextOfAnotherKind)
{
    LibRef ref;
    LinkedDevice device(ref);
    ASSERT_NE(device.stream, nullptr);
    aStream stream = device.stream;
    // The serial stream's check word.
    expectForeignContextRefused(stream, 0xBEEF, device.pty);
    EXPECT_EQ(destroy(ref, stream), aErrNone);
}

// Descriptor 0 is a node like any other (a host may have closed its standard input).
TEST(aStreamUSB, DescriptorZeroIsAnOpenNode)
{
    LibRef ref;
    NodeDirectory nodes;
    PtyDevice pty;
    nodes.link(kSerial, pty.slavePath());

    const int savedInput = fcntl(STDIN_FILENO, F_GETFD) != -1 ? dup(STDIN_FILENO) : -1;
    close(STDIN_FILENO);
    aStream stream = nullptr;
    aErr err = aErrUnknown;
    aStream_CreateUSB(ref, kSerial, &stream, &err);
    const int descriptor = aStreamInternal_Descriptor(stream);
    const int usbDescriptor = aStreamUSBInternal_Descriptor(stream);
    const int serialDescriptor = aStreamSerialInternal_Descriptor(stream);
    const aErr destroyed = stream != nullptr ? destroy(ref, stream) : aErrUnknown;
    const bool zeroFreeAfterDelete = fcntl(STDIN_FILENO, F_GETFD) == -1;
    if (savedInput >= 0) {
        dup2(savedInput, STDIN_FILENO);
        close(savedInput);
    }

    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(descriptor, 0);
    EXPECT_EQ(usbDescriptor, 0);
    EXPECT_EQ(serialDescriptor, -1);
    EXPECT_EQ(destroyed, aErrNone);
    EXPECT_TRUE(zeroFreeAfterDelete);
}

}  // namespace
