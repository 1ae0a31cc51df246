// Packets: making and giving back pooled records, copying them out, assembling them from wire
// bytes, writing their wire forms, and the packet message object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "VoskRef.h"
#include "aPacketInternal.h"
#include "acpPacket.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;
using testkit::fw::VoskRef;

// Lengths up to 8 are accepted and 9 gives aErrSize. Addresses 3 and 0xFF give aErrParam while 0,
// 4 and 0xAD are accepted, and null data is allowed only with length 0. Each accepted record's
// wire form is address, length, then the data bytes, and its state starts at 0.
TEST(aPacket_Create, ChecksAddressLengthAndData)
{
    VoskRef vosk;
    const uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        uint8_t address;
        uint8_t length;
        bool withData;
        aErr expected;
    } cases[] = {
        {4, 8, true, aErrNone},    {4, 9, true, aErrSize},    {3, 0, true, aErrParam},
        {0xFF, 1, true, aErrParam}, {0xAD, 0, false, aErrNone}, {0xAD, 4, true, aErrNone},
        {0, 2, true, aErrNone},     {4, 1, false, aErrParam},  {4, 0, false, aErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << int(c.address) << " length " << int(c.length));
        aPacket* packet = nullptr;
        // Starts at aErrUnknown so every path has to set it.
        aErr code = aErrUnknown;
        EXPECT_EQ(aPacket_Create(vosk, c.address, c.length, c.withData ? data : nullptr, &packet, &code),
                  c.expected != aErrNone);
        EXPECT_EQ(code, c.expected);
        if (c.expected != aErrNone) {
            EXPECT_EQ(packet, nullptr);
            continue;
        }
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(vosk.wire(packet), std::string(1, char(c.address)) + char(c.length) +
                                         std::string(reinterpret_cast<const char*>(data), c.length));
        EXPECT_EQ(packet->state, 0);
        EXPECT_FALSE(aPacket_Destroy(vosk, packet, nullptr));
    }

    aErr code = aErrNone;
    EXPECT_TRUE(aPacket_Create(vosk, 4, 0, nullptr, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    aPacket* packet = nullptr;
    unsigned junk[64] = {0x1234};
    // A buffer that is not a reference is refused with aErrParam.
    EXPECT_TRUE(aPacket_Create(reinterpret_cast<aVosk*>(junk), 4, 0, nullptr, &packet, &code));
    EXPECT_EQ(code, aErrParam);
    // A null code pointer is accepted, and the refusal still leaves packet null.
    EXPECT_TRUE(aPacket_Create(nullptr, 4, 0, nullptr, &packet, nullptr));
    EXPECT_EQ(packet, nullptr);
}

// The pool gets its first chunk on the first packet, so failing allocations make that Create fail
// with aErrMemory. Once allocations work again, the same call succeeds.
TEST(aPacket_Create, ReportsThePoolsCodeWhenNoRecordCanBeHad)
{
    VoskRef vosk;
    aPacket* packet = nullptr;
    aErr code = aErrNone;
    {
        // The pool has no chunk yet: the first packet needs one.
        FailAllocations fail;
        EXPECT_TRUE(aPacket_Create(vosk, 4, 0, nullptr, &packet, &code));
    }
    EXPECT_EQ(code, aErrMemory);
    EXPECT_EQ(packet, nullptr);
    EXPECT_FALSE(aPacket_Create(vosk, 4, 0, nullptr, &packet, &code));
    EXPECT_FALSE(aPacket_Destroy(vosk, packet, nullptr));
}

// Destroy refuses, with aErrParam, both a record already given back and one that never came from
// the pool.
TEST(aPacket_Destroy, RefusesASecondDestroyAndForeignRecords)
{
    VoskRef vosk;
    aPacket* packet = vosk.packet(4, "\x11\x01");
    aErr code = aErrUnknown;
    EXPECT_FALSE(aPacket_Destroy(vosk, packet, &code));
    EXPECT_EQ(code, aErrNone);
    EXPECT_TRUE(aPacket_Destroy(vosk, packet, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aPacket_Destroy(vosk, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    aPacket notPooled {};
    EXPECT_TRUE(aPacket_Destroy(vosk, &notPooled, &code));
    EXPECT_EQ(code, aErrParam);
}

// GetData needs the reference and all three outputs. When refused it returns 1 and leaves the
// outputs at 0x55, and a given-back record is refused the same way.
TEST(aPacket_GetData, CopiesLiveRecordsOnly)
{
    VoskRef vosk;
    aPacket* packet = vosk.packet(6, std::string("\x11\x02\x03", 3));
    uint8_t address = 0;
    uint8_t length = 0;
    uint8_t data[8] = {};
    EXPECT_EQ(aPacket_GetData(vosk, packet, &address, &length, data), 0);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), std::string("\x11\x02\x03", 3));

    address = length = 0x55;
    EXPECT_EQ(aPacket_GetData(vosk, packet, nullptr, &length, data), 1);
    EXPECT_EQ(aPacket_GetData(vosk, packet, &address, nullptr, data), 1);
    EXPECT_EQ(aPacket_GetData(vosk, packet, &address, &length, nullptr), 1);
    EXPECT_EQ(aPacket_GetData(nullptr, packet, &address, &length, data), 1);
    EXPECT_EQ(address, 0x55);
    EXPECT_EQ(length, 0x55);
    aPacket_Destroy(vosk, packet, nullptr);
    EXPECT_EQ(aPacket_GetData(vosk, packet, &address, &length, data), 1);
    EXPECT_EQ(address, 0x55);
}

// Feeds bytes into a fresh module-side record; the code of each step.
std::vector<aErr> feed(aPacket& packet, const std::string& bytes)
{
    // Initialised on each call as a module-side record, so every byte sequence starts from an
    // empty assembly.
    aPacket_Init(&packet, aPacketInternal_kModule);
    std::vector<aErr> codes;
    for (char c : bytes) {
        codes.push_back(aPacket_AddByte(&packet, static_cast<uint8_t>(c)));
    }
    return codes;
}

// The address byte must be even and nonzero, and a length above 8 is refused. A length-8 packet is
// complete after 10 bytes, so the eleventh is refused with aErrAsyncReturn; after it, Complete
// reports false while Size stays 8.
TEST(aPacket_AddByte, AssemblesAPacketAndRefusesBrokenFraming)
{
    const aErr ok = aErrNone;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<aErr> codes;
        bool complete;
        uint8_t length;
    } cases[] = {
        {"whole packet", std::string("\x04\x02\x07\x10", 4), {ok, ok, ok, ok}, true, 2},
        {"no data", std::string("\x04\x00", 2), {ok, ok}, true, 0},
        {"odd address", "\x05", {aErrPacket}, false, 0},
        {"zero address", std::string("\x00", 1), {aErrPacket}, false, 0},
        // A length above 8 is refused and never kept: data indexes would run off the record.
        {"length 9", "\x04\x09", {ok, aErrPacket}, false, 0},
        {"length 255", "\x04\xFF", {ok, aErrPacket}, false, 0},
        {"eleventh byte", std::string("\x04\x08", 2) + std::string(9, '\x01'),
         {ok, ok, ok, ok, ok, ok, ok, ok, ok, ok, aErrAsyncReturn}, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aPacket packet;
        EXPECT_EQ(feed(packet, c.bytes), c.codes);
        EXPECT_EQ(aPacket_Complete(&packet), c.complete);
        EXPECT_EQ(aPacket_Size(&packet), c.length);
        // In every case the kept length stays within the 8-byte data field.
        EXPECT_LE(packet.length, 8);
        EXPECT_EQ(packet.state & aPacketInternal_kModule, aPacketInternal_kModule);
    }

    aPacket packet;
    feed(packet, std::string("\x04\x02\x07", 3));
    EXPECT_FALSE(aPacket_Complete(&packet));
    // BytesSoFar counts address, length and data bytes alike: three so far, with four needed for
    // this packet.
    EXPECT_EQ(aPacket_BytesSoFar(&packet), 3);
    EXPECT_EQ(aPacket_AddByte(&packet, 0x10), aErrNone);
    EXPECT_TRUE(aPacket_Complete(&packet));
    EXPECT_EQ(packet.address, 4);
    EXPECT_EQ(packet.data[0], 0x07);
    EXPECT_EQ(packet.data[1], 0x10);

    // Null records are refused, or read as incomplete and empty.
    EXPECT_EQ(aPacket_AddByte(nullptr, 4), aErrParam);
    EXPECT_FALSE(aPacket_Complete(nullptr));
    EXPECT_EQ(aPacket_Size(nullptr), 0);
    EXPECT_EQ(aPacket_BytesSoFar(nullptr), 0);
}

TEST(aPacket_AddByte, ReceivedCountSaturatesInsteadOfWrapping)
{
    // A record nobody re-initialises keeps refusing: a count that wrapped would take the
    // 256th byte as a new address.
    aPacket packet;
    // Ten bytes make a complete length-8 packet. Each of the next 300 is refused, the count stops
    // at 255 and the address is kept.
    feed(packet, std::string("\x04\x08", 2) + std::string(8, '\x02'));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(aPacket_AddByte(&packet, 0x02), aErrAsyncReturn) << "byte " << i + 11;
    }
    EXPECT_EQ(aPacket_BytesSoFar(&packet), 255);
    EXPECT_EQ(packet.address, 4);
}

// One packet goes out as one write of its wire form. Several go out together in one write, here 4
// + 2 + 10 = 16 bytes, with b contributing only its address 6 and length 0.
TEST(aPacket_WriteToStream, WritesEachWireFormInOneWrite)
{
    LibRef io;
    VoskRef vosk;
    ScriptedFwStream stream(io);
    aPacket* a = vosk.packet(4, "\x11\x01");
    aPacket* b = vosk.packet(6, "");
    aPacket* c = vosk.packet(8, "12345678");
    EXPECT_EQ(aPacket_WriteToStream(a, stream), aErrNone);
    aPacket* all[] = {a, b, c};
    EXPECT_EQ(aPacket_WritePacketsToStream(all, 3, stream), aErrNone);
    ASSERT_EQ(stream.writes().size(), 2u);
    EXPECT_EQ(stream.writes()[0], std::string("\x04\x02\x11\x01", 4));
    EXPECT_EQ(stream.writes()[1], std::string("\x04\x02\x11\x01\x06\x00\x08\x08", 8) + "12345678");

    // The stream's code comes back; no buffer, no write.
    stream.failWriteAt(3, aErrIO);
    // The third write call fails with aErrIO, and that code is returned.
    EXPECT_EQ(aPacket_WriteToStream(b, stream), aErrIO);
    {
        FailAllocations fail;
        // With no buffer for the combined form, aErrMemory comes back before any write call.
        EXPECT_EQ(aPacket_WritePacketsToStream(all, 3, stream), aErrMemory);
    }
    // Three calls: the two successful writes and the failed one.
    EXPECT_EQ(stream.writeCalls(), 3u);
    EXPECT_EQ(aPacket_WriteToStream(nullptr, stream), aErrParam);
    for (aPacket* p : all) {
        aPacket_Destroy(vosk, p, nullptr);
    }
}

// The getters fill from the wrapped packet on first use. Deleting the object after process() gives
// the record back to the pool, which hands the same record out for the next packet.
TEST(acpPacket, FillsFromTheWrappedPacketOnFirstUseAndGivesItBack)
{
    VoskRef vosk;
    aPacket* packet = vosk.packet(4, std::string("\x82\x01\x00\x05", 4));
    auto* message = new acpPacket(vosk, packet);
    EXPECT_EQ(message->getLength(), 4);
    EXPECT_EQ(message->getAddress(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(message->getData()), 4), std::string("\x82\x01\x00\x05", 4));
    message->process();
    delete message;
    // Back in the pool: dead, and handed out again next.
    EXPECT_EQ(packet->check, 0u);
    aPacket* next = vosk.packet(4, "");
    EXPECT_EQ(next, packet);
    aPacket_Destroy(vosk, next, nullptr);
}

// addByte takes the address, then the length, then data. Bytes past the length are dropped, and a
// length above 8 is kept as 8.
TEST(acpPacket, AddByteKeepsAtMostTheLengthAndEightBytes)
{
    struct Case {
        const char* what;
        std::string bytes;
        uint8_t address;
        uint8_t length;
        std::string data;
    } cases[] = {
        {"whole packet", std::string("\x04\x02\x07\x10", 4), 4, 2, std::string("\x07\x10", 2)},
        {"bytes past the length", std::string("\x04\x01\x07\x10\x11", 5), 4, 1, "\x07"},
        // The wire may claim 255 bytes; the object keeps 8 and its 12-byte field is never
        // overrun however many bytes follow.
        {"length above 8", std::string("\x04\xFF", 2) + std::string(40, '\x33'), 4, 8, std::string(8, '\x33')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        acpPacket message(nullptr, nullptr);
        for (char b : c.bytes) {
            message.addByte(static_cast<uint8_t>(b));
        }
        EXPECT_EQ(message.getAddress(), c.address);
        EXPECT_EQ(message.getLength(), c.length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(message.getData()), c.length), c.data);
        // The four bytes after the first eight stay zero in every case.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(message.getData()) + 8, 4), std::string(4, '\0'));
    }
}

// A wrapped packet is written from its record. An assembled object with wire length 9 is refused
// with aErrSize before any write.
TEST(acpPacket, WriteToStreamSendsTheWrappedPacketAndRefusesLongLengths)
{
    LibRef io;
    VoskRef vosk;
    ScriptedFwStream stream(io);
    {
        // Never looked at before: the write must fill from the wrapped packet first.
        acpPacket wrapped(vosk, vosk.packet(6, "\x11\x03"));
        EXPECT_EQ(wrapped.writeToStream(stream), aErrNone);
    }
    {
        acpPacket assembled(nullptr, nullptr);
        for (char b : std::string("\x04\x09", 2) + std::string(9, '\x01')) {
            assembled.addByte(static_cast<uint8_t>(b));
        }
        EXPECT_EQ(assembled.writeToStream(stream), aErrSize);
    }
    {
        acpPacket assembled(nullptr, nullptr);
        for (char b : std::string("\x04\x01\x05", 3)) {
            assembled.addByte(static_cast<uint8_t>(b));
        }
        stream.failWriteAt(2, aErrEOF);
        // The second write call fails with aErrEOF, yet writeToStream reports aErrNone; the third
        // call's aErrIO is returned.
        EXPECT_EQ(assembled.writeToStream(stream), aErrNone);
        stream.failWriteAt(3, aErrIO);
        EXPECT_EQ(assembled.writeToStream(stream), aErrIO);
    }
    // Only the wrapped packet's bytes were recorded. The aErrSize refusal made no call, so the
    // count is 3.
    ASSERT_EQ(stream.writes().size(), 1u);
    EXPECT_EQ(stream.writes()[0], "\x06\x02\x11\x03");
    EXPECT_EQ(stream.writeCalls(), 3u);
}

}  // namespace
