// Byte-code operand lengths and the big-endian value helpers used to fill and read packets.
#include <gtest/gtest.h>

#include <cstdint>

#include "aZevaru.h"

namespace {

TEST(aZevaru_OpCodeLength, FollowsTheOperandTableAndStopsAt126)
{
    // The pairs sit at the edges of runs that share one length, such as 17 and 23 both giving 2
    // with 24 back to 0; 126, 127, 200 and 255 show that every opcode from 126 upward reads as 0.
    struct Case {
        unsigned opcode;
        uint8_t length;
    } cases[] = {
        {0, 0},   {1, 0},   {2, 1},   {3, 1},   {4, 2},   {5, 4},   {6, 1},   {7, 1},
        {8, 0},   {16, 0},  {17, 2},  {23, 2},  {24, 0},  {35, 0},  {36, 1},  {41, 1},
        {42, 0},  {44, 0},  {45, 1},  {46, 3},  {47, 2},  {48, 0},  {98, 0},  {99, 1},
        {111, 1}, {112, 3}, {118, 3}, {119, 4}, {125, 4}, {126, 0}, {127, 0}, {200, 0},
        {255, 0},
    };
    for (const Case& c : cases) {
        // The opcode is held as unsigned rather than uint8_t so the failure message streams it as
        // a number instead of a raw character.
        EXPECT_EQ(aZevaru_OpCodeLength(static_cast<uint8_t>(c.opcode)), c.length) << "opcode " << c.opcode;
    }
}

TEST(aZevaru_Values, ShortsAndIntsAreMostSignificantFirst)
{
    // The value is an int because shorts read back signed: 0xFF 0x00 must give -256, not 65280, so
    // the high byte carries the sign.
    struct ShortCase {
        uint8_t bytes[2];
        int value;
    } shorts[] = {
        {{0x00, 0x00}, 0},      {{0x12, 0x34}, 0x1234}, {{0x7F, 0xFF}, 32767},
        {{0x80, 0x00}, -32768}, {{0xFF, 0xFF}, -1},     {{0xFF, 0x00}, -256},
        {{0x00, 0xFF}, 255},
    };
    for (const ShortCase& c : shorts) {
        SCOPED_TRACE(testing::Message() << "short " << c.value);
        EXPECT_EQ(aZevaru_RetrieveShort(c.bytes), c.value);
        // The third byte is a guard: StoreShort must leave it at 0xAA, proving exactly two bytes
        // are written.
        uint8_t stored[3] = {0xAA, 0xAA, 0xAA};
        aZevaru_StoreShort(stored, static_cast<int16_t>(c.value));
        EXPECT_EQ(stored[0], c.bytes[0]);
        EXPECT_EQ(stored[1], c.bytes[1]);
        EXPECT_EQ(stored[2], 0xAA) << "wrote past two bytes";
    }

    struct IntCase {
        uint8_t bytes[4];
        // The value is unsigned, so 0x80000001 and 0xFFFFFFFF come back without a sign, unlike the
        // shorts.
        uint32_t value;
    } ints[] = {
        {{0x00, 0x00, 0x00, 0x00}, 0u},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678u},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
        {{0x80, 0x00, 0x00, 0x01}, 0x80000001u},
        {{0x00, 0x00, 0x00, 0xFF}, 0xFFu},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(testing::Message() << "int " << c.value);
        EXPECT_EQ(aZevaru_RetrieveInt(c.bytes), c.value);
        // The fifth 0xAA byte guards against StoreInt writing more than four bytes.
        uint8_t stored[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        aZevaru_StoreInt(stored, c.value);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(stored[i], c.bytes[i]) << "byte " << i;
        }
        EXPECT_EQ(stored[4], 0xAA) << "wrote past four bytes";
    }
}

} // namespace
