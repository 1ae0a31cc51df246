// Module connecting by serial number through the UDP discovery of Ethernet devices: the
// request goes to 232.2.2.2 through the Ethernet interface, a responder joined there
// answers for emulated devices, and the Module connects to the address the answer came
// from. Uses the fixed discovery ports.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "DiscoveryResponder.h"
#include "ModuleTestSupport.h"
#include "PrivateNetwork.h"
#include "SystemClass.h"
#include "TcpRelay.h"

using namespace moduletest;
using Quorvane::Morvellan::SystemClass;

namespace {

using testkit::EthernetDevice;

// A model filter takes the first device of the model that answers, and the requests are
// counted: on a network of the test's own, where no user's device and no second run of the
// suite answers.
class DiscoveredModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.ok()) {
            GTEST_SKIP() << net.error();
        }
        network = net.address();
        first = std::make_unique<EthernetDevice>(network, Emulator::Options{.address = 6, .serial = 0x11223344, .model = 4});
        second = std::make_unique<EthernetDevice>(network, Emulator::Options{.address = 8, .serial = 0x55667788, .model = 9});
        ASSERT_NE(first->relay->port(), 0);
        ASSERT_NE(second->relay->port(), 0);
        responder = std::make_unique<testkit::DiscoveryResponder>(network);
        ASSERT_EQ(responder->error(), "");
        responder->addDevice(first->answer());
        responder->addDevice(second->answer());
    }

    testkit::PrivateNetwork net;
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
