// Shared by the sharing-server tests: an emulated device behind the fake libusb, and raw
// ZeroMQ DEALER sockets that play the server's clients byte for byte. The tests run on a host
// of their own: a search asking every server on the host (another run's, say) holds a server's
// reply port while it asks, and a search of this test at that moment would pass its own server
// by.
#pragma once

#include <czmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Emulator.h"
#include "OwnSerial.h"
#include "PrivateHostEnvironment.h"
#include "fake_libusb.h"

namespace servertest {

using Bytes = std::vector<uint8_t>;
using testkit::Emulator;

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// The served device's serial number, this process's own: a server is found by it, on loopback
// and on the network, where a second run of the suite (or another program) may serve a device
// too.
inline const uint32_t kSerial = testkit::ownSerial();
constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 23;

// One client of the server as a bare DEALER: what it sends is what the server gets.
class RawClient {
public:
    RawClient(uint32_t address, uint16_t port)
    {
        char text[INET_ADDRSTRLEN] = {};
        in_addr in{};
        in.s_addr = address;
        inet_ntop(AF_INET, &in, text, sizeof text);
        mSocket = zsock_new(ZMQ_DEALER);
        if (mSocket != nullptr && zsock_connect(mSocket, "tcp://%s:%u", text, static_cast<unsigned>(port)) != 0) {
            zsock_destroy(&mSocket);
        }
    }
    explicit RawClient(uint16_t port) : RawClient(kLoopback, port) {}
    ~RawClient() { zsock_destroy(&mSocket); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return mSocket != nullptr; }

    // One message of these frames (one frame is one packet to the server).
    bool send(const std::vector<Bytes>& frames)
    {
        if (mSocket == nullptr) {
            return false;
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            zframe_t* frame = zframe_new(frames[i].data(), frames[i].size());
            const int more = i + 1 < frames.size() ? ZFRAME_MORE : 0;
            if (zframe_send(&frame, mSocket, more) != 0) {
                zframe_destroy(&frame);
                return false;
            }
        }
        return true;
    }
    bool send(const Bytes& frame) { return send(std::vector<Bytes>{frame}); }

    // The next frame within timeoutMs, or nothing.
    std::optional<Bytes> receive(int timeoutMs)
    {
        if (mSocket == nullptr) {
            return std::nullopt;
        }
        zsock_set_rcvtimeo(mSocket, timeoutMs);
        zframe_t* frame = zframe_recv(mSocket);
        if (frame == nullptr) {
            return std::nullopt;
        }
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }

private:
    zsock_t* mSocket = nullptr;
};

// [address][length][data...]
inline Bytes frameOf(uint8_t address, const Bytes& data)
{
    Bytes frame{address, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

inline Bytes echoFrame(const Bytes& payload)
{
    Bytes data{kEcho};
    data.insert(data.end(), payload.begin(), payload.end());
    return frameOf(kAddress, data);
}

// An emulated device that carries kSerial.
inline std::shared_ptr<Emulator> servedEmulator()
{
    Emulator::Options options;
    options.serial = kSerial;
    return std::make_shared<Emulator>(options);
}

// The emulated device plugged into the fake libusb for the life of the object.
class PluggedDevice {
public:
    explicit PluggedDevice(std::shared_ptr<Emulator> emulator) : emu(std::move(emulator))
    {
        testkit::fakeusb::reset();
        testkit::fakeusb::attachPipe(testkit::fakeusb::plug(testkit::fakeusb::morvellanDevice(emu->options().serial)),
                                     emu);
    }
    ~PluggedDevice() { testkit::fakeusb::reset(); }
    PluggedDevice(const PluggedDevice&) = delete;
    PluggedDevice& operator=(const PluggedDevice&) = delete;

    std::shared_ptr<Emulator> emu;
};

// The requests (not the link-level packets) the device got, as wire frames.
inline std::vector<Bytes> requestsSeen(const Emulator& emu)
{
    std::vector<Bytes> frames;
    for (const auto& r : emu.packets()) {
        if (!r.linkLevel()) {
            frames.push_back(frameOf(r.packet.address, r.packet.data));
        }
    }
    return frames;
}

} // namespace servertest
