// One device packet as the emulator sees it on the wire: [address][data.size()][data...],
// where data[0] is the command.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

struct EmulatorPacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;
    bool operator==(const EmulatorPacket&) const = default;
};

} // namespace testkit
