// In-memory buffer and pipe streams: growth of the ring, the view, the flush, and the codes
// of an empty buffer or pipe.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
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

// The pointer aliases the string's own storage, so it stays valid only while that string lives
// unchanged. A temporary such as bytesOf("ab") lasts to the end of the full call that uses it.
const unsigned char* bytesOf(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A buffer stream for one test.
class Buffer {
public:
    // The create call returns true on failure, and the error pointer is null here. Throwing means
    // a Buffer never exists without a stream, so the destructor always has one to destroy.
    Buffer(void* ref, size_t growth) : mRef(ref)
    {
        if (aStreamBuffer_Create(ref, growth, &mStream, nullptr)) {
            throw std::runtime_error("aStreamBuffer_Create failed");
        }
    }
    // Destroys through the same reference the stream was made with. Its error is ignored, because
    // a destructor has no way to report it.
    ~Buffer() { aStream_Destroy(mRef, mStream, nullptr); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // This implicit conversion lets a Buffer be passed straight to any library call that takes an
    // aStream.
    operator aStream() const { return mStream; }

    aErr write(const std::string& bytes)
    {
        // The code is preset to aErrUnknown so a call that leaves it unset shows up as unknown
        // rather than as success. The boolean result is dropped, and only the code is returned.
        aErr err = aErrUnknown;
        aStream_Write(mRef, mStream, bytesOf(bytes), bytes.size(), &err);
        return err;
    }
    // Asks for exactly n bytes. A failed read is recorded as a non-fatal test failure and still
    // returns the zero-filled string, so the caller's comparison also fails.
    std::string read(size_t n)
    {
        std::string out(n, '\0');
        aErr err = aErrUnknown;
        if (aStream_Read(mRef, mStream, reinterpret_cast<unsigned char*>(out.data()), n, &err)) {
            ADD_FAILURE() << "read: " << testkit::fw::errName(err);
        }
        return out;
    }
    // The buffered bytes, as the view shows them.
    std::string view()
    {
        size_t count = 0;
        unsigned char* data = nullptr;
        if (aStreamBuffer_Get(mRef, mStream, &count, &data, nullptr)) {
            ADD_FAILURE() << "aStreamBuffer_Get failed";
        }
        // A count of zero yields an empty string without touching data, which is null for an empty
        // buffer.
        return count == 0 ? std::string() : std::string(reinterpret_cast<char*>(data), count);
    }

private:
    void* mRef;
    aStream mStream = nullptr;
};

// Both a null reference and a null output give aErrParam, while a zero growth gives aErrRange. The
// pipe variant takes no growth, so it has only the two parameter cases.
TEST(aStreamBuffer_Create, RefusesBadArgumentsAndZeroGrowth)
{
    LibRef ref;
    aStream stream = nullptr;
    aErr err = aErrNone;
    EXPECT_TRUE(aStreamBuffer_Create(nullptr, 8, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStreamBuffer_Create(ref, 8, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStreamBuffer_Create(ref, 0, &stream, &err));
    EXPECT_EQ(err, aErrRange);
    EXPECT_TRUE(aStream_CreatePipe(nullptr, &stream, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStream_CreatePipe(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aStreamBuffer_Create, EachFailedAllocationGivesNoMemoryAndLeaksNothing)
{
    LibRef ref;
    // Context, mutex, stream record.
    for (bool pipe : {false, true}) {
        for (unsigned long skip = 0; skip < 3; skip++) {
            aStream stream = nullptr;
            aErr err = aErrNone;
            bool failed = false;
            {
                // The failing scope closes before the result is checked, so nothing after the
                // create is affected. Each pass makes one more allocation succeed before the
                // single failure.
                FailAllocations fail(skip, 1);
                failed = pipe ? aStream_CreatePipe(ref, &stream, &err) : aStreamBuffer_Create(ref, 8, &stream, &err);
            }
            EXPECT_TRUE(failed) << "pipe " << pipe << " allocation " << skip;
            EXPECT_EQ(err, aErrMemory) << "pipe " << pipe << " allocation " << skip;
        }
    }
}

TEST(aStreamBuffer, AnEmptyBufferAnswersEOFAndAnEmptyPipeNotReady)
{
    LibRef ref;
    Buffer buffer(ref, 4);
    aStream pipe = nullptr;
    ASSERT_FALSE(aStream_CreatePipe(ref, &pipe, nullptr));
    unsigned char byte = 0;
    aErr err = aErrNone;
    // An empty buffer reports the end of the data, while an empty pipe reports that more may still
    // come.
    EXPECT_TRUE(aStream_Read(ref, buffer, &byte, 1, &err));
    EXPECT_EQ(err, aErrEOF);
    EXPECT_TRUE(aStream_Read(ref, pipe, &byte, 1, &err));
    EXPECT_EQ(err, aErrNotReady);
    ASSERT_FALSE(aStream_Write(ref, pipe, bytesOf("ab"), 2, nullptr));
    EXPECT_FALSE(aStream_Read(ref, pipe, &byte, 1, &err));
    EXPECT_EQ(byte, 'a');

    // The switch a pipe's owner uses to tell its reader that nothing more will come.
    EXPECT_EQ(aStreamBufferInternal_SetEmptyCode(pipe, aErrEOF), aErrNone);
    // The byte 'b' left from "ab" is still delivered after the switch. Only the code a read gets
    // once the pipe is empty changes.
    EXPECT_FALSE(aStream_Read(ref, pipe, &byte, 1, &err));
    EXPECT_TRUE(aStream_Read(ref, pipe, &byte, 1, &err));
    EXPECT_EQ(err, aErrEOF);
    // The switch works in the other direction too, so a buffer can be made to answer aErrNotReady
    // when empty.
    EXPECT_EQ(aStreamBufferInternal_SetEmptyCode(buffer, aErrNotReady), aErrNone);
    EXPECT_TRUE(aStream_Read(ref, buffer, &byte, 1, &err));
    EXPECT_EQ(err, aErrNotReady);
    ScriptedFwStream other(ref);
    // This call returns the code directly instead of a bool plus an out code. A stream of another
    // kind is refused with aErrParam.
    EXPECT_EQ(aStreamBufferInternal_SetEmptyCode(other, aErrEOF), aErrParam);
    EXPECT_EQ(aStreamBufferInternal_SetEmptyCode(nullptr, aErrEOF), aErrParam);
    // The pipe is not wrapped in a Buffer, so it has to be destroyed here by hand.
    aStream_Destroy(ref, pipe, nullptr);
}

// Puts, writes and reads of every size, in a small ring that wraps and grows often, against a
// plain queue.
TEST(aStreamBuffer, KeepsTheOrderThroughWrapsAndGrowth)
{
    LibRef ref;
    for (size_t growth : {1u, 3u, 16u}) {
        Buffer buffer(ref, growth);
        std::deque<char> model;
        // Seeding with the growth value makes each of the three runs repeat exactly.
        std::mt19937 random(static_cast<unsigned>(growth));
        char next = 0;
        for (int round = 0; round < 2000; round++) {
            // Values 0 and 1 write, 2 reads and 3 views, so writes come half the time. The size n
            // ranges from 0 to 8.
            const unsigned op = random() % 4;
            const size_t n = random() % 9;
            if (op < 2) {
                std::string bytes;
                for (size_t i = 0; i < n; i++) {
                    bytes += next++;
                }
                ASSERT_EQ(buffer.write(bytes), aErrNone);  // n 1 goes to put, more to write
                model.insert(model.end(), bytes.begin(), bytes.end());
            } else if (op == 2) {
                // The read is capped at what the model holds, so it never reaches an empty buffer.
                // That would answer aErrEOF and fail the read helper.
                const size_t take = std::min(n, model.size());
                const std::string got = buffer.read(take);
                // The cast is needed because deque iterators take a signed difference.
                ASSERT_EQ(got, std::string(model.begin(), model.begin() + static_cast<long>(take)))
                    << "growth " << growth << " round " << round;
                model.erase(model.begin(), model.begin() + static_cast<long>(take));
            } else {
                ASSERT_EQ(buffer.view(), std::string(model.begin(), model.end()))
                    << "growth " << growth << " round " << round;
            }
        }
    }
}

TEST(aStreamBuffer, BytesArrivingAFewAtATimeGrowTheBlockByDoubling)
{
    // With the fixed step alone, a buffer that is filled and not read copied its whole content
    // at every step: 16 MiB through a pipe took a minute. Each new block shows as a new place
    // of the bytes in the view.
    struct Case {
        const char* name;
        bool pipe;
        size_t growth;
        size_t bytes;
        size_t block;  // 1 goes through put, more through write
    };
    // A pipe is created without a growth value, so the 0 in the pipe cases is never used.
    const Case cases[] = {
        {"buffer, single bytes", false, 32, 1024 * 1024, 1},
        {"pipe, single bytes", true, 0, 1024 * 1024, 1},
        {"pipe, blocks", true, 0, 16 * 1024 * 1024, 64},
    };
    LibRef ref;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aStream stream = nullptr;
        ASSERT_FALSE(c.pipe ? aStream_CreatePipe(ref, &stream, nullptr)
                            : aStreamBuffer_Create(ref, c.growth, &stream, nullptr));
        std::string block(c.block, '\0');
        // Each time the view's data pointer differs from the last one, the bytes have moved to a
        // new block, and that move is counted.
        size_t moves = 0;
        unsigned char* at = nullptr;
        for (size_t done = 0; done < c.bytes; done += c.block) {
            for (size_t i = 0; i < c.block; i++) {
                // Byte i always holds i % 251, so the check below can recompute it from its
                // position. For example, byte 300 holds 49.
                block[i] = static_cast<char>((done + i) % 251);
            }
            ASSERT_FALSE(aStream_Write(ref, stream, bytesOf(block), c.block, nullptr));
            unsigned char* data = nullptr;
            // Get accepts a null count when only the data pointer is wanted.
            ASSERT_FALSE(aStreamBuffer_Get(ref, stream, nullptr, &data, nullptr));
            if (data != at) {
                at = data;
                moves++;
            }
        }
        // A fixed step of 32 would move the block about 1 MiB / 32 = 32768 times in the first
        // case, far above this bound.
        EXPECT_LE(moves, 24u);
        size_t count = 0;
        ASSERT_FALSE(aStreamBuffer_Get(ref, stream, &count, &at, nullptr));
        ASSERT_EQ(count, c.bytes);
        // The stride of 4099 samples positions spread over the whole content instead of checking
        // every byte.
        for (size_t i = 0; i < c.bytes; i += 4099) {
            ASSERT_EQ(at[i], static_cast<unsigned char>(i % 251)) << "at " << i;
        }
        EXPECT_FALSE(aStream_Destroy(ref, stream, nullptr));
    }
}

TEST(aStreamBuffer_Get, ShowsCountAndBytesWithoutTakingThem)
{
    LibRef ref;
    Buffer buffer(ref, 4);
    // Both outputs are preset to non-empty values, so the checks prove that Get overwrites them,
    // setting the data pointer to null when the buffer is empty.
    size_t count = 99;
    unsigned char* data = reinterpret_cast<unsigned char*>(&count);
    ASSERT_FALSE(aStreamBuffer_Get(ref, buffer, &count, &data, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(data, nullptr);
    // Bytes that wrap round the block's end come out in order.
    ASSERT_EQ(buffer.write("abcdef"), aErrNone);
    EXPECT_EQ(buffer.read(4), "abcd");
    ASSERT_EQ(buffer.write("ghij"), aErrNone);
    EXPECT_EQ(buffer.view(), "efghij");
    // A second view returns the same bytes, which shows Get does not consume them.
    EXPECT_EQ(buffer.view(), "efghij");
    // Both outputs may be null, and the call still succeeds.
    EXPECT_FALSE(aStreamBuffer_Get(ref, buffer, nullptr, nullptr, nullptr));

    aErr err = aErrNone;
    ScriptedFwStream notABuffer(ref);
    EXPECT_TRUE(aStreamBuffer_Get(ref, notABuffer, &count, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStreamBuffer_Get(nullptr, buffer, &count, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aStreamBuffer, GrowthThatDoesNotFitASizeIsRefusedAndChangesNothing)
{
    LibRef ref;
    const struct {
        size_t growth;
        size_t length;
    } cases[] = {
        {SIZE_MAX - 1, 3},  // capacity + length + growth wraps to 1
        {32, SIZE_MAX},     // a length no block can hold
    };
    for (const auto& c : cases) {
        Buffer buffer(ref, c.growth);
        const unsigned char bytes[3] = {'a', 'b', 'c'};
        aErr err = aErrNone;
        EXPECT_TRUE(aStream_Write(ref, buffer, bytes, c.length, &err));
        EXPECT_EQ(err, aErrMemory);
        EXPECT_EQ(buffer.view(), "");
    }
}

TEST(aStreamBuffer, NoMemoryToGrowLeavesTheBytes)
{
    LibRef ref;
    Buffer buffer(ref, 4);
    ASSERT_EQ(buffer.write("abcd"), aErrNone);  // a block of 4 + 4
    ASSERT_EQ(buffer.write("efgh"), aErrNone);
    {
        // The next two allocations fail. The single byte and the two-byte block each need the full
        // 8-byte block to grow, so each of the two write paths meets its own failure.
        FailAllocations fail(0, 2);
        EXPECT_EQ(buffer.write("i"), aErrMemory);
        EXPECT_EQ(buffer.write("ij"), aErrMemory);
    }
    EXPECT_EQ(buffer.view(), "abcdefgh");
}

// Tracing the test: "abcdef" makes a block of 10, and reading four leaves "ef". Then "gh" and
// "ijklm" are written, the last wrapping round the end, and reading "e" leaves the eight bytes the
// flush must send.
TEST(aStreamBuffer_Flush, HandsOverOnlyTheUnreadBytesOldestFirst)
{
    LibRef ref;
    aErr err = aErrUnknown;
    Buffer buffer(ref, 4);
    ASSERT_EQ(buffer.write("abcdef"), aErrNone);
    EXPECT_EQ(buffer.read(4), "abcd");
    ASSERT_EQ(buffer.write("gh"), aErrNone);
    ASSERT_EQ(buffer.write("ijklm"), aErrNone);  // wraps round the end of the 10-byte block
    EXPECT_EQ(buffer.read(1), "e");
    ScriptedFwStream target(ref);
    // All unread bytes go to the target in a single write, after which the buffer is empty.
    EXPECT_FALSE(aStreamBuffer_Flush(ref, buffer, target, &err));
    ASSERT_EQ(target.writes().size(), 1u);
    EXPECT_EQ(target.writes()[0], "fghijklm");
    EXPECT_EQ(buffer.view(), "");
    // The block stays, and the buffer goes on.
    ASSERT_EQ(buffer.write("z"), aErrNone);
    EXPECT_EQ(buffer.view(), "z");
}

TEST(aStreamBuffer_Flush, SendsAWrappedRingInOrder)
{
    LibRef ref;
    Buffer buffer(ref, 8);
    // Reading nine leaves "9" at position 9. The 13 new bytes fit in the 18-byte block without
    // growing: "abcdefgh" fills positions 10 to 17 and "ijklm" wraps to 0 to 4.
    ASSERT_EQ(buffer.write("0123456789"), aErrNone);  // block of 18
    EXPECT_EQ(buffer.read(9), "012345678");
    ASSERT_EQ(buffer.write("abcdefghijklm"), aErrNone);  // wraps round the block's end
    ScriptedFwStream target(ref, ScriptedFwStream::kWrite);
    // The flush still gives the target one write, so the two wrapped parts arrive joined and in
    // order.
    EXPECT_FALSE(aStreamBuffer_Flush(ref, buffer, target, nullptr));
    ASSERT_EQ(target.writes().size(), 1u);
    EXPECT_EQ(target.writes()[0], "9abcdefghijklm");
}

TEST(aStreamBuffer_Flush, ChoosesPutOrWriteByWhatTheTargetHas)
{
    LibRef ref;
    aErr err = aErrUnknown;
    {
        Buffer buffer(ref, 4);
        ASSERT_EQ(buffer.write("a"), aErrNone);
        ScriptedFwStream both(ref);
        // When the target offers both operations, a single byte goes through put.
        EXPECT_FALSE(aStreamBuffer_Flush(ref, buffer, both, &err));
        EXPECT_EQ(both.putBytes(), "a");
    }
    {
        // A single byte to a target that only writes blocks goes as a block of one.
        Buffer buffer(ref, 4);
        ASSERT_EQ(buffer.write("a"), aErrNone);
        ScriptedFwStream writeOnly(ref, ScriptedFwStream::kWrite);
        EXPECT_FALSE(aStreamBuffer_Flush(ref, buffer, writeOnly, &err));
        ASSERT_EQ(writeOnly.writes().size(), 1u);
        EXPECT_EQ(writeOnly.writes()[0], "a");
    }
    {
        Buffer buffer(ref, 4);
        ASSERT_EQ(buffer.write("abc"), aErrNone);
        ScriptedFwStream putOnly(ref, ScriptedFwStream::kPut);
        // A target that only puts receives every byte through put.
        EXPECT_FALSE(aStreamBuffer_Flush(ref, buffer, putOnly, &err));
        EXPECT_EQ(putOnly.putBytes(), "abc");
        ScriptedFwStream neither(ref, ScriptedFwStream::kGet);
        ASSERT_EQ(buffer.write("abc"), aErrNone);
        // A target with neither put nor write is refused with aErrMode.
        EXPECT_TRUE(aStreamBuffer_Flush(ref, buffer, neither, &err));
        EXPECT_EQ(err, aErrMode);
        // A null target is accepted, and the flush empties the buffer.
        EXPECT_FALSE(aStreamBuffer_Flush(ref, buffer, nullptr, &err));
        EXPECT_EQ(buffer.view(), "");
    }
}

TEST(aStreamBuffer_Flush, KeepsEveryByteWhenTheTargetFails)
{
    LibRef ref;
    aErr err = aErrUnknown;
    Buffer buffer(ref, 4);
    ASSERT_EQ(buffer.write("abc"), aErrNone);
    ScriptedFwStream putOnly(ref, ScriptedFwStream::kPut);
    // The put target is set to fail partway through the three bytes, and the write target is set
    // to fail on its call.
    putOnly.failPutAt(2, aErrWrite);
    EXPECT_TRUE(aStreamBuffer_Flush(ref, buffer, putOnly, &err));
    EXPECT_EQ(err, aErrWrite);
    ScriptedFwStream writer(ref);
    writer.failWriteAt(1, aErrIO);
    EXPECT_TRUE(aStreamBuffer_Flush(ref, buffer, writer, &err));
    EXPECT_EQ(err, aErrIO);
    // Neither failure removes any byte, even where the target may already have taken some before
    // failing.
    EXPECT_EQ(buffer.view(), "abc");
}

TEST(aStreamBuffer_Flush, RefusesItselfAndStreamsThatAreNoBuffer)
{
    LibRef ref;
    aErr err = aErrUnknown;
    Buffer buffer(ref, 4);
    ASSERT_EQ(buffer.write("abc"), aErrNone);
    // Into itself the target's write would wait for the lock the flush holds.
    EXPECT_TRUE(aStreamBuffer_Flush(ref, buffer, buffer, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_EQ(buffer.view(), "abc");
    ScriptedFwStream scripted(ref);
    // The source must itself be a buffer, and any other kind of stream is refused with aErrParam.
    EXPECT_TRUE(aStreamBuffer_Flush(ref, scripted, buffer, &err));
    EXPECT_EQ(err, aErrParam);
    EXPECT_TRUE(aStreamBuffer_Flush(nullptr, buffer, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

}  // namespace
