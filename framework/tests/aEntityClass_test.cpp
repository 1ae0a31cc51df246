// Entities against the module peer over a started link: the request bytes of the classes'
// operations, how replies of every shape become results (values by width, device errors,
// wrong lengths, short error replies, silence), replies of other modules, classes, options
// and indexes left queued for others, value reports, the program run, the sleep, the store
// forwards, and entities whose module has no usable link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "LinkedModule.h"
#include "ProcessProbes.h"
#include "aEntityClass.h"
#include "aLinkInternal.h"

namespace {

using testkit::PeerPacket;
using testkit::fw::LinkedModule;
using testkit::fw::msSince;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The module address every test talks to; it is even, and the last test shows the packet layer
// refusing the odd address 3. The decoys use 6 for a reply from another module.
constexpr uint8_t kModule = 4;

// Each test gets a fresh LinkedModule. Its peer answers entity requests from the values, errors
// and silences the test sets on net.entities, and requests() lists the packets the module sent.
class Entities : public ::testing::Test {
protected:
    LinkedModule net;
    aModule& module() { return *net.module; }
    // Everything the peer sent before has arrived once a later request is answered.
    void arrived()
    {
        // The probe asks class 3, index 31 for option 63, which the peer answers with its
        // unknown-option code. ASSERT_EQ inside this helper ends only the helper, not the test
        // that called it.
        aEntityClass probe;
        probe.init(&module(), 3, 31);
        uint8_t ignored = 0;
        ASSERT_EQ(probe.getUEI8(63, ignored), static_cast<aErr>(testkit::VoskPeerEntities::kUnknownOption));
    }
};

// ---------------------------------------------------------------------------------
// Requests on the wire.

TEST_F(Entities, RequestBytesOfTheClassesOperations)
{
    aAnalogClass analog;
    analog.init(&module(), 1);
    aStoreClass store;
    store.init(&module(), 0);
    aSystemClass system;
    system.init(&module(), 0);
    aRailClass rail;
    rail.init(&module(), 2);
    aMuxClass mux;
    mux.init(&module(), 3);
    aTimerClass timer;
    timer.init(&module(), 1);
    aAppClass app;
    app.init(&module(), 0);
    aDigitalClass digital;
    // Only the low five bits of the index reach the wire.
    digital.init(&module(), 0x41);

    // One operation per row: the call to make, and the exact bytes its single request must carry.
    struct Case {
        const char* name;
        std::function<aErr()> call;
        Bytes wire;
    };
    // Outputs of the gets; this test checks only the request bytes, not what comes back.
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    int32_t s32 = 0;
    // In these rows the bytes are: class; option, with 0x80 added on sets and calls and 0x40 on
    // gets; then 0x20 plus the index; then any sub-index and a big-endian value. So setVoltage(-2)
    // sends the 32-bit two's complement FF FF FF FE, and setLED(7) sends 1.
    const Case cases[] = {
        {"analog setValue", [&] { return analog.setValue(0x1234); }, {30, 0x82, 0x21, 0x12, 0x34}},
        {"analog getValue", [&] { return analog.getValue(u16); }, {30, 0x42, 0x21}},
        {"store slot state, sub-index", [&] { return store.getSlotState(5, u8); }, {77, 0x43, 0x20, 5}},
        {"store slotEnable", [&] { return store.slotEnable(9); }, {77, 0x81, 0x20, 9}},
        {"LED on from 7", [&] { return system.setLED(7); }, {3, 0x84, 0x20, 1}},
        {"LED off", [&] { return system.setLED(0); }, {3, 0x84, 0x20, 0}},
        {"serial number", [&] { return system.getSerialNumber(u32); }, {3, 0x49, 0x20}},
        {"save is a call", [&] { return system.save(); }, {3, 0x8A, 0x20}},
        {"reset is a call", [&] { return system.reset(); }, {3, 0x8B, 0x20}},
        {"rail voltage, signed", [&] { return rail.setVoltage(-2); }, {32, 0x81, 0x22, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"rail current", [&] { return rail.getCurrent(s32); }, {32, 0x42, 0x22}},
        {"mux over-current state", [&] { return mux.getOverCurrentState(2, u8); }, {6, 0x46, 0x23, 2}},
        {"timer shares the system code", [&] { return timer.setExpiration(0x01020304); },
         {3, 0x81, 0x21, 1, 2, 3, 4}},
        {"app execute", [&] { return app.execute(0xA0B0C0D0); }, {5, 0x81, 0x20, 0xA0, 0xB0, 0xC0, 0xD0}},
        {"index above 31", [&] { return digital.setState(1); }, {31, 0x82, 0x21, 1}},
    };
    // Gives each get in the table a reply of the right width, keyed by class, index and option.
    // The sixth argument of the store and mux rows matches the sub-index those gets send.
    net.entities.setValue(30, 1, 2, 0, 2);
    net.entities.setValue(77, 0, 3, 1, 1, 5);
    net.entities.setValue(3, 0, 9, 0, 4);
    net.entities.setValue(32, 2, 2, 0, 4);
    net.entities.setValue(6, 3, 6, 0, 1, 2);
    // Counting before each call ignores earlier traffic; exactly one new packet must appear, and
    // the newest one is compared.
    for (const Case& c : cases) {
        const size_t before = net.requests().size();
        EXPECT_EQ(c.call(), aErrNone) << c.name;
        const auto requests = net.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        EXPECT_EQ(requests.back(), c.wire) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// Replies into results.

TEST_F(Entities, GetsTakeValuesOfTheirWidthAndTheModulesCodes)
{
    aEntityClass entity;
    // A bare aEntityClass, so class 30 index 1 is reached only through the generic width helpers.
    entity.init(&module(), 30, 1);
    net.entities.setValue(30, 1, 1, 0xAB, 1);
    net.entities.setValue(30, 1, 2, 0xBEEF, 2);
    net.entities.setValue(30, 1, 3, 0x89ABCDEF, 4);
    net.entities.setValue(30, 1, 4, 9, 1);
    // Option 4 holds a value, but the error set afterwards makes the peer answer it with an error
    // reply.
    net.entities.setError(30, 1, 4, 13);

    // Sentinels that no reply contains, so a get that writes nothing leaves them visible.
    uint8_t u8 = 0x55;
    uint16_t u16 = 0x5555;
    uint32_t u32 = 0x55555555;
    EXPECT_EQ(entity.getUEI8(1, u8), aErrNone);
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(entity.getUEI16(2, u16), aErrNone);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(entity.getUEI32(3, u32), aErrNone);
    EXPECT_EQ(u32, 0x89ABCDEFu);

    struct Case {
        const char* name;
        std::function<aErr()> call;
        aErr result;
    };
    // The successful gets above overwrote the sentinels; every call below fails, so these values
    // must survive to the end.
    u8 = 0x55;
    u16 = 0x5555;
    u32 = 0x55555555;
    const Case cases[] = {
        // The error reply [class, option, index|0x80, 13] has length 4: the module's code to
        // an 8-bit get, a reply of the wrong length to the wider ones.
        {"error reply to 8 bits", [&] { return entity.getUEI8(4, u8); }, static_cast<aErr>(13)},
        {"error reply to 16 bits", [&] { return entity.getUEI16(4, u16); }, aErrIO},
        {"error reply to 32 bits", [&] { return entity.getUEI32(4, u32); }, aErrIO},
        {"16-bit value to 8 bits", [&] { return entity.getUEI8(2, u8); }, aErrIO},
        {"8-bit value to 32 bits", [&] { return entity.getUEI32(1, u32); }, aErrIO},
        {"no such option", [&] { return entity.getUEI8(9, u8); }, static_cast<aErr>(29)},
    };
    for (const Case& c : cases) {
        // The streamed message, and with it the second call, is evaluated only when the check
        // fails, so a passing row sends one request.
        EXPECT_EQ(c.call(), c.result) << c.name << ": " << testkit::fw::errName(c.call());
    }
    EXPECT_EQ(u8, 0x55) << "a failed get leaves the value";
    EXPECT_EQ(u16, 0x5555);
    EXPECT_EQ(u32, 0x55555555u);
}

TEST_F(Entities, SetsAndCallsGiveTheModulesCode)
{
    aEntityClass entity;
    entity.init(&module(), 83, 0);
    EXPECT_EQ(entity.setUEI16(1, 2031), aErrNone);
    EXPECT_EQ(net.entities.value(83, 0, 1), 2031u);

    // A set and a call both return the code carried in the error reply.
    net.entities.setError(83, 0, 2, 21);
    EXPECT_EQ(entity.setUEI8(2, 12), static_cast<aErr>(21));
    net.entities.setError(83, 0, 3, 7);
    EXPECT_EQ(entity.callUEI(3), static_cast<aErr>(7));
    // An error reply that stops before its code: nothing past the reply is read.
    net.entities.setError(83, 0, 4, 99, true);
    EXPECT_EQ(entity.setUEI8(4, 1), aErrIO);
    EXPECT_EQ(entity.callUEI(4), aErrIO);
}

TEST_F(Entities, SilenceIsATimeOutAndSignedReadingsThenZero)
{
    aRailClass rail;
    rail.init(&module(), 0);
    // Four bytes FF FF FF FE read as a signed 32-bit value give -2.
    net.entities.setValue(32, 0, 1, 0xFFFFFFFE, 4);
    int32_t volts = 5;
    EXPECT_EQ(rail.getVoltage(volts), aErrNone);
    EXPECT_EQ(volts, -2);
    // The peer stops answering option 1. The get waits out its timeout, at least 250 ms here, and
    // then zeroes the output it had set to -2.
    net.entities.setSilent(32, 0, 1);
    const auto start = Clock::now();
    EXPECT_EQ(rail.getVoltage(volts), aErrTimeout);
    EXPECT_EQ(volts, 0);
    EXPECT_GE(msSince(start), 250);
    // The value is four bytes wide, but the peer answers option 2 with only two bytes. The 32-bit
    // get refuses this as a wrong length and still zeroes its output.
    net.entities.setReplyWidth(32, 0, 2, 2);
    net.entities.setValue(32, 0, 2, 7, 4);
    int32_t current = 5;
    EXPECT_EQ(rail.getCurrent(current), aErrIO);
    EXPECT_EQ(current, 0);
}

TEST_F(Entities, RepliesForOthersStayQueued)
{
    aSystemClass system;
    system.init(&module(), 0);
    net.entities.setValue(3, 0, 9, 0x01020304, 4);
    // Each decoy differs from the awaited reply (module 4, class 3, option 9, index 0) in one
    // field only, so every field must match before a reply is taken.
    const std::vector<PeerPacket> decoys = {
        {6, {3, 9, 0, 9, 9, 9, 9}},       // another module
        {kModule, {33, 9, 0, 9, 9, 9, 9}},  // another class
        {kModule, {3, 8, 0, 9, 9, 9, 9}},   // another option
        {kModule, {3, 9, 1, 9, 9, 9, 9}},   // another index
        {kModule, {3, 0xC9, 0, 9, 9, 9, 9}},  // a set reply's option byte
    };
    for (const PeerPacket& decoy : decoys) {
        // Attached to option 9, so the decoys reach the link while the get is waiting.
        net.entities.addDecoy(3, 0, 9, decoy);
    }
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(serial), aErrNone);
    EXPECT_EQ(serial, 0x01020304u);
    // Whatever the get did not take is still on the connection. Each packet taken here is deleted,
    // and the loop ends when getPacket returns null.
    acpVosk* connection = aLinkInternal_Connection(net.link.get());
    std::vector<PeerPacket> left;
    while (acpPacket* packet = connection->getPacket()) {
        left.push_back({packet->getAddress(), Bytes(packet->getData(), packet->getData() + packet->getLength())});
        delete packet;
    }
    // The decoys are left whole and in their order.
    EXPECT_EQ(left, decoys);
}

// ---------------------------------------------------------------------------------
// Value reports and the program run.

TEST_F(Entities, ReportsAreAwaitedAndDrained)
{
    aEntityClass entity;
    entity.init(&module(), 5, 0);
    uint32_t value = 0;
    const auto start = Clock::now();
    // No report comes, so the wait ends by itself; checking 150 ms of the 200 allows for a coarse
    // clock.
    EXPECT_EQ(entity.awaitUEI32Val(2, value, 200), aErrTimeout);
    EXPECT_GE(msSince(start), 150);

    // An unsolicited value report for option 2, which the waiting call takes as its value.
    net.entities.sendReport(5, 0, 2, 0xCAFEF00D);
    EXPECT_EQ(entity.awaitUEI32Val(2, value, 1000), aErrNone);
    EXPECT_EQ(value, 0xCAFEF00Du);

    // A report of another width is taken as a get's reply of the wrong length would be.
    net.peer.injectPacket({kModule, {5, 2, 0, 1, 2}});
    EXPECT_EQ(entity.awaitUEI32Val(2, value, 1000), aErrIO);

    // Reports for option 2, for option 3, and for option 2 on index 1; the entity itself is index
    // 0.
    net.entities.sendReport(5, 0, 2, 1);
    net.entities.sendReport(5, 0, 3, 2);
    net.entities.sendReport(5, 1, 2, 3);
    arrived();
    // This entity's option 2 report is removed: the next wait for it times out, while option 3's
    // value 2 is still there.
    EXPECT_EQ(entity.drainUEI(2), aErrNone);
    EXPECT_EQ(entity.awaitUEI32Val(2, value, 50), aErrTimeout);
    EXPECT_EQ(entity.awaitUEI32Val(3, value, 1000), aErrNone);
    EXPECT_EQ(value, 2u);
}

TEST_F(Entities, ExecuteStartsThenWaitsForTheResult)
{
    aAppClass app;
    app.init(&module(), 0);
    // An old result is drained before the start; the run's own follows the ack.
    net.entities.sendReport(5, 0, 2, 111);
    arrived();
    // For class 5 the peer sends an acknowledgement, then a report whose last byte is byte 6 of
    // the request, the argument's low byte. execute(42) sends 0,0,0,42 and so gets 42 back.
    net.peer.onCommand(5, [](const PeerPacket& r) {
        return std::vector<PeerPacket>{{kModule, {5, 0xC1, 0}}, {kModule, {5, 2, 0, 0, 0, 0, r.data[6]}}};
    });
    uint32_t result = 0;
    EXPECT_EQ(app.execute(42, result, 1000), aErrNone);
    EXPECT_EQ(result, 42u);

    // The 0x80 byte marks an error acknowledgement whose code, 19, execute returns as is.
    net.peer.onCommand(5, [](const PeerPacket&) {
        return std::vector<PeerPacket>{{kModule, {5, 0xC1, 0x80, 19}}};
    });
    const auto start = Clock::now();
    EXPECT_EQ(app.execute(42, result, 3000), static_cast<aErr>(19));
    // Well under the 3 s the call was given, with room for a loaded machine.
    EXPECT_LT(msSince(start), 2000) << "a failed start must not wait for a result";
}

TEST_F(Entities, SleepRestsTheCallerAndSendsNothing)
{
    aSystemClass system;
    system.init(&module(), 0);
    // setSleep blocks the caller; the request count must not change.
    const size_t before = net.requests().size();
    const auto start = Clock::now();
    EXPECT_EQ(system.setSleep(120), aErrNone);
    EXPECT_GE(msSince(start), 110);
    // Lets anything in flight arrive before counting.
    net.settle();
    EXPECT_EQ(net.requests().size(), before);
}

// ---------------------------------------------------------------------------------
// Entities without a usable link.

TEST_F(Entities, WithoutAUsableLinkNothingIsSent)
{
    // The fixture's link is moved into a new aLink; the table expects a module on it to give
    // aErrConnection.
    aLink empty(std::move(*net.link));
    aModule onEmpty(empty, kModule);
    aModule cleared(*net.link, kModule);
    // The module is built on the link and then detached from it.
    cleared.clearLink();
    aModule odd(*net.link, 3);

    struct Case {
        const char* name;
        aModule* module;
        aErr result;
    };
    // One row per way a module lacks a usable link, with the code every operation must return.
    const Case cases[] = {
        {"no module", nullptr, aErrConnection},
        {"module without link", &cleared, aErrConnection},
        {"module on an empty link", &onEmpty, aErrConnection},
        // The packet layer refuses an odd address: its code, and nothing leaves.
        {"odd module address", &odd, aErrParam},
    };
    // Fresh entities each pass, initialised on the row's module or on no module at all.
    for (const Case& c : cases) {
        aSystemClass system;
        system.init(c.module, 0);
        aStoreClass store;
        store.init(c.module, 0);
        uint8_t u8 = 0;
        uint32_t u32 = 0;
        EXPECT_EQ(system.setLED(1), c.result) << c.name;
        EXPECT_EQ(system.getModel(u8), c.result) << c.name;
        EXPECT_EQ(system.getSerialNumber(u32), c.result) << c.name;
        EXPECT_EQ(system.save(), c.result) << c.name;
        // The odd-address row checks only the four calls above; the remaining operations are tried
        // only where no link exists.
        if (c.result == aErrConnection) {
            EXPECT_EQ(system.drainUEI(2), aErrConnection) << c.name;
            EXPECT_EQ(system.awaitUEI32Val(2, u32, 10), aErrConnection) << c.name;
            EXPECT_EQ(system.setSleep(1), aErrConnection) << c.name;
            uint16_t u16 = 7;
            uint8_t buffer[4] = {};
            EXPECT_EQ(store.getSlotCapacity(1, u16), aErrConnection) << c.name;
            EXPECT_EQ(store.getSlotSize(1, u16), aErrConnection) << c.name;
            EXPECT_EQ(store.loadSlot(1, buffer, sizeof buffer), aErrConnection) << c.name;
            EXPECT_EQ(store.unloadSlot(buffer, sizeof buffer, u16, 1), aErrConnection) << c.name;
            // u16 started at 7, so 0 shows the failed store calls cleared the count rather than
            // leaving it.
            EXPECT_EQ(u16, 0) << c.name << ": no count came back";
        }
    }
    // No row, including the odd address, put a packet on the link.
    net.settle();
    EXPECT_TRUE(net.requests().empty());
}

} // namespace
