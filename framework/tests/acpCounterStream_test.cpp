// The counting stream: what it passes on and counts, with and without an inner stream, and
// the object and its stream destroying each other exactly once whichever goes first.
#include <gtest/gtest.h>

#include <string>

#include "ErrName.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStream.h"
#include "aStreamInternal.h"
#include "acpCounterStream.h"

namespace {

using testkit::fw::errName;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

// Reinterprets a string literal as the unsigned bytes that aStream_Write takes. Nothing is copied,
// so the literal must outlive the call, which string literals always do.
const unsigned char* bytesOf(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

// Counts its destructions, so a test sees the object go exactly once.
class Watched : public acpCounterStream {
public:
    // The counter is held by reference, so the int must outlive every Watched built on it. Each
    // destruction adds exactly one, which is how the tests tell a single delete from a double one.
    Watched(void* ref, void* inner, int& destroyed) : acpCounterStream(ref, inner), mDestroyed(destroyed) {}
    ~Watched() override { mDestroyed++; }

private:
    int& mDestroyed;
};

TEST(acpCounterStream, WithoutAnInnerStreamItAcceptsEverythingAndCountsIt)
{
    LibRef ref;
    acpCounterStream counter(ref, nullptr);
    ASSERT_NE(counter.mStream, nullptr);
    // aStream calls return false on success, so these checks mean the writes went through. Four
    // bytes and then one make the 5 counted below.
    EXPECT_FALSE(aStream_Write(ref, counter.mStream, bytesOf("abcd"), 4, nullptr));
    EXPECT_FALSE(aStream_Write(ref, counter.mStream, bytesOf("e"), 1, nullptr));
    unsigned char bytes[3] = {'x', 'y', 'z'};
    // With no inner stream the read still succeeds and counts all three bytes. It leaves the
    // buffer as it was, so "xyz" is still there afterwards.
    EXPECT_FALSE(aStream_Read(ref, counter.mStream, bytes, 3, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "xyz");
    EXPECT_EQ(counter.mBytesWritten, 5u);
    EXPECT_EQ(counter.mBytesRead, 3u);
}

TEST(acpCounterStream, PassesBytesOnAndCountsOnlyThoseThatPassed)
{
    LibRef ref;
    // Reads: the inner codes pass through; only bytes delivered count.
    {
        ScriptedFwStream inner(ref);
        // The script gives bytes a and b, then aErrNotReady, then byte c, then aErrIO. After that
        // it has nothing left, so further reads end.
        inner.bytes("ab").code(aErrNotReady).bytes("c").code(aErrIO);
        acpCounterStream counter(ref, inner.stream());
        std::string got;
        std::string codes;
        // Seven one-byte reads meet the script in order: a, b, aErrNotReady, c, aErrIO, then
        // aErrEOF twice. That gives 3 bytes and 4 codes, and only the 3 bytes are counted.
        for (int i = 0; i < 7; i++) {
            unsigned char byte = 0;
            aErr err = aErrNone;
            // A true return is an error whose code is left in err. A false return means exactly
            // one byte arrived.
            if (aStream_Read(ref, counter.mStream, &byte, 1, &err)) {
                codes += std::string(errName(err)) + " ";
            } else {
                got += static_cast<char>(byte);
            }
        }
        EXPECT_EQ(got, "abc");
        EXPECT_EQ(codes, "aErrNotReady aErrIO aErrEOF aErrEOF ");
        EXPECT_EQ(counter.mBytesRead, 3u);
    }
    // Puts: a failed one counts nothing.
    {
        ScriptedFwStream inner(ref, ScriptedFwStream::kPut);
        // The second put fails. The first one-byte write passes and counts, the second returns
        // aErrWrite, and the count stays at 1.
        inner.failPutAt(2, aErrWrite);
        acpCounterStream counter(ref, inner.stream());
        aErr err = aErrNone;
        EXPECT_FALSE(aStream_Write(ref, counter.mStream, bytesOf("a"), 1, &err));
        EXPECT_TRUE(aStream_Write(ref, counter.mStream, bytesOf("b"), 1, &err));
        EXPECT_EQ(err, aErrWrite);
        EXPECT_EQ(counter.mBytesWritten, 1u);
    }
    // Blocks over an inner stream with only put: the bytes go in order, and a failure counts
    // only the bytes before it.
    {
        ScriptedFwStream inner(ref, ScriptedFwStream::kPut);
        acpCounterStream counter(ref, inner.stream());
        // With only put available, a block goes to the inner stream one byte at a time. This shows
        // in putBytes holding "xyz" in order.
        EXPECT_FALSE(aStream_Write(ref, counter.mStream, bytesOf("xyz"), 3, nullptr));
        EXPECT_EQ(inner.putBytes(), "xyz");
        EXPECT_EQ(counter.mBytesWritten, 3u);
        // Three puts have been made so far, so put number 6 is the third byte of "12345". Only 1
        // and 2 get through, and the count grows from 3 to 5.
        inner.failPutAt(6, aErrConnection);
        aErr err = aErrNone;
        EXPECT_TRUE(aStream_Write(ref, counter.mStream, bytesOf("12345"), 5, &err));
        EXPECT_EQ(err, aErrConnection);
        EXPECT_EQ(inner.putBytes(), "xyz12");
        EXPECT_EQ(counter.mBytesWritten, 5u);
    }
    // Blocks over an inner stream with write: it takes the whole block or none of it.
    {
        ScriptedFwStream inner(ref);
        // The second whole-block write fails. Only the first block reaches writes(), put is never
        // used, and the count stays at the first block's 4 bytes.
        inner.failWriteAt(2, aErrBusy);
        acpCounterStream counter(ref, inner.stream());
        aErr err = aErrNone;
        EXPECT_FALSE(aStream_Write(ref, counter.mStream, bytesOf("abcd"), 4, &err));
        EXPECT_TRUE(aStream_Write(ref, counter.mStream, bytesOf("efgh"), 4, &err));
        EXPECT_EQ(err, aErrBusy);
        EXPECT_EQ(inner.writes().size(), 1u);
        EXPECT_EQ(inner.putCalls(), 0u);
        EXPECT_EQ(counter.mBytesWritten, 4u);
    }
}

TEST(acpCounterStream, AnInnerStreamLackingTheOperationGivesModeAndCountsNothing)
{
    LibRef ref;
    // Each inner stream offers only one operation: writeOnly a whole-block write, readOnly a
    // single-byte get.
    ScriptedFwStream writeOnly(ref, ScriptedFwStream::kWrite);
    ScriptedFwStream readOnly(ref, ScriptedFwStream::kGet);
    acpCounterStream overWriteOnly(ref, writeOnly.stream());
    acpCounterStream overReadOnly(ref, readOnly.stream());
    unsigned char byte = 0;
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_Read(ref, overWriteOnly.mStream, &byte, 1, &err));
    EXPECT_EQ(err, aErrMode);
    // A one-byte write over the write-only stream is refused with aErrMode as well.
    EXPECT_TRUE(aStream_Write(ref, overWriteOnly.mStream, bytesOf("a"), 1, &err));
    EXPECT_EQ(err, aErrMode);
    EXPECT_TRUE(aStream_Write(ref, overReadOnly.mStream, bytesOf("ab"), 2, &err));
    EXPECT_EQ(err, aErrMode);
    // A single sum checks all three counters at once: every refused call left its count at zero.
    EXPECT_EQ(overWriteOnly.mBytesRead + overWriteOnly.mBytesWritten + overReadOnly.mBytesWritten, 0u);
}

TEST(acpCounterStream, DestroyingTheStreamDeletesTheObjectOnce)
{
    LibRef ref;
    ScriptedFwStream inner(ref);
    int destroyed = 0;
    // Built on the heap because destroying its stream deletes the object itself.
    auto* counter = new Watched(ref, inner.stream(), destroyed);
    aErr err = aErrUnknown;
    // Destroying the counting stream runs Watched's destructor through the object's virtual
    // destructor, so counter must not be touched afterwards. The inner stream outlives it.
    EXPECT_FALSE(aStream_Destroy(ref, counter->mStream, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(inner.destroyed());
}

TEST(acpCounterStream, DeletingTheObjectDestroysItsStreamOnce)
{
    LibRef ref;
    ScriptedFwStream inner(ref);
    int destroyed = 0;
    {
        // On the stack too: the stream must not try to delete it.
        Watched counter(ref, inner.stream(), destroyed);
        ASSERT_NE(counter.mStream, nullptr);
    }
    EXPECT_EQ(destroyed, 1);
    // This time the object is deleted directly, and its destructor takes its stream down with it.
    // The count goes from 1 to 2.
    auto* counter = new Watched(ref, inner.stream(), destroyed);
    delete counter;
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(inner.destroyed());
    // The inner stream is still whole.
    EXPECT_FALSE(aStream_Write(ref, inner.stream(), bytesOf("ok"), 2, nullptr));
}

TEST(acpCounterStream, HostsFindGetInTheThirdVirtualSlotAndItIsWhatTheStreamCalls)
{
    LibRef ref;
    struct Fixed : acpCounterStream {
        explicit Fixed(void* r) : acpCounterStream(r, nullptr) {}
        // The read path calls this override rather than the base get. That shows the stream
        // reaches get through the virtual call.
        aErr get(unsigned char* byte) override
        {
            *byte = '!';
            return aErrNone;
        }
    };
    Fixed fixed(ref);
    unsigned char byte = 0;
    EXPECT_FALSE(aStream_Read(ref, fixed.mStream, &byte, 1, nullptr));
    EXPECT_EQ(byte, '!');

    // Slots 0 and 1 are the two destructors; slot 2 is get.
    acpCounterStream plain(ref, nullptr);
    using GetSlot = aErr (*)(acpCounterStream*, unsigned char*);
    // Takes the vtable pointer stored at the start of a polymorphic object, as the Itanium C++ ABI
    // lays it out.
    void** table = *reinterpret_cast<void***>(&plain);
    const auto slot = reinterpret_cast<GetSlot>(table[2]);
    // Calls the slot as a plain function with the object as its first argument. The base get, with
    // no inner stream, succeeds and counts one byte read.
    EXPECT_EQ(slot(&plain, &byte), aErrNone);
    EXPECT_EQ(plain.mBytesRead, 1u);
}

TEST(acpCounterStream, WithABadReferenceItHasNoStream)
{
    // A null library reference leaves mStream null. The object is still constructed, and
    // destroying it does not fail.
    acpCounterStream counter(nullptr, nullptr);
    EXPECT_EQ(counter.mStream, nullptr);
}

}  // namespace
