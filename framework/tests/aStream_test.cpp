// The stream core: making streams, reading with given-back bytes, writing, lines, flushing
// and destroying, over a scripted back end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

// Reinterprets the characters of a C string as the unsigned bytes that aStream_Write takes;
// nothing is copied, so the text must outlive the call.
const unsigned char* bytesOf(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

// Reads n bytes; the text read (what the buffer holds up to the failure when one comes).
struct ReadResult {
    // The code aStream_Read put in its err out, not its return value.
    aErr code;
    std::string bytes;
};

// The buffer starts as n zero bytes and is returned whole, so after a short read its tail stays
// zero and tests compare a prefix; code starts as aErrUnknown so that a call which never sets it
// shows up.
ReadResult readN(void* ref, aStream stream, size_t n)
{
    std::string buffer(n, '\0');
    aErr code = aErrUnknown;
    aStream_Read(ref, stream, reinterpret_cast<unsigned char*>(buffer.data()), n, &code);
    return {code, buffer};
}

struct Line {
    aErr code;
    // What aStream_ReadLine wrote, up to its terminator.
    std::string text;
};

Line readLine(void* ref, aStream stream, size_t size = 64)
{
    // Filling with 'X' instead of zeros means a call that wrote no terminator would show stray X's
    // rather than pass as an empty line.
    std::string buffer(size, 'X');
    aErr code = aErrUnknown;
    aStream_ReadLine(ref, stream, buffer.data(), size, &code);
    // c_str() stops at the first NUL, so the text ends where aStream_ReadLine put its terminator.
    return {code, std::string(buffer.c_str())};
}

TEST(aStream_Create, RefusesBadArgumentsAndReportsNoMemory)
{
    LibRef ref;
    aStream stream = nullptr;
    aErr err = aErrNone;
    // Each of these three calls has one bad argument: a null out, a null reference, and a block
    // that is not a library reference; each returns true with aErrParam.
    EXPECT_TRUE(aStream_Create(ref, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    unsigned junk[4] = {0x1234, 0, 0, 0};
    EXPECT_TRUE(aStream_Create(junk, nullptr, nullptr, nullptr, nullptr, nullptr, &stream, &err));
    EXPECT_EQ(err, aErrParam);

    // Seeding the out with a non-null value shows that a Create which fails for memory writes
    // nullptr to it instead of leaving it alone.
    stream = reinterpret_cast<aStream>(&junk);
    {
        FailAllocations fail;
        EXPECT_TRUE(aStream_Create(ref, nullptr, nullptr, nullptr, nullptr, nullptr, &stream, &err));
    }
    EXPECT_EQ(err, aErrMemory);
    EXPECT_EQ(stream, nullptr);
    // A stream with no operation at all is still a stream; a null err is allowed.
    EXPECT_FALSE(aStream_Create(ref, nullptr, nullptr, nullptr, nullptr, nullptr, &stream, nullptr));
    // With no procedures given, Destroy still succeeds with aErrNone.
    EXPECT_FALSE(aStream_Destroy(ref, stream, &err));
    EXPECT_EQ(err, aErrNone);
}

TEST(aStream_Read, GivesBackTheBytesOfACallCutShortByNotReady)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // The first 5-byte read gets "abc" and then aErrNotReady; those three bytes go back to the
    // stream, so the second read takes "abc" from them and "de" from the back end, giving "abcde".
    s.bytes("abc").code(aErrNotReady).bytes("defgh");
    EXPECT_EQ(readN(ref, s, 5).code, aErrNotReady);
    ReadResult again = readN(ref, s, 5);
    EXPECT_EQ(again.code, aErrNone);
    EXPECT_EQ(again.bytes, "abcde");
    // Past the end: the bytes that were there stay in the caller's buffer.
    ReadResult last = readN(ref, s, 5);
    // Only "fgh" is left, so a 5-byte read reaches the end after 3 bytes and reports aErrEOF.
    EXPECT_EQ(last.code, aErrEOF);
    EXPECT_EQ(last.bytes.substr(0, 3), "fgh");
    // A zero-length read succeeds even with the stream at its end.
    EXPECT_EQ(readN(ref, s, 0).code, aErrNone);
}

TEST(aStream_Read, OtherErrorsKeepTheBytesAndGiveNothingBack)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // Unlike aErrNotReady, aErrIO leaves "ab" in the caller's buffer without giving it back, so
    // the next 1-byte read gets "c", not "a".
    s.bytes("ab").code(aErrIO).bytes("c");
    ReadResult r = readN(ref, s, 4);
    EXPECT_EQ(r.code, aErrIO);
    EXPECT_EQ(r.bytes.substr(0, 2), "ab");
    EXPECT_EQ(readN(ref, s, 1).bytes, "c");
}

TEST(aStream_Read, RefusesBadArgumentsAndStreamsWithoutGet)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    ScriptedFwStream noGet(ref, ScriptedFwStream::kPut);
    unsigned char byte = 0;
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_Read(nullptr, s, &byte, 1, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_Read(ref, nullptr, &byte, 1, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_Read(ref, s, nullptr, 1, &err));
    EXPECT_EQ(err, aErrParam);
    // A stream lacking a get operation is refused with aErrMode, not aErrParam.
    EXPECT_TRUE(aStream_Read(ref, noGet, &byte, 1, &err));
    EXPECT_EQ(err, aErrMode);
    unsigned badStream[32] = {};
    // A zeroed block cast to a stream is not taken as one and is refused with aErrParam.
    EXPECT_TRUE(aStream_Read(ref, reinterpret_cast<aStream>(badStream), &byte, 1, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aStreamBufferChar, GrowsTheRingAndKeepsTheOrder)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    s.bytes("xyz");
    aStream stream = s;
    // Wrap the ring first: give back and read some bytes, so first is not at the start.
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(aStreamBufferChar(stream, 0), aErrNone);
    }
    EXPECT_EQ(readN(ref, stream, 100).code, aErrNone);
    // 200 bytes do not fit in the ring of 128, so it grows once, to 256, while wrapped; the grown
    // ring must still hand the bytes back in the order they were pushed.
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(aStreamBufferChar(stream, static_cast<unsigned char>(i)), aErrNone);
    }
    EXPECT_EQ(stream->pushCapacity, 256u);
    EXPECT_EQ(stream->pushCount, 200u);
    // Read order is push order, 0 to 199, and only after those does the back end's "xyz" come.
    ReadResult r = readN(ref, stream, 203);
    ASSERT_EQ(r.code, aErrNone);
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(static_cast<unsigned char>(r.bytes[i]), i) << "at " << i;
    }
    EXPECT_EQ(r.bytes.substr(200), "xyz");
}

TEST(aStreamBufferChar, GivingBackALongReadGrowsTheRingByDoubling)
{
    // With a fixed step of 128, 8 MiB given back copied the ring 65,536 times.
    constexpr size_t kBytes = 8 * 1024 * 1024;
    LibRef ref;
    ScriptedFwStream s(ref);
    s.bytes("xyz");
    aStream stream = s;
    size_t growths = 0;
    size_t shortGrowths = 0;  // to less than twice the capacity before
    uint32_t capacity = 0;
    // Each change of capacity must at least double it; doubling from a ring of 128 reaches 8 MiB
    // in 16 steps, so a limit of 20 allows for the first allocation and a little more.
    for (size_t i = 0; i < kBytes; i++) {
        ASSERT_EQ(aStreamBufferChar(stream, static_cast<unsigned char>(i * 7)), aErrNone);
        if (stream->pushCapacity != capacity) {
            shortGrowths += stream->pushCapacity < 2 * capacity ? 1 : 0;
            capacity = stream->pushCapacity;
            growths++;
        }
    }
    EXPECT_EQ(shortGrowths, 0u);
    EXPECT_LE(growths, 20u);
    ReadResult r = readN(ref, stream, kBytes + 3);
    ASSERT_EQ(r.code, aErrNone);
    // Sampling every 4099th byte checks the i * 7 pattern across the whole ring without comparing
    // 8 MiB one by one.
    for (size_t i = 0; i < kBytes; i += 4099) {
        ASSERT_EQ(static_cast<unsigned char>(r.bytes[i]), static_cast<unsigned char>(i * 7)) << "at " << i;
    }
    EXPECT_EQ(r.bytes.substr(kBytes), "xyz");
}

TEST(aStreamBufferChar, NoMemoryLeavesTheRingAsItWas)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    aStream stream = s;
    {
        FailAllocations fail;
        EXPECT_EQ(aStreamBufferChar(stream, 'a'), aErrMemory);
    }
    // A failed first allocation leaves the ring unallocated, so the next push simply tries again.
    EXPECT_EQ(stream->pushData, nullptr);
    for (int i = 0; i < 127; i++) {
        ASSERT_EQ(aStreamBufferChar(stream, 'a'), aErrNone);
    }
    {
        FailAllocations fail;
        // 127 bytes fit in the ring of 128; the next push is the one that needs a bigger ring, and
        // when that allocation fails the count and capacity stay as they were.
        EXPECT_EQ(aStreamBufferChar(stream, 'b'), aErrMemory);
    }
    EXPECT_EQ(stream->pushCount, 127u);
    EXPECT_EQ(stream->pushCapacity, 128u);
    EXPECT_EQ(aStreamBufferChar(nullptr, 'a'), aErrParam);
}

TEST(aStream_Write, SendsSingleBytesToPutAndBlocksToWrite)
{
    LibRef ref;
    aErr err = aErrUnknown;
    {
        ScriptedFwStream s(ref);
        // One byte goes through put, two bytes through a single write call, and zero bytes reach
        // neither while still succeeding.
        EXPECT_FALSE(aStream_Write(ref, s, bytesOf("a"), 1, &err));
        EXPECT_FALSE(aStream_Write(ref, s, bytesOf("bc"), 2, &err));
        EXPECT_FALSE(aStream_Write(ref, s, bytesOf(""), 0, &err));
        EXPECT_EQ(s.putBytes(), "a");
        ASSERT_EQ(s.writes().size(), 1u);
        EXPECT_EQ(s.writes()[0], "bc");
    }
    {
        ScriptedFwStream putOnly(ref, ScriptedFwStream::kPut);
        // Without write, a block falls back to put byte by byte; the third put fails, so "ab" was
        // delivered and that put's aErrWrite comes back.
        putOnly.failPutAt(3, aErrWrite);
        EXPECT_TRUE(aStream_Write(ref, putOnly, bytesOf("abcde"), 5, &err));
        EXPECT_EQ(err, aErrWrite);
        EXPECT_EQ(putOnly.putBytes(), "ab");
    }
    {
        ScriptedFwStream writeOnly(ref, ScriptedFwStream::kWrite);
        // A single byte needs put even when write exists, so a write-only stream refuses it with
        // aErrMode.
        EXPECT_TRUE(aStream_Write(ref, writeOnly, bytesOf("a"), 1, &err));
        EXPECT_EQ(err, aErrMode);
        writeOnly.failWriteAt(1, aErrIO);
        // The back end's failing write code is passed through unchanged.
        EXPECT_TRUE(aStream_Write(ref, writeOnly, bytesOf("ab"), 2, &err));
        EXPECT_EQ(err, aErrIO);
    }
    {
        ScriptedFwStream readOnly(ref, ScriptedFwStream::kGet);
        EXPECT_TRUE(aStream_Write(ref, readOnly, bytesOf("ab"), 2, &err));
        EXPECT_EQ(err, aErrMode);
        // Null data with a nonzero length is aErrParam.
        EXPECT_TRUE(aStream_Write(ref, readOnly, nullptr, 2, &err));
        EXPECT_EQ(err, aErrParam);
    }
}

TEST(aStream_WriteLine, WritesTheTextThenANewlineUnlessTheTextFailed)
{
    LibRef ref;
    aErr err = aErrUnknown;
    ScriptedFwStream s(ref);
    EXPECT_FALSE(aStream_WriteLine(ref, s, "hello", &err));
    // Empty text still gets its newline, so the two calls leave "hello\n\n".
    EXPECT_FALSE(aStream_WriteLine(ref, s, "", &err));
    EXPECT_EQ(s.received(), "hello\n\n");

    ScriptedFwStream failing(ref);
    failing.failWriteAt(1, aErrIO);
    // When writing the text fails, the newline is not sent either and the text's code comes back.
    EXPECT_TRUE(aStream_WriteLine(ref, failing, "hello", &err));
    EXPECT_EQ(err, aErrIO);
    EXPECT_EQ(failing.received(), "");
    EXPECT_TRUE(aStream_WriteLine(ref, failing, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aStream_ReadLine, SplitsLinesAtLFCRLFAndCR)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // "\r\n" is one line end, a lone "\r" or "\n" is one each, "\n\n" gives an empty line, and
    // "gh" ends at the stream's end with aErrNone; only the call after that gets aErrEOF with an
    // empty string.
    s.bytes("ab\r\ncd\ref\n\ngh");
    const char* expected[] = {"ab", "cd", "ef", "", "gh"};
    for (const char* line : expected) {
        Line got = readLine(ref, s);
        EXPECT_EQ(got.code, aErrNone);
        EXPECT_EQ(got.text, line);
    }
    Line end = readLine(ref, s);
    EXPECT_EQ(end.code, aErrEOF);
    EXPECT_EQ(end.text, "");
}

TEST(aStream_ReadLine, CutsALongLineDroppingOneByte)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    s.bytes("abcdef\n");
    // A buffer of 4 holds 3 characters and the terminator: "abc" comes back, "d" is read and
    // dropped, and the next call starts at "e".
    EXPECT_EQ(readLine(ref, s, 4).text, "abc");
    EXPECT_EQ(readLine(ref, s, 4).text, "ef");
    ScriptedFwStream one(ref);
    one.bytes("xy\n");
    // A buffer of 1 holds only the terminator, so the line comes back empty with aErrNone.
    Line got = readLine(ref, one, 1);
    EXPECT_EQ(got.code, aErrNone);
    EXPECT_EQ(got.text, "");
}

TEST(aStream_ReadLine, NotReadyGivesTheWholeLineBack)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // "ab" is read and then aErrNotReady comes: both bytes go back to the stream and the buffer is
    // left empty, so the next call returns "abc" whole.
    s.bytes("ab").code(aErrNotReady).bytes("c\n");
    Line first = readLine(ref, s);
    EXPECT_EQ(first.code, aErrNotReady);
    EXPECT_EQ(first.text, "");
    Line second = readLine(ref, s);
    EXPECT_EQ(second.code, aErrNone);
    EXPECT_EQ(second.text, "abc");
}

TEST(aStream_ReadLine, NotReadyAfterACRGivesTheLineAndTheCRBack)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // The CR goes back with the line; the next call reads "ab\r" from the ring, then "\n" from the
    // back end, and takes the pair as one line end.
    s.bytes("ab\r").code(aErrNotReady).bytes("\nx\n");
    EXPECT_EQ(readLine(ref, s).code, aErrNotReady);
    Line line = readLine(ref, s);
    EXPECT_EQ(line.code, aErrNone);
    EXPECT_EQ(line.text, "ab");
    // The LF after the CR belonged to the same line end: no empty line comes between.
    EXPECT_EQ(readLine(ref, s).text, "x");
}

TEST(aStream_ReadLine, TheByteAfterACRIsTheNextByteReadEvenFromTheRing)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // A read cut short by aErrNotReady leaves "a\rbc" in the ring.
    s.bytes("a\rbc").code(aErrNotReady).bytes("\n");
    ASSERT_EQ(readN(ref, s, 8).code, aErrNotReady);
    // The byte after the CR is 'b' from the ring, not "\n" from the back end; as it is not LF it
    // starts the next line, which that "\n" then ends.
    EXPECT_EQ(readLine(ref, s).text, "a");
    EXPECT_EQ(readLine(ref, s).text, "bc");
}

TEST(aStream_ReadLine, OtherErrorsEndTheCallWithTheBytesInTheBuffer)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    // Each aErrIO ends the call with what was read so far in the buffer: first "ab", then "cd",
    // whose CR was followed by the error.
    s.bytes("ab").code(aErrIO).bytes("cd\r").code(aErrIO).bytes("ef\rg");
    Line broken = readLine(ref, s);
    EXPECT_EQ(broken.code, aErrIO);
    EXPECT_EQ(broken.text, "ab");
    Line afterCR = readLine(ref, s);
    EXPECT_EQ(afterCR.code, aErrIO);
    EXPECT_EQ(afterCR.text, "cd");
    // The 'g' after "ef\r" is not LF, so it is kept for the next call.
    EXPECT_EQ(readLine(ref, s).text, "ef");
    // End of stream right after a CR ends the line.
    Line last = readLine(ref, s);
    EXPECT_EQ(last.code, aErrNone);
    EXPECT_EQ(last.text, "g");
}

TEST(aStream_ReadLine, RefusesBadArguments)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    char buffer[8];
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_ReadLine(nullptr, s, buffer, 8, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_ReadLine(ref, nullptr, buffer, 8, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_ReadLine(ref, s, nullptr, 8, &err));
    EXPECT_EQ(err, aErrParam);
    // A size of 0 leaves no room even for the terminator and is aErrParam.
    EXPECT_TRUE(aStream_ReadLine(ref, s, buffer, 0, &err));
    EXPECT_EQ(err, aErrParam);
    ScriptedFwStream noGet(ref, ScriptedFwStream::kPut);
    EXPECT_TRUE(aStream_ReadLine(ref, noGet, buffer, 8, &err));
    EXPECT_EQ(err, aErrMode);
    // After the refused calls the buffer holds an empty string.
    EXPECT_EQ(buffer[0], '\0');
}

TEST(aStream_Flush, CopiesThroughPutUpToTheEnd)
{
    LibRef ref;
    aErr err = aErrUnknown;
    ScriptedFwStream source(ref);
    source.bytes("xhello");
    ASSERT_EQ(readN(ref, source, 1).bytes, "x");
    // Reading "x" and giving it back leaves a byte in the ring ahead of "hello".
    ASSERT_EQ(aStreamBufferChar(source, 'x'), aErrNone);
    ScriptedFwStream target(ref);
    EXPECT_FALSE(aStream_Flush(ref, source, target, &err));
    // Reaching the source's end counts as success: the call returns false with aErrNone.
    EXPECT_EQ(err, aErrNone);
    // Put, not write; the given-back x is not the source's to flush.
    EXPECT_EQ(target.putBytes(), "hello");
    EXPECT_TRUE(target.writes().empty());
    EXPECT_EQ(readN(ref, source, 1).bytes, "x");
}

TEST(aStream_Flush, NullTargetDrainsTheSource)
{
    LibRef ref;
    aStream buffer = nullptr;
    ASSERT_FALSE(aStreamBuffer_Create(ref, 8, &buffer, nullptr));
    ASSERT_FALSE(aStream_Write(ref, buffer, bytesOf("some bytes"), 10, nullptr));
    aErr err = aErrUnknown;
    // A null target reads the source to its end and discards the bytes, leaving the buffer empty.
    EXPECT_FALSE(aStream_Flush(ref, buffer, nullptr, &err));
    // Seeding count with 99 means a Get that did not set it could not pass as empty.
    size_t count = 99;
    ASSERT_FALSE(aStreamBuffer_Get(ref, buffer, &count, nullptr, nullptr));
    EXPECT_EQ(count, 0u);
    aStream_Destroy(ref, buffer, nullptr);
}

TEST(aStream_Flush, StopsAtTheFirstErrorOfEitherSide)
{
    LibRef ref;
    aErr err = aErrUnknown;
    {
        ScriptedFwStream source(ref);
        source.bytes("ab").code(aErrNotReady).bytes("c");
        ScriptedFwStream target(ref);
        // The source's aErrNotReady stops the flush after "ab" was put and comes back as its code.
        EXPECT_TRUE(aStream_Flush(ref, source, target, &err));
        EXPECT_EQ(err, aErrNotReady);
        EXPECT_EQ(target.putBytes(), "ab");
    }
    {
        ScriptedFwStream source(ref);
        source.bytes("abcd");
        ScriptedFwStream target(ref);
        // The second put fails; left() of 2 shows that "b" had already been taken from the source
        // when its put failed.
        target.failPutAt(2, aErrWrite);
        EXPECT_TRUE(aStream_Flush(ref, source, target, &err));
        EXPECT_EQ(err, aErrWrite);
        EXPECT_EQ(source.left(), 2u);
    }
}

TEST(aStream_Flush, RefusesMissingOperationsAndItself)
{
    LibRef ref;
    aErr err = aErrUnknown;
    ScriptedFwStream source(ref);
    ScriptedFwStream noGet(ref, ScriptedFwStream::kPut);
    ScriptedFwStream noPut(ref, ScriptedFwStream::kGet | ScriptedFwStream::kWrite);
    EXPECT_TRUE(aStream_Flush(ref, noGet, source, &err));
    EXPECT_EQ(err, aErrMode);
    // A target with write but no put is refused with aErrMode: flushing uses put only.
    EXPECT_TRUE(aStream_Flush(ref, source, noPut, &err));
    EXPECT_EQ(err, aErrMode);
    // A null reference is refused with aErrParam even when the target is null.
    EXPECT_TRUE(aStream_Flush(nullptr, source, nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    // A buffer flushed into itself would read back each byte it wrote, for ever.
    aStream buffer = nullptr;
    ASSERT_FALSE(aStreamBuffer_Create(ref, 8, &buffer, nullptr));
    ASSERT_FALSE(aStream_Write(ref, buffer, bytesOf("ab"), 2, nullptr));
    EXPECT_TRUE(aStream_Flush(ref, buffer, buffer, &err));
    EXPECT_EQ(err, aErrParam);
    aStream_Destroy(ref, buffer, nullptr);
}

TEST(aStream_Destroy, CallsDeleteAndAnswersItsCode)
{
    LibRef ref;
    aErr err = aErrUnknown;
    auto* s = new ScriptedFwStream(ref);
    // A refused Destroy does not call the back end's delete.
    EXPECT_TRUE(aStream_Destroy(nullptr, *s, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_FALSE(s->destroyed());
    // Pushing a byte first makes Destroy run on a stream whose ring is allocated.
    ASSERT_EQ(aStreamBufferChar(*s, 'a'), aErrNone);
    EXPECT_FALSE(aStream_Destroy(ref, *s, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_TRUE(s->destroyed());
    // Destroy called the back end's delete, but freeing the scripted object itself is still the
    // test's job.
    delete s;
    EXPECT_TRUE(aStream_Destroy(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);

    // A back end's own code passes through.
    aStream stream = nullptr;
    // Passed in Create's delete position; Destroy returns true and passes its aErrIO on.
    auto failingDelete = [](void*) { return aErrIO; };
    ASSERT_FALSE(aStream_Create(ref, nullptr, nullptr, nullptr, failingDelete, nullptr, &stream, nullptr));
    EXPECT_TRUE(aStream_Destroy(ref, stream, &err));
    EXPECT_EQ(err, aErrIO);
}

}  // namespace
