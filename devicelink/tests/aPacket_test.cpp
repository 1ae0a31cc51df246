/*
 * Tests the packet record: assembly byte by byte with aPacket_AddByte, creation from data, copy,
 * reset and destroy, the field getters and the aUEI helpers that read a packet's data. A packet
 * arrives as an even, nonzero address byte, then a length byte of 0 to 28, then that many data
 * bytes. It is complete once length + 2 bytes are in. Each call checks the packet's check field,
 * as aVALIDPACKET does, so a forged or null packet is refused. makePacket and PacketPtr build and
 * free packets, and dataOf copies the used part of the data area for comparison.
 */
#include "aError.h"
#include "aPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct PacketDeleter {
    // aPacket_Destroy clears only this local copy of the pointer.
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

PacketPtr makePacket(uint8_t address, std::vector<uint8_t> data)
{
    // An empty vector may have no storage, and null data is refused even for length 0.
    static const uint8_t none = 0;
    const uint8_t* bytes = data.empty() ? &none : data.data();
    // The size is narrowed to a byte; the tests pass at most 28 data bytes.
    return PacketPtr(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), bytes));
}

std::vector<uint8_t> dataOf(const aPacket* packet)
{
    // Only the first length bytes count; the rest of the data area is left out of comparisons.
    return std::vector<uint8_t>(packet->data, packet->data + packet->length);
}

TEST(aPacketAssembly, ByteSequences)
{
    // One fed byte, the result AddByte must return for it, and whether the packet must be complete
    // after it.
    struct Step {
        uint8_t byte;
        aErr result;
        bool completeAfter;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    // Address 8, length 28, data 1..28; the packet is complete only on the 30th byte.
    std::vector<Step> longest = {{0x08, aErrNone, false}, {28, aErrNone, false}};
    for (int i = 0; i < 28; ++i) {
        longest.push_back({static_cast<uint8_t>(i + 1), aErrNone, i == 27});
    }
    // Odd addresses (0xAD and 0xAF among them) and zero are refused on the first byte, and a
    // length above 28 on the second. Once a packet is complete, a further byte gives aErrPacket.
    const Case cases[] = {
        {"two data bytes",
            {{0x04, aErrNone, false}, {0x02, aErrNone, false}, {0x11, aErrNone, false},
                {0x22, aErrNone, true}}},
        {"odd address", {{0x05, aErrPacket, false}}},
        {"zero address", {{0x00, aErrPacket, false}}},
        {"link-level sync address is odd", {{0xAD, aErrPacket, false}}},
        {"link-level route address is odd", {{0xAF, aErrPacket, false}}},
        {"length 29", {{0x04, aErrNone, false}, {29, aErrPacket, false}}},
        {"length 0 completes at once", {{0x02, aErrNone, false}, {0x00, aErrNone, true}}},
        {"longest packet", longest},
        {"byte past the end",
            {{0x04, aErrNone, false}, {0x01, aErrNone, false}, {0x11, aErrNone, true},
                {0x22, aErrPacket, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh packet, so a failed sequence cannot affect the next.
        PacketPtr packet(aPacket_Create());
        ASSERT_NE(packet, nullptr);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("byte " + std::to_string(i));
            EXPECT_EQ(aPacket_AddByte(packet.get(), c.steps[i].byte), c.steps[i].result);
            EXPECT_EQ(aPacket_IsComplete(packet.get()), c.steps[i].completeAfter);
        }
    }
}

TEST(aPacketAssembly, AssembledPacketHoldsItsFields)
{
    PacketPtr packet(aPacket_Create());
    ASSERT_NE(packet, nullptr);
    for (uint8_t byte : {0x04, 0x02, 0x11, 0x22}) {
        ASSERT_EQ(aPacket_AddByte(packet.get(), byte), aErrNone);
    }
    EXPECT_EQ(packet->address, 4);
    EXPECT_EQ(packet->length, 2);
    // bytesReceived counts the address and length bytes too: 2 + 2 data = 4.
    EXPECT_EQ(packet->bytesReceived, 4);
    EXPECT_EQ(dataOf(packet.get()), (std::vector<uint8_t>{0x11, 0x22}));
}

TEST(aPacketAssembly, OddAddressLeavesPacketEmpty)
{
    PacketPtr packet(aPacket_Create());
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(aPacket_AddByte(packet.get(), 0xAD), aErrPacket);
    // A refused address byte is not stored.
    EXPECT_EQ(packet->address, 0);
}

// A stream of garbage fed without a reset must neither write outside the data area nor
// ever come back to accepting bytes (the byte count would wrap after 255).
TEST(aPacketAssembly, EndlessFeedingStaysOverrun)
{
    PacketPtr packet(aPacket_Create());
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(aPacket_AddByte(packet.get(), 0x04), aErrNone);
    ASSERT_EQ(aPacket_AddByte(packet.get(), 200), aErrPacket); // kept, as the byte came
    int accepted = 0;
    int overruns = 0;
    // After the bad length, the 28 data positions still take bytes; from then on every byte gives
    // aErrOverrun, and the count does not move on.
    for (int i = 0; i < 1000; ++i) {
        const aErr result = aPacket_AddByte(packet.get(), 0x5A);
        accepted += result == aErrNone;
        overruns += result == aErrOverrun;
    }
    EXPECT_EQ(accepted, 28); // data positions 0 .. 27 only
    EXPECT_EQ(overruns, 1000 - 28);
    // The check field is still intact, and the packet never completes, because 28 data bytes never
    // reach the stored length of 200.
    EXPECT_EQ(packet->check, aPACKET_CHECK);
    EXPECT_FALSE(aPacket_IsComplete(packet.get()));

    // A reset makes it usable again.
    ASSERT_EQ(aPacket_Reset(packet.get()), aErrNone);
    // Address 2, length 1 and one data byte complete a packet on the reset record.
    for (uint8_t byte : {0x02, 0x01, 0x33}) {
        EXPECT_EQ(aPacket_AddByte(packet.get(), byte), aErrNone);
    }
    EXPECT_TRUE(aPacket_IsComplete(packet.get()));
}

TEST(aPacketRecord, CreateWithData)
{
    // Only the first three bytes are nonzero; the memcmp and the zero checks below rely on this.
    const uint8_t bytes[29] = {1, 2, 3};
    struct Case {
        const char* label;
        uint8_t length;
        const uint8_t* data;
        bool made;
    };
    // Lengths above 28 and null data are refused, null data even for length 0.
    const Case cases[] = {
        {"length 29", 29, bytes, false},
        {"length 255", 255, bytes, false},
        {"null data", 3, nullptr, false},
        {"null data, length 0", 0, nullptr, false},
        {"length 0", 0, bytes, true},
        {"length 3", 3, bytes, true},
        {"length 28", 28, bytes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PacketPtr packet(aPacket_CreateWithData(0x06, c.length, c.data));
        ASSERT_EQ(packet != nullptr, c.made);
        if (!packet) {
            continue;
        }
        EXPECT_TRUE(aVALIDPACKET(packet.get()));
        EXPECT_EQ(packet->address, 0x06);
        EXPECT_EQ(packet->length, c.length);
        // A created packet counts as fully received: its data length plus the address and length
        // bytes.
        EXPECT_EQ(packet->bytesReceived, c.length + 2);
        EXPECT_TRUE(aPacket_IsComplete(packet.get()));
        EXPECT_EQ(std::memcmp(packet->data, bytes, c.length), 0);
        // Data past the given length stays zero and is not copied from the 29-byte source.
        for (int i = c.length; i < aPACKET_MAX_DATA; ++i) {
            EXPECT_EQ(packet->data[i], 0) << "position " << i;
        }
    }
}

TEST(aPacketRecord, CreateCopyResetDestroy)
{
    PacketPtr empty(aPacket_Create());
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(aVALIDPACKET(empty.get()));
    EXPECT_FALSE(aPacket_IsComplete(empty.get()));

    PacketPtr original = makePacket(0x08, {0x49, 0x01, 0x02});
    ASSERT_NE(original, nullptr);
    PacketPtr copy(aPacket_Copy(original.get()));
    ASSERT_NE(copy, nullptr);
    // A distinct record that holds the same address and data.
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(copy->address, 0x08);
    EXPECT_EQ(dataOf(copy.get()), dataOf(original.get()));

    // Reset keeps the packet valid but zeroes its address, length, count and first data byte.
    ASSERT_EQ(aPacket_Reset(copy.get()), aErrNone);
    EXPECT_TRUE(aVALIDPACKET(copy.get()));
    EXPECT_EQ(copy->address, 0);
    EXPECT_EQ(copy->length, 0);
    EXPECT_EQ(copy->bytesReceived, 0);
    EXPECT_EQ(copy->data[0], 0);

    aPacket* raw = aPacket_Create();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(aPacket_Destroy(&raw), aErrNone);
    EXPECT_EQ(raw, nullptr);
    // Unlike aPacketLog_Destroy, a second destroy on the cleared pointer gives aErrParam.
    EXPECT_EQ(aPacket_Destroy(&raw), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

TEST(aPacketRecord, InvalidPacketIsRefusedEverywhere)
{
    // A record on the stack with a wrong check value and otherwise plausible fields, so any
    // refusal can only come from the check.
    aPacket forged{};
    forged.check = 0xBEEE;
    forged.address = 4;
    forged.length = 3;
    forged.bytesReceived = 5;
    uint8_t out = 0xFF;
    EXPECT_FALSE(aVALIDPACKET(&forged));
    EXPECT_FALSE(aVALIDPACKET(nullptr));
    EXPECT_EQ(aPacket_Copy(&forged), nullptr);
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
    EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
    EXPECT_EQ(aPacket_AddByte(&forged, 0x02), aErrParam);
    EXPECT_EQ(aPacket_AddByte(nullptr, 0x02), aErrParam);
    EXPECT_FALSE(aPacket_IsComplete(&forged));
    EXPECT_EQ(aPacket_GetCmd(&forged, &out), aErrPacket);
    EXPECT_EQ(aPacket_GetCmd(nullptr, &out), aErrPacket);
    // GetCmd left the output untouched when it refused.
    EXPECT_EQ(out, 0xFF);

    // Not ours: the caller's pointer is cleared but the memory is left alone.
    aPacket* pointer = &forged;
    // Destroy refuses a record with a wrong check, yet still sets the caller's pointer to null.
    EXPECT_EQ(aPacket_Destroy(&pointer), aErrParam);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(forged.check, 0xBEEE);
}

TEST(aPacketFields, CommandOptionIndex)
{
    using Getter = aErr (*)(const aPacket*, uint8_t*);
    struct Case {
        const char* label;
        Getter get;
        std::vector<uint8_t> data;
        aErr result;
        uint8_t value;
    };
    // Option keeps the low 6 bits of data[1], so 0xC5 gives 0x05; index keeps the low 5 bits of
    // data[2], so 0xF3 gives 0x13.
    const Case cases[] = {
        {"cmd of length 0", aPacket_GetCmd, {}, aErrPacket, 0},
        {"cmd", aPacket_GetCmd, {0xC9}, aErrNone, 0xC9},
        {"option of length 1", aPacket_GetOption, {0x49}, aErrPacket, 0},
        {"option drops get and set bits", aPacket_GetOption, {0x49, 0xC5}, aErrNone, 0x05},
        {"index of length 2", aPacket_GetIndex, {0x49, 0x01}, aErrPacket, 0},
        {"index keeps 5 bits", aPacket_GetIndex, {0x49, 0x01, 0xF3}, aErrNone, 0x13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PacketPtr packet = makePacket(0x04, c.data);
        ASSERT_NE(packet, nullptr);
        uint8_t out = 0;
        EXPECT_EQ(c.get(packet.get(), &out), c.result);
        EXPECT_EQ(out, c.value);
        // A null output gives aErrParam even for a good packet.
        EXPECT_EQ(c.get(packet.get(), nullptr), aErrParam);
    }
}

TEST(aPacketUEI, BigEndianFields)
{
    uint8_t bytes[4] = {};
    // The most significant byte comes first, so 0x1234 is stored as 12 34.
    aUEI_StoreShort(bytes, 0x1234);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(aUEI_RetrieveShort(bytes), 0x1234);

    aUEI_StoreInt(bytes, 0x89ABCDEFu);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4),
        (std::vector<uint8_t>{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(aUEI_RetrieveInt(bytes), 0x89ABCDEFu);

    uint32_t words[3] = {0x01020304u, 0xA0B0C0D0u, 0u};
    // The first two words get their bytes reversed in place; the third lies beyond the count and
    // stays 0.
    aUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0xD0C0B0A0u);
    EXPECT_EQ(words[2], 0u);
}

TEST(aPacketUEI, BytesPieceMarkers)
{
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
        uint8_t sequence;
        uint8_t more;
        bool full;
    };
    // Both markers come from the last data byte: its low 7 bits are the sequence and its top bit
    // says more follow, so 0x85 gives 5 and 1. An empty packet gives 0 and 0, and full holds for
    // 27 and 28 bytes but not for 26.
    const Case cases[] = {
        {"empty packet", {}, 0, 0, false},
        {"last piece", {0x49, 0x05}, 0x05, 0, false},
        {"more follow", {0x49, 0x85}, 0x05, 1, false},
        {"26 bytes", std::vector<uint8_t>(26, 0xFF), 0x7F, 1, false},
        {"27 bytes", std::vector<uint8_t>(27, 0x01), 0x01, 0, true},
        {"28 bytes", std::vector<uint8_t>(28, 0x80), 0x00, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PacketPtr packet = makePacket(0x04, c.data);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(aUEI_getBytesSequence(packet.get()), c.sequence);
        EXPECT_EQ(aUEI_getBytesContinue(packet.get()), c.more);
        EXPECT_EQ(aUEI_getBytesFullPacket(packet.get()), c.full);
    }
    // A null packet gives zero markers and is not full.
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

// An assembly that failed on a length byte keeps that length; the last-byte readers must
// not index the data area with it.
TEST(aPacketUEI, BytesPieceMarkersOfFailedAssembly)
{
    PacketPtr packet(aPacket_Create());
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(aPacket_AddByte(packet.get(), 0x04), aErrNone);
    // The refused length 0xFF is kept, yet the markers must read 0 rather than the byte at
    // data[254].
    ASSERT_EQ(aPacket_AddByte(packet.get(), 0xFF), aErrPacket);
    EXPECT_EQ(aUEI_getBytesSequence(packet.get()), 0);
    EXPECT_EQ(aUEI_getBytesContinue(packet.get()), 0);
}

TEST(aPacketUEI, PayloadClassification)
{
    // aUEI_isNotUEIPayload must be true exactly for these first data bytes, and aUEI_isUEIPayload
    // for every other value; the loop tries all 256.
    const uint8_t ownFormats[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int command = 0; command < 256; ++command) {
        SCOPED_TRACE(command);
        const auto* end = std::end(ownFormats);
        const bool own = std::find(std::begin(ownFormats), end, command) != end;
        PacketPtr packet = makePacket(0x04, {static_cast<uint8_t>(command)});
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(aUEI_isNotUEIPayload(packet.get()), own);
        EXPECT_EQ(aUEI_isUEIPayload(packet.get()), !own);
    }
    // A null packet counts as a UEI payload, not as a non-UEI one.
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
}

TEST(aPacketUEI, StreamPackets)
{
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
        bool stream;
    };
    // A stream packet needs at least 5 data bytes, a command outside the listed ones and an option
    // byte with bits 6 and 7 clear. Its third byte must also have 0x40 set: 0x3F there fails,
    // while 0xC5 passes despite its other bits.
    const Case cases[] = {
        {"stream value", {0x30, 0x01, 0x40, 0x00, 0x07}, true},
        {"length 4", {0x30, 0x01, 0x40, 0x00}, false},
        {"own-format command", {73, 0x01, 0x40, 0x00, 0x07}, false},
        {"get bit", {0x30, 0x41, 0x40, 0x00, 0x07}, false},
        {"set bit", {0x30, 0x81, 0x40, 0x00, 0x07}, false},
        {"option 63", {0x30, 0x3F, 0x40, 0x00, 0x07}, true},
        {"no stream bit", {0x30, 0x01, 0x3F, 0x00, 0x07}, false},
        {"stream bit with index", {0x30, 0x01, 0xC5, 0x00, 0x07}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PacketPtr packet = makePacket(0x04, c.data);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(aUEI_isStreamPacket(packet.get()), c.stream);
    }
    // A null packet is never a stream packet.
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

}  // namespace
