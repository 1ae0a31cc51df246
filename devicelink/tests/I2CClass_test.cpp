// I2CClass against an emulated routing module over loopback TCP: its I2C bus carries
// further emulated modules, each a register file at its module address.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "I2CClass.h"
#include "ModuleTestSupport.h"

using namespace moduletest;
using Quorvane::Morvellan::I2CClass;

namespace {

// First byte of every I2C request and reply; requestsOf picks the emulator's records out by it.
constexpr uint8_t kI2C = 8;
// An emulated module sits behind the routing module at this address, so transfers to it are
// acknowledged.
constexpr uint8_t kOnBus = 0x10;
// No module is added here, so transfers to this address go unacknowledged.
constexpr uint8_t kNobody = 0x20;

class I2C : public ConnectedModule {
protected:
    void SetUp() override
    {
        // The target is added before the base set-up runs; init then binds the bus to the
        // connected module with index 0, which every request carries as its second byte.
        target = &emu->addModuleBehind(kOnBus);
        ConnectedModule::SetUp();
        bus.init(&module, 0);
    }

    EmulatorModule* target = nullptr;
    I2CClass bus;
};

TEST_F(I2C, WritesAndReadsReachTheTargetsRegisters)
{
    // 23 bytes is the largest transfer accepted, as 24 is refused below; with length 1 only the
    // register byte is written, so the stored-bytes check compares empty ranges.
    for (uint8_t length : {1, 2, 23}) {
        SCOPED_TRACE(static_cast<int>(length));
        // The first byte of a write selects the register, the rest are stored from it.
        Bytes write(length);
        std::iota(write.begin(), write.end(), static_cast<uint8_t>(0x40));
        // Selecting register 8 puts the stored bytes at registers[8] onward.
        write[0] = 0x08;
        ASSERT_EQ(bus.write(kOnBus, length, write.data()), aErrNone);
        const auto registers = target->i2cRegisters();
        EXPECT_TRUE(std::equal(write.begin() + 1, write.end(), registers.begin() + 8));

        const uint8_t select[] = {0x08};
        ASSERT_EQ(bus.write(kOnBus, 1, select), aErrNone);
        // The 0xEE fill shows any byte the read leaves unwritten.
        Bytes read(length, 0xEE);
        ASSERT_EQ(bus.read(kOnBus, length, read.data()), aErrNone);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), registers.begin() + 8));
    }
}

TEST_F(I2C, RequestsCarryIndexAddressLengthAndSpeed)
{
    // setSpeed sends nothing, since only three requests are recorded below; the stored speed
    // travels as the fifth byte of every read and write request.
    ASSERT_EQ(bus.setSpeed(2), aErrNone);
    uint8_t speed = 0;
    ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2);
    const uint8_t data[] = {0, 0xAA};
    uint8_t back[2] = {};
    ASSERT_EQ(bus.write(kOnBus, 2, data), aErrNone);
    ASSERT_EQ(bus.read(kOnBus, 2, back), aErrNone);
    ASSERT_EQ(bus.setPullup(true), aErrNone);
    const auto sent = requestsOf(*emu, kI2C);
    ASSERT_EQ(sent.size(), 3u);
    // A write request is command, index, address, length, speed, then the data; a read sets the
    // address's low bit and carries no data.
    EXPECT_EQ(sent[0], (Bytes{kI2C, 0, kOnBus, 2, 2, 0, 0xAA}));
    EXPECT_EQ(sent[1], (Bytes{kI2C, 0, kOnBus | 1, 2, 2}));
    EXPECT_EQ(sent[2], (Bytes{kI2C, 0, 1, 1}));
    EXPECT_EQ(emu->device().pullup(), std::optional<bool>(true));
    ASSERT_EQ(bus.setPullup(false), aErrNone);
    EXPECT_EQ(emu->device().pullup(), std::optional<bool>(false));

    // A speed the bus does not have is refused and the old one kept; init starts over.
    EXPECT_EQ(bus.setSpeed(4), aErrParam);
    ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 2);
    EXPECT_EQ(bus.getSpeed(nullptr), aErrParam);
    bus.init(&module, 0);
    ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
}

TEST_F(I2C, LengthsBeyondAPacketAreRefusedBeforeAnythingIsSent)
{
    uint8_t data[24] = {};
    // The oversized read and write fail with different codes, aErrSize and aErrParam, while a null
    // buffer is aErrParam for both.
    EXPECT_EQ(bus.read(kOnBus, 24, data), aErrSize);
    EXPECT_EQ(bus.write(kOnBus, 24, data), aErrParam);
    EXPECT_EQ(bus.read(kOnBus, 1, nullptr), aErrParam);
    EXPECT_EQ(bus.write(kOnBus, 1, nullptr), aErrParam);
    // All four checks fail before any request goes out.
    EXPECT_TRUE(requestsOf(*emu, kI2C).empty());
}

TEST_F(I2C, AnAddressWhereNobodySitsIsNotAcknowledged)
{
    const uint8_t data[] = {0, 1};
    // An unacknowledged address gives aErrIO in both directions.
    EXPECT_EQ(bus.write(kNobody, 2, data), aErrIO);
    uint8_t back[2];
    EXPECT_EQ(bus.read(kNobody, 2, back), aErrIO);
    // The probe the program uses: two bytes at the highest speed.
    ASSERT_EQ(bus.setSpeed(3), aErrNone);
    EXPECT_EQ(bus.write(kOnBus, 2, data), aErrNone);
}

TEST_F(I2C, RepliesAreCheckedBeforeBytesAreTaken)
{
    struct Case {
        const char* name;
        Bytes reply;
        aErr expected;
        Bytes data;
    };
    // A read reply is command, index, address, byte count, status, then data. Too short to hold
    // the status gives aErrPacket, a status with the high bit set is a failure, and a count above
    // the 4 asked for, or above the bytes the reply carries, gives aErrSize. Failures leave the
    // buffer untouched, while a shorter count fills only that many bytes.
    const Case cases[] = {
        {"four bytes", {kI2C, 0, kOnBus | 1, 2}, aErrPacket, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"a failure status", {kI2C, 0, kOnBus | 1, 0, 0x85}, aErrBusy, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"more than asked for", {kI2C, 0, kOnBus | 1, 5, 0, 1, 2, 3, 4, 5}, aErrSize, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"more than it carries", {kI2C, 0, kOnBus | 1, 3, 0, 1, 2}, aErrSize, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"fewer than asked for", {kI2C, 0, kOnBus | 1, 2, 0, 1, 2}, aErrNone, {1, 2, 0xEE, 0xEE}},
        {"all of it", {kI2C, 0, kOnBus | 1, 4, 0, 1, 2, 3, 4}, aErrNone, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->onCommand(kI2C, scripted({c.reply}));
        Bytes data(4, 0xEE);
        EXPECT_EQ(bus.read(kOnBus, 4, data.data()), c.expected);
        EXPECT_EQ(data, c.data);
    }
}

TEST_F(I2C, WriteAndPullupRepliesNeedTheirStatus)
{
    struct Case {
        const char* name;
        bool pullup;
        Bytes reply;
        aErr expected;
    };
    const uint8_t data[] = {0, 1};
    // A write or pull-up reply must end in a status byte, else aErrPacket; a status of 0x80 plus
    // an error code returns that code.
    const Case cases[] = {
        {"write without status", false, {kI2C, 0, kOnBus, 0}, aErrPacket},
        {"write failed", false, {kI2C, 0, kOnBus, 0, 0x80 | aErrTimeout}, aErrTimeout},
        {"pull-up without status", true, {kI2C, 0, 1, 1}, aErrPacket},
        {"pull-up failed", true, {kI2C, 0, 1, 1, 0x80 | aErrPermission}, aErrPermission},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->onCommand(kI2C, scripted({c.reply}));
        EXPECT_EQ(c.pullup ? bus.setPullup(true) : bus.write(kOnBus, 2, data), c.expected);
    }
    // With the command left unanswered, the write ends in aErrTimeout.
    emu->setCommandSilent(kI2C, true);
    EXPECT_EQ(bus.write(kOnBus, 2, data), aErrTimeout);
}

TEST(I2CWithoutModule, RequestsNeedAModule)
{
    I2CClass bus;
    uint8_t data[2] = {};
    EXPECT_EQ(bus.read(4, 2, data), aErrResource);
    EXPECT_EQ(bus.write(4, 2, data), aErrResource);
    EXPECT_EQ(bus.setPullup(true), aErrResource);
    // setSpeed only stores the value, so it succeeds without a module while the requests report
    // aErrResource.
    EXPECT_EQ(bus.setSpeed(1), aErrNone);
}

} // namespace
