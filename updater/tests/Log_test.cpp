/*
 * Tests the process-wide Log: which package bits let a line through, the cut at 2047 characters,
 * the rule for the time prefix, output with no stream, and the stop after a failed write. Each
 * test writes into an in-memory stream set up by the fixture. added() finds what a single call
 * contributed by comparing the stream's text before and after the call. Tests that touch stdout,
 * stderr or TZ capture or restore them around their calls.
 */
#include "Log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "PtyCapture.h"

using testkit::PtyCapture;

namespace {

// Log is process-wide state: every test starts from the program's initial state with
// an in-memory stream as output, and leaves the statics as it found them.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::package_bitmask = 0;
        Log::timestamped = false;
        // open_memstream updates buffer and size only at a flush, which is why written() flushes
        // before reading them.
        out = open_memstream(&buffer, &size);
        ASSERT_NE(out, nullptr);
        Log::SetOutput(out);
    }

    void TearDown() override
    {
        // Output is detached before the stream is closed, so no later log call writes to a closed
        // FILE.
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        Log::timestamped = false;
        fclose(out);
        free(buffer);
    }

    std::string written()
    {
        fflush(out);
        return std::string(buffer, size);
    }

    // What one call adds to the stream.
    template <class Call>
    std::string added(Call call)
    {
        size_t before = written().size();
        call();
        return written().substr(before);
    }

    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = nullptr;
};

// Same field order and fixed widths as the log's stamp, so the strings compare in time order.
std::string utcNow()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[64];
    strftime(text, sizeof text, "%Y:%m:%d:%H:%M:%S", &utc);
    return text;
}

TEST_F(LogTest, PackageBitsSelectLines)
{
    struct Case {
        const char* name;
        uint32_t mask;
        unsigned package;
        bool prints;
    };
    // Package 0 always prints. Any other line prints when one of its bits is in the mask, as the
    // last two rows show.
    const Case cases[] = {
        {"package 0, empty mask", 0, 0, true},
        {"package 0, other bits set", Log::DEBUG_Updater, 0, true},
        {"bit not set", 0, Log::DEBUG_APP, false},
        {"bit set", Log::DEBUG_APP, Log::DEBUG_APP, true},
        {"bit set among others", Log::DEBUG_Updater | Log::DEBUG_APP | Log::DEBUG_iMXSerial, Log::DEBUG_APP, true},
        {"only a neighbouring bit set", Log::DEBUG_Network, Log::DEBUG_Network_Link, false},
        {"one of the package's bits set", Log::DEBUG_Attributes, Log::DEBUG_History | Log::DEBUG_Attributes, true},
        {"highest package", Log::DEBUG_iMXSerial, Log::DEBUG_iMXSerial, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, because ActivatePackage ORs bits into the mask.
        Log::package_bitmask = 0;
        Log::ActivatePackage(c.mask);
        std::string line = added([&] { Log::log(c.package, "line %d\n", 42); });
        EXPECT_EQ(line, c.prints ? "line 42\n" : "");
    }
}

TEST_F(LogTest, ActivateAddsBitsAndDeactivateRemovesThem)
{
    Log::ActivatePackage(Log::DEBUG_APP);
    Log::ActivatePackage(Log::DEBUG_Updater | Log::DEBUG_NXPSerial);
    EXPECT_EQ(Log::package_bitmask, Log::DEBUG_APP | Log::DEBUG_Updater | Log::DEBUG_NXPSerial);

    // DeactivatePackage returns the mask that is left; clearing a bit that is not set changes
    // nothing.
    EXPECT_EQ(Log::DeactivatePackage(Log::DEBUG_APP | Log::DEBUG_NXPSerial), Log::DEBUG_Updater);
    EXPECT_EQ(Log::DeactivatePackage(Log::DEBUG_BirdFile), Log::DEBUG_Updater);

    Log::log(Log::DEBUG_APP, "dropped\n");
    Log::log(Log::DEBUG_Updater, "kept\n");
    EXPECT_EQ(written(), "kept\n");
}

TEST_F(LogTest, LineIsWrittenAsFormattedAndCutAt2047Characters)
{
    const std::string longText(5000, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Output longer than 2047 characters is cut rather than continued on another line, and no line
    // end is ever added.
    const Case cases[] = {
        {"no line end added", "partial", "partial"},
        {"fits exactly", longText.substr(0, 2047), longText.substr(0, 2047)},
        {"one over", longText.substr(0, 2048), longText.substr(0, 2047)},
        {"far over", longText, longText.substr(0, 2047)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(added([&] { Log::log(0, "%s", c.text.c_str()); }), c.expected);
    }
}

TEST_F(LogTest, TimestampGoesToTheLogStreamForFormatsLongerThanTenCharacters)
{
    // A zone far from UTC shows a local time slipping in.
    const char* oldZone = getenv("TZ");
    std::string savedZone = oldZone ? oldZone : "";
    // EAST-5 is five hours ahead of UTC, so a stamp in local time would fall outside [before,
    // after].
    setenv("TZ", "EAST-5", 1);
    tzset();
    Log::timestamped = true;

    std::string before = utcNow();
    std::string eleven, ten, shortFormat;
    std::string onStdout = testkit::captureFd(STDOUT_FILENO, PtyCapture::Sink::Pipe, [&] {
        // "0123456789\n" is eleven characters of format, so it gets a stamp; the ten-character
        // format on the next line gets none.
        eleven = added([] { Log::log(0, "0123456789\n"); });
        ten = added([] { Log::log(0, "012345678\n"); });
        // The rule looks at the format, not at the text it produces.
        shortFormat = added([] { Log::log(0, "%s\n", "a long message from a short format"); });
    });
    std::string after = utcNow();

    if (oldZone)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // The stamp goes to the log stream only, never to stdout.
    EXPECT_EQ(onStdout, "");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(eleven, parts, std::regex(R"((\d{4}:\d\d:\d\d:\d\d:\d\d:\d\d) \| 0123456789\n)")))
        << eleven;
    // Fixed-width fields: text order is time order.
    EXPECT_GE(parts[1].str(), before);
    EXPECT_LE(parts[1].str(), after);
    EXPECT_EQ(ten, "012345678\n");
    EXPECT_EQ(shortFormat, "a long message from a short format\n");
}

TEST_F(LogTest, WithoutAStreamLinesVanish)
{
    Log::SetOutput(nullptr);
    Log::timestamped = true;
    std::string onStderr;
    // With no stream and stamps on, the line reaches neither stdout nor stderr.
    std::string onStdout = testkit::captureFd(STDOUT_FILENO, PtyCapture::Sink::Pipe, [&] {
        onStderr = testkit::captureFd(STDERR_FILENO, PtyCapture::Sink::Pipe,
                                          [] { Log::log(0, "nowhere to go at all\n"); });
    });
    EXPECT_EQ(onStdout, "");
    EXPECT_EQ(onStderr, "");

    Log::SetOutput(out);
    Log::timestamped = false;
    Log::log(0, "back\n");
    EXPECT_EQ(written(), "back\n");
}

// A log whose reader is gone (a closed standard error) takes no more lines, even should its
// descriptor work again.
TEST_F(LogTest, AFailedWriteEndsTheLogsOutput)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    FILE* stream = fdopen(::dup(pipeFds[1]), "w");
    ASSERT_NE(stream, nullptr);
    // Unbuffered, so each log call writes at once and the failure shows at the first call.
    setbuf(stream, nullptr);
    Log::SetOutput(stream);
    // Pointing the stream's descriptor at a read-only file makes the next write fail.
    const int unwritable = ::open("/dev/null", O_RDONLY);
    ::dup2(unwritable, fileno(stream));
    Log::log(0, "lost\n");
    ::dup2(pipeFds[1], fileno(stream));
    // The descriptor can write again, but the log has stopped, so this line never reaches the
    // pipe.
    Log::log(0, "not tried\n");
    Log::SetOutput(out);
    fclose(stream);
    ::close(pipeFds[1]);
    ::close(unwritable);
    char received[64];
    // read returns 0 because every write end is closed and no byte ever arrived.
    EXPECT_EQ(::read(pipeFds[0], received, sizeof received), 0);
    ::close(pipeFds[0]);
}

TEST_F(LogTest, FailedConversionWritesNothing)
{
    // Not representable in the C locale, so the conversion fails.
    const wchar_t unencodable[] = {0x100, 0};
    char probe[16];
    // This only works if this C library fails to encode U+0100; otherwise the failure cannot be
    // produced.
    ASSERT_LT(snprintf(probe, sizeof probe, "%ls", unencodable), 0) << "this C library encodes U+0100 here";

    Log::timestamped = true;
    // The formatting fails, so neither the stamp nor any part of the line is written.
    Log::log(0, "before the failure %ls\n", unencodable);
    EXPECT_EQ(written(), "");
}

} // namespace
