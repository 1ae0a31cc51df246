// The library reference and the calling convention every function-layer call follows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "aIO.h"
#include "aIOInternal.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;

// A record that looks like a reference to the eye but has the wrong check word. It lives on
// the stack, so a call that freed it would crash (or be reported by the sanitizer).
struct ForgedRef {
    // 0xF11F is one off the 0xF11E that aIOInternal_Initialize writes, so every call that checks
    // the word refuses this record.
    aIORecord record{0xF11F, {0, 0, 0}};
    void* get() { return &record; }
};

// Measured on the steady clock, which changes to the wall clock do not move; the result is
// truncated to whole milliseconds.
long long elapsedMs(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(aIOLibRef, EachCallMakesAnIndependentReference)
{
    void* first = nullptr;
    void* second = nullptr;
    aErr err = aErrUnknown;
    ASSERT_FALSE(aIO_GetLibRef(&first, &err));
    EXPECT_EQ(err, aErrNone);
    ASSERT_FALSE(aIO_GetLibRef(&second, &err));
    ASSERT_NE(first, nullptr);
    // Distinct pointers show that each call allocates its own record rather than handing back a
    // shared one.
    EXPECT_NE(first, second);

    ASSERT_FALSE(aIO_ReleaseLibRef(first, &err));
    EXPECT_EQ(err, aErrNone);
    // The other one is untouched by the release.
    EXPECT_FALSE(aIO_MSSleep(second, 0, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_FALSE(aIO_ReleaseLibRef(second, &err));
    EXPECT_EQ(err, aErrNone);
}

TEST(aIOLibRef, RefusesANullOut)
{
    aErr err = aErrNone;
    EXPECT_TRUE(aIO_GetLibRef(nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aIOLibRef, AFailedAllocationIsReportedAndLeavesTheOutAlone)
{
    int marker = 0;
    // The out starts at a non-null marker, so a failed call that wrote null or anything else into
    // it would be caught.
    void* ref = &marker;
    aErr err = aErrNone;
    {
        FailAllocations fail;
        EXPECT_TRUE(aIO_GetLibRef(&ref, &err));
    }
    // This check runs after the FailAllocations scope has ended, with allocation working again.
    EXPECT_EQ(err, aErrMemory);
    EXPECT_EQ(ref, &marker);
}

TEST(aIOLibRef, ReleaseRefusesWhatIsNoLiveReferenceAndFreesNothing)
{
    ForgedRef forged;
    for (void* bad : {static_cast<void*>(nullptr), forged.get()}) {
        SCOPED_TRACE(bad == nullptr ? "null" : "wrong check word");
        aErr err = aErrNone;
        EXPECT_TRUE(aIO_ReleaseLibRef(bad, &err));
        EXPECT_EQ(err, aErrParam);
    }
    // The word is still 0xF11F, so the refused release neither freed nor cleared the record.
    EXPECT_EQ(forged.record.check, 0xF11Fu);
}

TEST(aIOLibRef, InitializeMakesAnyRecordALiveReference)
{
    // A zeroed record is refused at first. After aIOInternal_Initialize writes the live check
    // word, the same stack record is accepted, so being live depends on the word alone, not on
    // where the record came from.
    aIORecord record{};
    EXPECT_TRUE(aIO_MSSleep(&record, 0, nullptr));
    EXPECT_EQ(aIOInternal_Initialize(&record), aErrNone);
    EXPECT_EQ(record.check, 0xF11Eu);
    aErr err = aErrUnknown;
    EXPECT_FALSE(aIO_MSSleep(&record, 0, &err));
    EXPECT_EQ(err, aErrNone);
}

TEST(aIOVersion, IsTheOneOfThisRelease)
{
    LibRef ref;
    unsigned long version = 0;
    aErr err = aErrUnknown;
    EXPECT_FALSE(aIO_GetVersion(ref, &version, &err));
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(version, 0x21000001ul);
}

TEST(aIOVersion, AnswersAnyNonNullReferenceButNoNullArgument)
{
    ForgedRef forged;
    unsigned long version = 0;
    // GetVersion answers the forged record; it checks the reference only for null, unlike
    // ReleaseLibRef and MSSleep.
    EXPECT_FALSE(aIO_GetVersion(forged.get(), &version, nullptr));
    EXPECT_EQ(version, 0x21000001ul);

    LibRef ref;
    version = 7;
    aErr err = aErrNone;
    EXPECT_TRUE(aIO_GetVersion(nullptr, &version, &err));
    EXPECT_EQ(err, aErrParam);
    // The out keeps 7 after the refused call: it is written only on success.
    EXPECT_EQ(version, 7ul);
    err = aErrNone;
    EXPECT_TRUE(aIO_GetVersion(ref, nullptr, &err));
    EXPECT_EQ(err, aErrParam);
}

TEST(aIOSleep, SleepsTheTimeAskedFor)
{
    LibRef ref;
    aErr err = aErrUnknown;
    // A zero sleep must return within 20 ms, and a 40 ms sleep must take at least 40 ms, counted
    // over the whole call.
    EXPECT_LT(elapsedMs([&] { EXPECT_FALSE(aIO_MSSleep(ref, 0, &err)); }), 20);
    EXPECT_EQ(err, aErrNone);
    EXPECT_GE(elapsedMs([&] { EXPECT_FALSE(aIO_MSSleep(ref, 40, &err)); }), 40);
    EXPECT_EQ(err, aErrNone);
}

TEST(aIOSleep, ABadReferenceSleepsNot)
{
    ForgedRef forged;
    aErr err = aErrNone;
    // Asking for 10,000 ms and bounding the call at 1000 ms shows that the check word is tested
    // before any sleeping.
    EXPECT_LT(elapsedMs([&] { EXPECT_TRUE(aIO_MSSleep(forged.get(), 10000, &err)); }), 1000);
    EXPECT_EQ(err, aErrParam);
}

// The failed flag is the result, whether or not the caller asked for the code.
TEST(aIOConvention, TheResultIsRightWithoutAnErrorOut)
{
    LibRef ref;
    ForgedRef forged;
    unsigned long version = 0;
    void* made = nullptr;
    // Each case holds a label for the failure message, the call made with a null error out, and
    // the failed flag it must return.
    const struct {
        const char* call;
        std::function<bool()> run;
        bool failed;
    } cases[] = {
        {"GetLibRef(null out)", [&] { return aIO_GetLibRef(nullptr, nullptr); }, true},
        {"GetLibRef", [&] { return aIO_GetLibRef(&made, nullptr); }, false},
        {"ReleaseLibRef(made)", [&] { return aIO_ReleaseLibRef(made, nullptr); }, false},
        {"ReleaseLibRef(null)", [&] { return aIO_ReleaseLibRef(nullptr, nullptr); }, true},
        {"ReleaseLibRef(forged)", [&] { return aIO_ReleaseLibRef(forged.get(), nullptr); }, true},
        {"GetVersion", [&] { return aIO_GetVersion(ref, &version, nullptr); }, false},
        {"GetVersion(null out)", [&] { return aIO_GetVersion(ref, nullptr, nullptr); }, true},
        {"MSSleep", [&] { return aIO_MSSleep(ref, 1, nullptr); }, false},
        {"MSSleep(null)", [&] { return aIO_MSSleep(nullptr, 1, nullptr); }, true},
        {"MSSleep(forged)", [&] { return aIO_MSSleep(forged.get(), 1, nullptr); }, true},
    };
    // The cases run in array order. The GetLibRef case fills made before ReleaseLibRef(made)
    // releases it, so moving either case would change what gets released.
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.failed) << c.call;
    }
}

}  // namespace
