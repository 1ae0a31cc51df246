// One device packet as a peer sees it on the wire: [address][data.size()][data...], where
// data[0] is the command.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

struct PeerPacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;
    bool operator==(const PeerPacket&) const = default;
};

} // namespace testkit
