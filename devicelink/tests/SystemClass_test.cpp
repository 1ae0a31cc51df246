// SystemClass against an emulated module over loopback TCP: every option reaches the
// device's own value with its width, sets and calls change the device, and the byte
// options move whole values.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ModuleTestSupport.h"
#include "SystemClass.h"

using namespace moduletest;
using Quorvane::Morvellan::SystemClass;

namespace {

using E = EmulatorModule;

// Extends the connected-module fixture with a SystemClass bound to its module.
class System : public ConnectedModule {
protected:
    void SetUp() override
    {
        // The base SetUp must run first so module is connected before init binds to it.
        ConnectedModule::SetUp();
        system.init(&module, 0);
    }

    SystemClass system;
};

// Reads through a getter of any width, as a signed 64-bit number.
template <class T>
std::function<aErr(int64_t*)> reader(SystemClass& system, aErr (SystemClass::*get)(T*))
{
    // Holds system by reference, so it must outlive the returned function. The getter writes a
    // value-initialized T that is widened to int64_t: signed types sign-extend, so 0xFFFFFF00
    // becomes -256, and unsigned types keep their value, so 0xFFFFFFFF stays 4294967295.
    return [&system, get](int64_t* out) {
        T value{};
        const aErr err = (system.*get)(&value);
        *out = static_cast<int64_t>(value);
        return err;
    };
}

TEST_F(System, EveryGetterReadsItsOptionWithItsWidth)
{
    struct Case {
        const char* name;
        uint8_t option;
        uint32_t device;
        std::function<aErr(int64_t*)> get;
        int64_t expected;
    };
    // The expected column shows each getter's signedness. uptime's 0xFFFFFFFF stays positive,
    // while temperature's becomes -1 and 0x80000000 becomes INT32_MIN.
    const Case cases[] = {
        {"module", E::kModule, 0x12, reader(system, &SystemClass::getModule), 0x12},
        {"router", E::kRouter, 0x14, reader(system, &SystemClass::getRouter), 0x14},
        {"heartbeat interval", E::kHBInterval, 0x15, reader(system, &SystemClass::getHBInterval), 0x15},
        {"LED", E::kLED, 1, reader(system, &SystemClass::getLED), 1},
        {"boot slot", E::kBootSlot, 3, reader(system, &SystemClass::getBootSlot), 3},
        {"version", E::kVersion, 0x2A0B0007, reader(system, &SystemClass::getVersion), 0x2A0B0007},
        {"model", E::kModel, 0x2C, reader(system, &SystemClass::getModel), 0x2C},
        {"serial number", E::kSerialNumber, 0xFEDCBA98, reader(system, &SystemClass::getSerialNumber), 0xFEDCBA98},
        {"input voltage", E::kInputVoltage, 5000123, reader(system, &SystemClass::getInputVoltage), 5000123},
        {"hardware offset", E::kHardwareOffset, 0x21, reader(system, &SystemClass::getModuleHardwareOffset), 0x21},
        {"base address", E::kBaseAddress, 0x22, reader(system, &SystemClass::getModuleBaseAddress), 0x22},
        {"software offset", E::kSoftwareOffset, 0x23, reader(system, &SystemClass::getModuleSoftwareOffset), 0x23},
        {"router address setting", E::kRouterAddressSetting, 0x24,
         reader(system, &SystemClass::getRouterAddressSetting), 0x24},
        {"input current", E::kInputCurrent, 0x01000002, reader(system, &SystemClass::getInputCurrent), 0x01000002},
        {"uptime", E::kUptime, 0xFFFFFFFF, reader(system, &SystemClass::getUptime), 0xFFFFFFFF},
        {"maximum temperature", E::kMaximumTemperature, 0xFFFFFF00,
         reader(system, &SystemClass::getMaximumTemperature), -256},
        {"unregulated voltage", E::kUnregulatedVoltage, 0x80000000,
         reader(system, &SystemClass::getUnregulatedVoltage), INT32_MIN},
        {"unregulated current", E::kUnregulatedCurrent, 0x7FFFFFFF,
         reader(system, &SystemClass::getUnregulatedCurrent), INT32_MAX},
        {"temperature", E::kTemperature, 0xFFFFFFFF, reader(system, &SystemClass::getTemperature), -1},
        {"minimum temperature", E::kMinimumTemperature, 25000, reader(system, &SystemClass::getMinimumTemperature),
         25000},
        {"input power source", E::kInputPowerSource, 2, reader(system, &SystemClass::getInputPowerSource), 2},
        {"input power behaviour", E::kInputPowerBehavior, 0x31, reader(system, &SystemClass::getInputPowerBehavior),
         0x31},
        {"power limit", E::kPowerLimit, 0x33000033, reader(system, &SystemClass::getPowerLimit), 0x33000033},
        {"power limit max", E::kPowerLimitMax, 0x34000034, reader(system, &SystemClass::getPowerLimitMax),
         0x34000034},
        {"power limit state", E::kPowerLimitState, 0x35, reader(system, &SystemClass::getPowerLimitState), 0x35},
        {"link interface", E::kLinkInterface, 0x38, reader(system, &SystemClass::getLinkInterface), 0x38},
        {"hardware version", E::kHardwareVersion, 0x40004000, reader(system, &SystemClass::getHardwareVersion),
         0x40004000},
        {"errors", E::kErrors, 0x41, reader(system, &SystemClass::getErrors), 0x41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu->device().setValue(c.option, c.device);
        // Cleared after setValue so only this getter's request is recorded.
        emu->clearRecords();
        int64_t value = 0;
        EXPECT_EQ(c.get(&value), aErrNone);
        EXPECT_EQ(value, c.expected);
        const auto sent = requestsOf(*emu, 3);
        ASSERT_EQ(sent.size(), 1u);
        // Each getter sends exactly one three-byte command-3 request: 3, the option ORed with
        // 0x40, then 0x20.
        EXPECT_EQ(sent[0], (Bytes{3, static_cast<uint8_t>(c.option | 0x40), 0x20}));
    }
}

TEST_F(System, SettersChangeTheDevice)
{
    struct Case {
        const char* name;
        uint8_t option;
        std::function<aErr()> set;
        uint32_t expected;
    };
    // setLED(5) leaves the device's LED at 1, not 5.
    const Case cases[] = {
        {"router", E::kRouter, [&] { return system.setRouter(0x10); }, 0x10},
        {"heartbeat interval", E::kHBInterval, [&] { return system.setHBInterval(0x11); }, 0x11},
        {"LED on", E::kLED, [&] { return system.setLED(1); }, 1},
        {"LED on from any non-zero", E::kLED, [&] { return system.setLED(5); }, 1},
        {"LED off", E::kLED, [&] { return system.setLED(0); }, 0},
        {"boot slot", E::kBootSlot, [&] { return system.setBootSlot(2); }, 2},
        {"software offset", E::kSoftwareOffset, [&] { return system.setModuleSoftwareOffset(0x13); }, 0x13},
        {"route to me", E::kRouteToMe, [&] { return system.routeToMe(1); }, 1},
        {"input power behaviour", E::kInputPowerBehavior, [&] { return system.setInputPowerBehavior(0x1F); }, 0x1F},
        {"power limit max", E::kPowerLimitMax, [&] { return system.setPowerLimitMax(0xDEADBEEF); }, 0xDEADBEEF},
        {"link interface", E::kLinkInterface, [&] { return system.setLinkInterface(3); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(), aErrNone);
        // Read straight from the emulated device, not back through a getter.
        EXPECT_EQ(emu->device().value(c.option), c.expected);
    }
    // setLED(5) went out as 1.
    const auto sent = requestsOf(*emu, 3);
    // Requests in case order: router, heartbeat, LED on, then setLED(5) at index 3.
    ASSERT_GE(sent.size(), 4u);
    // The value byte of setLED(5) is 1, so the setter sends 1 for any non-zero argument.
    EXPECT_EQ(sent[3], (Bytes{3, 0x84, 0x20, 1}));
}

TEST_F(System, CallsReachTheDeviceOnce)
{
    struct Case {
        const char* name;
        uint8_t option;
        std::function<aErr()> call;
    };
    const Case cases[] = {
        {"save", E::kSave, [&] { return system.save(); }},
        {"reset", E::kReset, [&] { return system.reset(); }},
        {"log events", E::kLogEvents, [&] { return system.logEvents(); }},
        {"entity factory defaults", E::kResetEntityToFactoryDefaults,
         [&] { return system.resetEntityToFactoryDefaults(); }},
        {"device factory defaults", E::kResetDeviceToFactoryDefaults,
         [&] { return system.resetDeviceToFactoryDefaults(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), aErrNone);
        // Each case uses a different option, so a count of 1 means exactly one request per call.
        EXPECT_EQ(emu->device().calls(c.option), 1u);
    }
}

TEST_F(System, TheChipIdentifierIsReadWordByWordBySubindex)
{
    const uint32_t words[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    for (uint8_t i = 0; i < 4; ++i) {
        // Each word is stored under its own subindex 0 to 3.
        emu->device().setValue(E::kChipId, i, words[i]);
    }
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = 0;
        EXPECT_EQ(system.getUEI32(E::kChipId, i, &word), aErrNone);
        EXPECT_EQ(word, words[i]);
    }
    uint32_t word = 0;
    // Subindex 4 is past the fourth word: aErrIndexRange.
    EXPECT_EQ(system.getUEI32(E::kChipId, 4, &word), aErrIndexRange);
}

TEST_F(System, TheNameIsAByteValue)
{
    const Bytes name = {'b', 'e', 'n', 'c', 'h', ' ', 'u', 'n', 'i', 't', ' ', '0', '1', '2', '3', '4',
                        '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    ASSERT_EQ(system.setName(name.data(), name.size()), aErrNone);
    EXPECT_EQ(emu->device().bytes(E::kName), name);
    uint8_t back[64] = {};
    size_t got = 0;
    // The 64-byte buffer holds the 27-byte name, and got reports 27.
    ASSERT_EQ(system.getName(back, sizeof back, &got), aErrNone);
    EXPECT_EQ(Bytes(back, back + got), name);
    // A 10-byte buffer is smaller than the 27-byte name: aErrMemory.
    EXPECT_EQ(system.getName(back, 10, &got), aErrMemory);
}

// Option 31 is both an 8-bit behaviour and a list of words; the device answers in the
// form it holds.
TEST_F(System, PowerBehaviourConfigurationMovesWholeWords)
{
    // The device now holds this option as a byte list, so it answers with bytes rather than the
    // 8-bit value.
    emu->device().setPowerBehaviorAsBytes(true);
    const uint32_t words[] = {0x01020304, 0xA0B0C0D0, 7};
    ASSERT_EQ(system.setInputPowerBehaviorConfig(words, 3), aErrNone);
    Bytes expected(sizeof words);
    // The expected bytes are the words in host byte order: 12 bytes for 3 words.
    std::memcpy(expected.data(), words, sizeof words);
    EXPECT_EQ(emu->device().bytes(E::kInputPowerBehavior), expected);

    uint32_t back[8] = {};
    size_t got = 0;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(back, 8, &got), aErrNone);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);
    // Room for 2 words is less than the 3 held: aErrMemory.
    EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 2, &got), aErrMemory);

    // A partial word stays a byte count.
    emu->device().setBytes(E::kInputPowerBehavior, {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(system.getInputPowerBehaviorConfig(back, 8, &got), aErrNone);
    // Six bytes are one and a half words, so got reports 6 bytes, not a word count.
    EXPECT_EQ(got, 6u);
}

TEST_F(System, FailuresOfTheDeviceReachTheCaller)
{
    // Only the serial-number option fails, with aErrBusy. The output keeps its preset 1.
    emu->setError(3, E::kSerialNumber, aErrBusy);
    uint32_t serial = 1;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrBusy);
    EXPECT_EQ(serial, 1u);
    // Other options of command 3 still succeed.
    EXPECT_EQ(system.save(), aErrNone);
    // Now every command-3 request goes unanswered, so setRouter times out.
    emu->setCommandSilent(3, true);
    EXPECT_EQ(system.setRouter(4), aErrTimeout);
    int32_t temperature = 9;
    // A null output is refused with aErrParam before anything is sent.
    EXPECT_EQ(system.getTemperature(nullptr), aErrParam);
    EXPECT_EQ(system.getTemperature(&temperature), aErrTimeout);
    EXPECT_EQ(temperature, 9);
}

// A SystemClass that was never bound to a module returns aErrResource for gets, sets and calls,
// and leaves outputs as they were.
TEST(SystemWithoutModule, NothingIsSentAndTheOutputStays)
{
    SystemClass system;
    uint32_t serial = 5;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrResource);
    EXPECT_EQ(serial, 5u);
    EXPECT_EQ(system.setLED(1), aErrResource);
    EXPECT_EQ(system.reset(), aErrResource);
}

} // namespace
