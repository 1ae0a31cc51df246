/*
 * Simulates the entities of one module address: the constructor registers handlers on the peer,
 * and each handler returns the packets that answer the packet it was given. Test code fills the
 * value, fault, echo and capability tables through the setters, and one mutex guards those tables
 * for both the setters and the handlers. Each handler logs the request before any check, so
 * requests() also lists the requests it ignored. Set requests write into the same value table that
 * gets read.
 */
#include "VoskPeerEntities.h"

namespace testkit {

namespace {

// Emits the low width bytes of value, most significant first: 0x1234 with width 2 gives {0x12,
// 0x34}, with width 4 gives {0, 0, 0x12, 0x34}, and with width 1 gives {0x34}.
std::vector<uint8_t> bigEndian(uint32_t value, uint8_t width)
{
    std::vector<uint8_t> out;
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

} // namespace

const std::vector<uint8_t>& VoskPeerEntities::classCodes()
{
    static const std::vector<uint8_t> codes = {3, 5, 6, 7, 30, 31, 32, 33, 77, 83};
    return codes;
}

// Replies always carry m_address. uei answers only requests addressed to it, while echo and
// capability answer any address.
VoskPeerEntities::VoskPeerEntities(VoskPeer& peer, uint8_t address)
    : m_peer(peer), m_address(address != 0 ? address : peer.firstAddress())
{
    for (uint8_t code : classCodes()) {
        m_peer.onCommand(code, [this](const PeerPacket& r) { return uei(r); });
    }
    m_peer.onCommand(kEcho, [this](const PeerPacket& r) { return echo(r); });
    m_peer.onCommand(kCapability, [this](const PeerPacket& r) { return capability(r); });
}

void VoskPeerEntities::setValue(uint8_t cls, uint8_t index, uint8_t option, uint32_t value, uint8_t width,
                                std::optional<uint8_t> sub)
{
    // Sub values live in their own table, which only gets with a fourth request byte consult, so a
    // plain value and a sub value of one entity coexist.
    std::lock_guard<std::mutex> hold(m_mutex);
    if (sub) {
        m_subValues[{cls, index, option, *sub}] = Value{value, width};
    } else {
        m_values[{cls, index, option}] = Value{value, width};
    }
}

std::optional<uint32_t> VoskPeerEntities::value(uint8_t cls, uint8_t index, uint8_t option) const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    const auto found = m_values.find({cls, index, option});
    if (found == m_values.end()) {
        return std::nullopt;
    }
    return found->second.value;
}

void VoskPeerEntities::setError(uint8_t cls, uint8_t index, uint8_t option, uint8_t code, bool shortReply)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    // operator[] creates a default Fault when none exists, so setting an error keeps any width,
    // silence or decoys already set for the same entity.
    Fault& fault = m_faults[{cls, index, option}];
    fault.error = code;
    fault.shortError = shortReply;
}

void VoskPeerEntities::setReplyWidth(uint8_t cls, uint8_t index, uint8_t option, uint8_t width)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_faults[{cls, index, option}].width = width;
}

void VoskPeerEntities::setSilent(uint8_t cls, uint8_t index, uint8_t option)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_faults[{cls, index, option}].silent = true;
}

void VoskPeerEntities::addDecoy(uint8_t cls, uint8_t index, uint8_t option, PeerPacket decoy)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_faults[{cls, index, option}].decoys.push_back(std::move(decoy));
}

void VoskPeerEntities::clearFaults()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_faults.clear();
}

// Takes no lock because it reads only the constant address; the value always goes out as four
// bytes, e.g. 0x2A as {0, 0, 0, 0x2A}.
void VoskPeerEntities::sendReport(uint8_t cls, uint8_t index, uint8_t option, uint32_t value)
{
    Bytes data = {cls, option, index};
    const Bytes bytes = bigEndian(value, 4);
    data.insert(data.end(), bytes.begin(), bytes.end());
    m_peer.injectPacket(reply(std::move(data)));
}

void VoskPeerEntities::setEcho(Echo mode)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_echo = mode;
}

void VoskPeerEntities::setHasUEI(uint8_t cls, uint8_t option, uint8_t index, uint8_t code)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_hasUEI[{cls, option, index}] = code;
}

void VoskPeerEntities::setClassQuantity(uint8_t cls, uint8_t count)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_classQuantity[cls] = count;
}

void VoskPeerEntities::setSubClassQuantity(uint8_t cls, uint8_t subClass, uint8_t count)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_subClassQuantity[{cls, subClass}] = count;
}

void VoskPeerEntities::setEntityGroup(uint8_t cls, uint8_t index, uint8_t group)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entityGroup[{cls, index}] = group;
}

void VoskPeerEntities::setCapabilityReply(uint8_t sub, Bytes data)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_capabilityReply[sub] = std::move(data);
}

std::vector<VoskPeerEntities::Bytes> VoskPeerEntities::requests() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
}

std::vector<PeerPacket> VoskPeerEntities::uei(const PeerPacket& request)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_requests.push_back(request.data);
    // The request is already logged, so packets for another module, or shorter than three bytes,
    // show in requests() but get no reply.
    if (request.address != m_address || request.data.size() < 3) {
        return {};
    }
    const uint8_t cls = request.data[0];
    const uint8_t optionByte = request.data[1];
    // Only bit 7 of the option byte marks a set; the top two option bits and top three index bits
    // are stripped, so option byte 0x49 with index byte 0x20 is a get of option 9, index 0.
    const uint8_t option = optionByte & 0x3F;
    const uint8_t index = request.data[2] & 0x1F;
    const bool isSet = (optionByte & 0x80) != 0;
    const Key key{cls, index, option};
    const uint8_t replyOption = isSet ? static_cast<uint8_t>(option | 0xC0) : option;

    std::vector<PeerPacket> out;
    Fault fault;
    if (const auto found = m_faults.find(key); found != m_faults.end()) {
        fault = found->second;
    }
    if (fault.silent) {
        return {};
    }
    // Decoys precede the error or the real reply, and repeat for every later request until
    // clearFaults(); silence has already suppressed them.
    out.insert(out.end(), fault.decoys.begin(), fault.decoys.end());
    if (fault.error) {
        // Error replies flag the index with bit 7, so index 1 becomes 0x81; the short form stops
        // after these three bytes.
        Bytes data = {cls, replyOption, static_cast<uint8_t>(index | 0x80)};
        if (!fault.shortError) {
            data.push_back(*fault.error);
        }
        out.push_back(reply(std::move(data)));
        return out;
    }
    if (isSet) {
        // The value bytes after the index, big-endian, become the entity's value.
        if (request.data.size() > 3) {
            // Bytes fold in order, so {0x01, 0x02} after the index stores 0x0102 with width 2.
            uint32_t value = 0;
            for (size_t i = 3; i < request.data.size(); ++i) {
                value = (value << 8) | request.data[i];
            }
            m_values[key] = Value{value, static_cast<uint8_t>(request.data.size() - 3)};
        }
        // A set with no value bytes is a call: nothing is stored, but it gets the same ack.
        out.push_back(reply({cls, replyOption, index}));
        return out;
    }
    std::optional<Value> value;
    // A get with a fourth byte looks only in the sub table under that byte and never falls back to
    // the plain value, so a missing sub entry gets error 29.
    if (request.data.size() >= 4) {
        if (const auto found = m_subValues.find({cls, index, option, request.data[3]}); found != m_subValues.end()) {
            value = found->second;
        }
    } else if (const auto found = m_values.find(key); found != m_values.end()) {
        value = found->second;
    }
    if (!value) {
        out.push_back(reply({cls, option, static_cast<uint8_t>(index | 0x80), kUnknownOption}));
        return out;
    }
    Bytes data = {cls, option, index};
    // A width fault overrides the stored width: 0x12345678 of width 4 sent with width 2 goes out
    // as {0x56, 0x78}.
    const Bytes bytes = bigEndian(value->value, fault.width.value_or(value->width));
    data.insert(data.end(), bytes.begin(), bytes.end());
    out.push_back(reply(std::move(data)));
    return out;
}

std::vector<PeerPacket> VoskPeerEntities::echo(const PeerPacket& request)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_requests.push_back(request.data);
    Bytes data = request.data;
    switch (m_echo) {
    case Echo::Exact:
        break;
    case Echo::Altered:
        data.back() = static_cast<uint8_t>(data.back() + 1);
        break;
    case Echo::Longer:
        data.push_back(0);
        break;
    case Echo::NoIicAck:
        // Built directly rather than through reply(), from the module address plus 2 in eight
        // bits, so it never carries m_address.
        return {PeerPacket{static_cast<uint8_t>(m_address + 2), {0x80, 0x00}}};
    case Echo::Silent:
        return {};
    }
    return {reply(std::move(data))};
}

std::vector<PeerPacket> VoskPeerEntities::capability(const PeerPacket& request)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_requests.push_back(request.data);
    const Bytes& q = request.data;
    if (q.size() < 2) {
        return {};
    }
    // A configured answer for this sub-code replaces the built-in one, and needs only the two-byte
    // minimum.
    if (const auto found = m_capabilityReply.find(q[1]); found != m_capabilityReply.end()) {
        return {reply(found->second)};
    }
    auto lookup = [](const auto& table, const auto& key, uint8_t otherwise) {
        const auto found = table.find(key);
        return found != table.end() ? found->second : otherwise;
    };
    switch (q[1]) {
    case 1:
        if (q.size() >= 6) {
            // The hasUEI table is keyed class, option, index, in the query's byte order; entities
            // not listed answer 29, and unset quantities and groups answer 0.
            return {reply({73, 1, q[2], q[3], q[4], lookup(m_hasUEI, Key{q[2], q[3], q[4]}, kUnknownOption)})};
        }
        break;
    case 4:
        if (q.size() >= 3) {
            return {reply({73, 4, q[2], lookup(m_classQuantity, q[2], 0)})};
        }
        break;
    case 5:
        if (q.size() >= 4) {
            return {reply({73, 5, q[2], q[3], lookup(m_subClassQuantity, std::make_pair(q[2], q[3]), 0)})};
        }
        break;
    case 6:
        if (q.size() >= 4) {
            return {reply({73, 6, q[2], q[3], lookup(m_entityGroup, std::make_pair(q[2], q[3]), 0)})};
        }
        break;
    default:
        break;
    }
    // Unknown sub-codes, and queries too short for their sub-code, get no answer.
    return {};
}

} // namespace testkit
