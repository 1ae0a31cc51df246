// The entities of the emulated device, checked packet by packet from the host's side:
// the bytes that go in and the bytes that come out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Emulator.h"
#include "EmulatorModule.h"
#include "EmulatorTool.h"
#include "aError.h"

namespace {

using testkit::Emulator;
using testkit::EmulatorModule;
using Bytes = std::vector<uint8_t>;
using Packet = Emulator::Packet;
using Packets = std::vector<Packet>;
using Clock = std::chrono::steady_clock;

// The address of the emulated device that the host talks to by default; replies from it come back
// under this address, and the tool's default options also report address 2.
constexpr uint8_t kRouter = 2;
// The serial number a default emulator reports; the serial get returns it most significant byte
// first, and chip identifier words 0 and 3 are built from it (word 3 is its complement).
constexpr uint32_t kSerial = 0x40F5849A;

// Splits the bytes for the host into packets; a stray byte fails the test.
Packets parse(const Bytes& bytes)
{
    // Each frame is [address][length][data]; packets are collected in the order they appear in the
    // byte stream.
    Packets packets;
    size_t at = 0;
    // Goes on only while both the two header bytes and the whole payload fit, so a trailing frame
    // cut short ends the loop instead of being read past the end. Example: {2,3,3,9,0} gives one
    // packet at address 2 with data {3,9,0}.
    while (at + 2 <= bytes.size() && at + 2 + bytes[at + 1] <= bytes.size()) {
        // The offset is cast to ptrdiff_t because iterator arithmetic takes a signed distance.
        const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(at + 2);
        packets.push_back(Packet{bytes[at], Bytes(data, data + bytes[at + 1])});
        at += 2 + bytes[at + 1];
    }
    // Any leftover means a frame was cut short or bytes came in that are not framed, and the test
    // fails there instead of losing packets quietly.
    EXPECT_EQ(at, bytes.size()) << "bytes left that are no whole packet";
    return packets;
}

// Drains everything the emulator holds for the host and then parses it as one stream. A read may
// end in the middle of a frame, so the bytes are joined before parsing.
Packets hostTakes(Emulator& emulator)
{
    Bytes all;
    // A timeout of 0 makes hostRead return at once, and a return of 0 ends the loop. The tests
    // therefore rely on the replies being queued by the time hostWrote returns, because nothing
    // here waits for them.
    uint8_t buf[512];
    while (size_t n = emulator.hostRead(buf, sizeof buf, 0))
        all.insert(all.end(), buf, buf + n);
    return parse(all);
}

// One request to a module and every packet the emulator has for the host afterwards.
Packets exchange(Emulator& emulator, uint8_t address, const Bytes& data)
{
    // Frames the request as the host does: the address, then a length of one byte. The data must
    // stay within 255 bytes.
    Bytes bytes = {address, static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Everything the emulator sends before the drain counts as the answer. This includes stream
    // samples the request sets off, not just its reply.
    emulator.hostWrote(bytes.data(), bytes.size());
    return hostTakes(emulator);
}

// The data of the replies, for replies from the module asked.
std::vector<Bytes> dataFrom(const Packets& packets, uint8_t address)
{
    std::vector<Bytes> data;
    for (const Packet& p : packets) {
        EXPECT_EQ(p.address, address);
        data.push_back(p.data);
    }
    return data;
}

// Comparing the result to an empty vector means "no answer at all".
std::vector<Bytes> ask(Emulator& emulator, const Bytes& data, uint8_t address = kRouter)
{
    return dataFrom(exchange(emulator, address, data), address);
}

// Big-endian, the byte order the device uses for multi-byte values: be32(0x01020304) gives
// {1,2,3,4}.
Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Takes the first vector by value so it can be extended and returned without touching the caller's
// copy.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A rising ramp that wraps at 256: counting(3, 0xFE) gives {0xFE, 0xFF, 0x00}. A chunk that is
// lost or out of place then shows up as a break in the ramp.
Bytes counting(size_t n, uint8_t from = 0)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
}

// The error code as the single byte it takes in an error reply.
uint8_t code(aErr err)
{
    return static_cast<uint8_t>(err);
}

// One request and the replies it must get, for tables that run in order on one emulator.
struct Step {
    const char* name;
    Bytes request;
    std::vector<Bytes> replies;
};

// All steps share one emulator, so each step sees the state the earlier ones left, and reordering
// a table changes what it tests.
void runSteps(Emulator& emulator, const std::vector<Step>& steps, uint8_t address = kRouter)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(ask(emulator, step.request, address), step.replies);
    }
}

// ---------------------------------------------------------------------------------
// System entity (command 3).

TEST(EmulatorSystemEntity, AnswersGetsSetsAndCallsOfItsOptions)
{
    Emulator emulator;
    // Requests are {3, option with 0x40 for a get or 0x80 for a set, 0x20 with the entity index,
    // value}. Replies carry the plain option for a get, or option with 0xC0 for a set or call,
    // then status 0 and the value. Example: 0xA2 sets option 34, and its reply is 0xE2.
    const std::vector<Step> steps = {
        {"module address", {3, 0x41, 0x20}, {{3, 1, 0, kRouter}}},
        {"serial number", {3, 0x49, 0x20}, {cat({3, 9, 0}, be32(kSerial))}},
        {"model", {3, 0x48, 0x20}, {{3, 8, 0, 4}}},
        {"version", {3, 0x47, 0x20}, {{3, 7, 0, 0x2A, 0x00, 0x00, 0x06}}},
        {"router", {3, 0x42, 0x20}, {{3, 2, 0, kRouter}}},
        {"set router", {3, 0x82, 0x20, 8}, {{3, 0xC2, 0}}},
        {"router after the set", {3, 0x42, 0x20}, {{3, 2, 0, 8}}},
        {"set 32-bit power limit", {3, 0xA2, 0x20, 0x00, 0x01, 0x10, 0x00}, {{3, 0xE2, 0}}},
        {"32-bit power limit", {3, 0x62, 0x20}, {{3, 34, 0, 0x00, 0x01, 0x10, 0x00}}},
        // Subindexed gets are answered in the plain get form, without the subindex.
        {"chip identifier word 0", {3, 0x67, 0x20, 0}, {cat({3, 39, 0}, be32(kSerial))}},
        {"chip identifier word 1", {3, 0x67, 0x20, 1}, {cat({3, 39, 0}, be32(4))}},
        {"chip identifier word 2", {3, 0x67, 0x20, 2}, {cat({3, 39, 0}, be32(0x4D564C4E))}},
        {"chip identifier word 3", {3, 0x67, 0x20, 3}, {cat({3, 39, 0}, be32(~kSerial))}},
        {"route to me", {3, 0x94, 0x20, 1}, {{3, 0xD4, 0}}},
        {"log events", {3, 0x98, 0x20}, {{3, 0xD8, 0}}},
        {"log events called without the set bit", {3, 0x18, 0x20}, {{3, 0xD8, 0}}},
    };
    // The steps run in table order, so "router after the set" reads the 8 written by the step
    // before it.
    runSteps(emulator, steps);
    // Route-to-me keeps the 1 it was set to, and the router address keeps the 8. Log events counts
    // two calls, since a call is accepted with or without the set bit.
    EXPECT_EQ(emulator.device().value(EmulatorModule::kRouteToMe), 1u);
    EXPECT_EQ(emulator.device().value(EmulatorModule::kRouter), 8u);
    EXPECT_EQ(emulator.device().calls(EmulatorModule::kLogEvents), 2u);

    // State set by a test is what the host reads.
    emulator.device().setValue(EmulatorModule::kSerialNumber, 0x01020304);
    // The chip identifier holds four words picked by subindex; this replaces word 2 only.
    emulator.device().setValue(EmulatorModule::kChipId, 2, 0xCAFE);
    emulator.device().setValue(EmulatorModule::kLED, 0x1FF); // 8 bits held
    // Each value set directly on the device is what the next get returns. The LED reads back 0xFF
    // because only the low 8 bits of 0x1FF are kept.
    runSteps(emulator, {
                           {"serial number set by the test", {3, 0x49, 0x20}, {{3, 9, 0, 1, 2, 3, 4}}},
                           {"chip word set by the test", {3, 0x67, 0x20, 2}, {cat({3, 39, 0}, be32(0xCAFE))}},
                           {"LED", {3, 0x44, 0x20}, {{3, 4, 0, 0xFF}}},
                       });
    // The name is a byte value, so setting it as a number throws, and chip identifier subindex 4
    // lies past its four words.
    EXPECT_THROW(emulator.device().setValue(EmulatorModule::kName, 1), std::invalid_argument);
    EXPECT_THROW(emulator.device().value(EmulatorModule::kChipId, 4), std::invalid_argument);
}

TEST(EmulatorSystemEntity, RefusesWhatItCannotAnswerWithTheEntityErrorReply)
{
    Emulator emulator;
    // The error form keeps the option byte the reply would have had and puts 0x80 with the entity
    // index in the status byte, then the error code: index byte 0x21 gives 0x81. A request with
    // neither direction bit is a call, so calling option 2, a value, is refused.
    const std::vector<Step> steps = {
        {"unknown option, get", {3, 0x45, 0x20}, {{3, 5, 0x80, code(aErrInvalidOption)}}},
        {"unknown option, set", {3, 0x85, 0x20, 1}, {{3, 0xC5, 0x80, code(aErrInvalidOption)}}},
        {"second entity", {3, 0x49, 0x21}, {{3, 9, 0x81, code(aErrIndexRange)}}},
        {"set of a read-only option", {3, 0x89, 0x20, 0, 0, 0, 1}, {{3, 0xC9, 0x80, code(aErrPermission)}}},
        {"get of a set-only option", {3, 0x54, 0x20}, {{3, 20, 0x80, code(aErrPermission)}}},
        {"value option called", {3, 0x02, 0x20}, {{3, 0xC2, 0x80, code(aErrPermission)}}},
        {"get with a stray byte", {3, 0x49, 0x20, 0}, {{3, 9, 0x80, code(aErrParam)}}},
        {"8-bit set with two bytes", {3, 0x82, 0x20, 0, 8}, {{3, 0xC2, 0x80, code(aErrParam)}}},
        {"call with a value", {3, 0x8A, 0x20, 1}, {{3, 0xCA, 0x80, code(aErrParam)}}},
        {"chip identifier without subindex", {3, 0x67, 0x20}, {{3, 39, 0x80, code(aErrParam)}}},
        {"chip identifier subindex 4", {3, 0x67, 0x20, 4}, {{3, 39, 0x80, code(aErrIndexRange)}}},
        {"index without the request flag", {3, 0x49, 0x00}, {{3, 9, 0x80, code(aErrParam)}}},
        {"both direction bits", {3, 0xC9, 0x20}, {{3, 0xC9, 0x80, code(aErrParam)}}},
        {"too short", {3, 0x49}, {{3, 9, 0x80, code(aErrShortCommand)}}},
    };
    runSteps(emulator, steps);
    // The router was left alone because the two-byte set was refused. Save was never called
    // because the call that carried a value was refused before it ran.
    EXPECT_EQ(emulator.device().value(EmulatorModule::kRouter), kRouter);
    EXPECT_EQ(emulator.device().calls(EmulatorModule::kSave), 0u);
}

TEST(EmulatorSystemEntity, ResetKeepsOnlyWhatWasSavedAndFactoryDefaultsUndoEverything)
{
    Emulator emulator;
    auto& device = emulator.device();
    // Set, reset, save and factory-defaults requests are kept as constants because the table below
    // sends each of them more than once.
    const Bytes setLed = {3, 0x84, 0x20, 1};
    const Bytes reset = {3, 0x8B, 0x20};
    const Bytes save = {3, 0x8A, 0x20};
    const Bytes factory = {3, 0xA5, 0x20};
    const Bytes getLed = {3, 0x44, 0x20};
    // A reset brings back the saved copy. A save makes the current values that copy. Factory
    // defaults restores the defaults and also overwrites the saved copy, since the reset after it
    // still reads 0.
    runSteps(emulator, {
                           {"set", setLed, {{3, 0xC4, 0}}},
                           {"reset", reset, {{3, 0xCB, 0}}},
                           {"unsaved value gone", getLed, {{3, 4, 0, 0}}},
                           {"set again", setLed, {{3, 0xC4, 0}}},
                           {"save", save, {{3, 0xCA, 0}}},
                           {"reset after save", reset, {{3, 0xCB, 0}}},
                           {"saved value kept", getLed, {{3, 4, 0, 1}}},
                           {"factory defaults", factory, {{3, 0xE5, 0}}},
                           {"default value back", getLed, {{3, 4, 0, 0}}},
                           {"reset after factory defaults", reset, {{3, 0xCB, 0}}},
                           {"and saved that way", getLed, {{3, 4, 0, 0}}},
                       });
    // Three resets were sent, each one counted, plus one save and one factory-defaults call.
    EXPECT_EQ(device.calls(EmulatorModule::kReset), 3u);
    EXPECT_EQ(device.calls(EmulatorModule::kSave), 1u);
    EXPECT_EQ(device.calls(EmulatorModule::kResetDeviceToFactoryDefaults), 1u);

    // A reset also ends the streams and the open slots the host had.
    ask(emulator, {93, 0x81, 0x20, kRouter, 3, 4, 0});
    // Opens slot 0 of store 0 for reading, so the reset below has a handle to close. The line
    // before enables a stream on the LED option.
    ask(emulator, {4, 3, 0, 0});
    // These are asserted first: without a stream and an open slot, the checks after the reset
    // would pass trivially.
    ASSERT_EQ(device.streamKeys().size(), 1u);
    ASSERT_EQ(device.openSlots(), 1u);
    // Sent as a plain request; only its effect on the device is checked.
    ask(emulator, reset);
    EXPECT_TRUE(device.streamKeys().empty());
    EXPECT_EQ(device.openSlots(), 0u);
}

// ---------------------------------------------------------------------------------
// Byte values of the system entity, in chunks with sequence bytes.

// Collects a byte get the way the host does, checking each sequence byte on the way.
Bytes collectByteGet(const std::vector<Bytes>& replies, uint8_t option)
{
    Bytes value;
    for (size_t i = 0; i < replies.size(); ++i) {
        const Bytes& r = replies[i];
        EXPECT_GE(r.size(), 4u);
        // A reply shorter than four bytes has no room for a header and a sequence byte, so it is
        // not sliced.
        if (r.size() < 4)
            return value;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{3, option, 0}));
        const bool last = i + 1 == replies.size();
        // The continuation bit must be clear on the last chunk and set on all the others, which
        // checks that the count of chunks is right as well as their order.
        EXPECT_EQ(r.back(), static_cast<uint8_t>((i & 0x7F) | (last ? 0 : 0x80))) << "chunk " << i;
        // Only the bytes between the three-byte header and the sequence byte belong to the value.
        value.insert(value.end(), r.begin() + 3, r.end() - 1);
    }
    return value;
}

// A byte set as the host sends it: chunks of 24 with their sequence bytes.
std::vector<Bytes> byteSetPackets(uint8_t option, const Bytes& value)
{
    std::vector<Bytes> packets;
    size_t offset = 0, chunk = 0;
    // A do-while, so an empty value still gives one packet: no data and sequence byte 0.
    do {
        // The last chunk takes whatever is left: 25 bytes give 24 and then 1.
        const size_t n = std::min<size_t>(24, value.size() - offset);
        // The continuation bit is set while bytes remain after this chunk.
        const bool more = offset + n < value.size();
        Bytes p = {3, static_cast<uint8_t>(option | 0x80), 0x20};
        p.insert(p.end(), value.begin() + static_cast<std::ptrdiff_t>(offset),
                 value.begin() + static_cast<std::ptrdiff_t>(offset + n));
        p.push_back(static_cast<uint8_t>((chunk & 0x7F) | (more ? 0x80 : 0)));
        packets.push_back(p);
        offset += n;
        ++chunk;
    } while (offset < value.size());
    return packets;
}

TEST(EmulatorByteValues, AFiftyByteNameGoesBothWaysInThreeChunks)
{
    // 50 bytes of the name option (32, so 0xA0 sets and 0x60 gets) split into 24, 24 and 2 bytes,
    // sequence bytes 0x80, 0x81 and 0x02.
    Emulator emulator;
    const Bytes name = counting(50, 0x40);
    const std::vector<Bytes> sets = {
        cat(cat({3, 0xA0, 0x20}, Bytes(name.begin(), name.begin() + 24)), {0x80}),
        cat(cat({3, 0xA0, 0x20}, Bytes(name.begin() + 24, name.begin() + 48)), {0x81}),
        cat(cat({3, 0xA0, 0x20}, Bytes(name.begin() + 48, name.end())), {0x02}),
    };
    // Answered once, after the last chunk.
    EXPECT_TRUE(ask(emulator, sets[0]).empty());
    // The middle chunk draws no reply either; only the final chunk, whose continuation bit is
    // clear, is answered.
    EXPECT_TRUE(ask(emulator, sets[1]).empty());
    EXPECT_EQ(ask(emulator, sets[2]), (std::vector<Bytes>{{3, 0xE0, 0}}));
    // The device holds the value only once the final chunk has arrived.
    EXPECT_EQ(emulator.device().bytes(EmulatorModule::kName), name);

    // The get returns the value in the same chunks, with the same sequence bytes, as the set used.
    const std::vector<Bytes> expected = {
        cat(cat({3, 32, 0}, Bytes(name.begin(), name.begin() + 24)), {0x80}),
        cat(cat({3, 32, 0}, Bytes(name.begin() + 24, name.begin() + 48)), {0x81}),
        cat(cat({3, 32, 0}, Bytes(name.begin() + 48, name.end())), {0x02}),
    };
    EXPECT_EQ(ask(emulator, {3, 0x60, 0x20}), expected);
}

TEST(EmulatorByteValues, RoundTripsEveryLengthUpToTheSequenceWrap)
{
    // 0: one packet with sequence byte 0; 24 and 25 straddle a chunk; 3072 bytes are
    // 128 chunks, the most a byte set can number.
    for (size_t length : {0u, 1u, 24u, 25u, 3072u}) {
        SCOPED_TRACE(length);
        Emulator emulator;
        const Bytes value = counting(length, 7);
        // Option 32 is the name.
        const auto packets = byteSetPackets(32, value);
        for (size_t i = 0; i + 1 < packets.size(); ++i)
            ASSERT_TRUE(ask(emulator, packets[i]).empty()) << "chunk " << i;
        EXPECT_EQ(ask(emulator, packets.back()), (std::vector<Bytes>{{3, 0xE0, 0}}));
        EXPECT_EQ(emulator.device().bytes(EmulatorModule::kName), value);
        const auto replies = ask(emulator, {3, 0x60, 0x20});
        // ceil(length / 24) chunks, never fewer than one: 0 and 24 give 1, 25 gives 2, 3072 gives
        // 128.
        EXPECT_EQ(replies.size(), std::max<size_t>(1, (length + 23) / 24));
        EXPECT_EQ(collectByteGet(replies, 32), value);
    }
}

TEST(EmulatorByteValues, AGetOfMoreThan128ChunksWrapsTheSequenceNumber)
{
    Emulator emulator;
    const Bytes value = counting(4000);
    // Set directly, because a host set cannot number this many chunks.
    emulator.device().setBytes(EmulatorModule::kName, value);
    const auto replies = ask(emulator, {3, 0x60, 0x20});
    // ceil(4000 / 24) = 167: 166 full chunks hold 3984 bytes and the last holds 16.
    ASSERT_EQ(replies.size(), 167u);
    // Chunk 127 is 0x7F with the continuation bit set.
    EXPECT_EQ(replies[127].back(), 0xFF);
    // Chunk 128 wraps to number 0, with the continuation bit still set.
    EXPECT_EQ(replies[128].back(), 0x80);
    // The last chunk is 166 modulo 128 = 38, with no continuation bit.
    EXPECT_EQ(replies[166].back(), 166 & 0x7F);
    EXPECT_EQ(collectByteGet(replies, 32), value);
    // 4097 bytes are more than a byte value may hold, while the 4000 above were accepted.
    EXPECT_THROW(emulator.device().setBytes(EmulatorModule::kName, Bytes(4097)), std::length_error);
}

TEST(EmulatorByteValues, AChunkOutOfTurnFailsTheTransferAndItsRestIsDropped)
{
    Emulator emulator;
    emulator.device().setBytes(EmulatorModule::kName, {'o', 'l', 'd'});
    // A continuation with no transfer under way is dropped without a reply. A wrong chunk number
    // answers aErrPacket, and the rest of that transfer, up to its last chunk (0x03), is dropped
    // silently. A byte set without the set bit counts as a call and is refused.
    const std::vector<Step> steps = {
        {"continuation with nothing started", {3, 0xA0, 0x20, 'x', 0x81}, {}},
        {"first chunk", {3, 0xA0, 0x20, 'a', 0x80}, {}},
        {"chunk 2 where 1 was due", {3, 0xA0, 0x20, 'b', 0x82}, {{3, 0xE0, 0x80, code(aErrPacket)}}},
        {"rest of the failed transfer", {3, 0xA0, 0x20, 'c', 0x03}, {}},
        {"byte set called without the set bit", {3, 0x20, 0x20, 'c', 0x00}, {{3, 0xE0, 0x80, code(aErrPermission)}}},
        {"byte set without a sequence byte", {3, 0xA0, 0x20}, {{3, 0xE0, 0x80, code(aErrParam)}}},
        {"byte get with a stray byte", {3, 0x60, 0x20, 0}, {{3, 32, 0x80, code(aErrParam)}}},
    };
    runSteps(emulator, steps);
    // No transfer completed, so the name set directly at the start is still there.
    EXPECT_EQ(emulator.device().bytes(EmulatorModule::kName), (Bytes{'o', 'l', 'd'}));
}

TEST(EmulatorByteValues, PowerBehaviourAnswersInTheFormTheTestPicks)
{
    Emulator emulator;
    // Option 31 holds an 8-bit value and a byte value side by side, each set directly.
    emulator.device().setValue(EmulatorModule::kInputPowerBehavior, 2);
    emulator.device().setBytes(EmulatorModule::kInputPowerBehavior, {0, 0, 0, 1, 0, 0, 0, 2});
    // By default the 8-bit form answers: one value byte.
    EXPECT_EQ(ask(emulator, {3, 0x5F, 0x20}), (std::vector<Bytes>{{3, 31, 0, 2}}));
    emulator.device().setPowerBehaviorAsBytes(true);
    // In the byte form, the eight bytes come back as one chunk ending in sequence byte 0.
    EXPECT_EQ(ask(emulator, {3, 0x5F, 0x20}), (std::vector<Bytes>{{3, 31, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0x00}}));
    // A four-byte set is now an empty byte value, not the 8-bit setting.
    EXPECT_EQ(ask(emulator, {3, 0x9F, 0x20, 0x00}), (std::vector<Bytes>{{3, 0xDF, 0}}));
    // That single byte is taken as the sequence byte of a one-chunk byte set with no data, so the
    // byte value is emptied.
    EXPECT_TRUE(emulator.device().bytes(EmulatorModule::kInputPowerBehavior).empty());
    // The 8-bit value lives apart from the byte value and was not touched by the byte set.
    EXPECT_EQ(emulator.device().value(EmulatorModule::kInputPowerBehavior), 2u);
}

// ---------------------------------------------------------------------------------
// Streams (command 93).

TEST(EmulatorStreams, SamplesFollowChangesOfCoveredValuesOnly)
{
    Emulator emulator;
    auto& device = emulator.device();
    // Get of option 1 answers 0 or 1 for whether anything streams. Enable is a set of option 1
    // carrying [address, command, option, index].
    runSteps(emulator, {
                           {"nothing streams", {93, 0x41, 0x20}, {{93, 1, 0, 0}}},
                           {"enable the LED", {93, 0x81, 0x20, kRouter, 3, 4, 0}, {{93, 0xC1, 0}}},
                           {"something streams", {93, 0x41, 0x20}, {{93, 1, 0, 1}}},
                       });
    // Each stream key packs the four enable bytes, address first: 02 03 04 00.
    EXPECT_EQ(device.streamKeys(), (std::vector<uint32_t>{0x02030400}));

    // A host set: the reply, then the sample.
    auto replies = ask(emulator, {3, 0x84, 0x20, 1});
    // The sample comes after the reply. It is 14 bytes: command, option, 0x40 with the index, type
    // 1, eight timestamp bytes, one value byte and a closing 0.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], (Bytes{3, 0xC4, 0}));
    ASSERT_EQ(replies[1].size(), 14u);
    // Type 1 is the 8-bit layout.
    EXPECT_EQ(Bytes(replies[1].begin(), replies[1].begin() + 4), (Bytes{3, 4, 0x40, 1}));
    // The value byte, 1, followed by the closing 0.
    EXPECT_EQ(Bytes(replies[1].end() - 2, replies[1].end()), (Bytes{1, 0}));

    // The same value again is no change; an option not covered sends nothing.
    EXPECT_EQ(ask(emulator, {3, 0x84, 0x20, 1}), (std::vector<Bytes>{{3, 0xC4, 0}}));
    // HBInterval is not the LED option the stream covers, so changing it sends nothing.
    device.setValue(EmulatorModule::kHBInterval, 3);
    EXPECT_TRUE(hostTakes(emulator).empty());

    // A setter from the test sends the sample on its own.
    device.setValue(EmulatorModule::kLED, 0);
    // A setter called from the test thread sends the sample without any host request.
    auto samples = dataFrom(hostTakes(emulator), kRouter);
    ASSERT_EQ(samples.size(), 1u);
    // Byte 3 is the type and byte 12, just after the 4 header bytes and 8 timestamp bytes, is the
    // value.
    EXPECT_EQ(samples[0][3], 1);
    EXPECT_EQ(samples[0][12], 0);

    // Option 255 covers every option of the entity, 32-bit ones included.
    ask(emulator, {93, 0x81, 0x20, kRouter, 3, 0xFF, 0});
    // Uptime is option 22, a 32-bit value: 4 + 8 + 4 value bytes + 1 = 17 bytes of type 3.
    device.setValue(EmulatorModule::kUptime, 0x01020304);
    samples = dataFrom(hostTakes(emulator), kRouter);
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(samples[0].size(), 17u);
    EXPECT_EQ(Bytes(samples[0].begin(), samples[0].begin() + 4), (Bytes{3, 22, 0x40, 3}));
    // The four value bytes go out most significant first, then the closing 0.
    EXPECT_EQ(Bytes(samples[0].end() - 5, samples[0].end()), (Bytes{1, 2, 3, 4, 0}));
    // A subindexed value streams as type 7, with the subindex byte after the type: 18 bytes, one
    // more than the plain 32-bit sample.
    device.setValue(EmulatorModule::kChipId, 1, 9);
    samples = dataFrom(hostTakes(emulator), kRouter);
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(samples[0].size(), 18u);
    EXPECT_EQ(Bytes(samples[0].begin(), samples[0].begin() + 5), (Bytes{3, 39, 0x40, 7, 1}));

    // A disable with a wildcard ends every stream it covers.
    runSteps(emulator, {
                           {"disable all of the entity", {93, 0x82, 0x20, kRouter, 3, 0xFF, 0xFF}, {{93, 0xC2, 0}}},
                           {"nothing streams again", {93, 0x41, 0x20}, {{93, 1, 0, 0}}},
                       });
    // Option 0xFF with index 0xFF ended both the LED stream and the all-options stream, so this
    // change sends nothing.
    device.setValue(EmulatorModule::kLED, 1);
    EXPECT_TRUE(hostTakes(emulator).empty());
}

TEST(EmulatorStreams, RefusesMalformedStreamRequests)
{
    Emulator emulator;
    // Enable needs all four value bytes. Option 3 of command 93 is unknown. Option 2, disable, may
    // only be set. Index byte 0x21 is out of range and reported as 0x81.
    const std::vector<Step> steps = {
        {"value missing", {93, 0x81, 0x20, kRouter, 3, 4}, {{93, 0xC1, 0x80, code(aErrParam)}}},
        {"unknown option", {93, 0x83, 0x20, kRouter, 3, 4, 0}, {{93, 0xC3, 0x80, code(aErrInvalidOption)}}},
        {"get of the disable", {93, 0x42, 0x20}, {{93, 2, 0x80, code(aErrPermission)}}},
        {"second entity", {93, 0x81, 0x21, kRouter, 3, 4, 0}, {{93, 0xC1, 0x81, code(aErrIndexRange)}}},
    };
    runSteps(emulator, steps);
    // The refused requests above added no key. Here kMaxStreams distinct options of command 3 fill
    // the stream table, and the next distinct key, on command 4, is refused with aErrResource.
    for (uint8_t option = 0; option < EmulatorModule::kMaxStreams; ++option)
        ASSERT_EQ(ask(emulator, {93, 0x81, 0x20, kRouter, 3, option, 0}), (std::vector<Bytes>{{93, 0xC1, 0}}));
    EXPECT_EQ(ask(emulator, {93, 0x81, 0x20, kRouter, 4, 0, 0}),
              (std::vector<Bytes>{{93, 0xC1, 0x80, code(aErrResource)}}));
}

TEST(EmulatorStreams, InjectedSamplesHaveTheLayoutOfTheirType)
{
    struct Case {
        uint8_t type;
        Bytes expected;
    };
    // Timestamp 0x0000000100000002, value 0x11223344 cut to the type's width.
    const Bytes stamp = {0, 0, 0, 1, 0, 0, 0, 2};
    // Types 1, 2 and 3 carry 8, 16 and 32 bits; types 5, 6 and 7 carry the same widths with a
    // subindex byte after the type. The value is cut to its low bytes and sent most significant
    // first: 16 bits of 0x11223344 give 0x33, 0x44.
    const Case cases[] = {
        {1, cat(cat({3, 9, 0x42, 1}, stamp), {0x44, 0})},
        {2, cat(cat({3, 9, 0x42, 2}, stamp), {0x33, 0x44, 0})},
        {3, cat(cat({3, 9, 0x42, 3}, stamp), {0x11, 0x22, 0x33, 0x44, 0})},
        {5, cat(cat({3, 9, 0x42, 5, 6}, stamp), {0x44, 0})},
        {6, cat(cat({3, 9, 0x42, 6, 6}, stamp), {0x33, 0x44, 0})},
        {7, cat(cat({3, 9, 0x42, 7, 6}, stamp), {0x11, 0x22, 0x33, 0x44, 0})},
    };
    Emulator emulator;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        Emulator::StreamSample sample;
        sample.option = 9 | 0xC0; // only the option bits go out
        // The index goes out as 0x40 with it added: 0x42.
        sample.index = 2;
        sample.type = c.type;
        sample.subindex = 6;
        sample.timestamp = 0x0000000100000002ull;
        sample.value = 0x11223344;
        emulator.injectStreamSample(sample);
        // With no address given, the sample goes out under kRouter.
        EXPECT_EQ(hostTakes(emulator), (Packets{{kRouter, c.expected}}));
    }
    // Types 0, 4 and 8 have no layout and are refused at injection.
    for (uint8_t type : {0, 4, 8}) {
        Emulator::StreamSample sample;
        sample.type = type;
        EXPECT_THROW(emulator.injectStreamSample(sample), std::invalid_argument) << int(type);
    }
    // A sample left at its defaults is accepted, since no throw is expected here.
    Emulator::StreamSample behind;
    // The second argument is the address the sample goes out under; a module need not sit there.
    emulator.injectStreamSample(behind, 6);
    const auto packets = hostTakes(emulator);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].address, 6);
}

// ---------------------------------------------------------------------------------
// Store slots (command 4).

TEST(EmulatorStoreSlots, AWriteLandsWhenTheSlotClosesAndReadsBackInChunks)
{
    Emulator emulator;
    // Slot requests are {4, option, store, slot} and handle requests are {4, option, handle, ...}.
    // Capacity and size come back as two big-endian bytes. Opens return a handle, 1 then 2. A
    // write is not visible until its slot is closed, and a read at the end returns just the
    // header.
    const std::vector<Step> steps = {
        {"capacity", {4, 1, 0, 0}, {{4, 1, 0, 0, 0x04, 0x00}}},
        {"empty", {4, 2, 0, 0}, {{4, 2, 0, 0, 0, 0}}},
        {"open for writing", {4, 4, 0, 0}, {{4, 4, 0, 0, 1}}},
        {"write", {4, 7, 1, 0x10, 0x20, 0xF0}, {{4, 7, 1, 0x20}}},
        {"not there before the close", {4, 2, 0, 0}, {{4, 2, 0, 0, 0, 0}}},
        {"close", {4, 8, 1}, {{4, 8, 1, 0}}},
        {"size after the close", {4, 2, 0, 0}, {{4, 2, 0, 0, 0, 3}}},
        {"open for reading", {4, 3, 0, 0}, {{4, 3, 0, 0, 2}}},
        {"read", {4, 6, 2}, {{4, 6, 2, 0x10, 0x20, 0xF0}}},
        {"read at the end", {4, 6, 2}, {{4, 6, 2}}},
        {"close the reader", {4, 8, 2}, {{4, 8, 2, 0}}},
    };
    runSteps(emulator, steps);
    // The written bytes are in the slot and every handle is closed again.
    EXPECT_EQ(emulator.device().slot(0, 0), (Bytes{0x10, 0x20, 0xF0}));
    EXPECT_EQ(emulator.device().openSlots(), 0u);

    // 60 bytes come back as 25, 25 and 10.
    emulator.device().setSlot(1, 2, 100, counting(60));
    // Opens slot 2 of store 1, which the test gave a capacity of 100 and 60 bytes of content.
    const auto opened = ask(emulator, {4, 3, 1, 2});
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].size(), 5u);
    // The handle is the fifth byte of the open reply and is used for the reads below.
    const uint8_t handle = opened[0][4];
    Bytes read;
    // Each read returns at most 25 bytes behind a 3-byte header: 60 = 25 + 25 + 10.
    for (size_t expected : {25u, 25u, 10u}) {
        const auto reply = ask(emulator, {4, 6, handle});
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_EQ(reply[0].size(), 3 + expected);
        read.insert(read.end(), reply[0].begin() + 3, reply[0].end());
    }
    EXPECT_EQ(read, counting(60));
    // Reading a store or slot that does not exist from the test side throws.
    EXPECT_THROW(emulator.device().slot(9, 9), std::invalid_argument);
}

TEST(EmulatorStoreSlots, RefusesWithTheErrorFormOfEachRequest)
{
    Emulator emulator;
    // Slot 1 of store 0 gets a capacity of 4 bytes.
    emulator.device().setSlot(0, 1, 4);
    // Slot requests fail as {4, 0x80|option, store, slot, error} and handle requests as {4,
    // 0x80|option, handle, error}. A slot open for writing is busy to a second open, and five
    // bytes overrun the capacity of 4.
    const std::vector<Step> steps = {
        {"unknown slot", {4, 1, 0, 9}, {{4, 0x81, 0, 9, code(aErrIndexRange)}}},
        {"short slot request", {4, 1, 0}, {{4, 0x81, 0, 0, code(aErrShortCommand)}}},
        {"open for writing", {4, 4, 0, 1}, {{4, 4, 0, 1, 1}}},
        {"open again", {4, 3, 0, 1}, {{4, 0x83, 0, 1, code(aErrBusy)}}},
        {"read from a writer", {4, 6, 1}, {{4, 0x86, 1, code(aErrPermission)}}},
        {"write past the capacity", {4, 7, 1, 1, 2, 3, 4, 5}, {{4, 0x87, 1, code(aErrOverrun)}}},
        {"write to no handle", {4, 7, 99, 1}, {{4, 0x87, 99, code(aErrParam)}}},
        {"close no handle", {4, 8, 98}, {{4, 0x88, 98, code(aErrParam)}}},
        {"option 5", {4, 5, 1}, {{4, 0x85, 1, code(aErrInvalidOption)}}},
        {"close the writer", {4, 8, 1}, {{4, 8, 1, 0}}},
        {"open for reading", {4, 3, 0, 1}, {{4, 3, 0, 1, 2}}},
        {"write to a reader", {4, 7, 2, 1}, {{4, 0x87, 2, code(aErrPermission)}}},
    };
    runSteps(emulator, steps);
    // The only write was refused, so closing the writer left the slot empty.
    EXPECT_TRUE(emulator.device().slot(0, 1).empty());

    // Every handle in use: one more open is refused.
    for (uint8_t slot = 0; slot < EmulatorModule::kMaxOpenSlots; ++slot)
        emulator.device().setSlot(2, slot, 16);
    // The reader opened last in the table still holds a handle, so kMaxOpenSlots - 1 more opens
    // fill every handle.
    for (uint8_t slot = 0; slot + 1u < EmulatorModule::kMaxOpenSlots; ++slot) {
        const auto opened = ask(emulator, {4, 3, 2, slot});
        ASSERT_EQ(opened.size(), 1u);
        ASSERT_EQ(opened[0].size(), 5u);
    }
    // With all handles taken, the next open is refused with aErrResource in the slot error form.
    EXPECT_EQ(ask(emulator, {4, 3, 2, EmulatorModule::kMaxOpenSlots - 1}),
              (std::vector<Bytes>{{4, 0x83, 2, EmulatorModule::kMaxOpenSlots - 1, code(aErrResource)}}));
}

// ---------------------------------------------------------------------------------
// Factory data (command 94).

TEST(EmulatorFactoryData, ReadsInChunksOf26UntilAShortReply)
{
    struct Case {
        size_t length;
        std::vector<size_t> replyLengths;
    };
    // A read answers {94, selector, up to 26 bytes}, and any reply shorter than 28 bytes ends it:
    // 0 bytes give one bare header, 26 give 28 then 2, 30 give 28 then 6.
    const Case cases[] = {{0, {2}}, {26, {28, 2}}, {30, {28, 6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Emulator emulator;
        emulator.device().setFactoryData(3, counting(c.length));
        Bytes got;
        std::vector<size_t> lengths;
        // 0x40 with the selector starts a read of selector 3.
        Bytes request = {94, 0x43};
        // The ten-round cap stops the test if the device never sends a short reply.
        for (int i = 0; i < 10; ++i) {
            const auto replies = ask(emulator, request);
            ASSERT_EQ(replies.size(), 1u);
            ASSERT_GE(replies[0].size(), 2u);
            EXPECT_EQ(Bytes(replies[0].begin(), replies[0].begin() + 2), (Bytes{94, 3}));
            lengths.push_back(replies[0].size());
            got.insert(got.end(), replies[0].begin() + 2, replies[0].end());
            if (replies[0].size() < 28)
                break;
            // Later requests are continuations, with the plain selector and no 0x40.
            request = {94, 0x03};
        }
        EXPECT_EQ(lengths, c.replyLengths);
        EXPECT_EQ(got, counting(c.length));
        // After a read, a close {94, 0x20, 0, count} whose count equals the data length is
        // answered with status 0.
        EXPECT_EQ(ask(emulator, {94, 0x20, 0, static_cast<uint8_t>(c.length)}), (std::vector<Bytes>{{94, 0}}));
    }
}

TEST(EmulatorFactoryData, AWriteIsKeptOnlyWhenTheCloseCarriesItsCount)
{
    const Bytes data = counting(30, 0x80);
    // 0x50 with the selector starts a write to selector 2, here with the first 25 bytes; 0x10 with
    // the selector continues it with the last 5.
    const Bytes first = cat({94, 0x52}, Bytes(data.begin(), data.begin() + 25));
    const Bytes second = cat({94, 0x12}, Bytes(data.begin() + 25, data.end()));
    struct Case {
        const char* name;
        uint8_t count;
        std::vector<Bytes> closeReply;
        Bytes kept;
    };
    // The close must carry the number of bytes written. A count of 29 after 30 bytes is refused
    // with aErrSize, and nothing is kept.
    const Case cases[] = {
        {"count matches", 30, {{94, 0}}, data},
        {"count short", 29, {{94, 0x80, code(aErrSize)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Emulator emulator;
        EXPECT_EQ(ask(emulator, first), (std::vector<Bytes>{{94, 2}}));
        EXPECT_EQ(ask(emulator, second), (std::vector<Bytes>{{94, 2}}));
        EXPECT_EQ(ask(emulator, {94, 0x20, 0, c.count}), c.closeReply);
        EXPECT_EQ(emulator.device().factoryData(2), c.kept);
    }

    Emulator emulator;
    // A continuation with nothing started is refused. A close with count 0 and no transfer is an
    // empty write. A count of 1 with no transfer is refused with aErrSize. A write begun under
    // selector 1 cannot be continued under selector 2.
    const std::vector<Step> steps = {
        {"write continued with nothing started", {94, 0x12, 1}, {{94, 0x82, code(aErrParam)}}},
        {"read continued with nothing started", {94, 0x03}, {{94, 0x83, code(aErrParam)}}},
        {"empty write: the close alone", {94, 0x20, 0, 0}, {{94, 0}}},
        {"close with a count and no transfer", {94, 0x20, 0, 1}, {{94, 0x80, code(aErrSize)}}},
        {"write to another selector midway", {94, 0x51, 1}, {{94, 1}}},
        {"continued under another selector", {94, 0x12, 2}, {{94, 0x82, code(aErrParam)}}},
        {"too short", {94}, {{94, 0x80, code(aErrShortCommand)}}},
    };
    runSteps(emulator, steps);
    // Selector 16 is refused from the test side.
    EXPECT_THROW(emulator.device().factoryData(16), std::invalid_argument);
}

// ---------------------------------------------------------------------------------
// Echo, entity queries and the build query (commands 23 and 73).

TEST(EmulatorQueries, AnswersEchoEntityAndBuildQueries)
{
    Emulator::Options options;
    // The build set in the options is what the build query returns, big-endian.
    options.build = 0x12345678;
    Emulator emulator(options);
    // Two entities of class 4, five sub-classes for entity 3 index 1, and group 7 for entity 8
    // index 0; the query table reads each back.
    emulator.device().setClassQuantity(4, 2);
    emulator.device().setSubClassQuantity(3, 1, 5);
    emulator.device().setEntityGroup(8, 0, 7);
    // "Has" queries are {73, 1, command, option, index, flags}, where 0x40 asks for a get and 0x80
    // for a set; the reply puts a status in place of the flags. Queries that are too short or
    // unknown answer {73, 0x80|query, error}.
    const std::vector<Step> steps = {
        {"echo", {23, 1, 2, 3}, {{23, 1, 2, 3}}},
        {"empty echo", {23}, {{23}}},
        {"build", {73, 0xFF}, {{73, 0xFF, 0x12, 0x34, 0x56, 0x78}}},
        {"build with a stray byte", {73, 0xFF, 0}, {{73, 0xFF, code(aErrParam)}}},
        {"has get of the serial", {73, 1, 3, 9, 0, 0x40}, {{73, 1, 3, 9, 0, 0}}},
        {"has set of the serial", {73, 1, 3, 9, 0, 0x80}, {{73, 1, 3, 9, 0, code(aErrPermission)}}},
        {"has set of the save call", {73, 1, 3, 10, 0, 0x80}, {{73, 1, 3, 10, 0, 0}}},
        {"has get of route to me", {73, 1, 3, 20, 0, 0x40}, {{73, 1, 3, 20, 0, code(aErrPermission)}}},
        {"has an unknown option", {73, 1, 3, 5, 0, 0}, {{73, 1, 3, 5, 0, code(aErrInvalidOption)}}},
        {"has a second system entity", {73, 1, 3, 9, 1, 0}, {{73, 1, 3, 9, 1, code(aErrIndexRange)}}},
        {"has an I2C option", {73, 1, 8, 0, 0, 0x40}, {{73, 1, 8, 0, 0, code(aErrInvalidOption)}}},
        {"has an unknown entity", {73, 1, 50, 0, 0, 0}, {{73, 1, 50, 0, 0, code(aErrInvalidEntity)}}},
        {"has with bad flags", {73, 1, 3, 9, 0, 0x01}, {{73, 1, 3, 9, 0, code(aErrParam)}}},
        {"system entities", {73, 4, 3}, {{73, 4, 3, 1}}},
        {"I2C entities", {73, 4, 8}, {{73, 4, 8, 1}}},
        {"entities set by the test", {73, 4, 4}, {{73, 4, 4, 2}}},
        {"no such entity", {73, 4, 50}, {{73, 4, 50, 0}}},
        {"sub-classes", {73, 5, 3, 1}, {{73, 5, 3, 1, 5}}},
        {"no sub-classes", {73, 5, 3, 2}, {{73, 5, 3, 2, 0}}},
        {"group", {73, 6, 8, 0}, {{73, 6, 8, 0, 7}}},
        {"query too short", {73, 6, 8}, {{73, 0x86, code(aErrParam)}}},
        {"unknown query", {73, 9}, {{73, 0x89, code(aErrUnimplemented)}}},
    };
    runSteps(emulator, steps);
}

// ---------------------------------------------------------------------------------
// I2C (command 8) and modules behind a routing module.

class EmulatorRouting : public ::testing::Test {
protected:
    // Two modules sit behind the router, at 4 and 8, each with its own serial so the tests can
    // tell which one answered.
    void SetUp() override
    {
        Emulator::Options four;
        four.serial = 0x100;
        four.model = 9;
        // Module 4 gets model 9; its build is left at the default.
        emulator.addModuleBehind(4, four);
        Emulator::Options eight;
        eight.serial = 0x200;
        eight.address = 100; // replaced by the address given
        emulator.addModuleBehind(8, eight);
    }

    Emulator emulator;
};

// Bus requests are {8, bus, address, count, speed, data}, answered {8, bus, address, 0, status}. A
// write of two zero bytes to each even address shows which addresses acknowledge.
TEST_F(EmulatorRouting, TheBusAcknowledgesOnlyAddressesWhereAModuleSits)
{
    std::vector<uint8_t> acknowledged;
    // Even addresses only, because the odd address one above each is its read address.
    for (int address = 2; address <= 252; address += 2) {
        const auto replies = ask(emulator, {8, 0, static_cast<uint8_t>(address), 2, 3, 0, 0});
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0].size(), 5u);
        EXPECT_EQ(Bytes(replies[0].begin(), replies[0].begin() + 4), (Bytes{8, 0, static_cast<uint8_t>(address), 0}));
        // Status 0 is an acknowledge; anything else must be the aErrIO error form, meaning nobody
        // sits there.
        if (replies[0][4] == 0)
            acknowledged.push_back(static_cast<uint8_t>(address));
        else
            EXPECT_EQ(replies[0][4], 0x80 | aErrIO);
    }
    // Only the two fixture modules answer, and the router's own address, 2, does not.
    EXPECT_EQ(acknowledged, (std::vector<uint8_t>{4, 8}));
}

TEST_F(EmulatorRouting, BusTransfersReachTheRegistersOfTheModuleAddressed)
{
    const uint8_t nack = 0x80 | aErrIO;
    // The first data byte of a write sets the register pointer and the rest land from there on. A
    // read at address plus one returns count bytes from the pointer. Speeds run from 0 to 3, and a
    // read of 24 bytes is too large.
    const std::vector<Step> steps = {
        {"write two registers from 0x10", {8, 0, 4, 3, 3, 0x10, 0xAA, 0xBB}, {{8, 0, 4, 0, 0}}},
        {"point at 0x10", {8, 0, 4, 1, 0, 0x10}, {{8, 0, 4, 0, 0}}},
        {"read them back", {8, 0, 5, 2, 1}, {{8, 0, 5, 2, 0, 0xAA, 0xBB}}},
        {"the other module's registers are its own", {8, 0, 9, 2, 1}, {{8, 0, 9, 2, 0, 0, 0}}},
        {"read where nobody is", {8, 0, 7, 2, 1}, {{8, 0, 7, 0, nack}}},
        {"read with a stray byte", {8, 0, 5, 2, 1, 0}, {{8, 0, 5, 0, 0x80 | aErrParam}}},
        {"read of the router itself", {8, 0, 3, 1, 1}, {{8, 0, 3, 0, nack}}},
        {"read of 24 bytes", {8, 0, 5, 24, 1}, {{8, 0, 5, 0, 0x80 | aErrSize}}},
        {"write count differs from the bytes", {8, 0, 4, 3, 3, 0}, {{8, 0, 4, 0, 0x80 | aErrParam}}},
        {"speed 4", {8, 0, 4, 1, 4, 0}, {{8, 0, 4, 0, 0x80 | aErrParam}}},
        {"second bus", {8, 1, 4, 1, 3, 0}, {{8, 1, 4, 0, 0x80 | aErrIndexRange}}},
        {"too short", {8, 0, 4, 1}, {{8, 0, 4, 0, 0x80 | aErrShortCommand}}},
        {"pull-up on", {8, 0, 1, 1}, {{8, 0, 1, 1, 0}}},
    };
    runSteps(emulator, steps);
    // The pull-up request in the table is recorded on the router device.
    EXPECT_EQ(emulator.device().pullup(), std::optional<bool>(true));
    // The second written byte landed at register 0x11, one past the pointer 0x10.
    EXPECT_EQ(emulator.moduleBehind(4)->i2cRegisters()[0x11], 0xBB);

    // Registers set directly on the module at 8, starting at 0xFF, read back over the bus like any
    // others.
    emulator.moduleBehind(8)->setI2CRegisters(0xFF, {1, 2});
    EXPECT_EQ(ask(emulator, {8, 0, 8, 1, 0, 0xFF}), (std::vector<Bytes>{{8, 0, 8, 0, 0}}));
    EXPECT_EQ(ask(emulator, {8, 0, 9, 2, 0}), (std::vector<Bytes>{{8, 0, 9, 2, 0, 1, 2}}));
}

TEST_F(EmulatorRouting, ModulesBehindAnswerAtTheirOwnAddressesOverTheSameConnection)
{
    struct Case {
        const char* name;
        uint8_t address;
        Bytes request;
        std::vector<Bytes> replies;
    };
    // Each module answers under its own address with its own serial, model and build. A module's
    // router is kRouter, and its own bus has no modules on it.
    const Case cases[] = {
        {"serial of the module at 4", 4, {3, 0x49, 0x20}, {{3, 9, 0, 0, 0, 1, 0}}},
        {"serial of the module at 8", 8, {3, 0x49, 0x20}, {{3, 9, 0, 0, 0, 2, 0}}},
        {"its own address", 4, {3, 0x41, 0x20}, {{3, 1, 0, 4}}},
        {"its router", 4, {3, 0x42, 0x20}, {{3, 2, 0, kRouter}}},
        {"its model", 4, {3, 0x48, 0x20}, {{3, 8, 0, 9}}},
        {"its build", 8, {73, 0xFF}, {cat({73, 0xFF}, be32(4711))}},
        {"echo", 8, {23, 5}, {{23, 5}}},
        {"its own bus is empty", 4, {8, 0, 8, 2, 3, 0, 0}, {{8, 0, 8, 0, 0x80 | aErrIO}}},
        {"route to me goes to the router", kRouter, {3, 0x94, 0x20, 1}, {{3, 0xD4, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(emulator, c.request, c.address), c.replies);
    }
    // Nobody sits at 6: no answer at all.
    EXPECT_TRUE(exchange(emulator, 6, {3, 0x49, 0x20}).empty());
    // Route-to-me was sent to the router, so only the router records it; the module at 4 keeps 0.
    EXPECT_EQ(emulator.device().value(EmulatorModule::kRouteToMe), 1u);
    EXPECT_EQ(emulator.moduleBehind(4)->value(EmulatorModule::kRouteToMe), 0u);
    // No module sits at 6, which is why the request there went unanswered.
    EXPECT_EQ(emulator.moduleBehind(6), nullptr);
    // The module at 8 takes the address it was added at, not the 100 in its options.
    EXPECT_EQ(emulator.moduleBehind(8)->address(), 8);
}

TEST_F(EmulatorRouting, RefusesAddressesThatCannotCarryAModule)
{
    // Refused: 0, an odd address, an address already taken by the fixture, and the router's own
    // address.
    for (uint8_t address : {uint8_t{0}, uint8_t{3}, uint8_t{4}, kRouter})
        EXPECT_THROW(emulator.addModuleBehind(address), std::invalid_argument) << int(address);
}

// ---------------------------------------------------------------------------------
// Fault hooks and unasked packets.

TEST(EmulatorFaults, EachHookChangesOnlyTheRequestsItNames)
{
    struct Case {
        const char* name;
        std::function<void(Emulator&)> fault;
        uint8_t address;
        Bytes request;
        std::vector<Bytes> replies;
    };
    const Bytes getSerial = {3, 0x49, 0x20};
    const std::vector<Bytes> serial = {cat({3, 9, 0}, be32(kSerial))};
    // Silence and errors apply to one command, optionally at one module address. setError targets
    // one option, setCommandError the whole command. The latest fault wins. setReplyResize cuts
    // bytes off a reply or pads it with zeros, and padding stops at 28 bytes. The echo error form
    // sets 0x80 on the first data byte.
    const Case cases[] = {
        {"command silenced", [](Emulator& e) { e.setCommandSilent(3, true); }, kRouter, getSerial, {}},
        {"other commands still answer", [](Emulator& e) { e.setCommandSilent(3, true); }, kRouter, {23, 1}, {{23, 1}}},
        {"silence lifted", [](Emulator& e) { e.setCommandSilent(3, true); e.setCommandSilent(3, false); },
         kRouter, getSerial, serial},
        {"silenced at another address", [](Emulator& e) { e.setCommandSilent(3, true, 4); }, kRouter, getSerial,
         serial},
        {"silenced at the module behind", [](Emulator& e) { e.setCommandSilent(3, true, 4); }, 4, getSerial, {}},
        {"error on the option", [](Emulator& e) { e.setError(3, 9, aErrBusy); }, kRouter, getSerial,
         {{3, 9, 0x80, code(aErrBusy)}}},
        {"error on another option", [](Emulator& e) { e.setError(3, 9, aErrBusy); }, kRouter, {3, 0x48, 0x20},
         {{3, 8, 0, 4}}},
        {"error on a set", [](Emulator& e) { e.setError(3, 2, aErrBusy); }, kRouter, {3, 0x82, 0x20, 4},
         {{3, 0xC2, 0x80, code(aErrBusy)}}},
        {"store error", [](Emulator& e) { e.setCommandError(4, aErrMedia); }, kRouter, {4, 1, 0, 0},
         {{4, 0x81, 0, 0, code(aErrMedia)}}},
        {"I2C error", [](Emulator& e) { e.setCommandError(8, aErrBusy); }, kRouter, {8, 0, 4, 1, 3, 0},
         {{8, 0, 4, 0, 0x80 | aErrBusy}}},
        {"factory data error", [](Emulator& e) { e.setError(94, 3, aErrIO); }, kRouter, {94, 0x43},
         {{94, 0x83, code(aErrIO)}}},
        {"echo error", [](Emulator& e) { e.setCommandError(23, aErrIO); }, kRouter, {23, 1}, {{23, 0x81, code(aErrIO)}}},
        {"the latest error wins",
         [](Emulator& e) {
             e.setError(3, 9, aErrBusy);
             e.setCommandError(3, aErrIO);
         },
         kRouter, getSerial, {{3, 9, 0x80, code(aErrIO)}}},
        {"error at the module behind", [](Emulator& e) { e.setCommandError(3, aErrIO, 4); }, 4, getSerial,
         {{3, 9, 0x80, code(aErrIO)}}},
        {"reply cut", [](Emulator& e) { e.setReplyResize(3, -1); }, kRouter, getSerial,
         {{3, 9, 0, 0x40, 0xF5, 0x84}}},
        {"reply padded", [](Emulator& e) { e.setReplyResize(3, 2); }, kRouter, getSerial,
         {cat(serial[0], {0, 0})}},
        {"padding stops at 28 bytes", [](Emulator& e) { e.setReplyResize(23, 5); }, kRouter, Bytes(26, 23),
         {cat(Bytes(26, 23), {0, 0})}},
        {"error reply cut too",
         [](Emulator& e) {
             e.setError(3, 9, aErrBusy);
             e.setReplyResize(3, -2);
         },
         kRouter, getSerial, {{3, 9}}},
        {"cleared", [](Emulator& e) { e.setError(3, 9, aErrBusy); e.setCommandSilent(4, true); e.clearFaults(); },
         kRouter, getSerial, serial},
        {"an error replaces a scripted handler",
         [](Emulator& e) {
             // A scripted handler that would answer {3, 0x7F}; the command error set after it
             // takes precedence.
             e.onCommand(3, [](const Packet& r) { return Packets{{r.address, {3, 0x7F}}}; });
             e.setCommandError(3, aErrBusy);
         },
         kRouter, getSerial, {{3, 9, 0x80, code(aErrBusy)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh emulator for each case, so one case's faults never carry into the next.
        Emulator emulator;
        // Every case has a module at 4, so faults aimed at that address have somewhere to land.
        emulator.addModuleBehind(4);
        c.fault(emulator);
        EXPECT_EQ(ask(emulator, c.request, c.address), c.replies);
    }
}

TEST(EmulatorFaults, ACutAppliesToEveryChunkOfAByteGet)
{
    Emulator emulator;
    emulator.device().setBytes(EmulatorModule::kName, counting(30));
    emulator.setReplyResize(3, -1);
    // 30 bytes come as chunks of 24 and 6 data bytes.
    const auto replies = ask(emulator, {3, 0x60, 0x20});
    ASSERT_EQ(replies.size(), 2u);
    // A full chunk is 3 + 24 + 1 = 28 bytes; cut by one it is 27.
    EXPECT_EQ(replies[0].size(), 27u);
    // 3 + 6 + 1 = 10, cut to 9: the cut applies to each chunk, not just the first.
    EXPECT_EQ(replies[1].size(), 9u);
}

TEST(EmulatorFaults, ASilentDeviceSendsNothingOnItsOwnEither)
{
    Emulator emulator;
    ask(emulator, {93, 0x81, 0x20, kRouter, 3, 4, 0});
    // Silence also holds back the stream sample that the LED change below would otherwise send.
    emulator.setSilent(true);
    emulator.device().setValue(EmulatorModule::kLED, 1);
    // Neither the sample from the change nor the reply to this get comes out.
    EXPECT_TRUE(exchange(emulator, kRouter, {3, 0x44, 0x20}).empty());
    emulator.setSilent(false);
    emulator.device().setValue(EmulatorModule::kLED, 0);
    // Once the silence ends, only the sample for the new change is sent; nothing held back during
    // the silence follows it.
    EXPECT_EQ(hostTakes(emulator).size(), 1u);
}

TEST(EmulatorFaults, InjectedPacketsGoOutAsTheyAre)
{
    Emulator emulator;
    emulator.injectPacket(Packet{kRouter, {3, 9, 0x80, 5}});
    emulator.injectPacket(Packet{6, {}});
    emulator.injectPacket(Packet{kRouter, Bytes(40, 1)});
    // Packets go out in injection order, an empty one included. Data longer than 28 bytes goes out
    // as its first 28.
    EXPECT_EQ(hostTakes(emulator), (Packets{{kRouter, {3, 9, 0x80, 5}}, {6, {}}, {kRouter, Bytes(28, 1)}}));
}

// ---------------------------------------------------------------------------------
// Scripted handlers around the models.

TEST(EmulatorModelHandlers, AScriptCanWrapTheModelAndTheModelComesBack)
{
    Emulator emulator;
    // The built-in handler for command 3; no built-in handler exists for 0x30.
    const auto system = emulator.model(3);
    ASSERT_TRUE(system);
    EXPECT_FALSE(emulator.model(0x30));
    // The wrapper drops serial gets and passes every other request to the built-in handler.
    emulator.onCommand(3, [system](const Packet& request) {
        const bool serialGet = request.data.size() > 1 && request.data[1] == 0x49;
        return serialGet ? Packets{} : system(request);
    });
    EXPECT_TRUE(ask(emulator, {3, 0x49, 0x20}).empty());
    EXPECT_EQ(ask(emulator, {3, 0x48, 0x20}), (std::vector<Bytes>{{3, 8, 0, 4}}));
    // Handing the built-in handler back restores the normal replies.
    emulator.onCommand(3, emulator.model(3));
    EXPECT_EQ(ask(emulator, {3, 0x49, 0x20}).size(), 1u);
    // With no handler at all, command 3 goes unanswered.
    emulator.onCommand(3, nullptr);
    EXPECT_TRUE(ask(emulator, {3, 0x48, 0x20}).empty());
}

// ---------------------------------------------------------------------------------
// Threads: the host talks while a test changes the state.

TEST(EmulatorEntitiesConcurrency, SettersAndRequestsFromTwoThreads)
{
    Emulator emulator;
    // Option 0xFF streams every system option, so the uptime changes made by the thread below send
    // samples.
    ask(emulator, {93, 0x81, 0x20, kRouter, 3, 0xFF, 0});
    std::atomic<bool> done{false};
    // Changes the values and adds a module at 4 at the 50th round, while this thread keeps sending
    // requests.
    std::thread tester([&] {
        uint32_t i = 0;
        while (!done.load()) {
            emulator.device().setValue(EmulatorModule::kUptime, ++i);
            emulator.device().setBytes(EmulatorModule::kName, counting(i % 60));
            if (i == 50)
                emulator.addModuleBehind(4);
        }
    });
    size_t samples = 0;
    Bytes pending;
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    // Runs at least 200 ms, and until the module at 4 has been added, so some requests reach it.
    // The break below ends the loop 5 s after the deadline regardless.
    while (Clock::now() < deadline || emulator.moduleBehind(4) == nullptr) {
        // Three frames in one write: an LED get and a name get at address 2, and a serial get at
        // address 4.
        const Bytes requests = {2, 3, 3, 0x44, 0x20, 2, 3, 3, 0x60, 0x20, 4, 3, 3, 0x49, 0x20};
        emulator.hostWrote(requests.data(), requests.size());
        uint8_t buf[512];
        while (size_t n = emulator.hostRead(buf, sizeof buf, 0))
            pending.insert(pending.end(), buf, buf + n);
        if (Clock::now() > deadline + std::chrono::seconds(5))
            break;
    }
    // The drain after the join picks up the last samples the thread caused.
    done.store(true);
    tester.join();
    uint8_t buf[512];
    while (size_t n = emulator.hostRead(buf, sizeof buf, 0))
        pending.insert(pending.end(), buf, buf + n);
    // Every frame must parse and carry data. Uptime samples are the 17-byte packets with 0x40 in
    // byte 2; a 17-byte name chunk has status 0 there.
    for (const Packet& p : parse(pending)) {
        ASSERT_FALSE(p.data.empty());
        if (p.data.size() == 17 && p.data[2] == 0x40)
            ++samples;
    }
    EXPECT_GT(samples, 0u);
}

// ---------------------------------------------------------------------------------
// The command-line tool.

TEST(EmulatorTool, ReadsItsArguments)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        uint32_t serial;
        uint8_t model;
        uint8_t address;
        uint32_t build;
        uint16_t port;
    };
    // Defaults are serial kSerial, model 4, address 2, build 4711 and port 0. A serial is hex,
    // with or without 0x; an address is hex after 0x and decimal otherwise, so 010 gives 10. Zero
    // or odd addresses, values out of range, bad hex, a missing value and unknown flags all fail.
    const Case cases[] = {
        {{}, true, kSerial, 4, 2, 4711, 0},
        {{"--serial", "1234ABCD", "--model", "13", "--address", "0x10", "--build", "99", "--port", "5000"},
         true, 0x1234ABCD, 13, 16, 99, 5000},
        {{"--serial", "0xFFFFFFFF"}, true, 0xFFFFFFFF, 4, 2, 4711, 0},
        {{"--address", "010"}, true, kSerial, 4, 10, 4711, 0},
        {{"--address", "3"}, false, 0, 0, 0, 0, 0},
        {{"--address", "0"}, false, 0, 0, 0, 0, 0},
        {{"--address", "256"}, false, 0, 0, 0, 0, 0},
        {{"--serial", "1FFFFFFFF"}, false, 0, 0, 0, 0, 0},
        {{"--serial", "xyz"}, false, 0, 0, 0, 0, 0},
        {{"--model", "-1"}, false, 0, 0, 0, 0, 0},
        {{"--port", "65536"}, false, 0, 0, 0, 0, 0},
        {{"--build"}, false, 0, 0, 0, 0, 0},
        {{"--colour", "red"}, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        testkit::EmulatorToolOptions options;
        std::string error;
        ASSERT_EQ(testkit::parseEmulatorToolArguments(c.args, options, error), c.ok) << error;
        if (!c.ok) {
            // Every refusal must say why.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(options.device.serial, c.serial);
        EXPECT_EQ(options.device.model, c.model);
        EXPECT_EQ(options.device.address, c.address);
        EXPECT_EQ(options.device.build, c.build);
        EXPECT_EQ(options.port, c.port);
    }
    testkit::EmulatorToolOptions options;
    std::string error;
    // --help parses and only sets the flag.
    ASSERT_TRUE(testkit::parseEmulatorToolArguments({"--help"}, options, error));
    EXPECT_TRUE(options.help);
}

// Output that another thread writes, read as whole lines.
class LineSink : public std::streambuf {
public:
    // Waits for the first newline and returns the text before it, or nothing on timeout; the text
    // stays in the sink.
    std::optional<std::string> waitForLine(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_text.find('\n') != std::string::npos; }))
            return std::nullopt;
        return m_text.substr(0, m_text.find('\n'));
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    // Returning c reports success to the stream; eof is passed through without being stored.
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.push_back(static_cast<char>(c));
            // Wakes waitForLine on every character, and its predicate decides whether a whole line
            // is there yet.
            m_changed.notify_all();
        }
        return c;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

// Reads until n bytes arrive, the deadline passes, or the peer closes or fails.
Bytes readSome(int fd, size_t n, int timeoutMs)
{
    Bytes got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        // Polls in 20 ms slices so the deadline is checked even when nothing arrives.
        if (poll(&p, 1, 20) <= 0)
            continue;
        uint8_t buf[64];
        // Asks for no more than is still missing, so bytes past n stay in the socket.
        const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Returns -1 if the socket or the connect fails.
int connectLoopback(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(EmulatorTool, ServesTheDeviceItWasGivenOneConnectionAfterAnother)
{
    testkit::EmulatorToolOptions options;
    options.device.serial = 0x1234ABCD;
    options.device.address = 6;
    options.device.build = 77;
    LineSink sink;
    std::ostream out(&sink);
    std::ostringstream err;
    std::atomic<bool> stop{false};
    // Written by the tool thread and read only after the join.
    int result = -1;
    std::thread tool([&] { result = testkit::runEmulatorTool(options, out, err, stop); });
    // The tool's first output line is the port it listens on, chosen by the tool since the port
    // option stays at 0.
    const auto line = sink.waitForLine(5000);
    ASSERT_TRUE(line.has_value());
    const int port = std::stoi(*line);
    ASSERT_GT(port, 0);

    // Two connections in a row: the tool must take a new one after the first is closed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = connectLoopback(static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
        // A serial get and a build query at address 6, then an empty packet to address 0xAD.
        const Bytes requests = {6, 3, 3, 0x49, 0x20, 6, 2, 73, 0xFF, 0xAD, 0};
        ASSERT_EQ(send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
        // 19 bytes in three frames: the serial reply, the build reply with 77, and an empty packet
        // under address 6.
        EXPECT_EQ(readSome(fd, 19, 3000), (Bytes{6, 7, 3, 9, 0, 0x12, 0x34, 0xAB, 0xCD, 6, 6, 73, 0xFF, 0, 0, 0, 77, 6, 0}));
        close(fd);
    }

    // A second tool on the same port cannot listen and says so.
    testkit::EmulatorToolOptions taken;
    taken.port = static_cast<uint16_t>(port);
    std::ostringstream takenOut, takenErr;
    // Set from the start, so this tool stops at once even if it could listen.
    std::atomic<bool> stopAtOnce{true};
    // A port already taken makes the tool return 1 and report "cannot listen" on its error stream.
    EXPECT_EQ(testkit::runEmulatorTool(taken, takenOut, takenErr, stopAtOnce), 1);
    EXPECT_NE(takenErr.str().find("cannot listen"), std::string::npos);

    const auto start = Clock::now();
    stop.store(true);
    tool.join();
    // Raising the stop flag must end the serving tool within a second, with result 0.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(result, 0);
}

} // namespace
