// Module connecting by serial number through the UDP discovery of Ethernet devices: the
// request goes to 232.2.2.2 through the Ethernet interface, a responder joined there
// answers for emulated devices, and the Module connects to the address the answer came
// from. Uses the fixed discovery ports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "DiscoveryResponder.h"
#include "ModuleTestSupport.h"
#include "SystemClass.h"

using namespace moduletest;
using Quorvane::Morvellan::SystemClass;

namespace {

// The emulator listens on loopback only, while discovery reports the address the answer
// came from (the Ethernet interface's): this carries connections from there to it.
class TcpRelay {
public:
    TcpRelay(uint32_t bindAddress, uint16_t targetPort) : m_targetPort(targetPort)
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = bindAddress;
        socklen_t size = sizeof local;
        if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(m_listenFd, 2) != 0 ||
            ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
            return;
        }
        m_port = ntohs(local.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~TcpRelay()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
        }
    }

    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // 0 when the relay could not be set up.
    uint16_t port() const { return m_port; }

private:
    static bool forward(int from, int to)
    {
        uint8_t buffer[4096];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        ssize_t sent = 0;
        while (sent < n) {
            const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0) {
                return false;
            }
            sent += m;
        }
        return true;
    }

    void run()
    {
        while (!m_stop) {
            pollfd listening{m_listenFd, POLLIN, 0};
            if (::poll(&listening, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept(m_listenFd, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(m_targetPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                bool open = true;
                while (open && !m_stop) {
                    if (::poll(both, 2, 20) <= 0) {
                        continue;
                    }
                    if (both[0].revents != 0) {
                        open = forward(client, upstream);
                    }
                    if (open && both[1].revents != 0) {
                        open = forward(upstream, client);
                    }
                }
            }
            if (upstream >= 0) {
                ::close(upstream);
            }
            ::close(client);
        }
    }

    uint16_t m_targetPort;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One emulated Ethernet device, reachable on the Ethernet interface's address.
struct EthernetDevice {
    explicit EthernetDevice(uint32_t networkAddress, const Emulator::Options& options)
        : emu(std::make_shared<Emulator>(options)),
          listener(std::make_unique<testkit::EmulatorTcpListener>(*emu)),
          relay(std::make_unique<TcpRelay>(networkAddress, listener->port()))
    {
    }

    testkit::DiscoveryDevice answer() const
    {
        return {emu->options().serial, emu->options().address, relay->port(), emu->options().model};
    }

    std::shared_ptr<Emulator> emu;
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    std::unique_ptr<TcpRelay> relay;
};

class DiscoveredModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        network = testkit::firstNetworkAddress();
        if (network == 0) {
            GTEST_SKIP() << "no network interface besides loopback to carry the discovery request";
        }
        first = std::make_unique<EthernetDevice>(network, Emulator::Options{.address = 6, .serial = 0x11223344, .model = 4});
        second = std::make_unique<EthernetDevice>(network, Emulator::Options{.address = 8, .serial = 0x55667788, .model = 9});
        ASSERT_NE(first->relay->port(), 0);
        ASSERT_NE(second->relay->port(), 0);
        responder = std::make_unique<testkit::DiscoveryResponder>(network);
        ASSERT_EQ(responder->error(), "");
        responder->addDevice(first->answer());
        responder->addDevice(second->answer());
    }

    uint32_t network = 0;
    std::unique_ptr<EthernetDevice> first;
    std::unique_ptr<EthernetDevice> second;
    std::unique_ptr<testkit::DiscoveryResponder> responder;
};

uint32_t serialThrough(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    return serial;
}

TEST_F(DiscoveredModule, ConnectsBySerialNumberAndAdoptsTheModulesAddress)
{
    struct Case {
        const char* name;
        EthernetDevice* device;
    };
    const Case cases[] = {{"the first that answers", first.get()}, {"the second", second.get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module module(0, 0);
        ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
        ASSERT_EQ(module.connect(TCPIP, c.device->emu->options().serial), aErrNone);
        EXPECT_EQ(module.getModuleAddress(), c.device->emu->options().address);

        linkSpec spec{};
        ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
        EXPECT_EQ(spec.type, TCPIP);
        EXPECT_EQ(spec.serialNumber, c.device->emu->options().serial);
        EXPECT_EQ(spec.address, network);
        EXPECT_EQ(spec.port, c.device->relay->port());
        EXPECT_EQ(spec.model, c.device->emu->options().model);
        EXPECT_EQ(serialThrough(module), c.device->emu->options().serial);

        // A reconnect goes to the same device without asking the network again.
        const size_t requests = responder->requests().size();
        ASSERT_EQ(module.disconnect(), aErrNone);
        ASSERT_EQ(module.reconnect(), aErrNone);
        EXPECT_EQ(responder->requests().size(), requests);
        EXPECT_EQ(serialThrough(module), c.device->emu->options().serial);
    }
}

TEST_F(DiscoveredModule, WithoutASerialNumberTheModelFilterPicksTheDevice)
{
    Module module(0, 9);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(module.discoverAndConnect(TCPIP, 0), aErrNone);
    EXPECT_EQ(module.getModuleAddress(), 8);
    EXPECT_EQ(serialThrough(module), 0x55667788u);
}

TEST_F(DiscoveredModule, ASerialNumberNobodyAnswersForIsNotFound)
{
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
    EXPECT_EQ(module.connect(TCPIP, 0x0BADF00D), aErrNotFound);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 2);
    linkSpec spec{};
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_FALSE(responder->requests().empty());
}

} // namespace
