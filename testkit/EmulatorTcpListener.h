// The emulator behind a TCP listener on 127.0.0.1 (an ephemeral port), the way a
// device with an Ethernet port is reached: the engine's listener (PeerTcpListener.h)
// serving an emulator. One connection at a time; after it ends (dropped here, by the
// emulator, or closed by the host) the next one is accepted. The emulator must outlive
// the listener.
#pragma once

#include "Emulator.h"
#include "PeerTcpListener.h"

namespace testkit {

class EmulatorTcpListener : public PeerTcpListener {
public:
    // Throws std::runtime_error when the socket cannot be set up.
    explicit EmulatorTcpListener(Emulator& emulator) : PeerTcpListener(emulator) {}
};

} // namespace testkit
