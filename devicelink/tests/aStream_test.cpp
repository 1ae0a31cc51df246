/*
 * Tests the generic aStream layer. The transports are testkit::ScriptedStream, whose get answers
 * queued bytes or queued results and whose writes are recorded, and Counting, which tallies put
 * and write calls. The cases cover the push-back ring filled by aStreamBufferChar and read before
 * the transport, what aStream_Read returns and leaves for the next read after each error, record
 * and C-string reads and writes with their terminators, aStream_Flush, aStream_Destroy, and the
 * refusals for null, forged and incomplete streams. Most tables build a fresh ScriptedStream per
 * case through played(), so that a dry script answers at once instead of waiting. The last tests
 * exercise ScriptedStream itself, including use from several threads.
 */
#include "aError.h"
#include "aStream.h"

#include "ScriptedStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// What comes out of a read of n bytes, or the error.
struct ReadOutcome {
    aErr result;
    std::string data;
};

// Prefills the buffer with '\xEE' so a test can tell the bytes a read wrote from untouched ones.
// It returns the whole buffer, not only the bytes read.
ReadOutcome readN(aStream stream, size_t n)
{
    std::string buf(n, '\xEE');
    const aErr result = aStream_Read(stream, buf.data(), n);
    return {result, buf};
}

// One step of a script: bytes, or a result that get answers once.
struct Step {
    std::string bytes;
    aErr result = aErrNone;
};

// Queues the steps in order. A step with a result other than aErrNone queues only that result and
// its bytes are ignored, so {"", aErrEOF} is one EOF answer.
void play(testkit::ScriptedStream& script, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        if (step.result != aErrNone) {
            script.pushResult(step.result);
        } else {
            script.pushBytes(bytesOf(step.bytes));
        }
    }
}

// A stream over a script that answers at once when it runs dry, loaded with steps; null
// when none could be made.
aStream played(testkit::ScriptedStream& script, const std::vector<Step>& steps)
{
    script.setIdleWait(0);
    aStream stream = script.create();
    if (stream != nullptr) {
        play(script, steps);
    }
    return stream;
}

// What a following read gives: expected whole, when anything is expected at all.
void expectNext(aStream stream, const std::string& expected)
{
    // An empty expectation skips the read altogether, because a read of zero bytes asks the
    // transport nothing.
    if (!expected.empty()) {
        ReadOutcome next = readN(stream, expected.size());
        EXPECT_EQ(next.result, aErrNone);
        EXPECT_EQ(next.data, expected);
    }
}

class aStreamTest : public testing::Test {
protected:
    // The stream is built by the member initializer below; SetUp only asserts that it exists.
    void SetUp() override { ASSERT_NE(stream, nullptr); }
    void TearDown() override
    {
        if (stream != nullptr) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }

    testkit::ScriptedStream script;
    // Members initialize in declaration order, so script must stay declared above stream for
    // create() to run on a constructed script.
    aStream stream = script.create();
};

// A transport that only counts which operation was used.
struct Counting {
    int puts = 0;
    int writes = 0;
    int failPutAt = -1;  // put number (from 1) that fails
    std::string data;

    // The call is counted before the failPutAt check. With failPutAt = 2, the first put delivers
    // "a" and the second returns aErrIO without adding its byte.
    static aErr put(const char* byte, void* context)
    {
        Counting& self = *static_cast<Counting*>(context);
        if (++self.puts == self.failPutAt) {
            return aErrIO;
        }
        self.data += *byte;
        return aErrNone;
    }
    // Never fails; each call appends the whole block and counts one write.
    static aErr write(const char* data, size_t length, void* context)
    {
        Counting& self = *static_cast<Counting*>(context);
        ++self.writes;
        self.data.append(data, length);
        return aErrNone;
    }
};

TEST_F(aStreamTest, PushedBackBytesAreReadFirstWithoutAskingTheTransport)
{
    for (char byte : {'\1', '\2', '\3'}) {
        ASSERT_EQ(aStreamBufferChar(stream, byte), aErrNone);
    }
    // A transport byte queued behind the three pushed-back bytes.
    script.pushBytes({9});

    ReadOutcome first = readN(stream, 2);
    EXPECT_EQ(first.result, aErrNone);
    EXPECT_EQ(first.data, std::string("\1\2"));
    // Both bytes came from the ring, so get was never called.
    EXPECT_EQ(script.getCalls(), 0);

    ReadOutcome second = readN(stream, 2);
    EXPECT_EQ(second.result, aErrNone);
    // The ring's last byte comes first and only then the transport's 9, asked for with a single
    // get.
    EXPECT_EQ(second.data, std::string("\3\x09"));
    EXPECT_EQ(script.getCalls(), 1);
}

TEST_F(aStreamTest, PushBackRingKeepsOrderThroughWrapAndGrowth)
{
    // Pushes (positive) and reads (negative) of that many bytes, checked against a plain
    // queue; the ring grows by 512 once 511 bytes wait.
    const struct {
        const char* label;
        std::vector<int> steps;
        size_t capacity;
    } cases[] = {
        {"511 bytes fit the first ring", {511, -511}, 512},
        {"512 bytes grow it", {512, -512}, 1024},
        {"600 bytes from an unwrapped ring", {600, -600}, 1024},
        {"head moved, not wrapped, then grown", {300, -200, 450, -550}, 1024},
        {"wrapped round the end, then grown", {400, -300, 200, -10, 300, -590}, 1024},
        {"two growths", {1100, -1100}, 1536},
        {"emptied and refilled past the end", {500, -500, 500, -250, 300, -550}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::ScriptedStream local;
        aStream ring = local.create();
        ASSERT_NE(ring, nullptr);
        std::deque<char> model;
        unsigned next = 0;
        for (int step : c.steps) {
            if (step > 0) {
                for (int i = 0; i < step; ++i) {
                    // Each byte depends on its position (7n+3, kept to 8 bits), so any reordering
                    // or duplication inside the ring shows up against the model.
                    const char byte = static_cast<char>((next++ * 7u + 3u) & 0xFF);
                    ASSERT_EQ(aStreamBufferChar(ring, byte), aErrNone);
                    model.push_back(byte);
                }
            } else {
                const size_t n = static_cast<size_t>(-step);
                ReadOutcome out = readN(ring, n);
                ASSERT_EQ(out.result, aErrNone);
                const std::string expected(model.begin(), model.begin() + static_cast<long>(n));
                model.erase(model.begin(), model.begin() + static_cast<long>(n));
                ASSERT_EQ(out.data, expected);
            }
        }
        // Example "wrapped round the end": 400 pushed, 300 read, 200 pushed past the ring's end,
        // 10 read, then 300 pushed makes 590 waiting, which passes 511 and grows the ring to 1024.
        // For 1100 bytes the ring grows at 511 and again at 1023, giving 1536.
        EXPECT_EQ(ring->capacity, c.capacity);
        // Every read was served from the ring alone.
        EXPECT_EQ(local.getCalls(), 0);
        EXPECT_EQ(aStream_Destroy(&ring), aErrNone);
    }
}

TEST_F(aStreamTest, BufferCharRefusesAnInvalidStream)
{
    // A zeroed record that aStream_Create never made; it must be refused just like null.
    aStreamRecord forged{};
    EXPECT_EQ(aStreamBufferChar(nullptr, 'x'), aErrParam);
    EXPECT_EQ(aStreamBufferChar(&forged, 'x'), aErrParam);
}

TEST_F(aStreamTest, ReadOutcomesAndWhatTheNextReadSees)
{
    const struct {
        const char* label;
        std::string pushedBack;
        std::vector<Step> script;
        size_t n;
        aErr result;
        std::string data;  // the buffer after the read ('\xEE' = untouched)
        std::string next;  // what a following read of its length gives
    } cases[] = {
        {"whole read from the transport", "", {{"AB"}}, 2, aErrNone, "AB", ""},
        {"source ends first: bytes so far delivered", "", {{"A"}, {"", aErrEOF}}, 3, aErrEOF, "A\xEE\xEE", ""},
        {"runs dry: buffer untouched, bytes kept", "", {{"AB"}, {"", aErrNotReady}}, 4, aErrNotReady,
         "\xEE\xEE\xEE\xEE", "AB"},
        {"runs dry after pushed-back bytes: order kept", "X", {{"Y"}, {"", aErrNotReady}}, 3, aErrNotReady,
         "\xEE\xEE\xEE", "XY"},
        {"other error: bytes taken are lost", "", {{"A"}, {"", aErrIO}, {"B"}}, 2, aErrIO, "\xEE\xEE", "B"},
        {"nothing waiting at all", "", {}, 1, aErrNotReady, "\xEE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::ScriptedStream local;
        aStream s = played(local, c.script);
        ASSERT_NE(s, nullptr);
        // The pushed-back bytes go in after the script is loaded, yet they are still read ahead of
        // it.
        for (char byte : c.pushedBack) {
            ASSERT_EQ(aStreamBufferChar(s, byte), aErrNone);
        }
        ReadOutcome out = readN(s, c.n);
        EXPECT_EQ(out.result, c.result);
        // From the table: aErrEOF delivers the bytes read so far. aErrNotReady leaves the buffer
        // untouched and keeps the bytes taken, in order, for the next read. Any other error leaves
        // the buffer untouched and loses the bytes taken.
        EXPECT_EQ(out.data, c.data);
        expectNext(s, c.next);
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST_F(aStreamTest, ReadOfNothingAsksNothing)
{
    char buf[1] = {'\xEE'};
    // A read of zero bytes succeeds without calling get and without writing to the buffer.
    EXPECT_EQ(aStream_Read(stream, buf, 0), aErrNone);
    EXPECT_EQ(script.getCalls(), 0);
    EXPECT_EQ(buf[0], '\xEE');
}

TEST_F(aStreamTest, OperationsRefuseInvalidStreamsAndMissingParts)
{
    Counting sink;
    // Has write but no put, so a one-byte write has nothing to go through.
    aStream writeOnly = aStream_Create(nullptr, nullptr, Counting::write, nullptr, &sink);
    // Has no operations at all.
    aStream none = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(writeOnly, nullptr);
    ASSERT_NE(none, nullptr);
    aStreamRecord forged{};
    char buf[4] = {};
    size_t count = 0;

    // Each call runs as the table is built, before any check. All the calls on the fixture's
    // stream must be refused before they reach its script.
    const struct {
        const char* label;
        aErr result;
        aErr expected;
    } cases[] = {
        {"read of a null stream", aStream_Read(nullptr, buf, 1), aErrParam},
        {"read of a forged stream", aStream_Read(&forged, buf, 1), aErrParam},
        {"read into null", aStream_Read(stream, nullptr, 1), aErrParam},
        {"read without get", aStream_Read(none, buf, 1), aErrMode},
        {"write of a null stream", aStream_Write(nullptr, "ab", 2), aErrParam},
        {"write of null data", aStream_Write(stream, nullptr, 2), aErrParam},
        {"one byte without put", aStream_Write(writeOnly, "a", 1), aErrMode},
        {"several bytes without either", aStream_Write(none, "ab", 2), aErrMode},
        {"no bytes need no operation", aStream_Write(none, "ab", 0), aErrNone},
        {"record from a stream without get", aStream_ReadRecord(none, buf, &count, 4, "\n", 1), aErrMode},
        {"record from a forged stream", aStream_ReadRecord(&forged, buf, &count, 4, "\n", 1), aErrParam},
        {"record into null", aStream_ReadRecord(stream, nullptr, &count, 4, "\n", 1), aErrParam},
        {"record with no terminator", aStream_ReadRecord(stream, buf, &count, 4, nullptr, 1), aErrParam},
        {"record with an empty terminator", aStream_ReadRecord(stream, buf, &count, 4, "\n", 0), aErrParam},
        {"record with no room", aStream_ReadRecord(stream, buf, &count, 0, "\n", 1), aErrParam},
        {"C string into no room", aStream_ReadCString(stream, buf, 0), aErrParam},
        {"C string into room for the end only", aStream_ReadCString(stream, buf, 1), aErrParam},
        {"C string record into no room", aStream_ReadCStringRecord(stream, buf, 0, "\r\n"), aErrParam},
        {"C string record without terminator", aStream_ReadCStringRecord(stream, buf, 4, nullptr), aErrParam},
        {"C string record, empty terminator", aStream_ReadCStringRecord(stream, buf, 4, ""), aErrParam},
        {"write record of null data", aStream_WriteRecord(stream, nullptr, 1, "\n", 1), aErrParam},
        {"write record, null terminator", aStream_WriteRecord(stream, "a", 1, nullptr, 1), aErrParam},
        {"write record, empty terminator", aStream_WriteRecord(stream, "a", 1, "\n", 0), aErrParam},
        {"write record to a forged stream", aStream_WriteRecord(&forged, "a", 1, "\n", 1), aErrParam},
        {"write null C string", aStream_WriteCString(stream, nullptr), aErrParam},
        {"write C string record, null text", aStream_WriteCStringRecord(stream, nullptr, "\n"), aErrParam},
        {"write C string record, null end", aStream_WriteCStringRecord(stream, "a", nullptr), aErrParam},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.label;
    }
    // None of the refused calls reached the script's get or its writes.
    EXPECT_EQ(script.getCalls(), 0);
    EXPECT_TRUE(script.written().empty());
    EXPECT_EQ(sink.writes, 0);
    EXPECT_EQ(aStream_Destroy(&writeOnly), aErrNone);
    EXPECT_EQ(aStream_Destroy(&none), aErrNone);
}

TEST_F(aStreamTest, WriteUsesOneTransportWriteForSeveralBytes)
{
    const struct {
        const char* label;
        bool hasWrite;
        int failPutAt;
        std::string data;
        aErr result;
        int puts;
        int writes;
        std::string delivered;
    } cases[] = {
        {"one byte goes through put", true, -1, "a", aErrNone, 1, 0, "a"},
        {"two bytes in one write", true, -1, "ab", aErrNone, 0, 1, "ab"},
        {"without write, byte by byte", false, -1, "abc", aErrNone, 3, 0, "abc"},
        {"byte by byte stops at the first failure", false, 2, "abcd", aErrIO, 2, 0, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Counting sink;
        sink.failPutAt = c.failPutAt;
        aStream s = aStream_Create(nullptr, Counting::put, c.hasWrite ? Counting::write : nullptr, nullptr, &sink);
        ASSERT_NE(s, nullptr);
        // With a write operation, one byte still goes through put and two or more go through a
        // single write. Without one, put is called for each byte until the first failure, whose
        // error is returned.
        EXPECT_EQ(aStream_Write(s, c.data.data(), c.data.size()), c.result);
        EXPECT_EQ(sink.puts, c.puts);
        EXPECT_EQ(sink.writes, c.writes);
        EXPECT_EQ(sink.data, c.delivered);
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST_F(aStreamTest, ReadRecordStopsAtTheTerminatorOrTheLimit)
{
    const struct {
        const char* label;
        std::string terminator;
        size_t maxLength;
        std::vector<Step> script;
        aErr result;
        std::string record;
        std::string rest;  // what plain reads give afterwards
    } cases[] = {
        {"one-byte terminator", "\n", 16, {{"ab\ncd"}}, aErrNone, "ab", "cd"},
        {"empty record", "\n", 16, {{"\nx"}}, aErrNone, "", "x"},
        {"limit reached first", "\n", 3, {{"abcdef\n"}}, aErrNone, "abc", "def\n"},
        {"two-byte terminator", "\r\n", 16, {{"ab\r\ncd"}}, aErrNone, "ab", "cd"},
        {"broken match is data", "\r\n", 16, {{"a\rb\r\nz"}}, aErrNone, "a\rb", "z"},
        {"broken match restarts on the same byte", "\r\n", 16, {{"a\r\r\nz"}}, aErrNone, "a\r", "z"},
        {"overlapping start of the terminator", "aab", 16, {{"xaaabz"}}, aErrNone, "xa", "z"},
        {"limit reached while releasing a broken match", "\r\n", 2, {{"a\rb\r\n"}}, aErrNone, "a\r", "b\r\n"},
        {"limit reached with part of a match held", "abab", 3, {{"xyabaabz"}}, aErrNone, "xya", "baabz"},
        {"source ends after data", "\n", 16, {{"ab"}, {"", aErrEOF}}, aErrNone, "ab", ""},
        {"source ends inside a terminator", "\r\n", 16, {{"ab\r"}, {"", aErrEOF}}, aErrNone, "ab\r", ""},
        {"source ends at once", "\n", 16, {{"", aErrEOF}}, aErrEOF, "", ""},
        {"transport error", "\n", 16, {{"ab"}, {"", aErrIO}}, aErrIO, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::ScriptedStream local;
        aStream s = played(local, c.script);
        ASSERT_NE(s, nullptr);
        // One byte longer than maxLength, so a write past the record lands in the buffer where the
        // check below can see it.
        std::string buf(c.maxLength + 1, '\xEE');
        // Seeded with a value no case expects, so a read that never sets count is caught.
        size_t count = 99;
        EXPECT_EQ(aStream_ReadRecord(s, buf.data(), &count, c.maxLength, c.terminator.data(), c.terminator.size()),
                  c.result);
        // count and the record bytes are only defined on aErrNone or aErrEOF. EOF after some data
        // still counts as aErrNone, with the data as the record.
        if (c.result == aErrNone || c.result == aErrEOF) {
            EXPECT_EQ(count, c.record.size());
            EXPECT_EQ(buf.substr(0, c.record.size()), c.record);
        }
        // The byte after the record must be untouched. For the error cases the record is empty, so
        // nothing at all may be written into buf.
        EXPECT_EQ(buf[c.record.size()], '\xEE') << "wrote past the record";
        // Worked case "limit reached with part of a match held", using terminator "abab", limit 3
        // and input "xyabaabz". Then x and y are data, and "aba" is held as a partial match. The
        // next "a" breaks it, so the first "a" is released as the third record byte and the limit
        // is reached. The held "baa" plus "bz" are what later reads get.
        expectNext(s, c.rest);
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST_F(aStreamTest, RecordInterruptedByAnEmptyTransportIsReadWholeLater)
{
    script.setIdleWait(0);
    script.pushBytes(bytesOf("ab\r"));
    char buf[16];
    size_t count = 0;
    // The script ends on "\r", a partial terminator, so the read returns aErrNotReady while "ab\r"
    // stays inside the stream. The second call, after "\n" arrives, returns the whole record "ab".
    EXPECT_EQ(aStream_ReadRecord(stream, buf, &count, sizeof buf, "\r\n", 2), aErrNotReady);

    script.pushBytes(bytesOf("\ncd"));
    ASSERT_EQ(aStream_ReadRecord(stream, buf, &count, sizeof buf, "\r\n", 2), aErrNone);
    EXPECT_EQ(std::string(buf, count), "ab");
    ReadOutcome rest = readN(stream, 2);
    EXPECT_EQ(rest.data, "cd");
}

TEST_F(aStreamTest, CStringsAreTerminatedRecords)
{
    const struct {
        const char* label;
        std::vector<Step> script;
        size_t size;
        const char* terminator;  // null: aStream_ReadCString
        aErr result;
        std::string text;
        std::string rest;
    } cases[] = {
        {"text and its end", {{std::string("AT\0", 3)}}, 16, nullptr, aErrNone, "AT", ""},
        {"source ends without the end byte", {{"AT"}, {"", aErrEOF}}, 16, nullptr, aErrNone, "AT", ""},
        {"buffer smaller than the text", {{std::string("ABCD\0", 5)}}, 3, nullptr, aErrNone, "AB",
         std::string("CD\0", 3)},
        {"record up to a text terminator", {{"OK\r\nnext"}}, 16, "\r\n", aErrNone, "OK", "next"},
        {"empty source", {{"", aErrEOF}}, 16, nullptr, aErrEOF, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::ScriptedStream local;
        aStream s = played(local, c.script);
        ASSERT_NE(s, nullptr);
        std::string buf(c.size, '\xEE');
        const aErr result = c.terminator == nullptr ? aStream_ReadCString(s, buf.data(), c.size)
                                                    : aStream_ReadCStringRecord(s, buf.data(), c.size, c.terminator);
        EXPECT_EQ(result, c.result);
        if (result == aErrNone) {
            // c_str stops at the first 0 byte, so this also proves the text was terminated inside
            // the buffer. For size 3 that is "AB" plus its end byte, which leaves "CD\0" for the
            // next read.
            EXPECT_EQ(std::string(buf.c_str()), c.text);
        }
        if (!c.rest.empty()) {
            EXPECT_EQ(readN(s, c.rest.size()).data, c.rest);
        }
        EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    }
}

TEST_F(aStreamTest, WrittenRecordsCarryTheirTerminators)
{
    EXPECT_EQ(aStream_WriteCString(stream, "AT"), aErrNone);
    // Text and terminator go in separate writes, and the terminator carries its own end byte, so
    // "\r\n" arrives as three bytes.
    EXPECT_EQ(aStream_WriteCStringRecord(stream, "OK", "\r\n"), aErrNone);
    EXPECT_EQ(aStream_WriteRecord(stream, "xy", 2, "|", 1), aErrNone);
    const std::vector<Bytes> expected = {
        {'A', 'T', 0},           // text and end byte in one transport write
        {'O', 'K'}, {'\r', '\n', 0},
        {'x', 'y'}, {'|'},
    };
    EXPECT_EQ(script.writes(), expected);

    script.clearWritten();
    // Every write now fails. Both record writes return that error, and the script records no
    // failed write.
    script.setWriteResult(aErrIO);
    EXPECT_EQ(aStream_WriteRecord(stream, "xy", 2, "|", 1), aErrIO);
    EXPECT_EQ(aStream_WriteCString(stream, "AT"), aErrIO);
    EXPECT_TRUE(script.written().empty());
}

TEST_F(aStreamTest, FlushCopiesUntilTheSourceEnds)
{
    const struct {
        const char* label;
        std::vector<Step> source;
        aErr destination;
        aErr result;
        std::string copied;
    } cases[] = {
        {"source ends", {{"abc"}, {"", aErrEOF}}, aErrNone, aErrNone, "abc"},
        {"source runs dry", {{"ab"}, {"", aErrNotReady}}, aErrNone, aErrNotReady, "ab"},
        {"source fails", {{"a"}, {"", aErrIO}}, aErrNone, aErrIO, "a"},
        {"destination fails", {{"abc"}, {"", aErrEOF}}, aErrWrite, aErrWrite, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testkit::ScriptedStream from;
        testkit::ScriptedStream to;
        from.setIdleWait(0);
        to.setWriteResult(c.destination);
        aStream source = from.create();
        aStream destination = to.create();
        ASSERT_NE(source, nullptr);
        ASSERT_NE(destination, nullptr);
        // A byte pushed back on the source is not part of what the source holds.
        ASSERT_EQ(aStreamBufferChar(source, 'z'), aErrNone);
        play(from, c.source);
        // Reads the source until it ends. Here EOF means success, a dry or failing source returns
        // its error after the bytes copied so far, and a failing destination returns its error
        // with nothing recorded.
        EXPECT_EQ(aStream_Flush(source, destination), c.result);
        EXPECT_EQ(to.written(), bytesOf(c.copied));
        EXPECT_EQ(aStream_Destroy(&source), aErrNone);
        EXPECT_EQ(aStream_Destroy(&destination), aErrNone);
    }

    Counting sink;
    aStream writeOnly = aStream_Create(nullptr, nullptr, Counting::write, nullptr, &sink);
    aStreamRecord forged{};
    // writeOnly has neither get nor put, and on either side of a flush that gives aErrMode.
    EXPECT_EQ(aStream_Flush(stream, writeOnly), aErrMode);
    EXPECT_EQ(aStream_Flush(writeOnly, stream), aErrMode);
    EXPECT_EQ(aStream_Flush(&forged, stream), aErrParam);
    EXPECT_EQ(aStream_Flush(stream, nullptr), aErrParam);
    EXPECT_EQ(aStream_Destroy(&writeOnly), aErrNone);
}

TEST_F(aStreamTest, DestroyRunsDeleteOnceAndClearsTheHandle)
{
    ASSERT_EQ(aStreamBufferChar(stream, 'x'), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_EQ(stream, nullptr);
    EXPECT_TRUE(script.deleted());
    // Destroy cleared the handle, so a second destroy sees null and is refused.
    EXPECT_EQ(aStream_Destroy(&stream), aErrParam);

    // Static so that the captureless lambda below, passed as a plain function pointer, can still
    // reach the counter.
    static int deletes = 0;
    deletes = 0;
    aStream failing = aStream_Create(
        nullptr, nullptr, nullptr, [](void*) { ++deletes; return aErrIO; }, nullptr);
    ASSERT_NE(failing, nullptr);
    // The delete's error is returned, yet the handle is cleared and delete runs exactly once.
    EXPECT_EQ(aStream_Destroy(&failing), aErrIO);
    EXPECT_EQ(failing, nullptr);
    EXPECT_EQ(deletes, 1);

    aStreamRecord forged{};
    aStream forgedHandle = &forged;
    // The forged record is refused, but the handle is still nulled.
    EXPECT_EQ(aStream_Destroy(&forgedHandle), aErrParam);
    EXPECT_EQ(forgedHandle, nullptr);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
}

TEST(ScriptedStreamTest, ScriptOutlivesTheStreamsItMade)
{
    testkit::ScriptedStream script;
    aStream first = script.create();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(aStream_Write(first, "ab", 2), aErrNone);
    EXPECT_EQ(aStream_Destroy(&first), aErrNone);
    EXPECT_TRUE(script.deleted());

    script.pushBytes({1, 2});
    aStream second = script.create();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(readN(second, 2).data, std::string("\1\2"));
    // Bytes written through the first stream stay recorded after it is destroyed, and bytes queued
    // between streams are read by the second.
    EXPECT_EQ(script.written(), bytesOf("ab"));
    EXPECT_EQ(aStream_Destroy(&second), aErrNone);
}

TEST(ScriptedStreamTest, IdleGetWaitsForAPushFromAnotherThread)
{
    testkit::ScriptedStream script;
    // A long idle wait lets the read block until the other thread pushes its byte about 20 ms
    // later.
    script.setIdleWait(2000);
    aStream stream = script.create();
    ASSERT_NE(stream, nullptr);
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        script.pushBytes({0x42});
    });
    ReadOutcome out = readN(stream, 1);
    pusher.join();
    EXPECT_EQ(out.result, aErrNone);
    EXPECT_EQ(out.data, "\x42");

    script.setIdleWait(1);
    // With the shortest idle wait and nothing queued, the read gives up with aErrNotReady.
    EXPECT_EQ(readN(stream, 1).result, aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(ScriptedStreamTest, ReaderWriterAndScriptOnThreeThreads)
{
    testkit::ScriptedStream script;
    aStream stream = script.create();
    ASSERT_NE(stream, nullptr);
    constexpr int kPackets = 200;

    std::string received;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Stops after 600 bytes, 200 chunks of three, or after ten seconds, so a lost byte fails
        // the comparison instead of hanging the test.
        while (received.size() < kPackets * 3 && std::chrono::steady_clock::now() < deadline) {
            char byte = 0;
            if (aStream_Read(stream, &byte, 1) == aErrNone) {
                received += byte;
            }
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const char packet[2] = {static_cast<char>(i), static_cast<char>(~i)};
            aStream_Write(stream, packet, 2);
        }
    });
    std::string sent;
    for (int i = 0; i < kPackets; ++i) {
        const std::string chunk = {'<', static_cast<char>(i), '>'};
        script.pushBytes(bytesOf(chunk));
        sent += chunk;
    }
    writer.join();
    reader.join();
    EXPECT_EQ(received, sent);
    // Waits until all 400 written bytes are recorded, 200 packets of two.
    EXPECT_TRUE(script.waitWritten(kPackets * 2, 1000));
    // Each two-byte packet reaches the transport as one write.
    EXPECT_EQ(script.writes().size(), static_cast<size_t>(kPackets));
    // No byte beyond those written turns up within the short wait.
    EXPECT_FALSE(script.waitWritten(kPackets * 2 + 1, 10));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

}  // namespace
