// EntityClass against an emulated module over loopback TCP: the request bytes of gets,
// sets and calls, the replies they take, device errors, time-outs, byte values in chunks,
// the stream cache and unrequested replies.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "EntityClass.h"
#include "ModuleTestSupport.h"

using namespace moduletest;
using Quorvane::Morvellan::EntityClass;

namespace {

// The command byte the entity is initialised with. Every request and scripted reply below starts
// with it.
constexpr uint8_t kSystem = 3;

// Returns n bytes counting up from `first`, wrapping at 256 because the bytes are uint8_t; for
// example, counting(3, 1) is {1, 2, 3}.
Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class Entity : public ConnectedModule {
protected:
    void SetUp() override
    {
        // The base SetUp runs first so that the module exists before init gets its address. The
        // entity then uses command kSystem and index 0.
        ConnectedModule::SetUp();
        entity.init(&module, kSystem, 0);
    }

    EntityClass entity;
};

// ---------------------------------------------------------------------------------------
// Without a module or a link

TEST(EntityWithoutModule, EveryRequestNeedsAModule)
{
    EntityClass entity;
    EXPECT_EQ(entity.getIndex(), 0);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t buffer[8];
    size_t count = 0;
    std::map<uint64_t, uint32_t> status;
    // Every call here gets valid arguments, so aErrResource can only come from the missing module.
    const std::vector<std::pair<const char*, std::function<aErr()>>> calls = {
        {"getUEI8", [&] { return entity.getUEI8(1, &u8); }},
        {"getUEI16 with subindex", [&] { return entity.getUEI16(1, 2, &u16); }},
        {"getUEI32", [&] { return entity.getUEI32(1, &u32); }},
        {"setUEI8", [&] { return entity.setUEI8(1, 1); }},
        {"setUEI32 with subindex", [&] { return entity.setUEI32(1, 1, 5); }},
        {"callUEI", [&] { return entity.callUEI(10); }},
        {"setUEIBytes", [&] { return entity.setUEIBytes(32, buffer, 2); }},
        {"getUEIBytes", [&] { return entity.getUEIBytes(32, buffer, sizeof buffer, &count); }},
        {"awaitUEI32Val", [&] { return entity.awaitUEI32Val(1, &u32, 0); }},
        {"drainUEI", [&] { return entity.drainUEI(1); }},
        {"sendPacket", [&] { return entity.sendPacket(3, 0, buffer); }},
        {"receivePacket", [&] {
             uint8_t length = 0;
             return entity.receivePacket(buffer, &length, buffer);
         }},
        {"setStreamEnabled", [&] { return entity.setStreamEnabled(true); }},
        {"registerOptionCallback", [&] { return entity.registerOptionCallback(1, true, {}, nullptr); }},
        {"getStreamStatus", [&] { return entity.getStreamStatus(&status); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), aErrResource);
    }
}

TEST(EntityWithoutModule, AModuleWithoutARunningLinkIsAConnectionError)
{
    // The module's link is not running. Requests then fail with aErrConnection, and the output
    // value keeps its earlier 7.
    Module module(2, false, 0);
    EntityClass entity;
    entity.init(&module, kSystem, 0);
    uint32_t value = 7;
    EXPECT_EQ(entity.getUEI32(9, &value), aErrConnection);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(entity.setUEI8(2, 4), aErrConnection);
}

TEST(EntityWithoutModule, NullOutputsAreParameterErrors)
{
    EntityClass entity;
    // Even without a module, these calls return aErrParam rather than aErrResource, so argument
    // checks come first. A capacity of 0 counts as a bad argument too.
    EXPECT_EQ(entity.getUEI8(1, nullptr), aErrParam);
    EXPECT_EQ(entity.getUEI16(1, nullptr), aErrParam);
    EXPECT_EQ(entity.getUEI32(1, 0, nullptr), aErrParam);
    EXPECT_EQ(entity.awaitUEI32Val(1, nullptr, 0), aErrParam);
    uint8_t buffer[4];
    size_t count = 0;
    EXPECT_EQ(entity.getUEIBytes(32, nullptr, 4, &count), aErrParam);
    EXPECT_EQ(entity.getUEIBytes(32, buffer, 0, &count), aErrParam);
    EXPECT_EQ(entity.getUEIBytes(32, buffer, 4, nullptr), aErrParam);
}

TEST(EntityBytesCheck, TurnsByteCountsIntoUnits)
{
    struct Case {
        size_t count;
        size_t unit;
        aErr expected;
        size_t after;
    };
    // The count is turned into units in place: 12 bytes with a unit of 4 become 3. A count that is
    // not a whole number of units (13/4) gives aErrMemory, and a unit of 0 gives aErrParam. In
    // both error cases the count is left unchanged.
    const Case cases[] = {
        {12, 4, aErrNone, 3}, {0, 4, aErrNone, 0}, {13, 4, aErrMemory, 13}, {5, 1, aErrNone, 5}, {8, 0, aErrParam, 8},
    };
    EntityClass entity;
    for (const Case& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(entity.getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(entity.getUEIBytesCheck(nullptr, 4), aErrParam);
}

// ---------------------------------------------------------------------------------------
// Gets, sets and calls on the wire

TEST_F(Entity, RequestsCarryTheDirectionAndRequestFlags)
{
    // Seeds the model with values so that the gets have something to return, including a value at
    // subindex 2 of kChipId.
    emu->device().setValue(EmulatorModule::kModel, 0x2C);
    emu->device().setValue(EmulatorModule::kChipId, 2, 0xCAFEF00D);
    emu->device().setValue(EmulatorModule::kPowerLimitMax, 0x01020304);
    uint8_t u8 = 0;
    uint32_t u32 = 0;

    struct Case {
        const char* name;
        std::function<aErr()> call;
        Bytes request;
    };
    const Case cases[] = {
        {"get", [&] { return entity.getUEI8(EmulatorModule::kModel, &u8); }, {kSystem, 0x48, 0x20}},
        {"get with subindex", [&] { return entity.getUEI32(EmulatorModule::kChipId, 2, &u32); },
         {kSystem, 0x67, 0x20, 2}},
        {"set 8", [&] { return entity.setUEI8(EmulatorModule::kRouter, 0x0A); }, {kSystem, 0x82, 0x20, 0x0A}},
        {"set 32", [&] { return entity.setUEI32(EmulatorModule::kPowerLimitMax, 0xA1B2C3D4); },
         {kSystem, 0xA2, 0x20, 0xA1, 0xB2, 0xC3, 0xD4}},
        {"call", [&] { return entity.callUEI(EmulatorModule::kSave); }, {kSystem, 0x8A, 0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the records first lets each case check that exactly one request went out.
        emu->clearRecords();
        EXPECT_EQ(c.call(), aErrNone);
        const auto sent = requestsOf(*emu, kSystem);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.request);
    }
    // After the loop, the gets have delivered the seeded values. The sets have reached the model,
    // and the call ran exactly once.
    EXPECT_EQ(u8, 0x2C);
    EXPECT_EQ(u32, 0xCAFEF00Du);
    EXPECT_EQ(emu->device().value(EmulatorModule::kRouter), 0x0Au);
    EXPECT_EQ(emu->device().value(EmulatorModule::kPowerLimitMax), 0xA1B2C3D4u);
    EXPECT_EQ(emu->device().calls(EmulatorModule::kSave), 1u);
}

TEST_F(Entity, SubindexedSetsPutTheSubindexBeforeTheValue)
{
    struct Case {
        const char* name;
        std::function<aErr()> call;
        Bytes request;
    };
    const Case cases[] = {
        {"8-bit", [&] { return entity.setUEI8(17, 3, 0x44); }, {kSystem, 0x91, 0x20, 3, 0x44}},
        {"32-bit", [&] { return entity.setUEI32(17, 1, 0x01020304); }, {kSystem, 0x91, 0x20, 1, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A scripted reply answers the set so the call finishes. Values go out big-endian after
        // the subindex: 0x01020304 becomes 1, 2, 3, 4.
        emu->onCommand(kSystem, scripted({{kSystem, 0xD1, 0}}));
        emu->clearRecords();
        EXPECT_EQ(c.call(), aErrNone);
        const auto sent = requestsOf(*emu, kSystem);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.request);
    }
}

TEST_F(Entity, GetsDecodeTheReplyByItsLength)
{
    struct Case {
        const char* name;
        Bytes reply;
        aErr expected;
        uint32_t value;
    };
    // After the command, option and index bytes, 1, 2 or 4 value bytes are decoded big-endian.
    // Zero or three bytes give aErrPacket, and the value stays 0.
    const Case cases[] = {
        {"8-bit", {kSystem, 5, 0, 0xAB}, aErrNone, 0xAB},
        {"16-bit", {kSystem, 5, 0, 0xAB, 0xCD}, aErrNone, 0xABCD},
        {"32-bit", {kSystem, 5, 0, 0x12, 0x34, 0x56, 0x78}, aErrNone, 0x12345678},
        {"no value", {kSystem, 5, 0}, aErrPacket, 0},
        {"a length no value has", {kSystem, 5, 0, 1, 2, 3}, aErrPacket, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->onCommand(kSystem, scripted({c.reply}));
        uint32_t value = 0;
        EXPECT_EQ(entity.getUEI32(5, &value), c.expected);
        EXPECT_EQ(value, c.value);
    }
    // Narrower gets take the low bits of what came.
    emu->onCommand(kSystem, scripted({{kSystem, 5, 0, 0xAB, 0xCD}}));
    uint8_t narrow = 0;
    EXPECT_EQ(entity.getUEI8(5, &narrow), aErrNone);
    // A 2-byte reply of 0xAB, 0xCD read into 8 bits gives 0xCD.
    EXPECT_EQ(narrow, 0xCD);
}

TEST_F(Entity, OnlyTheReplyOfTheRequestIsTaken)
{
    struct Case {
        const char* name;
        Bytes stray;
    };
    // Each stray packet comes first and must be passed over; the real reply follows.
    const Case cases[] = {
        {"another option", {kSystem, 6, 0, 0x11}},
        {"another index", {kSystem, 5, 1, 0x11}},
        {"another command", {8, 5, 0, 0x11}},
        {"the set form of the option", {kSystem, 0xC5, 0, 0x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stray packet is sent ahead of the real reply {kSystem, 5, 0, 0x22}, and getUEI8(5)
        // must pass over it.
        emu->onCommand(kSystem, [stray = c.stray](const Emulator::Packet& request) {
            return std::vector<Emulator::Packet>{{request.address, stray}, {request.address, {kSystem, 5, 0, 0x22}}};
        });
        uint8_t value = 0;
        EXPECT_EQ(entity.getUEI8(5, &value), aErrNone);
        EXPECT_EQ(value, 0x22);
        entity.drainUEI(6); // the stray of the first case, so it does not linger
    }
}

TEST_F(Entity, DeviceErrorsComeBackAsTheirCode)
{
    // setError makes the emulator reply with the given code for the option. Failed gets leave the
    // output unchanged: serial stays 7.
    emu->setError(kSystem, EmulatorModule::kSerialNumber, aErrPermission);
    emu->setError(kSystem, EmulatorModule::kRouter, aErrRange);
    emu->setError(kSystem, EmulatorModule::kSave, aErrBusy);
    uint32_t serial = 7;
    EXPECT_EQ(entity.getUEI32(EmulatorModule::kSerialNumber, &serial), aErrPermission);
    EXPECT_EQ(serial, 7u);
    EXPECT_EQ(entity.setUEI8(EmulatorModule::kRouter, 4), aErrRange);
    EXPECT_EQ(entity.callUEI(EmulatorModule::kSave), aErrBusy);
    // The model's own refusals pass through the same way.
    emu->clearFaults();
    EXPECT_EQ(entity.setUEI32(EmulatorModule::kSerialNumber, 1), aErrPermission);
    uint8_t unknown = 0;
    EXPECT_EQ(entity.getUEI8(60, &unknown), aErrInvalidOption);
}

TEST_F(Entity, AnErrorReplyNeverReadsAsSuccess)
{
    struct Case {
        const char* name;
        Bytes reply;
        aErr expected;
    };
    // 0x80 in the index byte marks an error, and the next byte carries its code. A missing code or
    // code 0 becomes aErrUnknown. The output value stays 3 in each case.
    const Case cases[] = {
        {"code 0", {kSystem, 5, 0x80, 0}, aErrUnknown},
        {"no code at all", {kSystem, 5, 0x80}, aErrUnknown},
        {"a code", {kSystem, 5, 0x80, aErrMode}, aErrMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->onCommand(kSystem, scripted({c.reply}));
        uint32_t value = 3;
        EXPECT_EQ(entity.getUEI32(5, &value), c.expected);
        EXPECT_EQ(value, 3u);
    }
}

TEST_F(Entity, RequestsWithoutAnAnswerTimeOut)
{
    struct Case {
        const char* name;
        std::function<void()> device;
        std::function<aErr()> call;
    };
    uint32_t value = 0;
    const Case cases[] = {
        {"silent get", [&] { emu->setCommandSilent(kSystem, true); },
         [&] { return entity.getUEI32(EmulatorModule::kSerialNumber, &value); }},
        // A set answered in the get form is no answer to a set.
        {"set answered as a get",
         [&] {
             emu->clearFaults();
             emu->onCommand(kSystem, scripted({{kSystem, 0x42, 0}}));
         },
         [&] { return entity.setUEI8(EmulatorModule::kRouter, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.device();
        EXPECT_EQ(c.call(), aErrTimeout);
    }
}

TEST_F(Entity, ModuleAddressesThatCannotBeOnesAreRefused)
{
    // Module addresses 0 and odd 3 are refused with aErrPacket before anything is sent. The empty
    // request list afterwards confirms that nothing reached the emulator.
    for (uint8_t address : {0, 3}) {
        module.setModuleAddress(address);
        uint8_t value = 0;
        EXPECT_EQ(entity.getUEI8(EmulatorModule::kModel, &value), aErrPacket);
        EXPECT_EQ(entity.setUEI8(EmulatorModule::kRouter, 1), aErrPacket);
    }
    EXPECT_TRUE(requestsOf(*emu, kSystem).empty());
}

// ---------------------------------------------------------------------------------------
// Byte values

TEST_F(Entity, ByteValuesTravelInChunksBothWays)
{
    // The lengths cover an empty value, a single byte, exactly 24 bytes, and values that span two
    // to nine chunks. The 0xEE filler and count = 99 would show any bytes or count left stale.
    for (size_t length : {0u, 1u, 24u, 30u, 50u, 200u}) {
        SCOPED_TRACE(length);
        const Bytes value = counting(length, 1);
        ASSERT_EQ(entity.setUEIBytes(EmulatorModule::kName, value.data(), value.size()), aErrNone);
        EXPECT_EQ(emu->device().bytes(EmulatorModule::kName), value);

        Bytes back(256, 0xEE);
        size_t count = 99;
        ASSERT_EQ(entity.getUEIBytes(EmulatorModule::kName, back.data(), back.size(), &count), aErrNone);
        EXPECT_EQ(count, length);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(count)), value);
    }
}

TEST_F(Entity, ByteGetCountsChunksPastTheSequenceNumbersEnd)
{
    // 130 chunks: the numbers go 0..127, then 0 and 1 again.
    const Bytes value = counting(130 * 24 - 5);
    emu->device().setBytes(EmulatorModule::kName, value);
    Bytes back(value.size());
    size_t count = 0;
    ASSERT_EQ(entity.getUEIBytes(EmulatorModule::kName, back.data(), back.size(), &count), aErrNone);
    EXPECT_EQ(count, value.size());
    EXPECT_EQ(back, value);
}

TEST_F(Entity, AByteValueLargerThanTheBufferStopsAtTheChunkThatDoesNotFit)
{
    // 30 bytes arrive as a 24-byte chunk and a 6-byte chunk. With capacity 20 even the first chunk
    // does not fit, so count is 0. With 29, the first chunk fits and the second does not, so count
    // is 24. With 30, both fit.
    emu->device().setBytes(EmulatorModule::kName, counting(30));
    struct Case {
        size_t capacity;
        aErr expected;
        size_t count;
    };
    const Case cases[] = {{20, aErrMemory, 0}, {29, aErrMemory, 24}, {30, aErrNone, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        Bytes back(c.capacity);
        size_t count = 0;
        EXPECT_EQ(entity.getUEIBytes(EmulatorModule::kName, back.data(), back.size(), &count), c.expected);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(c.count)), Bytes(counting(c.count)));
        entity.drainUEI(EmulatorModule::kName); // chunks of the aborted transfer
    }
}

TEST_F(Entity, ByteGetRepliesAreCheckedBeforeTheyAreTaken)
{
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        aErr expected;
        size_t count;
    };
    const Case cases[] = {
        {"too short for a sequence byte", {{kSystem, 32, 0}}, aErrPacket, 0},
        {"an error whatever its last byte", {{kSystem, 32, 0x80, aErrBusy}}, aErrBusy, 0},
        {"an error after the first chunk", {{kSystem, 32, 0, 'a', 0x80}, {kSystem, 32, 0x80, aErrIO}}, aErrIO, 1},
        {"an error without its code", {{kSystem, 32, 0x80}}, aErrUnknown, 0},
        {"a chunk out of turn is no reply", {{kSystem, 32, 0, 'a', 0x80}, {kSystem, 32, 0, 'b', 0x02}}, aErrTimeout, 1},
        {"a first chunk numbered 1 is no reply", {{kSystem, 32, 0, 'a', 0x01}}, aErrTimeout, 0},
        {"an empty chunk that promises more", {{kSystem, 32, 0, 0x80}}, aErrPacket, 0},
        {"an empty value", {{kSystem, 32, 0, 0x00}}, aErrNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->onCommand(kSystem, [replies = c.replies](const Emulator::Packet& request) {
            std::vector<Emulator::Packet> out;
            for (const Bytes& reply : replies) {
                out.push_back({request.address, reply});
            }
            return out;
        });
        uint8_t buffer[64];
        // Starting from 77 shows that count is always written back. Each expected count is the
        // number of data bytes taken before the failure.
        size_t count = 77;
        EXPECT_EQ(entity.getUEIBytes(EmulatorModule::kName, buffer, sizeof buffer, &count), c.expected);
        EXPECT_EQ(count, c.count);
        entity.drainUEI(EmulatorModule::kName);
    }
}

TEST_F(Entity, ByteSetsAreAnsweredLikeSets)
{
    emu->setError(kSystem, EmulatorModule::kName, aErrFileNameLength);
    const Bytes value = counting(30);
    // An injected error on the option is returned from the byte set as is. Null data with a
    // nonzero length gives aErrParam.
    EXPECT_EQ(entity.setUEIBytes(EmulatorModule::kName, value.data(), value.size()), aErrFileNameLength);
    EXPECT_EQ(entity.setUEIBytes(EmulatorModule::kName, nullptr, 3), aErrParam);
    // More than 128 chunks cannot be numbered.
    const Bytes tooLong(129 * 24);
    // 129 * 24 bytes need 129 chunks, one more than the 128 that can be numbered, so the set is
    // refused with aErrSize.
    EXPECT_EQ(entity.setUEIBytes(EmulatorModule::kName, tooLong.data(), tooLong.size()), aErrSize);
}

// ---------------------------------------------------------------------------------------
// Streamed values and unrequested replies

TEST_F(Entity, AStreamedValueIsTakenFromTheCacheWithoutARequest)
{
    // Enabling the stream registers exactly one key with the model, and disabling it at the end
    // removes that key.
    ASSERT_EQ(entity.setStreamEnabled(true), aErrNone);
    const auto keys = emu->device().streamKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], 0x0203FF00u);

    emu->device().setValue(EmulatorModule::kTemperature, 0xFFFFFF85); // -123
    // Waits until a sample has reached the entity's cache before any reads are made.
    ASSERT_TRUE(testkit::waitFor([&] {
        std::map<uint64_t, uint32_t> status;
        return entity.getStreamStatus(&status) == aErrNone && !status.empty();
    }, 2000));

    emu->clearRecords();
    struct Read {
        aErr expected;
    };
    // The first read takes the fresh sample with aErrNone. Later reads of the same sample return
    // aErrStreamStale but still give the cached value. None of them sends a request.
    for (const Read& r : {Read{aErrNone}, Read{aErrStreamStale}, Read{aErrStreamStale}}) {
        uint32_t value = 0;
        EXPECT_EQ(entity.getUEI32(EmulatorModule::kTemperature, &value), r.expected);
        EXPECT_EQ(value, 0xFFFFFF85u);
    }
    EXPECT_TRUE(requestsOf(*emu, kSystem).empty());

    // An option that was never sampled still goes to the device.
    uint32_t serial = 0;
    EXPECT_EQ(entity.getUEI32(EmulatorModule::kSerialNumber, &serial), aErrNone);
    EXPECT_EQ(serial, emu->options().serial);

    std::map<uint64_t, uint32_t> status;
    // The status map holds the one cached sample, with its latest value.
    ASSERT_EQ(entity.getStreamStatus(&status), aErrNone);
    EXPECT_EQ(status.size(), 1u);
    EXPECT_EQ(status.begin()->second, 0xFFFFFF85u);
    EXPECT_EQ(entity.getStreamStatus(nullptr), aErrParam);

    ASSERT_EQ(entity.setStreamEnabled(false), aErrNone);
    EXPECT_TRUE(emu->device().streamKeys().empty());
}

TEST_F(Entity, OptionCallbacksSeeTheSamplesOfTheirOption)
{
    std::atomic<int> calls{0};
    // The callback is registered with &calls as its reference, and the callback checks that it
    // gets that same pointer back. Each of the two uptime changes should call it once.
    ASSERT_EQ(entity.registerOptionCallback(EmulatorModule::kUptime, true,
                                            [&calls](const aPacket*, void* ref) {
                                                EXPECT_EQ(ref, &calls);
                                                ++calls;
                                                return aErrNone;
                                            },
                                            &calls),
              aErrNone);
    emu->device().setValue(EmulatorModule::kUptime, 10);
    emu->device().setValue(EmulatorModule::kUptime, 11);
    EXPECT_TRUE(testkit::waitFor([&] { return calls.load() == 2; }, 2000));
    // Registering again with false turns the callback off before `calls` goes out of scope.
    ASSERT_EQ(entity.registerOptionCallback(EmulatorModule::kUptime, false, {}, nullptr), aErrNone);
}

TEST_F(Entity, AwaitTakesAnUnrequestedReplyOfTheOption)
{
    struct Case {
        const char* name;
        Bytes packet;
        aErr expected;
        uint32_t value;
    };
    const Case cases[] = {
        {"a value", {kSystem, 22, 0, 0, 1, 0, 2}, aErrNone, 0x00010002},
        {"an error", {kSystem, 22, 0x80, aErrBusy}, aErrBusy, 5},
        {"another option is not it", {kSystem, 21, 0, 0, 0, 0, 1}, aErrTimeout, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet is injected as if the device had sent it unprompted. Its value bytes 0, 1, 0,
        // 2 read as 0x00010002 big-endian. An error leaves the value at 5, and an option-21 packet
        // does not satisfy a wait for option 22.
        emu->injectPacket({emu->options().address, c.packet});
        uint32_t value = 5;
        EXPECT_EQ(entity.awaitUEI32Val(22, &value, 1), c.expected);
        EXPECT_EQ(value, c.value);
        // Removes the option-21 packet of the last case so it does not linger.
        entity.drainUEI(21);
    }
    EXPECT_TRUE(requestsOf(*emu, kSystem).empty());
}

TEST_F(Entity, DrainDropsQueuedRepliesOfTheOptionOnly)
{
    emu->injectPacket({emu->options().address, {kSystem, 22, 0, 0, 0, 0, 1}});
    emu->injectPacket({emu->options().address, {kSystem, 21, 0, 0, 0, 0, 2}});
    emu->injectPacket({emu->options().address, {kSystem, 22, 0, 0, 0, 0, 3}});
    // A marker behind them: once it is in, so are they.
    emu->injectPacket({emu->options().address, {0x77}});
    uint8_t marker[aPACKET_MAX_DATA] = {0x77};
    uint8_t length = 1;
    ASSERT_EQ(module.getLink()->receivePacket(2, marker, &length, marker), aErrNone);
    EXPECT_EQ(entity.drainUEI(22), aErrNone);
    uint32_t value = 0;
    // drainUEI(22) has removed both option-22 packets, so option 21 still yields its value 2,
    // while a wait for option 22 finds nothing and times out.
    EXPECT_EQ(entity.awaitUEI32Val(21, &value, 0), aErrNone);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(entity.awaitUEI32Val(22, &value, 0), aErrTimeout);
}

} // namespace
