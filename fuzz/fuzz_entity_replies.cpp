// What a device answers, through the entity layer: UEI values (gets, sets, the stream
// cache), byte transfers over several replies, store slots, factory data, I2C, the raw
// reply wait of Link, the module's echo and inventory queries, and the upgrade entity's
// replies (INIT, PREPARE, DATA counts, SUM, WRITE). Every buffer handed to the code under
// test sits between guard bytes, and every count it reports must fit the room it was given.
//
// The Module is connected once, over loopback TCP to a listener that never speaks; then
// its link's pumps are stopped and the harness is the device. Each request the code puts
// on the link's outbound FIFO is answered from the input, as wire bytes through the
// inbound pump's own step (framing, heartbeats, the Link's stream filter). The link
// library's reply wait is wrapped at link time (see device.cmake): a reply that the device
// has not sent by the time the host waits never comes, so a silent device costs nothing.
//
// Input: byte 0 picks the operation, byte 1 its options (bit 0: a second operation after
// the first, bit 1: a stream subscription for every entity of the module, so samples fill
// the cache the gets read); then the operation's arguments; the rest is the device's
// script. Whenever the host waits, each request it sent since is answered by one group of
// the script, or, when it sent none, one group arrives unasked. A group is a count byte
// (0-3 packets), then per packet a mode byte, a length byte and the data: mode bits 0-1
// pick the address (the request's, the next script byte, 2 or 4), bits 2-3 a template
// that the data starts with (none, the request's first three bytes, the UEI reply form of
// the request, the whole request), bits 4-5 the error (0x80) and stream (0x40) bits of
// the UEI reply's index byte, and bit 7 sends the length byte unreduced (past 28 it
// breaks the framing and the link resynchronises).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "I2CClass.h"
#include "Link.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "aLink.h"
#include "aLinkInternal.h"
#include "aLinkSpec.h"
#include "aPacketFifo.h"

using Quorvane::Morvellan::I2CClass;
using Quorvane::Morvellan::Link;
using Quorvane::Morvellan::Module;
using Quorvane::Morvellan::SystemClass;

namespace {

constexpr uint8_t kModuleAddress = 2;
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, m_size - std::min(m_pos, m_size));
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Room for the code under test with guard bytes on both sides.
class Fenced {
public:
    explicit Fenced(size_t room) : m_room(room), m_bytes(room + 2 * kGuard, kGuardByte) {}
    uint8_t* data() { return m_bytes.data() + kGuard; }
    size_t room() const { return m_room; }
    void checkGuards() const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            check(m_bytes[i] == kGuardByte && m_bytes[kGuard + m_room + i] == kGuardByte);
        }
    }

private:
    size_t m_room;
    std::vector<uint8_t> m_bytes;
};

class NullDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double fraction, const char*) override { check(fraction >= 0.0 && fraction <= 1.0); }
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

struct Harness {
    int listener = -1;
    Module* module = nullptr;
    aLinkObject* link = nullptr;
    std::shared_ptr<aLinkEntry> entry;
    // The script of the input being run, and replies the harness itself gives first.
    Reader* script = nullptr;
    std::vector<std::vector<uint8_t>> ownReplies;
    size_t awaits = 0;

    Harness()
    {
        Log::SetOutput(std::fopen("/dev/null", "w"));
        Log::ActivatePackage(0xFFFFFFFF); // every line formatted, its arguments read
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        check(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 4) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);

        linkSpec spec{};
        spec.type = TCPIP;
        spec.address = address.sin_addr.s_addr;
        spec.port = ntohs(address.sin_port);
        module = new Module(kModuleAddress, false, 0);
        check(module->connectFromSpec(spec) == aErrNone);
        // The Module's link is the only TCP link of this process.
        for (int32_t id = 1; id < 64 && !entry; ++id) {
            auto found = aLink_GetEntry(id);
            if (found && found->type == aLINK_TYPE_TCPIP) {
                entry = found;
            }
        }
        check(entry != nullptr);
        link = entry->link.get();
        aLink_Stop(link);
    }

    // A fresh, synchronised link with nothing queued either way.
    void reset()
    {
        aPacketFifo_DrainPackets(link->inFifo, drainAll, nullptr);
        aPacketFifo_DrainPackets(link->outFifo, drainAll, nullptr);
        aPacket_Reset(link->assembly);
        link->heartbeatState = kHeartbeatIdle;
        link->syncState = kSyncStateIdle;
        link->running = true;
        link->status = aLINK_STATUS_SYNCED;
        ownReplies.clear();
    }

    void feed(const std::vector<uint8_t>& wire)
    {
        for (uint8_t byte : wire) {
            sInPipeStep(link, aErrNone, byte);
        }
    }

    void answerFromScript(const aPacket* request)
    {
        if (script == nullptr || script->empty()) {
            return;
        }
        const int count = script->byte() % 4;
        for (int i = 0; i < count && !script->empty(); ++i) {
            const uint8_t mode = script->byte();
            uint8_t address = kModuleAddress;
            switch (mode & 3) {
            case 0: address = request != nullptr ? request->address : kModuleAddress; break;
            case 1: address = script->byte(); break;
            case 2: address = kModuleAddress; break;
            default: address = 4; break;
            }
            const uint8_t lengthByte = script->byte();
            const uint8_t length = (mode & 0x80) != 0 ? lengthByte : lengthByte % (aPACKET_MAX_DATA + 1);
            std::vector<uint8_t> data;
            if (request != nullptr) {
                const uint8_t* r = request->data;
                switch ((mode >> 2) & 3) {
                case 1: data.assign(r, r + std::min<uint8_t>(3, request->length)); break;
                case 2:
                    if (request->length >= 3) {
                        // The reply a UEI request asks for: a get's plain option, a set's with
                        // 0xC0, the plain index with the chosen flags.
                        const uint8_t option = (r[1] & 0x80) != 0 ? (r[1] | 0xC0) : (r[1] & 0x3F);
                        const uint8_t flags = static_cast<uint8_t>(((mode & 0x10) ? 0x80 : 0) | ((mode & 0x20) ? 0x40 : 0));
                        data = {r[0], option, static_cast<uint8_t>((r[2] & 0x1F) | flags)};
                    }
                    break;
                case 3: data.assign(r, r + request->length); break;
                default: break;
                }
            }
            if (data.size() > length) {
                data.resize(length);
            }
            const std::vector<uint8_t> rest = script->bytes(length - data.size());
            data.insert(data.end(), rest.begin(), rest.end());
            std::vector<uint8_t> wire{address, lengthByte};
            if ((mode & 0x80) == 0) {
                wire[1] = static_cast<uint8_t>(data.size());
            }
            wire.insert(wire.end(), data.begin(), data.end());
            feed(wire);
        }
    }

    // The device's side of one wait of the host.
    void deliver()
    {
        bool asked = false;
        while (aPacket* request = aPacketFifo_Get(link->outFifo)) {
            asked = true;
            if (!ownReplies.empty()) {
                std::vector<uint8_t> wire{request->address, static_cast<uint8_t>(ownReplies.front().size())};
                wire.insert(wire.end(), ownReplies.front().begin(), ownReplies.front().end());
                ownReplies.erase(ownReplies.begin());
                feed(wire);
            } else {
                answerFromScript(request);
            }
            aPacket_Destroy(&request);
        }
        if (!asked && ownReplies.empty()) {
            answerFromScript(nullptr);
        }
    }
};

Harness* gHarness = nullptr;

// Stream subscription for every entity of the module, so that samples reach the cache;
// the harness answers the subscription requests itself.
bool subscribe(Link& link, bool on)
{
    gHarness->ownReplies.push_back({93, static_cast<uint8_t>(on ? 0xC1 : 0xC2), 0x00});
    const aErr err = link.enableStream(kModuleAddress, 255, 255, 255, on);
    gHarness->ownReplies.clear();
    return err == aErrNone;
}

void runOperation(uint8_t op, Reader& args)
{
    Module& module = *gHarness->module;
    Link& link = *module.getLink();
    const uint8_t a = args.byte();
    const uint8_t b = args.byte();
    const uint8_t c = args.byte();
    switch (op % 22) {
    case 0: { // 8-, 16- and 32-bit gets, with and without a subindex
        SystemClass system;
        system.init(&module, 0);
        uint8_t v8 = 0;
        uint16_t v16 = 0;
        uint32_t v32 = 0;
        switch (b % 6) {
        case 0: system.getUEI8(a, &v8); break;
        case 1: system.getUEI8(a, c, &v8); break;
        case 2: system.getUEI16(a, &v16); break;
        case 3: system.getUEI16(a, c, &v16); break;
        case 4: system.getUEI32(a, &v32); break;
        default: system.getUEI32(a, c, &v32); break;
        }
        break;
    }
    case 1: { // sets and calls
        SystemClass system;
        system.init(&module, b & 7);
        switch (c % 6) {
        case 0: system.setUEI8(a, b); break;
        case 1: system.setUEI8(a, c, b); break;
        case 2: system.setUEI16(a, static_cast<uint16_t>(b << 8 | c)); break;
        case 3: system.setUEI32(a, 0x01020304u * b); break;
        case 4: system.setUEI32(a, c, 0x04030201u * b); break;
        default: system.callUEI(a); break;
        }
        break;
    }
    case 2: { // byte get over several replies
        SystemClass system;
        system.init(&module, c & 7);
        Fenced buffer(1 + b % 96);
        size_t count = 12345;
        const aErr err = system.getUEIBytes(a, buffer.data(), buffer.room(), &count);
        buffer.checkGuards();
        check(count <= buffer.room() || (err == aErrParam && count == 12345));
        break;
    }
    case 3: { // byte set, one reply
        SystemClass system;
        system.init(&module, c & 7);
        const std::vector<uint8_t> value = args.bytes(b % 80);
        system.setUEIBytes(a, value.data(), value.size());
        break;
    }
    case 4: { // name and power-behaviour words
        SystemClass system;
        system.init(&module, 0);
        if ((a & 1) == 0) {
            Fenced name(b % 64 + 1);
            size_t got = 0;
            system.getName(name.data(), name.room(), &got);
            name.checkGuards();
            check(got <= name.room());
        } else {
            const size_t words = b % 12 + 1;
            Fenced buffer(words * sizeof(uint32_t));
            size_t got = 0;
            const aErr err = system.getInputPowerBehaviorConfig(reinterpret_cast<uint32_t*>(buffer.data()), words, &got);
            buffer.checkGuards();
            // A partial last word leaves the byte count, which the caller tells by its size.
            check(err != aErrNone || got <= words || (got % sizeof(uint32_t) != 0 && got <= buffer.room()));
        }
        break;
    }
    case 5: { // store-slot queries
        size_t value = 0;
        if ((a & 1) == 0) {
            link.storeSlotSize(kModuleAddress, b, c, &value);
        } else {
            link.storeSlotCapacity(kModuleAddress, b, c, &value);
        }
        check(value <= 0xFFFF);
        break;
    }
    case 6: { // store-slot read
        Fenced buffer(a % 100);
        size_t got = 12345;
        link.unloadStoreSlot(kModuleAddress, b, c, buffer.data(), buffer.room(), &got);
        buffer.checkGuards();
        check(got == 12345 || got <= buffer.room());
        break;
    }
    case 7: { // store-slot write
        const std::vector<uint8_t> value = args.bytes(a % 80);
        link.loadStoreSlot(kModuleAddress, b, c, value.data(), value.size());
        break;
    }
    case 8: { // factory data read
        Fenced buffer(a % 100);
        size_t got = 12345;
        link.getFactoryData(kModuleAddress, b, buffer.data(), buffer.room(), &got);
        buffer.checkGuards();
        check(got == 12345 || got <= buffer.room());
        break;
    }
    case 9: { // factory data write
        const std::vector<uint8_t> value = args.bytes(a % 80);
        link.setFactoryData(kModuleAddress, b, value.data(), value.size());
        break;
    }
    case 10: { // I2C read
        I2CClass i2c;
        i2c.init(&module, c & 3);
        i2c.setSpeed(b & 3);
        const uint8_t length = a % 26;
        Fenced data(length);
        i2c.read(b, length, data.data());
        data.checkGuards();
        break;
    }
    case 11: { // I2C write and pull-ups
        I2CClass i2c;
        i2c.init(&module, c & 3);
        if ((b & 1) != 0) {
            i2c.setPullup((b & 2) != 0);
        } else {
            const std::vector<uint8_t> value = args.bytes(a % 26);
            i2c.write(b, static_cast<uint8_t>(value.size()), value.data());
        }
        break;
    }
    case 12: { // the raw reply wait, match and buffer apart or the same memory
        Fenced buffer(aPACKET_MAX_DATA);
        std::vector<uint8_t> match = args.bytes(a % 32);
        uint8_t length = static_cast<uint8_t>(match.size());
        if ((b & 1) != 0) {
            std::copy(match.begin(), match.begin() + std::min<size_t>(match.size(), aPACKET_MAX_DATA), buffer.data());
            const aErr err = link.receivePacket(kModuleAddress, buffer.data(), &length, buffer.data());
            check(err != aErrNone || length <= aPACKET_MAX_DATA);
        } else {
            match.resize(aPACKET_MAX_DATA);
            const aErr err = link.receivePacket(kModuleAddress, match.data(), &length, buffer.data());
            check(err != aErrNone || length <= aPACKET_MAX_DATA);
        }
        buffer.checkGuards();
        break;
    }
    case 13: { // echo test and inventory queries
        uint8_t answer = 0;
        switch (c % 5) {
        case 0: {
            const std::vector<uint8_t> data = args.bytes(a % 30);
            module.debug(data.data(), static_cast<uint8_t>(data.size()));
            break;
        }
        case 1: module.hasUEI(a, b, c, static_cast<uint8_t>(b & 0xC0)); break;
        case 2: module.classQuantity(a, &answer); break;
        case 3: module.subClassQuantity(a, b, &answer); break;
        default: module.entityGroup(a, b, &answer); break;
        }
        break;
    }
    case 14: { // an unrequested 32-bit value
        SystemClass system;
        system.init(&module, c & 7);
        uint32_t value = 0;
        system.awaitUEI32Val(a, &value, 0);
        break;
    }
    case 15: { // streaming query and module address query
        uint8_t state = 0;
        if ((a & 1) == 0) {
            link.isLinkStreaming(kModuleAddress, &state);
        } else {
            link.getModuleAddress(&state);
        }
        break;
    }
    case 16: { // upgrade: loader init
        UpdaterEntity entity;
        entity.init(&module, 0, true, true);
        entity.LoaderInit();
        break;
    }
    case 17: { // upgrade: prepare a block
        UpdaterEntity entity;
        entity.init(&module, 0, true, true);
        const std::vector<uint8_t> block = args.bytes(a % 12);
        uint16_t blockSize = 0xBEEF;
        const aErr err = entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), b, blockSize);
        check(err == aErrNone ? blockSize != 0 : blockSize == 0xBEEF);
        break;
    }
    case 18: { // upgrade: loader block, DATA counts and the SUM check
        UpdaterEntity entity;
        entity.init(&module, 0, (b & 1) == 0, true);
        const std::vector<uint8_t> block = args.bytes(a % 90);
        entity.LoaderTransfer(block.data(), static_cast<uint32_t>(block.size()));
        break;
    }
    case 19: { // upgrade: firmware block in pieces, each written
        UpdaterEntity entity;
        entity.init(&module, 0, (b & 1) == 0, true);
        const std::vector<uint8_t> block = args.bytes(a % 120);
        NullDisplay display;
        entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), static_cast<uint16_t>(c % 64),
                                display);
        break;
    }
    case 20: { // upgrade: write
        UpdaterEntity entity;
        entity.init(&module, 0, true, true);
        entity.FirmwareWrite(static_cast<uint16_t>(a << 8 | b));
        break;
    }
    default: { // the stream cache: whatever samples arrived, read back by key
        gHarness->deliver();
        uint32_t value = 0;
        link.getStreamValue(kModuleAddress, a, b & 0x3F, c & 0x1F, 0, &value);
        std::map<uint64_t, uint32_t> status;
        link.getStreamStatus(kModuleAddress, 255, 255, 255, 255, &status);
        break;
    }
    }
}

} // namespace

// The link library's reply wait, for this target only: the device has said all it will
// say by the time the host waits, so the first matching packet is taken now or never.
extern "C" aPacket* __wrap__Z16aLink_AwaitFirstiPFbPK7aPacketPvES2_m(int32_t id, aPacketPredicate predicate,
                                                                      void* ref, uint64_t /*ms*/)
{
    if (gHarness == nullptr) {
        return nullptr;
    }
    ++gHarness->awaits;
    gHarness->deliver();
    aLinkObject* link = gHarness->link;
    if (!link->running || link->status != aLINK_STATUS_SYNCED) {
        return nullptr;
    }
    return aLink_GetFirst(id, predicate, ref);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gHarness == nullptr) {
        gHarness = new Harness;
        // The wrap must be in place, or every silent device would cost a second.
        gHarness->reset();
        uint8_t length = 0;
        uint8_t buffer[aPACKET_MAX_DATA];
        check(gHarness->module->getLink()->receivePacket(kModuleAddress, nullptr, &length, buffer) == aErrTimeout &&
              gHarness->awaits == 1);
    }
    if (size < 2) {
        return 0;
    }
    Harness& h = *gHarness;
    h.reset();
    const uint8_t op = data[0];
    const uint8_t options = data[1];
    Reader input(data + 2, size - 2);
    Link& link = *h.module->getLink();
    const bool streams = (options & 2) != 0 && subscribe(link, true);

    h.script = &input;
    runOperation(op, input);
    if ((options & 1) != 0) {
        runOperation(input.byte(), input);
    }
    h.script = nullptr;

    if (streams) {
        h.reset();
        check(subscribe(link, false));
    }
    return 0;
}
