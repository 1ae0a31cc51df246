// The multicast socket over the loopback interface, group 224.0.0.7, as the loopback
// discovery of sharing servers uses it. The port is fixed and a receiver holds it alone: the
// tests run on a host of their own, so that a second run of the suite never holds it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "OutputCapture.h"
#include "PrivateHostEnvironment.h"
#include "aDebug.h"
#include "aMulticast.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kGroup = htonl(0xE0000007); // 224.0.0.7
constexpr uint16_t kPort = 9761;           // fixed: the binary holds the discovery-ports lock

class Multicast {
public:
    Multicast(uint32_t interfaceAddress, uint16_t port, bool sender)
        : socket(aMulticast_Create(interfaceAddress, kGroup, port, sender))
    {
    }
    ~Multicast() { aMulticast_Destroy(&socket); }
    Multicast(const Multicast&) = delete;
    Multicast& operator=(const Multicast&) = delete;
    aMulticastSocket* socket;
};

class DebugOn {
public:
    explicit DebugOn(uint32_t level)
    {
        aMorvellanDebuggingEnable = true;
        aMorvellanDebuggingLevel = level;
    }
    ~DebugOn()
    {
        aMorvellanDebuggingEnable = false;
        aMorvellanDebuggingLevel = 0;
    }
};

TEST(aMulticastTest, ASenderReachesTheReceiverOfItsGroupAndPort)
{
    Multicast receiver(kLoopback, kPort, false);
    ASSERT_NE(receiver.socket, nullptr);
    // Interface 0 stands for the loopback interface.
    for (uint32_t interfaceAddress : {kLoopback, 0u}) {
        Multicast sender(interfaceAddress, kPort, true);
        ASSERT_NE(sender.socket, nullptr);
        const std::string message = "\xBA\xDC\xCD\xAB and more";
        ASSERT_EQ(aMulticast_Send(sender.socket, message.data(), message.size()), int(message.size()));
        char buffer[64] = {};
        ASSERT_EQ(aMulticast_Receive(receiver.socket, buffer, sizeof buffer), int(message.size()));
        EXPECT_EQ(std::string(buffer, message.size()), message);
    }
}

TEST(aMulticastTest, ASecondReceiverOnAPortFailsQuietlyWithAddressInUse)
{
    Multicast first(kLoopback, kPort, false);
    ASSERT_NE(first.socket, nullptr);

    DebugOn debug(aDEBUG_MULTICAST);
    testkit::OutputCapture capture;
    errno = 0;
    Multicast second(kLoopback, kPort, false);
    const int error = errno;
    EXPECT_EQ(second.socket, nullptr);
    EXPECT_EQ(error, EADDRINUSE); // discovery tells a held port by exactly this
    EXPECT_EQ(capture.out(), "");

    // Senders do not hold the port.
    Multicast sender(kLoopback, kPort, true);
    EXPECT_NE(sender.socket, nullptr);
}

TEST(aMulticastTest, OtherFailuresAreToldApartFromAHeldPort)
{
    // 192.0.2.200 is no address of this host, so the group cannot be joined there.
    in_addr stranger{};
    inet_pton(AF_INET, "192.0.2.200", &stranger);
    errno = 0;
    Multicast receiver(stranger.s_addr, kPort, false);
    const int error = errno;
    EXPECT_EQ(receiver.socket, nullptr);
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EADDRINUSE);
}

TEST(aMulticastTest, EachSocketRefusesTheOtherDirectionAndNullIsRefused)
{
    Multicast receiver(kLoopback, kPort, false);
    Multicast sender(kLoopback, kPort, true);
    ASSERT_NE(receiver.socket, nullptr);
    ASSERT_NE(sender.socket, nullptr);
    char buffer[4] = {};
    EXPECT_EQ(aMulticast_Receive(sender.socket, buffer, sizeof buffer), -3);
    EXPECT_EQ(aMulticast_Send(receiver.socket, buffer, sizeof buffer), -3);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
    EXPECT_EQ(aMulticast_Send(nullptr, buffer, sizeof buffer), -2);

    aMulticastSocket* gone = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&gone), -2);
    EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
    aMulticastSocket* made = aMulticast_Create(kLoopback, kGroup, kPort, true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&made), 0);
    EXPECT_EQ(made, nullptr);
}

TEST(aMulticastTest, AReceiveWithNothingSentGivesUpAfterASecond)
{
    Multicast receiver(kLoopback, kPort, false);
    ASSERT_NE(receiver.socket, nullptr);
    char buffer[16];
    const auto start = Clock::now();
    EXPECT_EQ(aMulticast_Receive(receiver.socket, buffer, sizeof buffer), -1);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 2000);
}

} // namespace
