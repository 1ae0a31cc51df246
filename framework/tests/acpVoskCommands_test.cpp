// The device command methods of a connection: their reply filters and decoders on right,
// short, long, foreign and error replies (caller buffers fenced by guard bytes), the clock's
// wire form, the fixed point and prescaler conversions, the chunks of a program run; then the
// methods end to end through a started connection against the module peer over loopback TCP:
// the request bytes of every command, the reads against the module model and scripted
// replies, silence, and the utilities that combine several commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "LibRef.h"
#include "PeerTcpListener.h"
#include "VoskPeer.h"
#include "aSettingFile.h"
#include "acpVosk.h"
#include "acpVoskCommandsInternal.h"

namespace {

using testkit::PeerPacket;
using testkit::VoskModule;
using testkit::VoskPeer;
using testkit::fw::LibRef;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A reply as the decoders take it: absent, or its data bytes.
using Reply = std::optional<Bytes>;

const uint8_t* dataOf(const Reply& reply)
{
    return reply ? reply->data() : nullptr;
}

uint8_t lengthOf(const Reply& reply)
{
    return reply ? static_cast<uint8_t>(reply->size()) : 0;
}

// A caller's buffer of `size` bytes between guard bytes that no decoder may touch.
class Fenced {
public:
    // Every byte outside the caller's part is set to this value at construction. guardsIntact
    // checks that each of the 16 bytes on both sides still holds it, so a decoder that writes
    // before or past its buffer fails the check.
    static constexpr uint8_t kGuard = 0xA5;
    // The caller's bytes start as this value. Expected buffers in the tables that contain it mean
    // "left untouched by the decoder".
    static constexpr uint8_t kFill = 0xEE;
    // Allocates size plus 32 bytes, all guard, then overwrites the middle with fill. For example,
    // size 3 gives 35 bytes, of which indices 16 to 18 are fill and the rest guard. Size 0 gives a
    // buffer made only of guards.
    explicit Fenced(size_t size) : m_bytes(size + 2 * kPad, kGuard)
    {
        for (size_t i = 0; i < size; ++i) {
            m_bytes[kPad + i] = kFill;
        }
    }
    // Points past the leading pad, so the decoder sees only the inner bytes as the caller's
    // buffer.
    uint8_t* data() { return m_bytes.data() + kPad; }
    // A copy of the inner bytes only, without guards, so it compares directly with a table's
    // expected buffer. It is empty for a size of 0.
    Bytes inside() const { return Bytes(m_bytes.begin() + kPad, m_bytes.end() - kPad); }
    // Walks inward from both ends at once. Index i checks the i-th byte from the front and the
    // i-th byte from the back.
    bool guardsIntact() const
    {
        for (size_t i = 0; i < kPad; ++i) {
            if (m_bytes[i] != kGuard || m_bytes[m_bytes.size() - 1 - i] != kGuard) {
                return false;
            }
        }
        return true;
    }

private:
    // Sixteen guard bytes on each side, so a stray write of up to 16 bytes in either direction
    // lands on a guard and is noticed.
    static constexpr size_t kPad = 16;
    Bytes m_bytes;
};

// ---------------------------------------------------------------------------------
// Reply filters.

TEST(CommandReplyFilters, TakeOnlyTheAnswerFromTheModuleAsked)
{
    using Filter = bool (*)(uint8_t, const uint8_t*, uint8_t, const void*);
    // The filter signature is (sending module, data, length, match), returning whether the packet
    // is the awaited answer.
    struct Case {
        const char* name;
        Filter filter;
        // In the rows below, the first member must equal the sending module. The second is checked
        // against the reply's index byte for the A2D, DIG_CFG and DIO filters. For the clock it
        // selects between the one-byte set answer ({4, 1}) and the six-byte reading ({4, 6}).
        acpVoskCmd_Match match;
        uint8_t from;
        Bytes data;
        bool accepted;
    };
    // The rows show several rules. An index sent with the read bit (0x83) matches index 3. An
    // error message 0x80 with code 0x0A counts as the answer for the index-based filters, but code
    // 0x08 does not. The clock filter takes 0x08 and refuses 0x0A. The version filter takes both
    // 0x0B and 0x08, and refuses a plain capability answer whose second byte is not 0xFF.
    const Case cases[] = {
        {"A2D reading", acpVoskCmd_FilterA2D, {4, 3}, 4, {0x4C, 3, 0x12, 0x34}, true},
        {"A2D reading, index with the read bit", acpVoskCmd_FilterA2D, {4, 3}, 4, {0x4C, 0x83, 0x12, 0x34}, true},
        {"A2D reading of another index", acpVoskCmd_FilterA2D, {4, 3}, 4, {0x4C, 5, 0x12, 0x34}, false},
        {"A2D reading from another module", acpVoskCmd_FilterA2D, {4, 3}, 6, {0x4C, 3, 0x12, 0x34}, false},
        {"A2D reading one byte short", acpVoskCmd_FilterA2D, {4, 3}, 4, {0x4C, 3, 0x12}, false},
        {"A2D index error", acpVoskCmd_FilterA2D, {4, 3}, 4, {0x80, 0x0A}, true},
        {"A2D index error from another module", acpVoskCmd_FilterA2D, {4, 3}, 6, {0x80, 0x0A}, false},
        {"A2D other message", acpVoskCmd_FilterA2D, {4, 3}, 4, {0x80, 0x08}, false},
        {"bulk A2D answer", acpVoskCmd_FilterBulkA2D, {4, 3}, 4, {0x4C, 3}, true},
        {"bulk A2D answer, index with the read bit", acpVoskCmd_FilterBulkA2D, {4, 3}, 4, {0x4C, 0x83}, true},
        {"bulk A2D answer from another module", acpVoskCmd_FilterBulkA2D, {4, 3}, 2, {0x4C, 3}, false},
        {"bulk A2D takes no reading", acpVoskCmd_FilterBulkA2D, {4, 3}, 4, {0x4C, 3, 0, 0}, false},
        {"DIG_CFG answer", acpVoskCmd_FilterDigCfg, {4, 2}, 4, {0x1A, 2, 7}, true},
        {"DIG_CFG answer from another module", acpVoskCmd_FilterDigCfg, {4, 2}, 6, {0x1A, 2, 7}, false},
        {"DIG_CFG of another index", acpVoskCmd_FilterDigCfg, {4, 2}, 4, {0x1A, 3, 7}, false},
        {"DIG_CFG index error", acpVoskCmd_FilterDigCfg, {4, 2}, 4, {0x80, 0x0A}, true},
        {"DIO value", acpVoskCmd_FilterDio, {4, 3}, 4, {0x4E, 3, 1}, true},
        {"DIO value, index with the read bit", acpVoskCmd_FilterDio, {4, 3}, 4, {0x4E, 0x83, 0, 0, 0, 1}, true},
        {"DIO value from another module", acpVoskCmd_FilterDio, {4, 3}, 6, {0x4E, 3, 1}, false},
        {"DIO without a value", acpVoskCmd_FilterDio, {4, 3}, 4, {0x4E, 3}, false},
        {"DIO index error", acpVoskCmd_FilterDio, {4, 3}, 4, {0x80, 0x0A}, true},
        {"I2C data", acpVoskCmd_FilterI2CRead, {4, 0}, 4, {0x51, 1, 2}, true},
        {"I2C message", acpVoskCmd_FilterI2CRead, {4, 0}, 4, {0x80, 17}, true},
        {"I2C data from another module", acpVoskCmd_FilterI2CRead, {4, 0}, 6, {0x51, 1, 2}, false},
        {"I2C empty packet", acpVoskCmd_FilterI2CRead, {4, 0}, 4, {}, false},
        {"clock set answer", acpVoskCmd_FilterClock, {4, 1}, 4, {0x53}, true},
        {"clock set answer from another module", acpVoskCmd_FilterClock, {4, 1}, 6, {0x53}, false},
        {"clock reading where the set answer is awaited", acpVoskCmd_FilterClock, {4, 1}, 4, {0x53, 1, 2, 3, 4, 5}, false},
        {"clock reading", acpVoskCmd_FilterClock, {4, 6}, 4, {0x53, 1, 2, 3, 4, 5}, true},
        {"clock invalid command", acpVoskCmd_FilterClock, {4, 6}, 4, {0x80, 0x08}, true},
        {"clock index error", acpVoskCmd_FilterClock, {4, 6}, 4, {0x80, 0x0A}, false},
        {"version", acpVoskCmd_FilterCapVersion, {4, 0}, 4, {0x49, 0xFF, 0}, true},
        {"version from another module", acpVoskCmd_FilterCapVersion, {4, 0}, 6, {0x49, 0xFF, 3}, false},
        {"version query unknown", acpVoskCmd_FilterCapVersion, {4, 0}, 4, {0x80, 0x0B}, true},
        {"version query invalid", acpVoskCmd_FilterCapVersion, {4, 0}, 4, {0x80, 0x08}, true},
        {"a capability answer", acpVoskCmd_FilterCapVersion, {4, 0}, 4, {0x49, 3}, false},
    };
    for (const Case& c : cases) {
        // The size is narrowed to the uint8_t length the filters take, and the match is passed by
        // address as an opaque pointer.
        EXPECT_EQ(c.filter(c.from, c.data.data(), static_cast<uint8_t>(c.data.size()), &c.match), c.accepted)
            << c.name;
    }
}

// ---------------------------------------------------------------------------------
// Decoding of replies into results.

TEST(CommandReplyDecoding, ValuesByReplyLength)
{
    // One reply is run through two decoders. value is the expected result of the generic value
    // decoder used by VAL_GET and DIG_IO, and dio is the expected result of DIO's.
    struct Case {
        const char* name;
        Reply reply;
        uint32_t value;  // VAL_GET, DIG_IO
        uint32_t dio;    // DIO's read
    };
    // After the command and index bytes, 1, 2 or 4 data bytes decode big-endian. For example,
    // 0x12, 0x34 gives 0x1234. Any other count, none included, gives 0xFFFFFFFF. A first byte of
    // 0x82 passes the generic decoder but not DIO's, which needs 0x4E.
    const Case cases[] = {
        {"none", std::nullopt, 0xFFFFFFFF, 0xFFFFFFFF},
        {"one byte", Bytes{0x4E, 1, 0x12}, 0x12, 0x12},
        {"two bytes", Bytes{0x4E, 1, 0x12, 0x34}, 0x1234, 0x1234},
        {"five bytes", Bytes{0x4E, 1, 0x12, 0x34, 0x56}, 0xFFFFFFFF, 0xFFFFFFFF},
        {"four bytes", Bytes{0x4E, 1, 0x12, 0x34, 0x56, 0x78}, 0x12345678, 0x12345678},
        {"seven bytes", Bytes{0x4E, 1, 1, 2, 3, 4, 5, 6}, 0xFFFFFFFF, 0xFFFFFFFF},
        {"index only", Bytes{0x4E, 1}, 0xFFFFFFFF, 0xFFFFFFFF},
        {"index error", Bytes{0x80, 0x0A}, 0xFFFFFFFF, 0xFFFFFFFF},
        {"another command's value", Bytes{0x82, 1, 0x12}, 0x12, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // dataOf and lengthOf turn an absent reply into a null pointer with length 0, so "no
        // reply" reaches the decoders the same way the connection would report it.
        EXPECT_EQ(acpVoskCmd_DecodeValue(dataOf(c.reply), lengthOf(c.reply)), c.value) << c.name;
        EXPECT_EQ(acpVoskCmd_DecodeDio(dataOf(c.reply), lengthOf(c.reply)), c.dio) << c.name;
    }
}

// Every read whose row decodes fixed bytes: the right reply, one byte short of them (no reply),
// longer than needed, and none.
TEST(CommandReplyDecoding, RepliesTooShortForTheirBytesCountAsNone)
{
    using Decode = std::function<double(const Reply&)>;
    struct Case {
        const char* name;
        Decode decode;
        Reply reply;
        double result;
    };
    // Wraps each (data, length) decoder as a function of a Reply returning double. This lets
    // decoders with different return types share one table. Signed results such as -2 and unsigned
    // ones such as 0xFFFFFFFF are both exact in a double.
    const auto d = [](auto f) {
        return Decode([f](const Reply& r) { return static_cast<double>(f(dataOf(r), lengthOf(r))); });
    };
    const Decode a2d = d(acpVoskCmd_DecodeA2D);
    const Decode ctr = d(acpVoskCmd_DecodeCtr);
    const Decode ir02 = d(acpVoskCmd_DecodeIr02);
    const Decode enc = d(acpVoskCmd_DecodeMoEnc32);
    const Decode moSet = d(acpVoskCmd_DecodeMoSet);
    const Decode moCfg = d(acpVoskCmd_DecodeMoCfg);
    const Decode pad = d(acpVoskCmd_DecodePad);
    const Decode padIo = d(acpVoskCmd_DecodePadIo);
    const Decode ptime = d(acpVoskCmd_DecodePtime);
    const Decode digCfg = d(acpVoskCmd_DecodeDigCfg);
    const Decode cap = d(acpVoskCmd_DecodeCap);
    const Decode capWhat = d(acpVoskCmd_DecodeCapWhat);
    const Decode vmRun = d(acpVoskCmd_DecodeVmRunStart);
    // Each decoder has its own no-reply value: -1 for A2D and CTR_SET, 0xFFFFFFFF for IR02_RD and
    // PTIME_RD, 0 for the MO_, PAD and CAP decoders, and 0xFF for DIG_CFG and VM_RUN. Worked
    // examples: CTR_SET 0xFF 0xFE reads as signed 16-bit -2. MO_ENC32 takes the first four data
    // bytes, 0 0 1 0, giving 256, and ignores a fifth. MO_CFG and PAD have three header bytes, so
    // their data starts one byte later.
    const Case cases[] = {
        {"A2D full scale", a2d, Bytes{0x4C, 3, 0xFF, 0xFF}, 1.0},
        {"A2D half scale", a2d, Bytes{0x04, 3, 0x80, 0x00}, static_cast<float>(0x8000 / 65535.0)},
        {"A2D short", a2d, Bytes{0x04, 3, 0xFF}, -1.0},
        {"A2D index error", a2d, Bytes{0x80, 0x0A}, -1.0},
        {"A2D none", a2d, std::nullopt, -1.0},
        {"CTR_SET negative", ctr, Bytes{0x2A, 1, 0xFF, 0xFE}, -2.0},
        {"CTR_SET short", ctr, Bytes{0x2A, 1, 0x12}, -1.0},
        {"CTR_SET none", ctr, std::nullopt, -1.0},
        {"IR02_RD", ir02, Bytes{0x04, 1, 0x9A}, 0x9A},
        {"IR02_RD short", ir02, Bytes{0x04, 1}, 0xFFFFFFFF},
        {"MO_ENC32 negative", enc, Bytes{0x42, 1, 0xFF, 0xFF, 0xFF, 0xF0}, -16.0},
        {"MO_ENC32 longer", enc, Bytes{0x42, 1, 0, 0, 1, 0, 9}, 256.0},
        {"MO_ENC32 short", enc, Bytes{0x42, 1, 0x12, 0x34, 0x56}, 0.0},
        {"MO_SET", moSet, Bytes{0x3E, 1, 0xAB, 0xCD}, 0xABCD},
        {"MO_SET short", moSet, Bytes{0x3E, 1, 0xAB}, 0.0},
        {"MO_CFG", moCfg, Bytes{0x3F, 1, 2, 0x01, 0x02}, 0x0102},
        {"MO_CFG long", moCfg, Bytes{0x3F, 1, 2, 0x01, 0x02, 3}, 0.0},
        {"MO_CFG short", moCfg, Bytes{0x3F, 1, 2, 0x01}, 0.0},
        {"PAD", pad, Bytes{0x52, 0, 9, 0x77}, 0x77},
        {"PAD short", pad, Bytes{0x52, 0, 9}, 0.0},
        {"PAD_IO", padIo, Bytes{0x33, 1, 0x55}, 0x55},
        {"PAD_IO short", padIo, Bytes{0x33, 1}, 0.0},
        {"PTIME_RD", ptime, Bytes{0x04, 1, 0x01, 0x00}, 256.0},
        {"PTIME_RD short", ptime, Bytes{0x04, 1, 0x01}, 0xFFFFFFFF},
        {"DIG_CFG", digCfg, Bytes{0x1A, 2, 7}, 7.0},
        {"DIG_CFG index error", digCfg, Bytes{0x80, 0x0A}, 0xFF},
        {"DIG_CFG none", digCfg, std::nullopt, 0xFF},
        {"CAP", cap, Bytes{0x49}, 1.0},
        {"CAP long", cap, Bytes{0x49, 0}, 0.0},
        {"CAP none", cap, std::nullopt, 0.0},
        {"CAP what", capWhat, Bytes{0x49, 0x21}, 0x21},
        {"CAP what long", capWhat, Bytes{0x49, 0x21, 0}, 0.0},
        {"VM_RUN process", vmRun, Bytes{0x15, 7}, 7.0},
        {"VM_RUN without process", vmRun, Bytes{0x15}, 0xFF},
        {"VM_RUN none", vmRun, std::nullopt, 0xFF},
    };
    for (const Case& c : cases) {
        // Results compare as doubles, so the half-scale A2D row only matches if the decoder's
        // value equals 32768/65535 rounded to float precision.
        EXPECT_EQ(c.decode(c.reply), c.result) << c.name;
    }
}

// 0x80 with code 0x0B (unknown query) or 0x08 (invalid command) decodes as version 1. Any other
// message, or silence, gives 0. This way a module that rejects the version query is told apart
// from one that never answered.
TEST(CommandReplyDecoding, VersionQueryTellsRejectionFromSilence)
{
    struct Case {
        const char* name;
        Reply reply;
        uint8_t version;
    };
    const Case cases[] = {
        {"version", Bytes{0x49, 0xFF, 3}, 3},
        {"unknown query", Bytes{0x80, 0x0B}, 1},
        {"invalid command", Bytes{0x80, 0x08}, 1},
        {"other message", Bytes{0x80, 0x0A}, 0},
        {"none", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acpVoskCmd_DecodeCapVersion(dataOf(c.reply), lengthOf(c.reply)), c.version) << c.name;
    }
}

// The servo decoder returns the data byte only for a three-byte reply whose index byte equals the
// index asked for. A wrong index, an extra byte or no reply all give 0.
TEST(CommandReplyDecoding, ServoReadsOnlyTheirOwnIndex)
{
    EXPECT_EQ(acpVoskCmd_DecodeServo(Bytes{0x21, 2, 9}.data(), 3, 2), 9);
    EXPECT_EQ(acpVoskCmd_DecodeServo(Bytes{0x21, 3, 9}.data(), 3, 2), 0);
    EXPECT_EQ(acpVoskCmd_DecodeServo(Bytes{0x21, 2, 9, 0}.data(), 4, 2), 0);
    EXPECT_EQ(acpVoskCmd_DecodeServo(nullptr, 0, 2), 0);

    // Starting values that no accepted reply writes. After the two refused replies below they must
    // still be 1 and 2, which shows that a failure leaves the caller's variables alone.
    uint8_t low = 1;
    uint8_t high = 2;
    // The index is 3 where 2 was asked for.
    EXPECT_FALSE(acpVoskCmd_DecodeServoLimits(Bytes{0x20, 3, 10, 20}.data(), 4, 2, &low, &high));
    // The reply is one limit byte short.
    EXPECT_FALSE(acpVoskCmd_DecodeServoLimits(Bytes{0x20, 2, 10}.data(), 3, 2, &low, &high));
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 2);
    // A null pointer for either limit is allowed. Only the other one is written, so low becomes 10
    // while high keeps 2.
    EXPECT_TRUE(acpVoskCmd_DecodeServoLimits(Bytes{0x20, 2, 10, 20}.data(), 4, 2, &low, nullptr));
    EXPECT_EQ(low, 10);
    EXPECT_TRUE(acpVoskCmd_DecodeServoLimits(Bytes{0x20, 2, 11, 21}.data(), 4, 2, nullptr, &high));
    EXPECT_EQ(high, 21);
}

// The decoders that write into a caller's buffer: never past the bytes it was said to hold,
// never from bytes the reply does not carry.
TEST(CommandReplyDecoding, BufferReadsStayInsideTheCallersBuffer)
{
    // Which of the buffer-filling decoders a row exercises. Their argument orders differ, so the
    // switch below calls each explicitly.
    enum class Which { Debug, PadData, I2C, Iic, Mem };
    struct Case {
        const char* name;
        Which which;
        uint8_t size;  // the caller's count
        Reply reply;
        int result;    // the bool or aErr the decoder returns
        Bytes buffer;  // afterwards (0xEE: untouched)
    };
    const uint8_t E = Fenced::kFill;
    // Debug copies min(echo, size) bytes, so a short echo writes only what came. PAD data has
    // three header bytes and copies at most the count. I2C needs at least the count, otherwise it
    // returns aErrTimeout and writes nothing. I2C message codes map as 17 to aErrMode, 11 to
    // aErrParam, 0 or no code to aErrTimeout, and any other code to aErrIO. IIC copies at most six
    // bytes after two header bytes, so a count of 7 leaves the last byte untouched. MEM_RD needs
    // exactly the count, and a count of 0 fails.
    const Case cases[] = {
        {"DEBUG echo", Which::Debug, 3, Bytes{0x17, 1, 2, 3}, true, {1, 2, 3}},
        {"DEBUG echo longer than asked", Which::Debug, 2, Bytes{0x17, 1, 2, 3, 4, 5, 6, 7}, true, {1, 2}},
        {"DEBUG echo shorter than asked", Which::Debug, 3, Bytes{0x17, 1}, true, {1, E, E}},
        {"DEBUG none", Which::Debug, 3, std::nullopt, false, {E, E, E}},
        {"PAD data", Which::PadData, 2, Bytes{0x52, 0, 1, 8, 9}, aErrNone, {8, 9}},
        {"PAD data reply longer than the count", Which::PadData, 2, Bytes{0x52, 0, 1, 8, 9, 10, 11, 12}, aErrNone, {8, 9}},
        {"PAD data reply without data", Which::PadData, 2, Bytes{0x52, 0, 1}, aErrNone, {E, E}},
        {"PAD data none", Which::PadData, 2, std::nullopt, aErrTimeout, {E, E}},
        {"I2C data", Which::I2C, 3, Bytes{0x51, 1, 2, 3}, aErrNone, {1, 2, 3}},
        {"I2C data longer", Which::I2C, 2, Bytes{0x51, 1, 2, 3, 4, 5, 6, 7}, aErrNone, {1, 2}},
        {"I2C data short", Which::I2C, 3, Bytes{0x51, 1, 2}, aErrTimeout, {E, E, E}},
        {"I2C mode message", Which::I2C, 2, Bytes{0x80, 17}, aErrMode, {E, E}},
        {"I2C parameter message", Which::I2C, 2, Bytes{0x80, 11}, aErrParam, {E, E}},
        {"I2C time-out message", Which::I2C, 2, Bytes{0x80, 0}, aErrTimeout, {E, E}},
        {"I2C other message", Which::I2C, 2, Bytes{0x80, 6}, aErrIO, {E, E}},
        {"I2C message without code", Which::I2C, 2, Bytes{0x80}, aErrTimeout, {E, E}},
        {"I2C none", Which::I2C, 2, std::nullopt, aErrTimeout, {E, E}},
        {"IIC bytes", Which::Iic, 2, Bytes{0x04, 0x80, 5, 6}, true, {5, 6}},
        {"IIC at most six", Which::Iic, 7, Bytes{0x04, 0x80, 1, 2, 3, 4, 5, 6}, true, {1, 2, 3, 4, 5, 6, E}},
        {"IIC short", Which::Iic, 3, Bytes{0x04, 0x80, 5, 6}, false, {E, E, E}},
        {"IIC none", Which::Iic, 1, std::nullopt, false, {E}},
        {"MEM_RD", Which::Mem, 2, Bytes{0x0F, 7, 8}, true, {7, 8}},
        {"MEM_RD long", Which::Mem, 2, Bytes{0x0F, 7, 8, 9}, false, {E, E}},
        {"MEM_RD short", Which::Mem, 2, Bytes{0x0F, 7}, false, {E, E}},
        {"MEM_RD of nothing", Which::Mem, 0, Bytes{0x0F}, false, {}},
    };
    for (const Case& c : cases) {
        // A fresh fenced buffer for each row, so one row's writes cannot hide another's.
        Fenced buffer(c.size);
        const uint8_t* data = dataOf(c.reply);
        const uint8_t length = lengthOf(c.reply);
        int result = -1;
        switch (c.which) {
        case Which::Debug:
            // Debug alone takes the buffer before its size. The other decoders take the count
            // first.
            result = acpVoskCmd_DecodeDebug(data, length, buffer.data(), c.size);
            break;
        case Which::PadData:
            result = acpVoskCmd_DecodePadData(data, length, c.size, buffer.data());
            break;
        case Which::I2C:
            result = acpVoskCmd_DecodeI2CRead(data, length, c.size, buffer.data());
            break;
        case Which::Iic:
            result = acpVoskCmd_DecodeIicRead(data, length, c.size, buffer.data());
            break;
        case Which::Mem:
            result = acpVoskCmd_DecodeMemRead(data, length, c.size, buffer.data());
            break;
        }
        EXPECT_EQ(result, c.result) << c.name;
        // The inner bytes are checked for what was written and what was not, and the guards are
        // checked for writes outside the buffer.
        EXPECT_EQ(buffer.inside(), c.buffer) << c.name;
        EXPECT_TRUE(buffer.guardsIntact()) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// The clock's wire form.

TEST(CommandClock, PacksFieldsMostSignificantBitFirst)
{
    // The fields are year, month, day, hour, minute, second.
    const aTime time = {2024, 5, 17, 13, 45, 30};
    uint8_t bytes[5] = {};
    acpVoskCmd_PackClock(time, bytes);
    // The fields are packed into 40 bits: year 12 bits, month 4, day 5, hour 5, minute 6, second
    // 8. Traced: 2024 is 0x7E8, which with month 5 makes 0x7E 0x85. Day 10001 plus the top three
    // bits of hour 01101 make 10001011, or 0x8B. Hour's low bits 01 plus minute 101101 make 0x6D.
    // The second, 30, is 0x1E.
    EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{0x7E, 0x85, 0x8B, 0x6D, 0x1E}));

    aTime back = {};
    acpVoskCmd_UnpackClock(bytes, &back);
    EXPECT_EQ(back.year, 2024);
    EXPECT_EQ(back.month, 5);
    EXPECT_EQ(back.day, 17);
    EXPECT_EQ(back.hour, 13);
    EXPECT_EQ(back.minute, 45);
    EXPECT_EQ(back.second, 30);

    const Bytes reading = {0x53, 0x7E, 0x85, 0x8B, 0x6D, 0x1E};
    aTime decoded = {};
    // A reading is the 0x53 command byte followed by the five packed bytes, six bytes in all.
    EXPECT_TRUE(acpVoskCmd_DecodeClockGet(reading.data(), 6, &decoded));
    EXPECT_EQ(decoded.minute, 45);
    // Values that a refused reading must leave in place.
    aTime untouched = {1, 2, 3, 4, 5, 6};
    // An invalid-command message is no reading.
    EXPECT_FALSE(acpVoskCmd_DecodeClockGet(Bytes{0x80, 0x08}.data(), 2, &untouched));
    // Five bytes is one short of a reading.
    EXPECT_FALSE(acpVoskCmd_DecodeClockGet(reading.data(), 5, &untouched));
    EXPECT_EQ(untouched.year, 1);
}

TEST(CommandClock, AFieldTooWideForItsBitsNeverSpillsIntoItsNeighbour)
{
    struct Case {
        const char* name;
        aTime time;
        Bytes wire;
    };
    // In each row, masking to the field's width leaves exactly its bits set in the wire bytes and
    // nothing in the fields around it. The second has a whole byte, so 0xFF shows as 0xFF.
    const Case cases[] = {
        // Each field at its width's all-ones plus the bit above it: only the all-ones remain.
        {"year", {0x1FFF, 0, 0, 0, 0, 0}, {0xFF, 0xF0, 0x00, 0x00, 0x00}},
        {"month", {0, 0x1F, 0, 0, 0, 0}, {0x00, 0x0F, 0x00, 0x00, 0x00}},
        {"day", {0, 0, 0x3F, 0, 0, 0}, {0x00, 0x00, 0xF8, 0x00, 0x00}},
        {"hour", {0, 0, 0, 0x3F, 0, 0}, {0x00, 0x00, 0x07, 0xC0, 0x00}},
        {"minute", {0, 0, 0, 0, 0x7F, 0}, {0x00, 0x00, 0x00, 0x3F, 0x00}},
        {"second", {0, 0, 0, 0, 0, 0xFF}, {0x00, 0x00, 0x00, 0x00, 0xFF}},
    };
    for (const Case& c : cases) {
        uint8_t bytes[5] = {};
        acpVoskCmd_PackClock(c.time, bytes);
        EXPECT_EQ(Bytes(bytes, bytes + 5), c.wire) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// MO_CFG's fixed point and the motion prescaler codes.

TEST(CommandFixedPoint, RoundsToThirtySecondsSymmetricallyAndClampsToSixteenBits)
{
    struct Case {
        float value;
        float rounded;
        int16_t wire;
    };
    // The wire value is value times 32, rounded to nearest with halves away from zero on both
    // signs, and clamped to int16. Example: 2.04 times 32 is 65.28, so 65 is sent and the caller's
    // value becomes 65/32, or 2.03125. 1023.96875 times 32 is exactly 32767. Clamped values (2000,
    // 1e30) keep their original value in the caller's variable.
    const Case cases[] = {
        {1.5f, 1.5f, 48},
        {-1.5f, -1.5f, -48},
        {0.25f, 0.25f, 8},
        {-0.25f, -0.25f, -8},
        {2.04f, 2.03125f, 65},
        {-2.04f, -2.03125f, -65},
        {1023.96875f, 1023.96875f, 32767},
        {2000.0f, 2000.0f, 32767},
        {-2000.0f, -2000.0f, -32768},
        {-1024.0f, -1024.0f, -32768},
        {1e30f, 1e30f, 32767},
    };
    for (const Case& c : cases) {
        // The function takes the value by reference and writes the rounded value back, so a copy
        // is passed and checked afterwards.
        float value = c.value;
        EXPECT_EQ(acpVoskCmd_FixedPoint(value), c.wire) << c.value;
        EXPECT_EQ(value, c.rounded) << c.value;
    }
    // NaN gives 0 on the wire, and minus infinity clamps to the lowest code.
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(acpVoskCmd_FixedPoint(nan), 0);
    float inf = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(acpVoskCmd_FixedPoint(inf), -32768);
}

TEST(CommandMotoFrequency, ToCodeClampsAndSnapsToTheCodesFrequency)
{
    // A connection object that was never started. The conversions need no link.
    acpVosk link;
    struct Case {
        float frequency;
        float result;
        int high;
        int low;
    };
    // The traced frequency is 10 MHz divided by 4 to the power high, times (low + 1). For 1 MHz,
    // high 0 and low 9 give 10e6 / 10. For 10 kHz, high 1 and low 249 give 10e6 / (4 * 250). Codes
    // snap down to a frequency at or above the request: 2441.41 Hz gets low 254 and comes back as
    // 10e6 / (16 * 255), about 2450.98. Requests below the lowest, 10e6 / (16 * 256), and NaN give
    // high 2 and low 255. Requests above 10 MHz clamp to 10 MHz.
    const Case cases[] = {
        {1000.0f, 2441.41f, 2, 255},
        {20e6f, 10e6f, 0, 0},
        {10e6f, 10e6f, 0, 0},
        {1e6f, 1e6f, 0, 9},
        // 10 MHz / 4 / 250 = 10 kHz: the first k with a code below 256 is 1.
        {10000.0f, 10000.0f, 1, 249},
        {2441.41f, static_cast<float>(1.0 / (16 * 255 * 1e-7)), 2, 254},
        {std::numeric_limits<float>::quiet_NaN(), 2441.41f, 2, 255},
    };
    for (const Case& c : cases) {
        float frequency = c.frequency;
        // 0x55 marks outputs the call did not write. The codes are read back as uint8_t so that
        // 255 compares as 255, not -1.
        int8_t high = 0x55;
        int8_t low = 0x55;
        link.convertToMoto1Frequency(frequency, high, low);
        EXPECT_FLOAT_EQ(frequency, c.result) << c.frequency;
        EXPECT_EQ(static_cast<uint8_t>(high), c.high) << c.frequency;
        EXPECT_EQ(static_cast<uint8_t>(low), c.low) << c.frequency;
    }
}

TEST(CommandMotoFrequency, FromCodeNeverOverflowsNorDividesByZero)
{
    acpVosk link;
    struct Case {
        int16_t code;
        int frequency;
    };
    // These are worked with the same formula. 0x00FF is 10e6 / 256, or 39062. 0x0B00 is 10e6 /
    // 4^11, about 2.38, so 2. 0x0C00 is 10e6 / 4^12, below 1, so 0. High bytes of 128 and more
    // make divisors beyond any integer, and the expected result is 0.
    const Case cases[] = {
        {9, 1000000},
        {0, 10000000},
        {0x00FF, 39062},
        {0x02FF, 2441},
        {0x0100, 2500000},
        // High bytes from 128 up are negative codes: their bits count, not the sign.
        {static_cast<int16_t>(0x8000), 0},
        {static_cast<int16_t>(0xFFFF), 0},
        {0x0C00, 0},
        {0x0B00, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link.convertFromMoto1Frequency(c.code), c.frequency) << c.code;
    }
}

// ---------------------------------------------------------------------------------
// The packets of a program run.

std::vector<Bytes> vmRunPackets(bool withProcess, uint8_t p, uint8_t process, const Bytes& data)
{
    // Calls the packet builder repeatedly from an advancing offset, the way VM_RUN sends a
    // program. Each call fills an eight-byte packet, returns its length, and reports through taken
    // how many data bytes it used.
    std::vector<Bytes> packets;
    uint8_t offset = 0;
    const uint8_t count = static_cast<uint8_t>(data.size());
    // A do-while loop, so an empty program still yields its one starting packet.
    do {
        uint8_t packet[8] = {};
        uint8_t taken = 0;
        const uint8_t length =
            acpVoskCmd_VmRunPacket(withProcess, p, process, data.data(), count, offset, packet, &taken);
        packets.emplace_back(packet, packet + length);
        offset = static_cast<uint8_t>(offset + taken);
    } while (offset < count && packets.size() < 100);
    return packets;
}

TEST(CommandVmRun, ChunksFillPacketsAndMarkTheLast)
{
    const Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        const char* name;
        bool withProcess;
        Bytes data;
        std::vector<Bytes> packets;
    };
    // Byte 1 flags the packet: 0x01 for the first, 0x02 for the last, 0x03 for a packet that is
    // both, and 0x04 added when a process number is given. Byte 2 is p (9) in the first packet and
    // the process (7) in the later ones. The first packet holds 5 data bytes, or the process
    // number plus 4. Later packets hold 5. So twelve bytes split as 5+5+2, or as 4+5+3 with a
    // process number.
    const Case cases[] = {
        {"twelve bytes", false, twelve,
         {{0x15, 0x01, 9, 1, 2, 3, 4, 5}, {0x15, 0x00, 7, 6, 7, 8, 9, 10}, {0x15, 0x02, 7, 11, 12}}},
        {"five bytes fit one packet", false, {1, 2, 3, 4, 5}, {{0x15, 0x03, 9, 1, 2, 3, 4, 5}}},
        {"no data still starts", false, {}, {{0x15, 0x03, 9}}},
        {"with a process number", true, twelve,
         {{0x15, 0x05, 9, 7, 1, 2, 3, 4}, {0x15, 0x04, 7, 5, 6, 7, 8, 9}, {0x15, 0x06, 7, 10, 11, 12}}},
        {"with a process number, four bytes", true, {1, 2, 3, 4}, {{0x15, 0x07, 9, 7, 1, 2, 3, 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vmRunPackets(c.withProcess, 9, 7, c.data), c.packets) << c.name;
    }
}

// ---------------------------------------------------------------------------------
// End to end: a started connection to the module peer over loopback TCP.

constexpr uint8_t kModule = 4;
// Short, so that silence costs little; long against loopback round trips.
constexpr int kReplyWaitMs = 300;

// Each test gets its own module peer, a TCP listener on a loopback port serving it, settings
// pointing at that port, and a connection started on them. Tests script or inspect the peer, then
// call command methods on the connection.
class Connected : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A zero result means success. The settings start empty because the named file is not read
        // into them.
        ASSERT_FALSE(aSettingFile_Create(io, "no-such-settings.cfg", &settings, nullptr));
        set("linktype", "ip");
        set("ip_address", "127.0.0.1");
        set("ip_port", std::to_string(tcp.port()));
        set("timeout", std::to_string(kReplyWaitMs));
        link = std::make_unique<acpVosk>();
        // The settings are complete before the link thread is started with them.
        ASSERT_EQ(link->startLinkThread(settings), aErrNone);
        // Tests start only once the listener has accepted the connection, so no request is sent
        // before anyone listens.
        ASSERT_TRUE(tcp.waitForAccepts(1, 2000));
    }
    void TearDown() override
    {
        // The connection goes first, so the settings it was started with outlive it.
        link.reset();
        if (settings != nullptr) {
            EXPECT_FALSE(aSettingFile_Destroy(io, settings, nullptr));
        }
    }
    void set(const char* key, const std::string& value)
    {
        ASSERT_FALSE(aSettingFile_SetKey(io, settings, key, value.c_str(), nullptr));
    }

    // The module answers requests of this command with these data bytes (from `from`, the
    // module itself by default); none: it does not answer them.
    void script(uint8_t command, const Reply& reply, uint8_t from = kModule)
    {
        if (!reply) {
            // An empty handler leaves requests of this command unanswered.
            peer.onCommand(command, {});
            return;
        }
        const Bytes data = *reply;
        // The data is copied into the handler, which answers each request with one packet from
        // `from`.
        peer.onCommand(command, [data, from](const PeerPacket&) { return std::vector<PeerPacket>{{from, data}}; });
    }
    // The data of the first request of this command the peer got (waiting for it to arrive).
    Bytes requestOf(uint8_t command)
    {
        // Waits up to 2 s for a matching packet. Nothing arriving gives empty bytes, which then
        // fails the test's comparison.
        const auto got = peer.waitForPacket(VoskPeer::commandIs(command), 2000);
        return got ? got->packet.data : Bytes{};
    }
    // Every request (no link-level packet) the peer got so far.
    std::vector<Bytes> requests()
    {
        std::vector<Bytes> out;
        for (const auto& received : peer.packets()) {
            // Link-level packets belong to the link itself, not to command methods, so they are
            // left out.
            if (!received.linkLevel()) {
                out.push_back(received.packet.data);
            }
        }
        return out;
    }
    // Waits until the requests sent so far have reached the peer: one more request is sent
    // after them and awaited.
    std::vector<Bytes> requestsBeforeMarker()
    {
        // SRV_SAV (0x14) is sent as a marker. Requests travel over the one connection in the order
        // sent, so once it has arrived, every request before it has too.
        link->SRV_SAV(kModule);
        EXPECT_TRUE(peer.waitForPacket(VoskPeer::commandIs(0x14), 2000));
        std::vector<Bytes> out = requests();
        // The marker itself is dropped from the result.
        if (!out.empty() && out.back() == Bytes{0x14}) {
            out.pop_back();
        }
        return out;
    }

    LibRef io;
    // The peer is declared before the listener that serves it, so it is built first and destroyed
    // last.
    VoskPeer peer{kModule};
    testkit::PeerTcpListener tcp{peer};
    aSettingFile settings = nullptr;
    std::unique_ptr<acpVosk> link;
};

TEST_F(Connected, CommandsWithoutAnswerSendTheirBytes)
{
    struct Case {
        const char* name;
        std::function<void(acpVosk&)> call;
        Bytes request;
    };
    // Notes on the expected bytes. DIG_IO with any nonzero byte sends 1. The int16 and float forms
    // of MO_CFG are sent big-endian, and the float -1.5 goes out as -48, or 0xFFD0. A float of
    // 5000 clamps to 0x7FFF. Addresses and 16-bit values are sent high byte first, so 0x0102 goes
    // out as 1, 2.
    const Case cases[] = {
        {"DAC_VAL", [](acpVosk& l) { l.DAC_VAL(kModule, 1, 0x1234); }, {0x48, 1, 0x12, 0x34}},
        {"DIG_CFG", [](acpVosk& l) { l.DIG_CFG(kModule, 1, 5); }, {0x1A, 1, 5}},
        {"DIG_IO on", [](acpVosk& l) { l.DIG_IO(kModule, 1, uint8_t{7}); }, {0x1B, 1, 1}},
        {"DIG_IO off", [](acpVosk& l) { l.DIG_IO(kModule, 2, uint8_t{0}); }, {0x1B, 2, 0}},
        {"DIG_IO word", [](acpVosk& l) { l.DIG_IO(kModule, 1, uint32_t{0x01020304}); }, {0x1B, 1, 1, 2, 3, 4}},
        {"DIO", [](acpVosk& l) { l.DIO(kModule, 1, true); }, {0x4E, 1, 1}},
        {"I2C_RD value", [](acpVosk& l) { EXPECT_EQ(l.I2C_RD(kModule, 0x41, 2, uint16_t{0x1234}), aErrNone); },
         {0x51, 0x41, 2, 0x12, 0x34}},
        {"IRP_CFG", [](acpVosk& l) { l.IRP_CFG(kModule, 5, 6); }, {0x46, 5, 6}},
        {"IRP_XMIT", [](acpVosk& l) { l.IRP_XMIT(kModule, 1, 0x1234); }, {0x47, 1, 0x12, 0x34}},
        {"MAP_CFG", [](acpVosk& l) { l.MAP_CFG(kModule, 5, 6); }, {0x4D, 5, 6}},
        {"MEM_WR", [](acpVosk& l) { const uint8_t d[] = {9, 8, 7, 6, 5}; l.MEM_WR(kModule, 0x0102, d, 5); },
         {0x10, 1, 2, 9, 8, 7, 6, 5}},
        {"MO_CFG bytes", [](acpVosk& l) { l.MO_CFG(kModule, 1, 2, uint8_t{3}, uint8_t{4}); }, {0x3F, 1, 2, 3, 4}},
        {"MO_CFG int16", [](acpVosk& l) { l.MO_CFG(kModule, 1, 2, int16_t{-2}); }, {0x3F, 1, 2, 0xFF, 0xFE}},
        {"MO_CFG float", [](acpVosk& l) { float v = -1.5f; l.MO_CFG(kModule, 1, 2, v); EXPECT_EQ(v, -1.5f); },
         {0x3F, 1, 2, 0xFF, 0xD0}},
        {"MO_CFG float too large", [](acpVosk& l) { float v = 5000.0f; l.MO_CFG(kModule, 1, 3, v); },
         {0x3F, 1, 3, 0x7F, 0xFF}},
        {"MO_ENC32", [](acpVosk& l) { l.MO_ENC32(kModule, 1, -2); }, {0x42, 1, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"MO_PEEK", [](acpVosk& l) { l.MO_PEEK(kModule, 1); }, {0x3D, 1}},
        {"MO_SAV", [](acpVosk& l) { l.MO_SAV(kModule, 1); }, {0x40, 1}},
        {"MO_SET", [](acpVosk& l) { l.MO_SET(kModule, 1, 0x1234); }, {0x3E, 1, 0x12, 0x34}},
        {"PAD_IO", [](acpVosk& l) { l.PAD_IO(kModule, 1, 0x1234); }, {0x33, 1, 0x12, 0x34}},
        {"RAW_INPUT byte", [](acpVosk& l) { l.RAW_INPUT(kModule, 1, uint8_t{5}); }, {0x26, 1, 5}},
        {"RAW_INPUT word", [](acpVosk& l) { l.RAW_INPUT(kModule, 1, uint16_t{0x1234}); }, {0x26, 1, 0x12, 0x34}},
        {"RESET", [](acpVosk& l) { l.RESET(kModule); }, {0x18}},
        {"RFLXE_CHK", [](acpVosk& l) { l.RFLXE_CHK(kModule, 5, 6); }, {0x29, 5, 6}},
        {"SRV_ABS", [](acpVosk& l) { l.SRV_ABS(kModule, 1, 5); }, {0x21, 1, 5}},
        {"SRV_CFG", [](acpVosk& l) { l.SRV_CFG(kModule, 1, 5); }, {0x1F, 1, 5}},
        {"SRV_LMT", [](acpVosk& l) { l.SRV_LMT(kModule, 1, uint8_t{10}, uint8_t{20}); }, {0x20, 1, 10, 20}},
        {"SRV_STOP", [](acpVosk& l) { l.SRV_STOP(kModule, 1); }, {0x24, 1}},
        {"TMR_SET", [](acpVosk& l) { l.TMR_SET(kModule, 1, 0x1234); }, {0x27, 1, 0x12, 0x34}},
        {"VAL_SAV", [](acpVosk& l) { l.VAL_SAV(kModule); }, {0x13}},
        {"VAL_SET", [](acpVosk& l) { l.VAL_SET(kModule, 1, 5); }, {0x12, 1, 5}},
        {"VM_KILL", [](acpVosk& l) { l.VM_KILL(kModule, 3); }, {0x16, 3}},
    };
    for (const Case& c : cases) {
        // Records are cleared before each call, so only that call's request and the marker are
        // seen.
        peer.clearRecords();
        c.call(*link);
        EXPECT_EQ(requestsBeforeMarker(), std::vector<Bytes>{c.request}) << c.name;
    }
    // Only the VAL_SAV row reached the module model as a value save. The SRV_SAV markers do not
    // count.
    EXPECT_EQ(peer.module().valSaves(), 1u);
}

// The reads: the request each sends, and the result of the module's answer.
TEST_F(Connected, ReadsDecodeTheModulesAnswer)
{
    struct Case {
        const char* name;
        std::function<double(acpVosk&)> call;
        Bytes request;
        Reply reply;
        double result;
    };
    // A2D, A2D_RD, DIG_IO, DIO, IR02_RD and PTIME_RD send their index with the read bit 0x80.
    // A2D_RD, DIG_IO, IR02_RD and PTIME_RD are answered with 0x04 plus that flagged index.
    // PTIME_RD told not to wait sends its request but returns 0xFFFFFFFF without an answer. A
    // VAL_GET reply with three data bytes gives 0xFFFFFFFF, as in the decoding table.
    const Case cases[] = {
        {"A2D", [](acpVosk& l) { return l.A2D(kModule, 3); }, {0x4C, 0x83}, Bytes{0x4C, 0x83, 0xFF, 0xFF}, 1.0},
        {"A2D, index echoed plain", [](acpVosk& l) { return l.A2D(kModule, 3); }, {0x4C, 0x83},
         Bytes{0x4C, 3, 0xFF, 0xFF}, 1.0},
        {"A2D index error", [](acpVosk& l) { return l.A2D(kModule, 3); }, {0x4C, 0x83}, Bytes{0x80, 0x0A}, -1.0},
        {"A2D_RD", [](acpVosk& l) { return l.A2D_RD(kModule, 2); }, {0x19, 0x82}, Bytes{0x04, 0x82, 0xFF, 0xFF}, 1.0},
        {"A2D_RD short", [](acpVosk& l) { return l.A2D_RD(kModule, 2); }, {0x19, 0x82}, Bytes{0x04, 0x82, 0xFF}, -1.0},
        {"CAP", [](acpVosk& l) { return l.CAP(kModule); }, {0x49}, Bytes{0x49}, 1.0},
        {"CAP version", [](acpVosk& l) { return l.CAP(kModule, 0xFF); }, {0x49, 0xFF}, Bytes{0x49, 0xFF, 5}, 5.0},
        {"CAP version rejected", [](acpVosk& l) { return l.CAP(kModule, 0xFF); }, {0x49, 0xFF}, Bytes{0x80, 0x08}, 1.0},
        {"CAP what", [](acpVosk& l) { return l.CAP(kModule, 2); }, {0x49, 2}, Bytes{0x49, 0x21}, 0x21},
        {"CTR_SET", [](acpVosk& l) { return l.CTR_SET(kModule, 1); }, {0x2A, 1}, Bytes{0x2A, 1, 0xFF, 0xFE}, -2.0},
        {"DIG_CFG", [](acpVosk& l) { return l.DIG_CFG(kModule, 2); }, {0x1A, 2}, Bytes{0x1A, 2, 7}, 7.0},
        {"DIG_CFG index error", [](acpVosk& l) { return l.DIG_CFG(kModule, 2); }, {0x1A, 2}, Bytes{0x80, 0x0A}, 0xFF},
        {"DIG_IO", [](acpVosk& l) { return l.DIG_IO(kModule, 1); }, {0x1B, 0x81}, Bytes{0x04, 0x81, 0x12, 0x34},
         0x1234},
        {"DIO", [](acpVosk& l) { return l.DIO(kModule, 3); }, {0x4E, 0x83}, Bytes{0x4E, 0x83, 0, 0, 0, 5}, 5.0},
        {"DIO, index echoed plain", [](acpVosk& l) { return l.DIO(kModule, 3); }, {0x4E, 0x83}, Bytes{0x4E, 3, 9},
         9.0},
        {"DIO index error", [](acpVosk& l) { return l.DIO(kModule, 3); }, {0x4E, 0x83}, Bytes{0x80, 0x0A},
         0xFFFFFFFF},
        {"IR02_RD", [](acpVosk& l) { return l.IR02_RD(kModule, 1); }, {0x1E, 0x81}, Bytes{0x04, 0x81, 0x9A}, 0x9A},
        {"MO_CFG", [](acpVosk& l) { return l.MO_CFG(kModule, 1, 2); }, {0x3F, 1, 2}, Bytes{0x3F, 1, 2, 1, 2}, 0x102},
        {"MO_ENC32", [](acpVosk& l) { return l.MO_ENC32(kModule, 1); }, {0x42, 1},
         Bytes{0x42, 1, 0xFF, 0xFF, 0xFF, 0xF0}, -16.0},
        {"MO_SET", [](acpVosk& l) { return l.MO_SET(kModule, 1); }, {0x3E, 1}, Bytes{0x3E, 1, 0xAB, 0xCD}, 0xABCD},
        {"PAD", [](acpVosk& l) { return l.PAD(kModule, 0x0102); }, {0x52, 1, 2}, Bytes{0x52, 1, 2, 0x77}, 0x77},
        {"PAD_IO", [](acpVosk& l) { return l.PAD_IO(kModule, 1); }, {0x33, 1}, Bytes{0x33, 1, 0x55}, 0x55},
        {"PTIME_RD", [](acpVosk& l) { return l.PTIME_RD(kModule, 1, true); }, {0x1D, 0x81}, Bytes{0x04, 0x81, 1, 0},
         256.0},
        {"PTIME_RD without waiting", [](acpVosk& l) { return l.PTIME_RD(kModule, 1, false); }, {0x1D, 0x81},
         std::nullopt, 0xFFFFFFFF},
        {"SRV_ABS", [](acpVosk& l) { return l.SRV_ABS(kModule, 2); }, {0x21, 2}, Bytes{0x21, 2, 9}, 9.0},
        {"SRV_CFG", [](acpVosk& l) { return l.SRV_CFG(kModule, 2); }, {0x1F, 2}, Bytes{0x1F, 2, 8}, 8.0},
        {"VAL_GET", [](acpVosk& l) { return l.VAL_GET(kModule, 7); }, {0x11, 7}, Bytes{0x82, 7, 0x12, 0x34}, 0x1234},
        {"VAL_GET five bytes", [](acpVosk& l) { return l.VAL_GET(kModule, 7); }, {0x11, 7},
         Bytes{0x82, 7, 0x12, 0x34, 0x56}, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        peer.clearRecords();
        // The handler is keyed by the request's command byte.
        script(c.request[0], c.reply);
        const auto start = Clock::now();
        EXPECT_EQ(c.call(*link), c.result) << c.name;
        // An answer, even an error message, ends the wait at once.
        if (c.reply) {
            // 50 ms under the reply wait shows that the call returned on the answer rather than on
            // its time-out.
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kReplyWaitMs - 50)) << c.name;
        }
        EXPECT_EQ(requestOf(c.request[0]), c.request) << c.name;
        // The handler is removed again, so this command is unanswered unless a later row scripts
        // it.
        script(c.request[0], std::nullopt);
    }
}

// Silence, and answers from another module (a reply to someone else's request), give the
// result of no reply once the wait is over.
TEST_F(Connected, ReadsWithoutTheirAnswerGiveTheNoReplyResult)
{
    struct Case {
        const char* name;
        std::function<double(acpVosk&)> call;
        uint8_t command;
        Reply reply;
        double result;
    };
    // Each row's reply is one its read would accept from its own module.
    const Case cases[] = {
        {"A2D", [](acpVosk& l) { return l.A2D(kModule, 3); }, 0x4C, Bytes{0x4C, 0x83, 0xFF, 0xFF}, -1.0},
        {"DIG_CFG", [](acpVosk& l) { return l.DIG_CFG(kModule, 2); }, 0x1A, Bytes{0x1A, 2, 7}, 0xFF},
        {"DIO", [](acpVosk& l) { return l.DIO(kModule, 3); }, 0x4E, Bytes{0x4E, 0x83, 5}, 0xFFFFFFFF},
        {"CLOCK", [](acpVosk& l) { aTime t{}; return static_cast<double>(l.CLOCK(kModule, &t)); }, 0x53,
         Bytes{0x53, 0x7E, 0x85, 0x8B, 0x6D, 0x1E}, 0.0},
        {"CAP version", [](acpVosk& l) { return l.CAP(kModule, 0xFF); }, 0x49, Bytes{0x49, 0xFF, 5}, 0.0},
        {"I2C_RD", [](acpVosk& l) { uint8_t b[2]; return static_cast<double>(l.I2C_RD(kModule, 0x41, 2, b)); }, 0x51,
         Bytes{0x51, 1, 2}, aErrTimeout},
    };
    // Adds a second module, 6, to the peer, so that answers can come from it.
    peer.addModule(6);
    for (const Case& c : cases) {
        // Each row is run twice: with the command left silent, and with the right answer sent from
        // module 6. Both must give the no-reply result after the wait.
        for (const bool silent : {true, false}) {
            script(c.command, silent ? std::nullopt : c.reply, 6);
            EXPECT_EQ(c.call(*link), c.result) << c.name << (silent ? " (silent)" : " (other module)");
        }
        // The handler is cleared before the next row. The sending module does not matter when
        // there is no reply.
        script(c.command, std::nullopt);
    }
}

TEST_F(Connected, RefusedArgumentsSendNothing)
{
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // I2C_RD refuses address 0x40 with aErrMode whatever the count. With 0x41, a count of 8 is
    // refused as aErrSize and a count of 0 as aErrParam.
    EXPECT_EQ(link->I2C_RD(kModule, 0x40, 2, buffer), aErrMode);
    EXPECT_EQ(link->I2C_RD(kModule, 0x40, 9, buffer), aErrMode);
    EXPECT_EQ(link->I2C_RD(kModule, 0x41, 8, buffer), aErrSize);
    EXPECT_EQ(link->I2C_RD(kModule, 0x41, 0, buffer), aErrParam);
    EXPECT_EQ(link->I2C_RD(kModule, 0x40, 2, uint16_t{1}), aErrMode);
    EXPECT_EQ(link->I2C_RD(kModule, 0x41, 0, uint16_t{1}), aErrParam);
    // A PAD count of 6 is refused as too large, and 0 as a bad parameter.
    EXPECT_EQ(link->PAD(kModule, 1, 6, buffer), aErrSize);
    EXPECT_EQ(link->PAD(kModule, 1, 0, buffer), aErrParam);
    // Eight bytes is more than DEBUG accepts, and CLOCK refuses a null time.
    EXPECT_FALSE(link->DEBUG(kModule, buffer, 8));
    EXPECT_FALSE(link->CLOCK(kModule, static_cast<aTime*>(nullptr)));
    // A six-byte MEM_WR is refused without a result, while the five-byte write above went out.
    link->MEM_WR(kModule, 1, buffer, 6);
    // The marker alone reached the peer, so no refused call sent anything.
    EXPECT_EQ(requestsBeforeMarker(), std::vector<Bytes>{});
    // Nothing was written into the caller's buffer either.
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The methods that fill a caller's buffer, against the model and scripted answers.
TEST_F(Connected, BufferReadsFillAtMostTheCallersBytes)
{
    {
        Fenced data(3);
        data.data()[0] = 1, data.data()[1] = 2, data.data()[2] = 3;
        // Against the module model, the echo matches what was sent, and the buffer keeps its three
        // bytes.
        EXPECT_TRUE(link->DEBUG(kModule, data.data(), 3));
        EXPECT_EQ(requestOf(0x17), (Bytes{0x17, 1, 2, 3}));
        EXPECT_EQ(data.inside(), (Bytes{1, 2, 3}));
    }
    {
        // A module echoing more than it was sent.
        script(0x17, Bytes{0x17, 9, 9, 9, 9, 9, 9, 9});
        Fenced data(2);
        EXPECT_TRUE(link->DEBUG(kModule, data.data(), 2));
        EXPECT_EQ(data.inside(), (Bytes{9, 9}));
        EXPECT_TRUE(data.guardsIntact());
        script(0x17, std::nullopt);
        // With no echo, DEBUG returns false.
        EXPECT_FALSE(link->DEBUG(kModule, data.data(), 2));
    }
    struct PadCase {
        const char* name;
        Reply reply;
        aErr result;
        Bytes data;
    };
    // PAD sends the two-byte address (0, 9) followed by the caller's current bytes, and an answer
    // overwrites them with its data. With silence the buffer keeps what was sent, 5 and 6.
    const PadCase pads[] = {
        {"answer", Bytes{0x52, 0, 9, 0xA1, 0xA2}, aErrNone, {0xA1, 0xA2}},
        {"longer answer", Bytes{0x52, 0, 9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, aErrNone, {0xA1, 0xA2}},
        {"silence", std::nullopt, aErrTimeout, {5, 6}},
    };
    for (const PadCase& c : pads) {
        // Scripted before the records are cleared, so requestOf finds only this call's PAD
        // request.
        script(0x52, c.reply);
        peer.clearRecords();
        Fenced data(2);
        data.data()[0] = 5, data.data()[1] = 6;
        EXPECT_EQ(link->PAD(kModule, 9, 2, data.data()), c.result) << c.name;
        EXPECT_EQ(requestOf(0x52), (Bytes{0x52, 0, 9, 5, 6})) << c.name;
        EXPECT_EQ(data.inside(), c.data) << c.name;
        EXPECT_TRUE(data.guardsIntact()) << c.name;
    }
    struct I2CCase {
        const char* name;
        Reply reply;
        aErr result;
        Bytes data;
    };
    const uint8_t E = Fenced::kFill;
    // The same outcomes as in the decoder table, now through the connection. No case writes
    // anything into the buffer except the full answer.
    const I2CCase i2c[] = {
        {"data", Bytes{0x51, 1, 2, 3}, aErrNone, {1, 2, 3}},
        {"short data", Bytes{0x51, 1, 2}, aErrTimeout, {E, E, E}},
        {"mode", Bytes{0x80, 17}, aErrMode, {E, E, E}},
        {"parameter", Bytes{0x80, 11}, aErrParam, {E, E, E}},
        {"bus time-out", Bytes{0x80, 0}, aErrTimeout, {E, E, E}},
        {"other message", Bytes{0x80, 6}, aErrIO, {E, E, E}},
        {"silence", std::nullopt, aErrTimeout, {E, E, E}},
    };
    for (const I2CCase& c : i2c) {
        script(0x51, c.reply);
        peer.clearRecords();
        Fenced data(3);
        EXPECT_EQ(link->I2C_RD(kModule, 0x41, 3, data.data()), c.result) << c.name;
        EXPECT_EQ(requestOf(0x51), (Bytes{0x51, 0x41, 3})) << c.name;
        EXPECT_EQ(data.inside(), c.data) << c.name;
        EXPECT_TRUE(data.guardsIntact()) << c.name;
    }
    // I2C is left unanswered for the blocks that follow.
    script(0x51, std::nullopt);
    {
        script(0x25, Bytes{0x04, 0x80, 1, 2, 3, 4, 5, 6});
        Fenced data(9);
        // Asked for nine bytes at address 0x40, IIC_RD sends address 0x41 and a count of 6, and
        // writes only the six bytes of the answer. The last three bytes of the buffer stay fill.
        link->IIC_RD(kModule, 0x40, 9, data.data());
        EXPECT_EQ(requestOf(0x25), (Bytes{0x25, 0x80, 0x41, 6}));
        EXPECT_EQ(data.inside(), (Bytes{1, 2, 3, 4, 5, 6, E, E, E}));
    }
    {
        peer.module().setMemory(0x100, {7, 8, 9});
        Fenced data(3);
        // Read from the model's memory. The address 0x100 goes out as 1, 0, followed by the count.
        link->MEM_RD(kModule, 0x100, 3, data.data());
        EXPECT_EQ(requestOf(0x0F), (Bytes{0x0F, 1, 0, 3}));
        EXPECT_EQ(data.inside(), (Bytes{7, 8, 9}));
    }
    {
        script(0x20, Bytes{0x20, 1, 10, 20});
        uint8_t low = 0;
        uint8_t high = 0;
        // The read form of SRV_LMT writes both limits from the scripted answer.
        link->SRV_LMT(kModule, 1, &low, &high);
        EXPECT_EQ(low, 10);
        EXPECT_EQ(high, 20);
    }
}

TEST_F(Connected, BulkA2DDropsStaleReadingsBeforeAsking)
{
    // A reading left over from an earlier request must not pass for this one's answer.
    peer.injectPacket({kModule, {0x4C, 0x83, 1, 2}});
    script(0x4C, Bytes{0x4C, 0x83});
    EXPECT_TRUE(link->A2D(kModule, 3, 1, 0x0203, 0xAA040506));
    // The request is the flagged index 3, the byte 1, 0x0203 as 2, 3, and the low three bytes of
    // 0xAA040506 as 4, 5, 6. The top byte 0xAA is not sent.
    EXPECT_EQ(requestOf(0x4C), (Bytes{0x4C, 0x83, 1, 2, 3, 4, 5, 6}));
    script(0x4C, Bytes{0x80, 0x0A});
    // An index-error answer makes the bulk request fail.
    EXPECT_FALSE(link->A2D(kModule, 3, 1, 0, 0));
}

TEST_F(Connected, ClockTravelsInFiveBytes)
{
    const aTime time = {2024, 5, 17, 13, 45, 30};
    // Setting the clock sends the packed five bytes, and the model takes them as its clock.
    EXPECT_TRUE(link->CLOCK(kModule, time));
    EXPECT_EQ(requestOf(0x53), (Bytes{0x53, 0x7E, 0x85, 0x8B, 0x6D, 0x1E}));
    EXPECT_EQ(peer.module().clock(), (VoskModule::Clock{2024, 5, 17, 13, 45, 30}));

    peer.module().setClock({2031, 12, 31, 23, 59, 58});
    aTime read = {};
    // A reading unpacks the model's clock into the caller's time.
    ASSERT_TRUE(link->CLOCK(kModule, &read));
    EXPECT_EQ(read.year, 2031);
    EXPECT_EQ(read.month, 12);
    EXPECT_EQ(read.day, 31);
    EXPECT_EQ(read.hour, 23);
    EXPECT_EQ(read.minute, 59);
    EXPECT_EQ(read.second, 58);

    script(0x53, Bytes{0x80, 0x08});
    // An invalid-command answer fails both the read and the set.
    EXPECT_FALSE(link->CLOCK(kModule, &read));
    EXPECT_FALSE(link->CLOCK(kModule, time));
}

TEST_F(Connected, ProgramRunsGoOutInChunks)
{
    const Bytes program = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    peer.module().setNextProcess(7);
    // With no process number given, the first packet's answer names the process (7). The later
    // chunks are addressed to it, and its number is the result.
    EXPECT_EQ(link->VM_RUN(kModule, 9, program.data(), static_cast<uint8_t>(program.size())), 7);
    EXPECT_EQ(requestsBeforeMarker(), (std::vector<Bytes>{{0x15, 0x01, 9, 1, 2, 3, 4, 5},
                                                           {0x15, 0x00, 7, 6, 7, 8, 9, 10},
                                                           {0x15, 0x02, 7, 11, 12}}));
    ASSERT_EQ(peer.module().vmRuns().size(), 1u);
    EXPECT_EQ(peer.module().vmRuns()[0].data, program);
    EXPECT_TRUE(peer.module().vmRuns()[0].ended);

    peer.clearRecords();
    // With a process number, the first packet carries 3 plus four bytes, and the second carries
    // the remaining two.
    link->VM_RUN(kModule, 9, 3, program.data(), 6);
    EXPECT_EQ(requestsBeforeMarker(),
              (std::vector<Bytes>{{0x15, 0x05, 9, 3, 1, 2, 3, 4}, {0x15, 0x06, 3, 5, 6}}));

    peer.clearRecords();
    link->VM_RUN(kModule, 9, 3, program.data(), 0);
    // With a count of 0, this form sends nothing at all, unlike the packet builder, which still
    // makes a starting packet.
    EXPECT_EQ(requestsBeforeMarker(), std::vector<Bytes>{});

    script(0x15, std::nullopt);
    // Silence to the first packet gives 0xFF, the no-process result.
    EXPECT_EQ(link->VM_RUN(kModule, 9, program.data(), 1), 0xFF);
}

TEST_F(Connected, SerialNumberNeedsBothHalves)
{
    VoskModule& module = peer.module();
    module.setSerialNumber(0x12345678);
    // The number is built from two VAL_GET reads as (high << 16) | low.
    EXPECT_EQ(link->getSerialNumber(kModule), 0x12345678u);

    // Wider halves contribute their low 16 bits only.
    module.setVal(VoskModule::kSerialHigh, 0xABCD1234, 4);
    // With 0xABCD1234 and 0xFFFF5678, only 0x1234 and 0x5678 are kept.
    module.setVal(VoskModule::kSerialLow, 0xFFFF5678, 4);
    EXPECT_EQ(link->getSerialNumber(kModule), 0x12345678u);

    // A half the module does not answer: no number, not half of one.
    module.setVal(VoskModule::kSerialLow, 0x5678, 2);
    module.clearVal(VoskModule::kSerialHigh);
    // A missing high half gives 0xFFFFFFFF.
    EXPECT_EQ(link->getSerialNumber(kModule), 0xFFFFFFFFu);
    module.setVal(VoskModule::kSerialHigh, 0x1234, 2);
    // A handler that drops only the low-half request and hands every other VAL_GET to the module
    // model. A missing low half must fail the same way.
    peer.onCommand(0x11, [&](const PeerPacket& request) {
        return request.data.size() > 1 && request.data[1] == VoskModule::kSerialLow ? std::vector<PeerPacket>{}
                                                                                     : peer.model(0x11)(request);
    });
    EXPECT_EQ(link->getSerialNumber(kModule), 0xFFFFFFFFu);
    // The build number needs no module and comes back without any request.
    EXPECT_EQ(link->getSoftwareBuildNumber(), 0x21000001u);
}

TEST_F(Connected, EepromLockTestLeavesTheByteAsItFoundIt)
{
    VoskModule& module = peer.module();
    // Counts the MEM_WR (0x10) requests the peer has received.
    const auto memWrites = [&] { return peer.count(VoskPeer::commandIs(0x10)); };

    module.setMemory(VoskModule::kLockableLocation, {0x3C});
    // The test reads the location, writes to it and writes it back. requestsBeforeMarker lets the
    // restoring write land before memory is checked.
    EXPECT_FALSE(link->eepromIsLocked(kModule));
    // The restoring write is posted without an answer: let it arrive.
    requestsBeforeMarker();
    EXPECT_EQ(module.memory(VoskModule::kLockableLocation, 1), Bytes{0x3C});

    module.setLocked(true);
    // When the write does not take, the result is locked, and the byte still holds 0x3C.
    EXPECT_TRUE(link->eepromIsLocked(kModule));
    requestsBeforeMarker();
    EXPECT_EQ(module.memory(VoskModule::kLockableLocation, 1), Bytes{0x3C});

    // No first reading: nothing is written, and the memory counts as locked.
    module.setLocked(false);
    // With MEM_RD silenced there is nothing to restore. No write is sent, and the result is
    // locked.
    peer.setCommandSilent(0x0F, true);
    peer.clearRecords();
    EXPECT_TRUE(link->eepromIsLocked(kModule));
    requestsBeforeMarker();
    EXPECT_EQ(memWrites(), 0u);
    EXPECT_EQ(module.memory(VoskModule::kLockableLocation, 1), Bytes{0x3C});
}

}  // namespace
