// A link's packet log: its size rules, the caller's records, and the records of both pumps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedStream.h"
#include "aLinkTestSupport.h"

using namespace linktest;

namespace {

// One log record as read back: the direction value and the packet bytes. The defaulted equality
// lets whole vectors of records be compared.
struct Record {
    int direction = 0;
    Bytes bytes;
    bool operator==(const Record&) const = default;
};

// Prints a record as its direction followed by its bytes in decimal, so a failed comparison shows
// readable values.
std::ostream& operator<<(std::ostream& out, const Record& r)
{
    out << r.direction << ":";
    for (uint8_t b : r.bytes) {
        out << ' ' << static_cast<int>(b);
    }
    return out;
}

class PacketDebugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link's first write is the force route on; waiting for it keeps that write out of
        // each test's checks.
        link.id() = aLink_Create(stream.create());
        ASSERT_NE(link, 0);
        ASSERT_TRUE(stream.waitWritten(kForceRouteOn.size(), 1000));
        entry = entryOf(link);
    }

    // Drains the log with a 256-byte buffer until a read returns anything but aErrNone. That
    // happens on an empty log, when there is no log, or on a record too large for the buffer,
    // which stays in the log as CallersRecordsComeBackOldestFirst shows.
    std::vector<Record> readAll()
    {
        std::vector<Record> records;
        for (;;) {
            uint8_t buf[256];
            int direction = 0;
            // Reset on every pass because the read replaces it with the record's length.
            uint32_t length = sizeof buf;
            if (aLink_PacketDebug_Read(link, &direction, &length, buf) != aErrNone) {
                return records;
            }
            records.push_back({direction, Bytes(buf, buf + length)});
        }
    }

    // Reads records until count have come (the pumps write them on their own threads).
    // The force route on of the start may be recorded too, when the outbound pump finds
    // the log just made; it is left out.
    std::vector<Record> readRecords(size_t count)
    {
        std::vector<Record> records;
        // Polls for up to a second and keeps the records from earlier passes, so records that
        // arrive over several passes still add up to count.
        waitUntil(
            [&] {
                for (Record& r : readAll()) {
                    if (!(r.direction == aPACKETLOG_TO_DEVICE && r.bytes == kForceRouteOn)) {
                        records.push_back(std::move(r));
                    }
                }
                return records.size() >= count;
            },
            1000);
        return records;
    }

    testkit::ScriptedStream stream;
    LinkHolder link;
    std::shared_ptr<aLinkEntry> entry;
};

TEST_F(PacketDebugTest, WithoutALogTheRecordFunctionsAreNotReady)
{
    uint8_t buf[8] = {};
    int direction = 0;
    uint32_t length = sizeof buf;
    // Before any enable there is no log object, so reading, writing and disabling all give
    // aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Read(link, &direction, &length, buf), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 1, buf), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNotReady);
    EXPECT_EQ(entry->link->log.load(), nullptr);
}

TEST_F(PacketDebugTest, LogSizeRules)
{
    struct Case {
        const char* name;
        int32_t size;
        aErr result;
        int32_t stored;
    };
    // Cases run in order, so the last accepted size, 64, is what the enable below uses. 0x4000000
    // is the largest size taken, and one more is refused with aErrParam. A negative size is stored
    // as 0, which means the default.
    const Case cases[] = {
        {"one above the largest", 0x4000001, aErrParam, 0},
        {"the largest", 0x4000000, aErrNone, 0x4000000},
        {"negative means the default", -5, aErrNone, 0},
        {"small", 64, aErrNone, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.result == aErrNone) {
            EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, c.size), aErrNone);
            EXPECT_EQ(entry->link->logSize, c.stored);
        } else {
            EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, c.size), c.result);
        }
    }
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    ASSERT_NE(entry->link->log.load(), nullptr);
    EXPECT_EQ(entry->link->log.load()->size, 64u);
    // Once the log exists its size is fixed, and a new size is refused with aErrBusy.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 128), aErrBusy);
    // Enabling again keeps the log it has.
    aPacketLog* log = entry->link->log.load();
    EXPECT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    EXPECT_EQ(entry->link->log.load(), log);
}

TEST_F(PacketDebugTest, EnableWithoutASizeUsesTheDefault)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    // A stored size of 0 becomes 0x10000 when the log is made, both in the link's setting and in
    // the log itself.
    EXPECT_EQ(entry->link->logSize, 0x10000);
    ASSERT_NE(entry->link->log.load(), nullptr);
    EXPECT_EQ(entry->link->log.load()->size, 0x10000u);
    EXPECT_TRUE(entry->link->log.load()->enabled);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
    // Disable only clears the flag; the log object stays.
    EXPECT_FALSE(entry->link->log.load()->enabled);
}

TEST_F(PacketDebugTest, CallersRecordsComeBackOldestFirst)
{
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(link, 16), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    const uint8_t start[] = "START";
    // sizeof includes the string's terminator, so the record holds 6 bytes.
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, sizeof start, start), aErrNone);

    uint8_t small[3];
    int direction = 0;
    uint32_t length = sizeof small;
    // A buffer that is too small gives aErrOverrun and the needed length, and the record stays for
    // the next read.
    EXPECT_EQ(aLink_PacketDebug_Read(link, &direction, &length, small), aErrOverrun);
    EXPECT_EQ(length, sizeof start);
    EXPECT_EQ(readAll(), (std::vector<Record>{{3, Bytes(start, start + sizeof start)}}));
    length = sizeof small;
    // Once drained, an existing log reports aErrNotFound, not the aErrNotReady of a link with no
    // log.
    EXPECT_EQ(aLink_PacketDebug_Read(link, &direction, &length, small), aErrNotFound);

    // A 16-byte ring holds one record of 8 bytes: the newest.
    const Bytes first(8, 0x11);
    const Bytes second(8, 0x22);
    EXPECT_EQ(aLink_PacketDebug_Write(link, 4, 8, first.data()), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Write(link, 5, 8, second.data()), aErrNone);
    // The first record was dropped to make room for the second.
    EXPECT_EQ(readAll(), (std::vector<Record>{{5, second}}));
}

TEST_F(PacketDebugTest, PumpsRecordEveryPacketTheyMoveWhileTheLogExists)
{
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    // Drops the writes made so far so that only the packet traffic below is seen.
    stream.clearWritten();

    const aPacket request = packet(0x04, {0x10, 0x20});
    ASSERT_EQ(aLink_PutPacket(link, &request), aErrNone);
    // A packet is logged in its wire form: address, data length, then the data.
    EXPECT_EQ(readRecords(1), (std::vector<Record>{{aPACKETLOG_TO_DEVICE, {0x04, 0x02, 0x10, 0x20}}}));
    stream.pushBytes({0x04, 0x01, 0x33});
    // The heartbeat pushed next is logged when it arrives, and the answer the pump writes for it
    // is logged as outbound.
    ASSERT_NE(take(aLink_AwaitPacket(link, 1000)), Bytes{});
    stream.pushBytes({0x06, 0x02, 0x00, 0x01});
    const std::vector<Record> expected{
        {aPACKETLOG_FROM_DEVICE, {0x04, 0x01, 0x33}},
        {aPACKETLOG_FROM_DEVICE, {0x06, 0x02, 0x00, 0x01}},
        {aPACKETLOG_TO_DEVICE, {0x06, 0x02, 0x00, 0x03}},
    };
    EXPECT_EQ(readRecords(expected.size()), expected);

    // Disabled, the log still records: it only goes with the link.
    ASSERT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
    stream.pushBytes({0x04, 0x01, 0x34});
    EXPECT_EQ(readRecords(1), (std::vector<Record>{{aPACKETLOG_FROM_DEVICE, {0x04, 0x01, 0x34}}}));
}

} // namespace
