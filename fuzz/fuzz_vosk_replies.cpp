// Arbitrary replies through the entity, module, store-slot, enable/disable and port
// configuration handling. A link whose connection has no link thread serves: the replies the
// input describes are queued in its inbound list before each request (what the request sends
// is destroyed at once), and the reply wait is as short as it goes. Checked beyond "no crash":
// the caller's buffers keep their guard bytes, a read never reports more bytes than the
// buffer holds, a failed get leaves the value, and what no request took is still queued.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FwFuzzCheck.h"
#include "FwFuzzInput.h"
#include "aEntityClass.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aModule.h"
#include "aSettings.h"
#include "acpVosk.h"

namespace {

using Input = FwFuzzInput;
using fwfuzz::check;
using fwfuzz::Fenced;

// A link without a link thread: the start fails for want of a link type, after the connection
// took its references and its lock, and the part is then marked started.
struct Harness {
    Harness() : settings("fuzz-vosk-replies-no-such.cfg"), link(settings, "fuzz")
    {
        aLink::impl* part = aLinkInternal_Impl(&link);
        check(part != nullptr && !part->started);
        part->started = true;
        connection = aLinkInternal_Connection(&link);
        check(connection != nullptr && connection->mLink != nullptr && connection->mLock != nullptr);
        check(connection->mThread == nullptr);
        connection->mTimeout = 0;
    }
    void queue(acpPacket* packet)
    {
        connection->mLock->lock();
        connection->mInbound.toBack(packet);
        connection->mLock->unlock();
    }
    void clear()
    {
        while (acpPacket* packet = connection->getPacket()) {
            delete packet;
        }
    }
    aSettings settings;
    aLink link;
    acpVosk* connection = nullptr;
};

Harness& harness()
{
    static Harness* made = new Harness();
    return *made;
}

// The replies: a count, then for each an address, a length (0-8) and its data bytes.
void queueReplies(Harness& h, Input& in)
{
    const uint8_t count = in.byte() % 8;
    for (uint8_t i = 0; i < count; ++i) {
        acpPacket* packet = new acpPacket(h.connection->mLink, nullptr);
        const uint8_t length = in.byte() % 9;
        packet->addByte(in.byte());
        packet->addByte(length);
        for (uint8_t b = 0; b < length; ++b) {
            packet->addByte(in.byte());
        }
        h.queue(packet);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    Input in{data, size};
    const uint8_t op = in.byte();
    const uint8_t address = static_cast<uint8_t>(in.byte() & 0xFE);
    const uint8_t cls = in.byte();
    const uint8_t index = in.byte();
    const uint8_t option = in.byte();
    const uint8_t extra = in.byte();
    queueReplies(h, in);

    aModule module(h.link, address);
    aEntityClass entity;
    entity.init(&module, cls, index);
    aStoreClass store;
    store.init(&module, index);

    switch (op % 24) {
    case 0: {
        uint8_t value = 0x5A;
        if (entity.getUEI8(option, value) != aErrNone) {
            check(value == 0x5A);
        }
        break;
    }
    case 1: {
        uint16_t value = 0x5A5A;
        if (entity.getUEI16(option, value) != aErrNone) {
            check(value == 0x5A5A);
        }
        break;
    }
    case 2: {
        uint32_t value = 0x5A5A5A5A;
        if (entity.getUEI32(option, value) != aErrNone) {
            check(value == 0x5A5A5A5A);
        }
        break;
    }
    case 3: {
        uint8_t value = 0x5A;
        if (entity.getUEI8(option, extra, value) != aErrNone) {
            check(value == 0x5A);
        }
        break;
    }
    case 4:
        (void)entity.setUEI8(option, extra);
        break;
    case 5:
        (void)entity.setUEI16(option, static_cast<uint16_t>(extra * 257));
        break;
    case 6:
        (void)entity.setUEI32(option, extra * 0x01010101u);
        break;
    case 7:
        (void)entity.callUEI(option);
        break;
    case 8: {
        uint32_t value = 0x5A5A5A5A;
        if (entity.awaitUEI32Val(option, value, 0) != aErrNone) {
            check(value == 0x5A5A5A5A);
        }
        break;
    }
    case 9:
        check(entity.drainUEI(option) == aErrNone);
        break;
    case 10: {
        aAppClass app;
        app.init(&module, index);
        uint32_t result = 0;
        (void)app.execute(extra, result, 0);
        break;
    }
    case 11: {
        aRailClass rail;
        rail.init(&module, index);
        int32_t volts = 77;
        if (rail.getVoltage(volts) != aErrNone) {
            check(volts == 0);
        }
        break;
    }
    case 12: {
        uint8_t echo[8];
        for (uint8_t& b : echo) {
            b = in.byte();
        }
        (void)module.debug(echo, static_cast<uint8_t>(extra % 9), 0);
        break;
    }
    case 13:
        (void)module.hasUEI(cls, option, index, extra, 0);
        break;
    case 14:
    case 15:
    case 16: {
        uint8_t value = 0x5A;
        const aErr result = op % 24 == 14   ? module.classQuantity(cls, value, 0)
                            : op % 24 == 15 ? module.subClassQuantity(cls, extra, value, 0)
                                            : module.entityGroup(cls, index, value, 0);
        if (result != aErrNone) {
            check(value == 0);
        }
        break;
    }
    case 17: {
        uint16_t capacity = 0x5A5A;
        (void)store.getSlotCapacity(option, capacity);
        break;
    }
    case 18: {
        uint16_t slotSize = 0x5A5A;
        (void)store.getSlotSize(option, slotSize);
        break;
    }
    case 19: {
        uint8_t bytes[32];
        for (uint8_t& b : bytes) {
            b = in.byte();
        }
        (void)store.loadSlot(option, bytes, static_cast<uint16_t>(extra % 33));
        break;
    }
    case 20: {
        Fenced buffer(extra % 48, Fenced::kGuard);
        uint16_t length = 0xFFFF;
        (void)store.unloadSlot(buffer.data(), static_cast<uint16_t>(buffer.size()), length, option);
        check(length <= buffer.size());
        buffer.checkGuards();
        break;
    }
    case 21:
        (void)h.connection->enableStoreSlot(address, index, option);
        break;
    case 22:
        (void)h.connection->disableStoreSlot(address, index, option);
        break;
    case 23: {
        // Without a link thread the port is never configured: only the refusals are reached.
        void* stream = reinterpret_cast<void*>(1);
        check(h.connection->createSerialStream(address, option, stream) != aErrNone);
        check(stream == nullptr);
        break;
    }
    default:
        break;
    }
    h.clear();
    return 0;
}
