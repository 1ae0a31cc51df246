// Shared by the Module and entity tests: an emulated module behind a loopback TCP listener
// and a Module connected to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Emulator.h"
#include "EmulatorScript.h"
#include "EmulatorTcpListener.h"
#include "Link.h"
#include "Module.h"
#include "WaitFor.h"
#include "aLinkSpec.h"

namespace moduletest {

using Bytes = std::vector<uint8_t>;
using Quorvane::Morvellan::aEtherConfig;
using Quorvane::Morvellan::Link;
using Quorvane::Morvellan::Module;
using testkit::Emulator;
using testkit::EmulatorModule;
using testkit::requestsOf;
using testkit::scripted;
using testkit::tcpSpec;

// Plain connections, the way the program connects: no sharing server, no fall-back.
inline aEtherConfig directConfig()
{
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

// An emulated module (address 2) on loopback TCP and a Module connected to it.
class ConnectedModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = std::make_unique<testkit::EmulatorTcpListener>(*emu);
        ASSERT_EQ(module.setConfig(directConfig()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(tcpSpec(*listener)), aErrNone);
        ASSERT_TRUE(module.isConnected());
        emu->clearRecords();
    }

    // Destroyed in reverse: the module's link goes before its device.
    std::shared_ptr<Emulator> emu = std::make_shared<Emulator>();
    std::unique_ptr<testkit::EmulatorTcpListener> listener;
    Module module{2, false, 0};
};

} // namespace moduletest
