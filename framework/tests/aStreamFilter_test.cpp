// What the zlib, base64 and URL filters have in common: the argument checks of their create
// functions, made in one order, an out-pointer that only a made filter touches, and a reader
// and a writer that each refuse the other direction.
#include <gtest/gtest.h>

#include <vector>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStream.h"
#include "aStreamBase64.h"
#include "aStreamInternal.h"
#include "aStreamURL.h"
#include "aStreamZLib.h"

namespace {

using testkit::fw::errName;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

using CreateFilter = bool (*)(void* ref, aStream inner, unsigned int direction, aStream* filter, aErr* err);

struct Filter {
    const char* name;
    CreateFilter create;
    // The zlib filter asks only for a non-null reference; the others check its check word
    // before they allocate anything.
    bool checksTheReferenceFirst;
    // A writer destroyed before anything was written writes nothing (zlib's writes an empty
    // compressed stream).
    bool emptyWriterWritesNothing;
};

const Filter kFilters[] = {
    {"zlib", aStream_CreateZLibFilter, false, false},
    {"base64", aStream_CreateBase64Filter, true, true},
    {"URL", aStream_CreateURLFilter, true, true},
};

TEST(aStream_CreateFilters, RefuseBadArgumentsAndLeaveTheOutAlone)
{
    LibRef ref;
    ScriptedFwStream both(ref);
    ScriptedFwStream readOnly(ref, ScriptedFwStream::kGet);
    ScriptedFwStream writeOnly(ref, ScriptedFwStream::kPut);
    aStreamRecord forged = *both.stream();
    forged.check = 0x1234;
    unsigned int notARef[4] = {0x1234, 0, 0, 0};
    // Each case in both directions, unless it names one (then the other is left out).
    constexpr unsigned kBoth = 3;
    const struct {
        const char* what;
        void* ref;
        aStream inner;
        unsigned direction;
        bool nullOut;
        aErr expected;
    } cases[] = {
        {"null reference", nullptr, both, kBoth, false, aErrParam},
        {"reference without its check word", notARef, both, kBoth, false, aErrParam},
        {"null out", ref, both, kBoth, true, aErrParam},
        {"direction 2", ref, both, 2, false, aErrParam},
        {"null inner", ref, nullptr, kBoth, false, aErrParam},
        {"inner without the stream check word", ref, &forged, kBoth, false, aErrParam},
        {"reader over a stream without get", ref, writeOnly, 0, false, aErrMode},
        {"writer over a read-only stream", ref, readOnly, 1, false, aErrMode},
    };
    for (const Filter& filter : kFilters) {
        for (const auto& c : cases) {
            const std::vector<unsigned> directions =
                c.direction == kBoth ? std::vector<unsigned>{0, 1} : std::vector<unsigned>{c.direction};
            for (unsigned direction : directions) {
                SCOPED_TRACE(testing::Message() << filter.name << " filter, direction " << direction << ": " << c.what);
                aStream sentinel = both.stream();
                aErr err = aErrNone;
                EXPECT_TRUE(filter.create(c.ref, c.inner, direction, c.nullOut ? nullptr : &sentinel, &err));
                EXPECT_EQ(err, c.expected) << errName(err);
                EXPECT_EQ(sentinel, both.stream());
            }
        }
        // A reference without its check word is refused before any allocation by the filters
        // that check it; the zlib filter finds out only when its stream record is made.
        SCOPED_TRACE(filter.name);
        aStream sentinel = both.stream();
        aErr err = aErrNone;
        FailAllocations fail(0, 1);
        EXPECT_TRUE(filter.create(notARef, both, 0, &sentinel, &err));
        EXPECT_EQ(err, filter.checksTheReferenceFirst ? aErrParam : aErrMemory) << errName(err);
        EXPECT_EQ(sentinel, both.stream());
    }
}

// The base64 and URL filters allocate their context, then the stream record; the zlib
// filter's own allocations are its test's.
TEST(aStream_CreateFilters, AFailedAllocationGivesNoMemory)
{
    LibRef ref;
    ScriptedFwStream both(ref);
    for (const Filter& filter : kFilters) {
        if (filter.create == aStream_CreateZLibFilter) {
            continue;
        }
        for (unsigned direction : {0u, 1u}) {
            for (unsigned long skip : {0ul, 1ul}) {
                SCOPED_TRACE(testing::Message() << filter.name << " filter, direction " << direction << ", skip " << skip);
                aStream sentinel = both.stream();
                aErr err = aErrNone;
                FailAllocations fail(skip, 1);
                EXPECT_TRUE(filter.create(ref, both, direction, &sentinel, &err));
                EXPECT_EQ(err, aErrMemory) << errName(err);
                EXPECT_EQ(sentinel, both.stream());
            }
        }
    }
}

TEST(aStream_CreateFilters, EachDirectionRefusesTheOther)
{
    LibRef ref;
    for (const Filter& filter : kFilters) {
        SCOPED_TRACE(filter.name);
        ScriptedFwStream inner(ref);
        inner.bytes("TWFu");
        aStream reader = nullptr;
        aStream writer = nullptr;
        ASSERT_FALSE(filter.create(ref, inner, 0, &reader, nullptr));
        ASSERT_FALSE(filter.create(ref, inner, 1, &writer, nullptr));
        unsigned char bytes[2] = {'a', 'b'};
        aErr err = aErrNone;
        EXPECT_TRUE(aStream_Write(ref, reader, bytes, 2, &err));
        EXPECT_EQ(err, aErrMode) << errName(err);
        EXPECT_TRUE(aStream_Read(ref, writer, bytes, 1, &err));
        EXPECT_EQ(err, aErrMode) << errName(err);
        EXPECT_EQ(inner.getCalls(), 0u);
        EXPECT_EQ(inner.received(), "");
        EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
        EXPECT_FALSE(aStream_Destroy(ref, writer, nullptr));
        if (filter.emptyWriterWritesNothing) {
            EXPECT_EQ(inner.received(), "");
        }
        EXPECT_FALSE(inner.destroyed());
    }
}

}  // namespace
