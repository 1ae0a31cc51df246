// Entities behind a module of the peer (VoskPeer): UEI get, set and call requests answered
// from a table of values, the echo command (23) and the capability queries (command 73),
// with the faults their replies can carry.
//
//   testkit::VoskPeerEntities entities(peer);          // the peer's first module
//   entities.setValue(3, 0, 9, 0x12345678, 4);         // system entity 0, serial number
//   entities.setError(30, 1, 2, 13);                    // [30, 2, 0x81, 13] to a get
//   entities.addDecoy(3, 0, 9, {6, {3, 9, 0, 1, 2, 3, 4}});   // sent before each real reply
//
// Requests: [class, option|0x80, index|0x20, value...] sets (value big-endian, any width) and
// is acked [class, option|0xC0, index]; without a value it is a call. [class, option|0x40,
// index|0x20(, sub)] gets: [class, option, index, value in 1, 2 or 4 bytes]; no value in the
// table: error code 29. Error replies are [class, option byte, index|0x80, code].
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "VoskPeer.h"

namespace testkit {

class VoskPeerEntities {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint8_t kEcho = 23;
    static constexpr uint8_t kCapability = 73;
    static constexpr uint8_t kUnknownOption = 29;
    // Class codes the handlers are installed for.
    static const std::vector<uint8_t>& classCodes();

    enum class Echo {
        Exact,     // the request as it came
        Altered,   // the last byte changed (for a bare [23]: the notification command 24)
        Longer,    // one byte more
        NoIicAck,  // [0x80, 0x00] from another address instead
        Silent,    // nothing
    };

    // Installs the handlers on the peer for the module at address (0: the first).
    explicit VoskPeerEntities(VoskPeer& peer, uint8_t address = 0);
    VoskPeerEntities(const VoskPeerEntities&) = delete;
    VoskPeerEntities& operator=(const VoskPeerEntities&) = delete;

    uint8_t address() const { return m_address; }

    // A value of width 1, 2 or 4 bytes; sub-index: the get-with-sub form.
    void setValue(uint8_t cls, uint8_t index, uint8_t option, uint32_t value, uint8_t width,
                  std::optional<uint8_t> sub = std::nullopt);
    std::optional<uint32_t> value(uint8_t cls, uint8_t index, uint8_t option) const;

    // Faults of one entity option (get, set and call alike), until clearFaults().
    // The error reply with this code; short: without the code byte (length 3).
    void setError(uint8_t cls, uint8_t index, uint8_t option, uint8_t code, bool shortReply = false);
    // Get replies carry this many value bytes whatever the value's width.
    void setReplyWidth(uint8_t cls, uint8_t index, uint8_t option, uint8_t width);
    // No reply.
    void setSilent(uint8_t cls, uint8_t index, uint8_t option);
    // Sent before each real reply.
    void addDecoy(uint8_t cls, uint8_t index, uint8_t option, PeerPacket decoy);
    void clearFaults();

    // An unasked 32-bit value report [class, option, index, four bytes].
    void sendReport(uint8_t cls, uint8_t index, uint8_t option, uint32_t value);

    void setEcho(Echo mode);

    // Command-73 answers: hasUEI's code for (class, option, index) (default kUnknownOption),
    // the quantities and the group.
    void setHasUEI(uint8_t cls, uint8_t option, uint8_t index, uint8_t code);
    void setClassQuantity(uint8_t cls, uint8_t count);
    void setSubClassQuantity(uint8_t cls, uint8_t subClass, uint8_t count);
    void setEntityGroup(uint8_t cls, uint8_t index, uint8_t group);
    // Every command-73 query of this sub-code is answered with these data bytes instead.
    void setCapabilityReply(uint8_t sub, Bytes data);

    // The data of every request that reached these handlers, in order.
    std::vector<Bytes> requests() const;

private:
    using Key = std::tuple<uint8_t, uint8_t, uint8_t>;  // class, index, option
    struct Value {
        uint32_t value = 0;
        uint8_t width = 1;
    };
    struct Fault {
        std::optional<uint8_t> error;
        bool shortError = false;
        std::optional<uint8_t> width;
        bool silent = false;
        std::vector<PeerPacket> decoys;
    };

    std::vector<PeerPacket> uei(const PeerPacket& request);
    std::vector<PeerPacket> echo(const PeerPacket& request);
    std::vector<PeerPacket> capability(const PeerPacket& request);
    PeerPacket reply(Bytes data) const { return PeerPacket{m_address, std::move(data)}; }

    VoskPeer& m_peer;
    const uint8_t m_address;
    mutable std::mutex m_mutex;
    std::map<Key, Value> m_values;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, Value> m_subValues;
    std::map<Key, Fault> m_faults;
    Echo m_echo = Echo::Exact;
    std::map<Key, uint8_t> m_hasUEI;
    std::map<uint8_t, uint8_t> m_classQuantity;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> m_subClassQuantity;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> m_entityGroup;
    std::map<uint8_t, Bytes> m_capabilityReply;
    std::vector<Bytes> m_requests;
};

} // namespace testkit
