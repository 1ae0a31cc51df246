// Streams over a caller's memory block: one position shared by reads and writes, the end of
// the block for both, and the block left to its owner.
#include <gtest/gtest.h>

#include <string>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "aStream.h"
#include "aStreamInternal.h"
#include "aStreamMemory.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;

// Holds one memory stream over a caller's block for the length of a scope. A failed create is
// recorded as a test failure rather than thrown, so the stream stays null and the destructor's
// destroy is then expected to fail. Copying is deleted so that destroy runs exactly once per
// stream.
struct Memory {
    explicit Memory(void* ref, unsigned char* block, size_t size) : ref(ref)
    {
        // Starts at aErrUnknown so the failure message names a code even if the call leaves it
        // unset.
        aErr code = aErrUnknown;
        if (aStream_CreateMemory(ref, block, size, &stream, &code)) {
            ADD_FAILURE() << "aStream_CreateMemory: " << testkit::fw::errName(code);
        }
    }
    ~Memory() { EXPECT_FALSE(aStream_Destroy(ref, stream, nullptr)); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // Sizes into to n bytes first so the read has room. It returns only the code, never the
    // boolean, and into keeps length n whatever the read stored.
    aErr read(std::string& into, size_t n)
    {
        into.assign(n, '\0');
        aErr code = aErrUnknown;
        aStream_Read(ref, stream, reinterpret_cast<unsigned char*>(into.data()), n, &code);
        return code;
    }
    // Sends the whole text as one aStream_Write and, like read, returns just its code.
    aErr write(const std::string& text)
    {
        aErr code = aErrUnknown;
        aStream_Write(ref, stream, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &code);
        return code;
    }

    // Kept for the destroy in the destructor.
    void* ref;
    // Null until aStream_CreateMemory succeeds.
    aStream stream = nullptr;
};

TEST(aStream_CreateMemory, ReadsAndWritesStopAtTheBlocksEnd)
{
    LibRef ref;
    unsigned char block[4] = {'a', 'b', 'c', 'd'};
    {
        Memory m(ref, block, sizeof block);
        std::string got;
        EXPECT_EQ(m.read(got, 4), aErrNone);
        EXPECT_EQ(got, "abcd");
        EXPECT_EQ(m.read(got, 1), aErrEOF);
    }
    {
        // Five bytes into four: the four that fit are stored, then the end is reported.
        Memory m(ref, block, sizeof block);
        EXPECT_EQ(m.write("vwxyz"), aErrEOF);
        EXPECT_EQ(std::string(block, block + 4), "vwxy");
        // The position stays at the end of the block, so even a single byte meets it and block
        // keeps "vwxy".
        EXPECT_EQ(m.write("z"), aErrEOF);
    }
    {
        // An empty block is at its end at once, both ways.
        Memory m(ref, block, 0);
        std::string got;
        EXPECT_EQ(m.read(got, 1), aErrEOF);
        EXPECT_EQ(m.write("q"), aErrEOF);
    }
}

TEST(aStream_CreateMemory, ReadsAndWritesShareOnePosition)
{
    LibRef ref;
    unsigned char block[6] = {'1', '2', '3', '4', '5', '6'};
    Memory m(ref, block, sizeof block);
    std::string got;
    // One position serves both directions. "AB" overwrites "12" and leaves the position at 2, the
    // read returns "34" and moves it to 4, "C" overwrites '5', and the last read returns '6',
    // giving "AB34C6".
    EXPECT_EQ(m.write("AB"), aErrNone);
    EXPECT_EQ(m.read(got, 2), aErrNone);
    EXPECT_EQ(got, "34");
    EXPECT_EQ(m.write("C"), aErrNone);
    EXPECT_EQ(m.read(got, 1), aErrNone);
    EXPECT_EQ(got, "6");
    EXPECT_EQ(std::string(block, block + 6), "AB34C6");

    // Line reading and draining work over it as over any stream.
    unsigned char text[] = {'o', 'n', 'e', '\n', 't', 'w', 'o'};
    Memory lines(ref, text, sizeof text);
    char line[16];
    aErr code = aErrUnknown;
    EXPECT_FALSE(aStream_ReadLine(ref, lines.stream, line, sizeof line, &code));
    EXPECT_STREQ(line, "one");
    // Flushing to no destination consumes the remaining "two", so the next line read meets the end
    // at once.
    EXPECT_FALSE(aStream_Flush(ref, lines.stream, nullptr, &code));
    EXPECT_TRUE(aStream_ReadLine(ref, lines.stream, line, sizeof line, &code));
    EXPECT_EQ(code, aErrEOF);
}

TEST(aStream_CreateMemory, RefusesBadArgumentsAndReportsNoMemory)
{
    LibRef ref;
    unsigned char block[2] = {};
    unsigned junk[4] = {0x1234, 0, 0, 0};
    // The address of junk serves as a sentinel: any case that wrote to its out would change
    // stream.
    aStream untouched = reinterpret_cast<aStream>(&junk);
    aStream stream = untouched;
    aErr code = aErrUnknown;

    const struct {
        const char* label;
        void* ref;
        unsigned char* block;
        aStream* out;
    } cases[] = {
        {"null block", ref, nullptr, &stream},
        {"null out", ref, block, nullptr},
        {"bad reference", junk, block, &stream},
        {"null reference", nullptr, block, &stream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The "null out" case passes no out at all, so stream must still hold untouched from
        // before.
        EXPECT_TRUE(aStream_CreateMemory(c.ref, c.block, sizeof block, c.out, &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_EQ(stream, untouched);
    }
    // The context, then the stream record: neither failure leaves anything behind.
    for (unsigned long skip : {0ul, 1ul}) {
        SCOPED_TRACE(skip);
        FailAllocations fail(skip);
        EXPECT_TRUE(aStream_CreateMemory(ref, block, sizeof block, &stream, &code));
        EXPECT_EQ(code, aErrMemory);
        EXPECT_EQ(stream, untouched);
    }
}

TEST(aStream_CreateMemory, OperationsWithoutAContextTouchNothing)
{
    LibRef ref;
    unsigned char block[2] = {'a', 'b'};
    Memory m(ref, block, sizeof block);
    unsigned char byte = 'x';
    // The record's own functions are called directly with a null context; each answers aErrParam
    // and byte is neither read nor written.
    EXPECT_EQ(m.stream->get(&byte, nullptr), aErrParam);
    EXPECT_EQ(m.stream->put(&byte, nullptr), aErrParam);
    EXPECT_EQ(m.stream->del(nullptr), aErrParam);
    // A memory stream's record sets no block write function.
    EXPECT_EQ(m.stream->write, nullptr);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
