/*
 * Tests the packet log, a ring of bytes in which each record costs two bytes plus its data. A put
 * that would leave no byte free first drops the oldest records, and a record that could never fit
 * is refused with aErrOverrun. A get hands back the oldest record, or says why it cannot. LogPtr
 * frees a log when it leaves scope, and put and takeAll turn Record values into calls. The model
 * test checks the ring against a deque that drops records by the same rule.
 */
#include "aError.h"
#include "aPacketLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Destroy takes the address of a pointer; passing the parameter's own address clears only this
// local copy, which unique_ptr no longer reads.
struct LogDeleter {
    void operator()(aPacketLog* log) const { aPacketLog_Destroy(&log); }
};
using LogPtr = std::unique_ptr<aPacketLog, LogDeleter>;

// One log entry as the tests compare it; direction is an int because aPacketLog_Get writes an int,
// while put narrows it to a byte.
struct Record {
    int direction;
    std::vector<uint8_t> bytes;
    bool operator==(const Record& other) const
    {
        return direction == other.direction && bytes == other.bytes;
    }
};

// The uint8_t cast wraps the count, so bytesOf(300, 0) runs 0..255 and then 0..43.
std::vector<uint8_t> bytesOf(uint32_t length, uint8_t first)
{
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

aErr put(aPacketLog* log, const Record& record)
{
    // An empty vector may give a null data pointer, which the log accepts for length 0, as
    // RecordLengthsAndArguments shows.
    return aPacketLog_Put(log, static_cast<uint8_t>(record.direction),
        static_cast<uint32_t>(record.bytes.size()), record.bytes.data());
}

// Takes every record left, oldest first.
std::vector<Record> takeAll(aPacketLog* log)
{
    std::vector<Record> records;
    // Stops on the first result other than aErrNone; anything but aErrNotFound, the empty-log
    // answer, fails the test. The 256-byte buffer holds the longest record of 255 bytes, so a
    // too-short buffer cannot end the loop.
    for (;;) {
        uint8_t buf[256];
        uint32_t length = sizeof buf;
        int direction = -1;
        const aErr result = aPacketLog_Get(log, &direction, &length, buf);
        if (result != aErrNone) {
            EXPECT_EQ(result, aErrNotFound);
            return records;
        }
        records.push_back({direction, std::vector<uint8_t>(buf, buf + length)});
    }
}

TEST(aPacketLogRing, KeepsTheNewestRecords)
{
    LogPtr log(aPacketLog_Create(16));
    ASSERT_NE(log, nullptr);
    // A new log starts disabled, and the puts and gets below still work.
    EXPECT_FALSE(log->enabled);
    const Record first{aPACKETLOG_TO_DEVICE, bytesOf(8, 0x10)};
    const Record second{aPACKETLOG_FROM_DEVICE, bytesOf(8, 0x20)};
    EXPECT_EQ(put(log.get(), first), aErrNone);
    // Each record costs 2 + 8 = 10 bytes, and 20 does not fit in 16, so this put drops first and
    // only second is read back.
    EXPECT_EQ(put(log.get(), second), aErrNone);
    EXPECT_EQ(takeAll(log.get()), std::vector<Record>{second});

    // 2 + 14 bytes would fill the ring and leave no byte free.
    EXPECT_EQ(put(log.get(), {1, bytesOf(14, 0)}), aErrOverrun);
    // 13 bytes cost 15, the most a 16-byte ring takes; after first (10 bytes) that would make 25,
    // so first is dropped.
    const Record largest{7, bytesOf(13, 0x30)};
    EXPECT_EQ(put(log.get(), first), aErrNone);
    EXPECT_EQ(put(log.get(), largest), aErrNone);
    EXPECT_EQ(takeAll(log.get()), std::vector<Record>{largest});
}

TEST(aPacketLogRing, GetLeavesARecordTooLongForTheBuffer)
{
    LogPtr log(aPacketLog_Create(16));
    ASSERT_NE(log, nullptr);
    const std::vector<uint8_t> bytes = bytesOf(8, 0x41);
    ASSERT_EQ(aPacketLog_Put(log.get(), aPACKETLOG_FROM_DEVICE, 8, bytes.data()), aErrNone);

    // buf starts zeroed so the check below can show that a refused get copies nothing.
    uint8_t buf[8] = {};
    int direction = 0;
    uint32_t length = 3;
    // With room for only 3 bytes, get returns aErrOverrun, reports the needed length 8 and the
    // direction, and leaves the record in the log.
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, &length, buf), aErrOverrun);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(direction, aPACKETLOG_FROM_DEVICE);
    EXPECT_EQ(buf[0], 0);

    length = 0; // a peek at the length needs no buffer
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, &length, nullptr), aErrOverrun);
    EXPECT_EQ(length, 8u);

    // With room for all 8 bytes the same record comes out, and the log is then empty.
    length = 8;
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, &length, buf), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), bytes);
    length = 8;
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, &length, buf), aErrNotFound);
}

TEST(aPacketLogRing, RecordLengthsAndArguments)
{
    LogPtr log(aPacketLog_Create(aPACKETLOG_DEFAULT_SIZE));
    ASSERT_NE(log, nullptr);
    const std::vector<uint8_t> bytes = bytesOf(300, 0);
    struct Case {
        const char* label;
        aPacketLog* log;
        uint32_t length;
        const uint8_t* bytes;
        aErr result;
    };
    // The length travels in one byte, so 255 is the largest record; null bytes are refused unless
    // the length is 0.
    const Case cases[] = {
        {"256 bytes do not fit the length byte", log.get(), 256, bytes.data(), aErrRange},
        {"300 bytes", log.get(), 300, bytes.data(), aErrRange},
        {"null log", nullptr, 1, bytes.data(), aErrParam},
        {"null bytes", log.get(), 1, nullptr, aErrParam},
        {"empty record without bytes", log.get(), 0, nullptr, aErrNone},
        {"255 bytes", log.get(), 255, bytes.data(), aErrNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(aPacketLog_Put(c.log, 3, c.length, c.bytes), c.result);
    }
    // Only the two aErrNone cases stored records, the empty one first. Both remain, so the default
    // size must exceed 259 bytes (2 + 0 plus 2 + 255).
    EXPECT_EQ(takeAll(log.get()), (std::vector<Record>{{3, {}}, {3, bytesOf(255, 0)}}));

    uint8_t buf[4];
    int direction = 0;
    uint32_t length = sizeof buf;
    // The log is empty now, yet each null argument still gives aErrParam rather than aErrNotFound,
    // including a null buffer with a nonzero length.
    EXPECT_EQ(aPacketLog_Get(nullptr, &direction, &length, buf), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log.get(), nullptr, &length, buf), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, nullptr, buf), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log.get(), &direction, &length, nullptr), aErrParam);
}

TEST(aPacketLogRing, ZeroSizeRingHoldsNothing)
{
    LogPtr log(aPacketLog_Create(0));
    ASSERT_NE(log, nullptr);
    const uint8_t byte = 1;
    // Even an empty record needs 2 bytes, so a 0-byte ring refuses every put.
    EXPECT_EQ(aPacketLog_Put(log.get(), 1, 0, nullptr), aErrOverrun);
    EXPECT_EQ(aPacketLog_Put(log.get(), 1, 1, &byte), aErrOverrun);
    EXPECT_EQ(takeAll(log.get()), std::vector<Record>{});
}

// Many records of mixed lengths through small rings, so records wrap round the end and
// the write position often lies behind the read position: the ring must always hold
// exactly the newest records that fit, byte for byte.
TEST(aPacketLogRing, MatchesAModelAcrossWraps)
{
    // Size 3 fits only empty records and size 5 records of up to 2 bytes; at 300 the length cap of
    // 255 is what limits.
    for (uint32_t size : {3u, 5u, 16u, 17u, 37u, 300u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        LogPtr log(aPacketLog_Create(size));
        ASSERT_NE(log, nullptr);
        std::deque<Record> model;
        size_t modelBytes = 0;
        // A linear congruential generator seeded with the size makes each run repeatable; only the
        // upper bits are used.
        uint32_t seed = size;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 16;
        };
        for (int step = 0; step < 2000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // About two steps in three put a record, and the rest get one.
            if (next() % 3 != 0) {
                // Lengths reach size + 1, so records too long for the ring are drawn too; size 5
                // draws 0..6 and refuses 3..6.
                const uint32_t length = next() % std::min<uint32_t>(size + 2, 256);
                const int direction = static_cast<int>(next() % 256);
                const Record record{direction, bytesOf(length, static_cast<uint8_t>(next()))};
                if (2 + length >= size) {
                    ASSERT_EQ(put(log.get(), record), aErrOverrun);
                    continue;
                }
                ASSERT_EQ(put(log.get(), record), aErrNone);
                // Same rule as the ring: drop the oldest until the new record's 2 + length bytes
                // fit with one byte still free.
                while (modelBytes + 2 + length >= size) {
                    modelBytes -= 2 + model.front().bytes.size();
                    model.pop_front();
                }
                model.push_back(record);
                modelBytes += 2 + length;
            } else {
                uint8_t buf[256];
                uint32_t length = sizeof buf;
                int direction = -1;
                const aErr result = aPacketLog_Get(log.get(), &direction, &length, buf);
                if (model.empty()) {
                    ASSERT_EQ(result, aErrNotFound);
                    continue;
                }
                ASSERT_EQ(result, aErrNone);
                const Record got{direction, std::vector<uint8_t>(buf, buf + length)};
                ASSERT_EQ(got, model.front());
                // The returned length equals the front record's size, since the comparison above
                // passed.
                modelBytes -= 2 + length;
                model.pop_front();
            }
        }
        EXPECT_EQ(takeAll(log.get()), std::vector<Record>(model.begin(), model.end()));
    }
}

TEST(aPacketLogRing, Destroy)
{
    aPacketLog* log = aPacketLog_Create(64);
    ASSERT_NE(log, nullptr);
    // Destroy must succeed on an enabled log as well.
    log->enabled = true;
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(log, nullptr);
    // A second destroy on the cleared pointer still returns aErrNone, while a null address gives
    // aErrParam.
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(aPacketLog_Destroy(nullptr), aErrParam);
}

}  // namespace
