// Small helpers shared by the link tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "WaitFor.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aPacket.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;
using testkit::waitUntil;

// A complete packet on the stack, as callers hand packets to the link.
inline aPacket packet(uint8_t address, const Bytes& data)
{
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = address;
    p.length = static_cast<uint8_t>(data.size());
    p.bytesReceived = static_cast<uint8_t>(data.size() + 2);
    std::copy(data.begin(), data.end(), p.data);
    return p;
}

inline Bytes wire(const aPacket& p)
{
    Bytes bytes{p.address, p.length};
    bytes.insert(bytes.end(), p.data, p.data + p.length);
    return bytes;
}

// Takes ownership of a packet the link handed out; empty when there was none.
inline Bytes take(aPacket* p)
{
    if (p == nullptr) {
        return {};
    }
    Bytes bytes = wire(*p);
    aPacket_Destroy(&p);
    return bytes;
}

// The link object behind an identifier; the test keeps the entry alive meanwhile.
inline std::shared_ptr<aLinkEntry> entryOf(int32_t id)
{
    return aLink_GetEntry(id);
}

inline bool statusBecomes(int32_t id, int32_t status, int timeoutMs)
{
    return waitUntil([&] { return aLink_GetStatus(id) == status; }, timeoutMs);
}

inline size_t countEqual(const std::vector<Bytes>& writes, const Bytes& bytes)
{
    return static_cast<size_t>(std::count(writes.begin(), writes.end(), bytes));
}

inline const Bytes kSyncRequest{0xAD, 0x00};
inline const Bytes kForceRouteOn{0xAF, 0x01, 0x01};
inline const Bytes kForceRouteOff{0xAF, 0x01, 0x00};

// Destroys a link at the end of a scope, however the test ends.
class LinkHolder {
public:
    explicit LinkHolder(int32_t id = 0) : m_id(id) {}
    ~LinkHolder()
    {
        if (m_id != 0) {
            aLink_Destroy(&m_id);
        }
    }
    LinkHolder(const LinkHolder&) = delete;
    LinkHolder& operator=(const LinkHolder&) = delete;
    int32_t& id() { return m_id; }
    operator int32_t() const { return m_id; }

private:
    int32_t m_id;
};

} // namespace linktest
