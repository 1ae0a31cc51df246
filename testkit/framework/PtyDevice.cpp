/*
 * Drives a pty as the far end of a device stream and holds helpers that device-stream tests share.
 * PtyDevice uses the slave for terminal settings and the master for the bytes the stream writes
 * and reads. NodeDirectory points the library's node-directory seam at a temporary directory while
 * it lives. The free functions check a stream's answers against such a device, each wait bounded
 * by a steady-clock deadline.
 */
#include "PtyDevice.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ErrName.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"

namespace testkit::fw {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, clamped at 0 so an expired deadline gives poll a zero timeout
// rather than a negative one, which would wait without end.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

[[noreturn]] void fail(const std::string& step)
{
    throw std::runtime_error("PtyDevice: " + step + ": " + std::strerror(errno));
}

}  // namespace

PtyDevice::PtyDevice() : m_pty(openRawPty("PtyDevice", O_NONBLOCK)) {}

PtyDevice::~PtyDevice()
{
    if (m_pty.master >= 0) {
        close(m_pty.master);
    }
    close(m_pty.slave);
}

std::string PtyDevice::portName() const
{
    // For "/dev/pts/3" the result is "pts/3"; a path without the prefix comes back whole.
    const std::string prefix = "/dev/";
    return m_pty.slavePath.compare(0, prefix.size(), prefix) == 0 ? m_pty.slavePath.substr(prefix.size())
                                                                   : m_pty.slavePath;
}

termios PtyDevice::settings() const
{
    termios mode{};
    if (tcgetattr(m_pty.slave, &mode) != 0) {
        fail("tcgetattr");
    }
    return mode;
}

void PtyDevice::setSettings(const termios& mode) const
{
    if (tcsetattr(m_pty.slave, TCSANOW, &mode) != 0) {
        fail("tcsetattr");
    }
}

bool PtyDevice::send(const std::string& bytes, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        // A short write just advances done; EAGAIN or EINTR waits on poll for room until the
        // deadline, and any other error fails at once.
        const ssize_t n = write(m_pty.master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd room{m_pty.master, POLLOUT, 0};
        const int left = msLeft(deadline);
        // A poll that times out returns 0 and the loop tries the write again; that pass then sees
        // no time left and fails.
        if (left == 0 || poll(&room, 1, left) < 0) {
            return false;
        }
    }
    return true;
}

std::string PtyDevice::receive(size_t count, int timeoutMs) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count) {
        // Each read asks for at most the bytes still missing, so nothing beyond count is taken
        // from the master.
        const ssize_t n = read(m_pty.master, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        // Stops when nothing becomes readable before the deadline; the bytes so far are returned,
        // possibly fewer than count.
        if (!readable(msLeft(deadline))) {
            break;
        }
    }
    return bytes;
}

bool PtyDevice::readable(int timeoutMs) const
{
    pollfd data{m_pty.master, POLLIN, 0};
    return poll(&data, 1, timeoutMs) == 1 && (data.revents & POLLIN) != 0;
}

void PtyDevice::hangUp()
{
    if (m_pty.master >= 0) {
        close(m_pty.master);
        m_pty.master = -1;
    }
}

NodeDirectory::NodeDirectory()
{
    aStreamInternal_SetNodeDirectory(m_dir.path().c_str());
}

NodeDirectory::~NodeDirectory()
{
    aStreamInternal_SetNodeDirectory(nullptr);
}

std::string NodeDirectory::nodeName(uint32_t serialNumber)
{
    char name[32];
    // Eight upper-case hex digits, zero-padded: serial 0x1A2B gives "morvellan.00001A2B".
    std::snprintf(name, sizeof name, "morvellan.%08X", static_cast<unsigned>(serialNumber));
    return name;
}

std::string NodeDirectory::link(uint32_t serialNumber, const std::string& target) const
{
    const std::string path = m_dir.file(nodeName(serialNumber));
    // symlink fails with EEXIST when the node of that serial number is already linked, so each
    // serial number can be linked once per directory.
    if (symlink(target.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("NodeDirectory: symlink " + path + ": " + std::strerror(errno));
    }
    return path;
}

int runUnprivileged(const std::function<int()>& body, int timeoutMs)
{
    // Flushing first keeps output buffered in the parent from being written a second time by the
    // child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (geteuid() == 0) {
            const gid_t nobodyGroup = 65534;
            const uid_t nobody = 65534;
            // Groups and the group id go before the user id: once the user id is no longer root
            // the process may not change them.
            if (setgroups(0, nullptr) != 0 || setresgid(nobodyGroup, nobodyGroup, nobodyGroup) != 0 ||
                setresuid(nobody, nobody, nobody) != 0) {
                _exit(255);
            }
        }
        // A result outside 0..254 exits as 255, which the parent reports as -1 like a failed drop
        // of privileges.
        const int result = body();
        // No exit handlers: they belong to the parent (the test framework, leak checks).
        _exit(result >= 0 && result < 255 ? result : 255);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        // The child is polled every 2 ms with WNOHANG so the deadline can be checked; after
        // SIGKILL a blocking waitpid reaps it so no zombie remains.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

aErr readWithin(void* ref, aStream stream, size_t count, std::string* bytes, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string buffer(count, '\0');
    for (;;) {
        aErr code = aErrUnknown;
        // aErrNotReady is retried every millisecond until the deadline; every other code ends the
        // loop at once, and *bytes is written only on success.
        aStream_Read(ref, stream, reinterpret_cast<unsigned char*>(buffer.data()), count, &code);
        if (code == aErrNone) {
            *bytes = buffer;
            return code;
        }
        if (code != aErrNotReady || Clock::now() >= deadline) {
            return code;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Refusal refusalOf(void* ref, const std::function<bool(aStream* stream, aErr* err)>& create)
{
    const int before = openDescriptorCount();
    static int marker;
    // The address of a static is a value no real stream and no null can equal, so a create that
    // wrote its out-pointer shows as changed.
    const auto untouched = reinterpret_cast<aStream>(&marker);
    aStream stream = untouched;
    aErr err = aErrUnknown;
    const bool failed = create(&stream, &err);
    if (!failed) {
        // A stream made after all is destroyed before the second count, so its descriptor is not
        // mistaken for a leak.
        aStream_Destroy(ref, stream, nullptr);
    }
    return {failed ? err : aErrNone, stream == untouched, openDescriptorCount() == before};
}

void expectRefused(const Refusal& r, aErr code)
{
    EXPECT_EQ(r.code, code) << errName(r.code);
    EXPECT_TRUE(r.outUntouched);
    EXPECT_TRUE(r.descriptorsKept);
}

void expectFromDevice(void* ref, aStream stream, const PtyDevice& device, const std::string& bytes)
{
    ASSERT_TRUE(device.send(bytes));
    std::string got;
    EXPECT_EQ(readWithin(ref, stream, bytes.size(), &got), aErrNone);
    EXPECT_EQ(got, bytes);
}

void expectForeignContextRefused(aStream stream, uint32_t otherCheck, const PtyDevice& device)
{
    // Longer than any context, so that no operation reads past it.
    uint32_t other[256] = {};
    other[0] = otherCheck;
    unsigned char byte = 'a';
    EXPECT_EQ(stream->get(&byte, other), aErrParam);
    EXPECT_EQ(stream->put(&byte, other), aErrParam);
    EXPECT_EQ(stream->write(&byte, 1, other), aErrParam);
    EXPECT_EQ(stream->del(other), aErrParam);
    EXPECT_EQ(stream->get(nullptr, stream->context), aErrParam);
    EXPECT_EQ(stream->put(nullptr, stream->context), aErrParam);
    // Twenty milliseconds with nothing at the master shows that no refused operation wrote to the
    // device.
    EXPECT_FALSE(device.readable(20));
}

}  // namespace testkit::fw
