#pragma once

// One addressable function of a module (an entity command byte and an index): turns
// get, set and call requests into entity packets on the module's Link, consulting the
// link's cache of streamed values before a get goes to the device.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "Link.h"
#include "aError.h"

namespace Quorvane {
namespace Morvellan {

class Module;

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // The module is not owned and must outlive every request.
    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // Raw packets to and from the module's address (data is [command, data...]).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    // *length: bytes of match in, the reply's data length out.
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // Gets store the value on 0 and on aErrStreamStale (the cached value was read before).
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);

    // Byte values travel in several packets; a get whose value outgrows the buffer gives
    // aErrMemory and keeps what arrived before in the buffer and in *count.
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    // Turns a byte count into a count of units: aErrParam for a null count, aErrMemory
    // (count unchanged) when it is not a multiple of unit.
    aErr getUEIBytesCheck(size_t* count, size_t unit);

    // A set without a value.
    aErr callUEI(uint8_t option);
    // Waits (1000 ms) for a reply of this option that was not asked for; the last
    // argument is not used.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    // Drops queued replies of this option.
    aErr drainUEI(uint8_t option);

    // Streamed values of every option of the entity.
    aErr setStreamEnabled(bool enable);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* ref);
    aErr getStreamStatus(std::map<uint64_t, uint32_t>* status);

private:
    struct impl;

    aErr getValue(uint8_t option, bool withSubindex, uint8_t subindex, uint32_t* value);
    aErr setValue(uint8_t option, bool withSubindex, uint8_t subindex, int32_t type, uint32_t value);
    aErr awaitSetReply(Link& link, uint8_t option);

    std::unique_ptr<impl> m_impl;
};

} // namespace Morvellan
} // namespace Quorvane
