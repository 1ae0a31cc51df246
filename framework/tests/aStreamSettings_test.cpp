// The device stream chosen by a settings file: a pty as the serial port and as the USB node,
// a loopback listener as the TCP device, and the settings that make no stream at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "AreaTree.h"
#include "ErrName.h"
#include "LibRef.h"
#include "PtyDevice.h"
#include "aIONet.h"
#include "aSettingFile.h"
#include "aStream.h"
#include "aStreamSettings.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::expectFromDevice;
using testkit::fw::LibRef;
using testkit::fw::NodeDirectory;
using testkit::fw::PtyDevice;
using testkit::fw::readWithin;

// The area of the tree that load writes the settings file into.
constexpr unsigned kCurrent = 3;

// Lets C text be passed to aStream_Write as bytes.
const unsigned char* bytesOf(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

// A TCP listener on an address of this host (host order) at a port the system picks.
class Listener {
public:
    // The zeroed address has port 0, so bind lets the system choose a port; getsockname then reads
    // the chosen port back.
    explicit Listener(uint32_t address)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof where;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
            // A constructor that throws gets no destructor call, so whatever was opened is closed
            // here.
            closeAll();
            throw std::runtime_error("Listener: cannot listen");
        }
        // In host order, ready to be written into a settings file.
        port = ntohs(where.sin_port);
    }
    ~Listener() { closeAll(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The connection of the client that came within the time; -1 when none did.
    int accept(int timeoutMs = 2000)
    {
        // Polling first keeps accept from waiting past the timeout; -1 means no client connected
        // in time.
        pollfd wait{m_fd, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1) {
            return -1;
        }
        m_connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_connection;
    }
    // Up to count bytes the client sent, fewer when the time runs out.
    std::string receive(size_t count, int timeoutMs = 2000)
    {
        std::string got;
        pollfd wait{m_connection, POLLIN, 0};
        // Each poll waits up to timeoutMs afresh, so the total wait can exceed it. recv asks for
        // no more than the bytes still wanted, at most 64, and a close (0) or error ends the loop
        // early.
        while (got.size() < count && ::poll(&wait, 1, timeoutMs) == 1) {
            char buffer[64];
            const ssize_t n = ::recv(m_connection, buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    uint16_t port = 0;

private:
    void closeAll()
    {
        if (m_connection >= 0) {
            ::close(m_connection);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        // Both are set to -1 so a second call closes nothing twice.
        m_connection = m_fd = -1;
    }
    int m_fd = -1;
    int m_connection = -1;
};

// Settings from the given file content, in the working directory of a fresh tree.
class FromSettings : public ::testing::Test {
protected:
    void load(const std::string& content)
    {
        tree.write(kCurrent, "device.cfg", content);
        ASSERT_FALSE(aSettingFile_Create(ref, "device.cfg", &settings, nullptr));
    }
    // Destroys whatever the test left in stream and settings. Tests that destroy either themselves
    // reset it to null so it is not destroyed again.
    void TearDown() override
    {
        if (stream != nullptr) {
            EXPECT_FALSE(aStream_Destroy(ref, stream, nullptr));
        }
        if (settings != nullptr) {
            EXPECT_FALSE(aSettingFile_Destroy(ref, settings, nullptr));
        }
    }
    // Creates the stream; its code.
    aErr create()
    {
        aErr code = aErrUnknown;
        // The boolean and the code must agree: failure exactly when the code is not aErrNone. A
        // success that yields no stream still answers aErrNone.
        const bool failed = aStream_CreateFromSettings(ref, settings, &stream, &code);
        EXPECT_EQ(failed, code != aErrNone);
        return code;
    }
    // The stream reaches the device behind it and back: toDevice written, fromDevice read.
    void expectRoundTrip(const PtyDevice& device, const std::string& toDevice, const std::string& fromDevice)
    {
        // The written bytes must reach the pty master unchanged before the reverse direction is
        // checked.
        EXPECT_FALSE(aStream_Write(ref, stream, bytesOf(toDevice.c_str()), toDevice.size(), nullptr));
        EXPECT_EQ(device.receive(toDevice.size()), toDevice);
        expectFromDevice(ref, stream, device, fromDevice);
    }

    AreaTree tree;
    LibRef ref;
    aSettingFile settings = nullptr;
    aStream stream = nullptr;
};

TEST_F(FromSettings, SerialOpensThePortByNameAtTheBaudRate)
{
    PtyDevice device;
    // The port name is the pty's relative name, and the rate 115200 must come back as the pty's
    // output speed.
    load("linktype serial\nbaudrate 115200\nportname " + device.portName() + "\n");
    ASSERT_EQ(create(), aErrNone);
    ASSERT_NE(stream, nullptr);
    const termios mode = device.settings();
    EXPECT_EQ(cfgetospeed(&mode), B115200);
    expectRoundTrip(device, "to device", "from device");
}

TEST_F(FromSettings, SerialDefaultsAndFailuresComeFromTheSerialStream)
{
    PtyDevice device;
    struct Case {
        const char* what;
        std::string content;
        aErr code;
    };
    const Case cases[] = {
        // The default port name, "tty.usbserial", names no device here.
        {"default port", "linktype serial\n", aErrNotFound},
        {"unsupported baud rate", "linktype serial\nbaudrate 14400\nportname " + device.portName() + "\n",
         aErrRange},
        {"baud rate that is no number", "linktype serial\nbaudrate fast\nportname " + device.portName() + "\n",
         aErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's settings are destroyed before load replaces the pointer.
        if (settings != nullptr) {
            aSettingFile_Destroy(ref, settings, nullptr);
            settings = nullptr;
        }
        load(c.content);
        // The pty's address stands in as the out value so that a failed create can be seen to
        // leave it unchanged.
        aStream untouched = reinterpret_cast<aStream>(&device);
        stream = untouched;
        EXPECT_EQ(create(), c.code);
        EXPECT_EQ(stream, untouched);
        // Cleared so that TearDown never passes the sentinel to aStream_Destroy.
        stream = nullptr;
    }
    // 9600 when no rate is given.
    aSettingFile_Destroy(ref, settings, nullptr);
    settings = nullptr;
    load("linktype serial\nportname " + device.portName() + "\n");
    ASSERT_EQ(create(), aErrNone);
    const termios mode = device.settings();
    EXPECT_EQ(cfgetospeed(&mode), B9600);
}

TEST_F(FromSettings, UsbOpensTheNodeOfTheSerialNumberWrittenInHex)
{
    PtyDevice device;
    NodeDirectory nodes;
    // The top bit set: the number's 32 bits must come back whole from the settings.
    nodes.link(0xDEADBEEFu, device.slavePath());
    // The serial number is given as hex text; NodeDirectory has linked that number to the pty's
    // slave, so the USB stream opens the pty.
    load("linktype usb\nusb_id 0xDEADBEEF\n");
    ASSERT_EQ(create(), aErrNone);
    ASSERT_NE(stream, nullptr);
    expectRoundTrip(device, "node", "back");
}

// Unlike the failures, these settings succeed with aErrNone and write null into the out. "IP" in
// capitals counts as unknown, while "ip" in lower case connects.
TEST_F(FromSettings, NoStreamWithoutASerialNumberOrForAnUnknownLinkType)
{
    const char* const contents[] = {
        "linktype usb\n",
        "linktype usb\nusb_id 0\n",
        "linktype bluetooth\n",
        "linktype IP\n",
    };
    int sentinel = 0;
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        if (settings != nullptr) {
            aSettingFile_Destroy(ref, settings, nullptr);
            settings = nullptr;
        }
        load(content);
        stream = reinterpret_cast<aStream>(&sentinel);
        EXPECT_EQ(create(), aErrNone);
        EXPECT_EQ(stream, nullptr);
    }
}

TEST_F(FromSettings, UsbNodeThatIsNotThereFails)
{
    NodeDirectory nodes;
    load("linktype usb\nusb_id 0x00000001\n");
    // The node directory is empty, so no node exists for serial number 1 and the open fails with
    // aErrIO.
    EXPECT_EQ(create(), aErrIO);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(FromSettings, IpConnectsToTheAddressAndTheLowSixteenBitsOfThePort)
{
    Listener listener(INADDR_LOOPBACK);
    // Only the low 16 bits of ip_port are used. With listener port 40000 the file says 236608
    // (40000 + 3 * 65536), and the stream still connects to 40000.
    load("linktype ip\nip_address 127.0.0.1\nip_port " + std::to_string(listener.port + 3 * 65536) + "\n");
    ASSERT_EQ(create(), aErrNone);
    ASSERT_NE(stream, nullptr);
    // The connection made during create waits in the listen backlog until accepted here.
    const int connection = listener.accept();
    ASSERT_GE(connection, 0);
    EXPECT_FALSE(aStream_Write(ref, stream, bytesOf("hello"), 5, nullptr));
    EXPECT_EQ(listener.receive(5), "hello");
    ASSERT_EQ(::send(connection, "hi", 2, 0), 2);
    std::string got;
    EXPECT_EQ(readWithin(ref, stream, 2, &got), aErrNone);
    EXPECT_EQ(got, "hi");
}

TEST_F(FromSettings, IpIsTheDefaultLinkAndThisHostsAddressTheDefaultAddress)
{
    // Without ip_address the stream connects to this host's own IPv4 address. The listener is
    // bound to that address alone, so only a connect there is accepted.
    unsigned int own = 0;
    ASSERT_FALSE(aIO_GetIP4Address(ref, &own, nullptr));
    Listener listener(own);
    load("ip_port " + std::to_string(listener.port) + "\n");
    ASSERT_EQ(create(), aErrNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(listener.accept(), 0);
}

TEST_F(FromSettings, IpFailuresAreReturned)
{
    uint16_t closedPort = 0;
    {
        Listener gone(INADDR_LOOPBACK);
        closedPort = gone.port;
    }
    struct Case {
        std::string content;
        aErr code;
    };
    // No linktype line, so each case takes the ip path: a refused connect, an octet of 300 that
    // fails to parse, and a port that is no number.
    const Case cases[] = {
        {"ip_address 127.0.0.1\nip_port " + std::to_string(closedPort) + "\n", aErrConnection},
        {"ip_address 127.0.0.300\n", aErrParse},
        {"ip_address 127.0.0.1\nip_port eighty\n", aErrParam},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        if (settings != nullptr) {
            aSettingFile_Destroy(ref, settings, nullptr);
            settings = nullptr;
        }
        load(c.content);
        EXPECT_EQ(create(), c.code);
        EXPECT_EQ(stream, nullptr);
    }
}

TEST_F(FromSettings, RefusesBadArguments)
{
    // A valid settings file, so each call fails only through the bad argument it is given.
    load("linktype none\n");
    unsigned junk[4] = {0x1234, 0, 0, 0};
    aErr code = aErrUnknown;
    EXPECT_TRUE(aStream_CreateFromSettings(nullptr, settings, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aStream_CreateFromSettings(junk, settings, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aStream_CreateFromSettings(ref, settings, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aStream_CreateFromSettings(ref, nullptr, &stream, &code));
    EXPECT_EQ(code, aErrParam);
    // No refused call wrote to the out.
    EXPECT_EQ(stream, nullptr);
}

}  // namespace
