// A TCP relay from an address of our choosing to a port on loopback, and the emulated
// Ethernet device built on it. The emulator listens on loopback only, while discovery
// reports the address the answer came from (the Ethernet interface's): the relay carries
// connections from there to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "DiscoveryResponder.h"
#include "Emulator.h"
#include "EmulatorTcpListener.h"

namespace testkit {

class TcpRelay {
public:
    // bindAddress in network order; port 0 picks an ephemeral one.
    TcpRelay(uint32_t bindAddress, uint16_t targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // 0 when the relay could not be set up.
    uint16_t port() const { return m_port; }

private:
    void run();

    uint16_t m_targetPort;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One emulated Ethernet device, reachable on the Ethernet interface's address.
struct EthernetDevice {
    EthernetDevice(uint32_t networkAddress, const Emulator::Options& options)
        : emu(std::make_shared<Emulator>(options)),
          listener(std::make_unique<EmulatorTcpListener>(*emu)),
          relay(std::make_unique<TcpRelay>(networkAddress, listener->port()))
    {
    }

    DiscoveryDevice answer() const
    {
        return {emu->options().serial, emu->options().address, relay->port(), emu->options().model};
    }

    // Declared in this order so the relay and the listener go before their emulator.
    std::shared_ptr<Emulator> emu;
    std::unique_ptr<EmulatorTcpListener> listener;
    std::unique_ptr<TcpRelay> relay;
};

} // namespace testkit
