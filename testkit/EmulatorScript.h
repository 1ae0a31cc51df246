// What tests reaching an emulated device over loopback TCP keep asking of it: the
// linkSpec that reaches its listener, the requests it received, and a scripted answer.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Emulator.h"
#include "EmulatorTcpListener.h"
#include "aLinkSpec.h"

namespace testkit {

inline linkSpec tcpSpec(const EmulatorTcpListener& listener)
{
    linkSpec spec{};
    spec.type = TCPIP;
    spec.address = listener.address();
    spec.port = listener.port();
    return spec;
}

// The data bytes of every request of this command the device received, in order.
inline std::vector<std::vector<uint8_t>> requestsOf(const Emulator& emu, uint8_t command)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& received : emu.packets()) {
        if (!received.linkLevel() && !received.packet.data.empty() && received.packet.data[0] == command) {
            out.push_back(received.packet.data);
        }
    }
    return out;
}

// A handler that answers each request with the next of these replies (data bytes, from
// the request's address), then nothing.
inline Emulator::Handler scripted(std::vector<std::vector<uint8_t>> replies)
{
    auto queue = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    return [queue, next](const Emulator::Packet& request) {
        std::vector<Emulator::Packet> out;
        if (*next < queue->size()) {
            out.push_back({request.address, (*queue)[(*next)++]});
        }
        return out;
    };
}

} // namespace testkit
