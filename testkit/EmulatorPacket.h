// One device packet as the emulator sees it on the wire: [address][data.size()][data...],
// where data[0] is the command. The emulator shares the packet of its protocol engine.
#pragma once

#include "PeerPacket.h"

namespace testkit {

using EmulatorPacket = PeerPacket;

} // namespace testkit
