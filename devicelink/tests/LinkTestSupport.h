// Shared by the Link tests: an emulated device behind a loopback TCP listener and a Link
// connected to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Emulator.h"
#include "EmulatorScript.h"
#include "EmulatorTcpListener.h"
#include "Link.h"
#include "WaitFor.h"
#include "aLinkSpec.h"

namespace linkclass {

using Bytes = std::vector<uint8_t>;
using Quorvane::Morvellan::Link;
using Quorvane::Morvellan::aEtherConfig;
using Quorvane::Morvellan::uei;
using testkit::Emulator;
using testkit::requestsOf;
using testkit::scripted;
using testkit::tcpSpec;
using testkit::waitUntil;

// An emulated module (address 2) on loopback TCP and a Link connected to it.
class ConnectedLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
        link = std::make_unique<Link>(tcpSpec(*listener), "device");
        ASSERT_EQ(link->connect(), aErrNone);
        ASSERT_TRUE(link->isConnected());
    }

    void TearDown() override
    {
        link.reset();
        listener.reset();
    }

    std::shared_ptr<Emulator> emu = std::make_shared<Emulator>();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    std::unique_ptr<Link> link;
};

} // namespace linkclass
