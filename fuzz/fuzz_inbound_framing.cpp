// Arbitrary bytes from a device through the inbound pump's per-byte step: sync state
// machine, packet assembly, heartbeats, the user filter and the packet log. The link is
// a real one over a stream, stopped after creation so the step runs without threads.
//
// Input: the first byte chooses the starting state (bit 0: synchronising with requests
// already out, bit 1: a user filter that takes packets with an odd command, bit 2: a
// heartbeat callback, bit 3: 0xFE escapes below); the rest are the bytes read. With bit 3
// set, 0xFE 0x00 stands for an empty read, 0xFE 0x01 for a stream error and 0xFE with any
// other byte for that byte.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aLink.h"
#include "aLinkInternal.h"
#include "aPacketFifo.h"
#include "aStream.h"

namespace {

aErr sGet(char*, void*)
{
    return aErrNotReady;
}

aErr sWrite(const char*, size_t, void*)
{
    return aErrNone;
}

aErr sDelete(void*)
{
    return aErrNone;
}

bool sOddCommand(const aPacket* packet, void*)
{
    return packet->length > 0 && (packet->data[0] & 1) != 0;
}

void sHeartbeat(bool)
{
}

struct Harness {
    int32_t id = 0;
    std::shared_ptr<aLinkEntry> entry;
    aLinkObject* link = nullptr;

    Harness()
    {
        id = aLink_Create(aStream_Create(sGet, nullptr, sWrite, sDelete, nullptr));
        entry = aLink_GetEntry(id);
        if (!entry) {
            __builtin_trap();
        }
        link = entry->link.get();
        aLink_Stop(link);
        // A small ring, so records wrap and the oldest are dropped.
        aLink_PacketDebug_SetLogSize(id, 97);
        aLink_PacketDebug_Enable(id);
    }
};

Harness& harness()
{
    static Harness* the = new Harness;
    return *the;
}

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    aLinkObject* link = h.link;
    const uint8_t options = size > 0 ? data[0] : 0;

    aPacket_Reset(link->assembly);
    link->heartbeatState = kHeartbeatIdle;
    link->syncState = kSyncStateIdle;
    link->status = aLINK_STATUS_SYNCED;
    if ((options & 1) != 0) {
        sStartSync(link);
    }
    aLink_InstallUserPacketFilter(h.id, (options & 2) != 0 ? sOddCommand : nullptr, nullptr);
    link->heartbeatCallback = (options & 4) != 0 ? sHeartbeat : nullptr;
    const bool escapes = (options & 8) != 0;

    for (size_t i = 1; i < size; ++i) {
        aErr result = aErrNone;
        uint8_t byte = data[i];
        if (escapes && byte == 0xFE && i + 1 < size) {
            byte = data[++i];
            result = byte == 0 ? aErrNotReady : byte == 1 ? aErrIO : aErrNone;
        }
        sInPipeStep(link, result, byte);

        const int32_t status = link->status;
        check(status == aLINK_STATUS_SYNCED || status == aLINK_STATUS_SYNCING || status == aLINK_STATUS_IO_ERROR);
        check(link->syncState >= kSyncStateIdle && link->syncState <= kSyncStateByte4);
        check(link->assembly->bytesReceived <= 2 + aPACKET_MAX_DATA);
        check(link->assembly->length <= aPACKET_MAX_DATA);
        check(link->heartbeatState == kHeartbeatIdle);
    }

    // What came through: every queued packet is whole; the log drains record by record.
    while (aPacket* packet = aLink_GetPacket(h.id)) {
        check(aPacket_IsComplete(packet) && packet->length <= aPACKET_MAX_DATA && packet->address != 0 &&
              (packet->address & 1) == 0);
        aPacket_Destroy(&packet);
    }
    aPacketFifo_DrainPackets(link->outFifo, drainAll, nullptr);
    uint8_t record[256];
    int direction = 0;
    uint32_t length = sizeof record;
    while (aLink_PacketDebug_Read(h.id, &direction, &length, record) == aErrNone) {
        check(direction == aPACKETLOG_FROM_DEVICE && length >= 2 && length <= 2 + aPACKET_MAX_DATA &&
              record[1] == length - 2);
        length = sizeof record;
    }
    return 0;
}
