// Shared by the Module and entity tests: an emulated module behind a loopback TCP listener
// and a Module connected to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Emulator.h"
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

inline linkSpec tcpSpec(const testkit::EmulatorTcpListener& listener)
{
    linkSpec spec{};
    spec.type = TCPIP;
    spec.address = listener.address();
    spec.port = listener.port();
    return spec;
}

// Plain connections, the way the program connects: no sharing server, no fall-back.
inline aEtherConfig directConfig()
{
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    return config;
}

// The data bytes of every request of this command the device received, in order.
inline std::vector<Bytes> requestsOf(const Emulator& emu, uint8_t command)
{
    std::vector<Bytes> out;
    for (const auto& received : emu.packets()) {
        if (!received.linkLevel() && !received.packet.data.empty() && received.packet.data[0] == command) {
            out.push_back(received.packet.data);
        }
    }
    return out;
}

// A handler that answers each request with the next of these replies (data bytes, from
// the request's address), then nothing.
inline Emulator::Handler scripted(std::vector<Bytes> replies)
{
    auto queue = std::make_shared<std::vector<Bytes>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    return [queue, next](const Emulator::Packet& request) {
        std::vector<Emulator::Packet> out;
        if (*next < queue->size()) {
            out.push_back({request.address, (*queue)[(*next)++]});
        }
        return out;
    };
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
