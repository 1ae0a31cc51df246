// Shared by the Link tests: an emulated device behind a loopback TCP listener and a Link
// connected to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Emulator.h"
#include "EmulatorTcpListener.h"
#include "Link.h"
#include "aLinkSpec.h"

namespace linkclass {

using Bytes = std::vector<uint8_t>;
using Quorvane::Morvellan::Link;
using Quorvane::Morvellan::aEtherConfig;
using Quorvane::Morvellan::uei;
using testkit::Emulator;

inline linkSpec tcpSpec(const testkit::EmulatorTcpListener& listener)
{
    linkSpec spec{};
    spec.type = TCPIP;
    spec.address = listener.address();
    spec.port = listener.port();
    return spec;
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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

// A handler that answers every request with these replies (data bytes, from the
// request's address), once each in order, then nothing.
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
