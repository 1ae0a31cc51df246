// Strings filled from streams, written to them, read line by line from them, and served as
// streams.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamMemory.h"
#include "acpException.h"
#include "acpStringIO.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

// The code and message of the acpException the call throws; code aErrNone when none.
template <typename Call>
std::pair<aErr, std::string> thrown(Call call)
{
    try {
        call();
    } catch (acpException& e) {
        return {e.code, e.message != nullptr ? e.message : "(null)"};
    }
    return {aErrNone, ""};
}

TEST(acpStringIO, ReadsAStreamUpToItsEndOrANul)
{
    LibRef ref;
    ScriptedFwStream all(ref);
    const std::string longText(100, 'q');  // grows the collecting buffer several times
    all.bytes(longText);
    acpStringIO whole(all.stream());
    EXPECT_EQ(whole.text(), longText);
    EXPECT_EQ(whole.length(), 100u);

    ScriptedFwStream nul(ref);
    nul.bytes(std::string("ab\0cd", 5));
    acpStringIO toNul(nul.stream());
    EXPECT_STREQ(toNul.text(), "ab");
    EXPECT_EQ(nul.left(), 2u);

    ScriptedFwStream empty(ref);
    acpStringIO none(empty.stream());
    EXPECT_STREQ(none.text(), "");
    EXPECT_EQ(none.length(), 0u);
}

TEST(acpStringIO, ReadsALargeStreamInLinearTime)
{
    // The bytes are gathered one at a time; with a buffer that grew by a fixed step, 4 MB
    // took from 17 s to a minute.
    constexpr size_t kBytes = 4 * 1000 * 1000;
    std::string text(kBytes, '\0');
    for (size_t i = 0; i < kBytes; i++) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    LibRef ref;
    aStream stream = nullptr;
    ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream,
                                      nullptr));
    const auto start = std::chrono::steady_clock::now();
    acpStringIO read(stream);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(aStream_Destroy(ref, stream, nullptr));
    EXPECT_EQ(std::string(read.text()), text);
    // Well under a second here; the bound leaves room for a loaded machine and sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(acpStringIO, ThrowsTheCodeOfAFailedReadOrBuffer)
{
    LibRef ref;
    const auto kText = "creating string from stream";
    ScriptedFwStream notReady(ref);
    notReady.bytes("ab").code(aErrNotReady);
    EXPECT_EQ(thrown([&] { acpStringIO s(notReady.stream()); }), std::make_pair(aErrNotReady, std::string(kText)));
    ScriptedFwStream broken(ref);
    broken.bytes("ab").code(aErrIO);
    EXPECT_EQ(thrown([&] { acpStringIO s(broken.stream()); }), std::make_pair(aErrIO, std::string(kText)));
    EXPECT_EQ(thrown([&] { acpStringIO s(nullptr); }), std::make_pair(aErrParam, std::string(kText)));
    ScriptedFwStream noGet(ref, ScriptedFwStream::kPut);
    EXPECT_EQ(thrown([&] { acpStringIO s(noGet.stream()); }), std::make_pair(aErrMode, std::string(kText)));

    // The string's own buffer, then the collecting buffer's context: no memory either way.
    for (unsigned long skip : {0ul, 1ul}) {
        ScriptedFwStream source(ref);
        source.bytes("abc");
        FailAllocations fail(skip, 1);
        EXPECT_EQ(thrown([&] { acpStringIO s(source.stream()); }).first, aErrMemory) << "allocation " << skip;
    }
}

TEST(acpStringIO, WritesTheTextWithItsNul)
{
    LibRef ref;
    ScriptedFwStream source(ref);
    source.bytes("hi");
    acpStringIO s(source.stream());
    ScriptedFwStream target(ref);
    EXPECT_EQ(s.writeToStream(target.stream()), aErrNone);
    EXPECT_EQ(target.received(), std::string("hi\0", 3));
    target.failWriteAt(2, aErrIO);
    EXPECT_EQ(s.writeToStream(target.stream()), aErrIO);
    EXPECT_EQ(s.writeToStream(nullptr), aErrParam);
}

struct LineCase {
    const char* name;
    std::string script;
    aErr code;
    const char* line;
    const char* rest;  // what the stream delivers afterwards
};

TEST(acpStringIO_readLine, EndsLinesAndDropsFlowControl)
{
    LibRef ref;
    const LineCase cases[] = {
        {"LF", "ab\ncd", aErrNone, "ab", "cd"},
        {"CR LF", "ab\r\ncd", aErrNone, "ab", "cd"},
        {"CR then a byte given back", "ab\rcd", aErrNone, "ab", "cd"},
        {"CR at the end", "ab\r", aErrNone, "ab", ""},
        {"XON and XOFF", "a\x11" "b\x13\n", aErrNone, "ab", ""},
        {"end of stream mid-line", "ab", aErrEOF, "ab", ""},
    };
    for (const LineCase& c : cases) {
        ScriptedFwStream s(ref);
        s.bytes(c.script);
        acpStringIO line(s.stream());  // reads the stream empty: refill it
        s.bytes(c.script);
        EXPECT_EQ(line.readLine(s.stream(), 0), c.code) << c.name;
        EXPECT_STREQ(line.text(), c.line) << c.name;
        std::string rest;
        unsigned char byte = 0;
        while (!aStream_Read(ref, s.stream(), &byte, 1, nullptr)) {
            rest += static_cast<char>(byte);
        }
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

TEST(acpStringIO_readLine, WaitsThroughNotReady)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    acpStringIO line(s.stream());
    s.bytes("a").code(aErrNotReady).code(aErrNotReady).bytes("b\n");
    EXPECT_EQ(line.readLine(s.stream(), 5000), aErrNone);
    EXPECT_STREQ(line.text(), "ab");
}

TEST(acpStringIO_readLine, ACRWhoseNextByteIsNotReadyStillEndsTheLine)
{
    // The pause between CR and what follows must not join two lines into one.
    LibRef ref;
    const struct {
        const char* name;
        std::string after; // what comes once the byte after the CR is ready
        const char* second; // the next line read
    } cases[] = {
        {"CR, pause, LF", "\nb\n", "b"},
        {"CR, pause, next line", "b\n", "b"},
    };
    for (const auto& c : cases) {
        ScriptedFwStream s(ref);
        acpStringIO line(s.stream());
        s.bytes("a\r").code(aErrNotReady).code(aErrNotReady).bytes(c.after);
        EXPECT_EQ(line.readLine(s.stream(), 5000), aErrNone) << c.name;
        EXPECT_STREQ(line.text(), "a") << c.name;
        EXPECT_EQ(line.readLine(s.stream(), 5000), aErrNone) << c.name;
        EXPECT_STREQ(line.text(), c.second) << c.name;
    }
    // A CR whose next byte never comes ends its line once the time-out has passed.
    ScriptedFwStream s(ref);
    acpStringIO line(s.stream());
    s.bytes("a\r");
    for (int i = 0; i < 200; ++i) {
        s.code(aErrNotReady);
    }
    EXPECT_EQ(line.readLine(s.stream(), 20), aErrNone);
    EXPECT_STREQ(line.text(), "a");
}

TEST(acpStringIO_readLine, TheByteAfterACRIsTheNextByteReadEvenFromTheRing)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    acpStringIO line(s.stream());
    // A read cut short by aErrNotReady leaves "a\rbc" in the stream's ring.
    s.bytes("a\rbc").code(aErrNotReady).bytes("\n");
    unsigned char bytes[8];
    ASSERT_TRUE(aStream_Read(ref, s.stream(), bytes, sizeof bytes, nullptr));
    EXPECT_EQ(line.readLine(s.stream(), 0), aErrNone);
    EXPECT_STREQ(line.text(), "a");
    EXPECT_EQ(line.readLine(s.stream(), 0), aErrNone);
    EXPECT_STREQ(line.text(), "bc");
}

TEST(acpStringIO_readLine, GivesUpAtTheDeadline)
{
    LibRef ref;
    ScriptedFwStream s(ref);
    acpStringIO line(s.stream());
    s.bytes("ab").endWith(aErrNotReady);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.readLine(s.stream(), 50), aErrTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The clock counts whole milliseconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(49));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_STREQ(line.text(), "ab");
    // A time-out past the clock's range can never be met.
    EXPECT_EQ(line.readLine(s.stream(), ULONG_MAX), aErrTimeout);
    EXPECT_EQ(line.readLine(nullptr, 0), aErrParam);
}

TEST(acpStringIO_getStream, ServesTheTextFromItsStart)
{
    LibRef ref;
    ScriptedFwStream src(ref);
    src.bytes("hello");
    acpStringIO s(src.stream());
    for (int round = 0; round < 2; round++) {
        auto* view = static_cast<aStream>(s.getStream(ref));
        unsigned char bytes[5];
        ASSERT_FALSE(aStream_Read(ref, view, bytes, 5, nullptr));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), "hello");
        aErr err = aErrNone;
        EXPECT_TRUE(aStream_Read(ref, view, bytes, 1, &err));
        EXPECT_EQ(err, aErrEOF);
        // Read-only.
        EXPECT_TRUE(aStream_Write(ref, view, bytes, 1, &err));
        EXPECT_EQ(err, aErrMode);
        // A string read back from its own view is the same text.
        s.mReadPosition = 0;
        acpStringIO copy(view);
        EXPECT_STREQ(copy.text(), "hello");
        aStream_Destroy(ref, view, nullptr);
    }
    EXPECT_EQ(acpStringIO::sStreamGet(nullptr, &s), aErrParam);

    FailAllocations fail;
    EXPECT_EQ(thrown([&] { s.getStream(ref); }), std::make_pair(aErrIO, std::string("creating string stream")));
}

}  // namespace
