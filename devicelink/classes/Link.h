#pragma once

// One connection to one device: owns at most one link of the link layer, creates it
// from a linkSpec (discovering the device first when asked), exchanges raw packets and
// entity (UEI) requests with it, and keeps the device's streamed values, store slots,
// factory data and packet log.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"
#include "aPacketFifo.h"

namespace Quorvane {
namespace Morvellan {

// Networking settings of a Link, passed and stored by value.
struct aEtherConfig {
    bool enabled;       // USB goes through a local sharing server; AETHER links allowed
    bool fallback;      // discoverAndConnect retries once with the other of USB / AETHER
    bool localOnly;     // the sharing server binds to loopback only
    uint16_t port;      // sharing-server port (written back when the server binds)
    uint32_t address;   // IPv4, network byte order; also discovery's network interface

    aEtherConfig(); // enabled, fallback and localOnly on, port 0, 127.0.0.1
};

// Value types of a uei record.
constexpr int32_t ueiTypeNone = 0;
constexpr int32_t ueiTypeByte = 1;   // 8-bit
constexpr int32_t ueiTypeShort = 2;  // 16-bit
constexpr int32_t ueiTypeInt = 4;    // 32-bit
constexpr int32_t ueiTypeBytes = 5;  // byte transfer over several packets

// One entity request and its reply.
struct uei {
    uint8_t module;     // module address
    uint8_t command;    // entity command byte
    uint8_t option;     // option byte with its request flags
    uint8_t specifier;  // entity index with its request flags; after an error reply the
                        // reply's index byte (bit 7 set)
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes;  // byte transfers: the data, or the moving write pointer
    } value;            // after an error reply byteVal holds the device's aErr code
    uint8_t sequence;   // byte transfers: expected sequence number of the next reply
    uint8_t continues;  // byte transfers: continue flag of the last reply
    size_t length;      // byte transfers: bytes to send, or room left in the reply buffer
    size_t* count;      // byte transfers: where received bytes are accumulated
    int32_t type;       // ueiType*
};

class Link {
public:
    // Fields of a stream key (bits 32-39 subindex, 24-31 address, 16-23 command,
    // 8-15 option, 0-7 index). A field of 255 in a registered key is a wildcard.
    enum STREAM_KEY {
        STREAM_KEY_MODULE_ADDRESS = 0,
        STREAM_KEY_CMD = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };

    // Type byte (data[3]) of a stream sample packet.
    enum STREAM_PACKET {
        STREAM_PACKET_UNKNOWN = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_U8_SUBINDEX = 5,
        STREAM_PACKET_U16_SUBINDEX = 6,
        STREAM_PACKET_U32_SUBINDEX = 7,
    };

    // Called on the Link's worker thread with the sample packet and the registered ref.
    using streamCallback = std::function<aErr(const aPacket*, void*)>;

    Link(const linkSpec& specifier, const char* name);
    explicit Link(const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr getConfig(aEtherConfig* config) const;
    aErr setConfig(aEtherConfig config);
    bool isConnected() const;
    int32_t getStatus() const;

    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    aErr connect();
    aErr connectThroughLinkModule(Link& other);
    aErr disconnect();
    aErr reset();
    aErr getModuleAddress(uint8_t* address);

    const char* getName() const;
    aErr getLinkSpecifier(linkSpec* specifier) const;
    aErr setLinkSpecifier(const linkSpec& specifier);

    // Raw packets: data is [command, data...]; match is compared with the start of the
    // reply's data, *length bytes of it (0 matches any packet). buffer takes up to 28
    // bytes; match and buffer may be the same memory.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // Entity requests.
    aErr sendUEI(const uei& request);
    aErr sendUEI(const uei& request, uint8_t subindex);
    // Awaits (1000 ms) the reply for address, command, option and index; the record is
    // filled by the filter. The second form takes its own filter, called with the record
    // as ref under the inbound FIFO's lock.
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply);
    aErr receiveUEI(uint8_t address, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                    aPacketPredicate filter);
    aErr dropMatchingUEIPackets(uint8_t address, uint8_t command, uint8_t option, uint8_t index);
    // The default reply filter: ref is a uei record holding module, command, the expected
    // option and the plain index; on a match it takes the reply's value or error code.
    static bool sUEIFilter(const aPacket* packet, void* ref);

    // Streamed values.
    aErr registerStreamCallback(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, streamCallback callback, void* ref);
    aErr enableStream(uint8_t address, uint8_t command, uint8_t option, uint8_t index, bool enable);
    aErr getStreamValue(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    aErr getStreamStatus(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, std::map<uint64_t, uint32_t>* status);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t address, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    aErr isLinkStreaming(uint8_t address, uint8_t* state);

    static uint64_t createStreamKey(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static STREAM_PACKET getStreamPacketType(const aPacket* packet);
    static bool isStreamPacket(const aPacket* packet);
    static bool isStreamSample(const aPacket* packet);
    static bool isSubindexType(STREAM_PACKET type);

    // Store slots (command 4).
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                       size_t length);
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                         size_t capacity, size_t* got);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size);
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity);

    // Factory data (command 94).
    aErr getFactoryData(uint8_t address, uint8_t selector, uint8_t* buffer, size_t capacity,
                        size_t* got);
    aErr setFactoryData(uint8_t address, uint8_t selector, const uint8_t* data, size_t length);

    // Packet log appended to a file.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace Morvellan
} // namespace Quorvane
