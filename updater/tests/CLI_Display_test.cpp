/*
 * Tests how CLI_Display draws a progress bar, a spinner and messages, using captureFd to redirect
 * standard output or error into either a terminal or a pipe and compare the exact bytes written.
 * On a terminal, each progress and spinner frame starts with a carriage return so it overwrites
 * the previous one, and clearing writes a line of blanks. Through a pipe, only info and error
 * messages appear. One test relies on the spinner's frame counter, which is shared by the whole
 * process, so it first steps the counter back to its opening frame.
 */
#include "CLI_Display.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "PtyCapture.h"

using testkit::PtyCapture;
using testkit::captureFd;

namespace {

// Runs body with standard output going to a terminal and returns everything body wrote there, so
// isatty-based choices in CLI_Display take the terminal path.
template <class Body>
std::string onTerminal(Body body)
{
    return captureFd(STDOUT_FILENO, PtyCapture::Sink::Terminal, body);
}

// n '=' then '>' then the given number of blanks: what lies between the brackets.
std::string bar(int filled, int blanks)
{
    return std::string(filled, '=') + ">" + std::string(blanks, ' ');
}

// Eighty-eight blanks between carriage returns; that is wider than any bar line below, whose
// widest is 82 columns.
const std::string kClearLine = "\r" + std::string(88, ' ') + "\r";

TEST(CLI_DisplayTest, ProgressBarOnATerminal)
{
    std::string longLabel;
    // Cycles a to z, 100 characters, so a cut at 64 shows as a changed ending.
    for (int i = 0; i < 100; ++i)
        longLabel += static_cast<char>('a' + i % 26);
    const std::string label64 = longLabel.substr(0, 64);

    struct Case {
        const char* name;
        double fraction;
        const char* label;
        std::string expected;
    };
    // Prefix " (label) " takes label length plus 4 columns, and " () " for an empty label. For
    // "flash" that is 9 columns, leaving a bar of '>' plus 59 blanks, where the unlabelled bar is
    // 69 columns. The percent is truncated and right-aligned in three places, so 0.999 shows 99.
    const Case cases[] = {
        {"half, no label", 0.5, nullptr, "\r[" + bar(34, 34) + "] ( 50% ) "},
        {"full, empty label: one blank after '>'", 1.0, "", "\r () [" + bar(65, 1) + "] (100% ) "},
        {"start, label", 0.0, "flash", "\r (flash) [" + bar(0, 59) + "] (  0% ) "},
        {"fill and percent truncate", 0.999, nullptr, "\r[" + bar(68, 0) + "] ( 99% ) "},
        {"above 1 shows as full", 1.7, "x", "\r (x) [" + bar(64, 1) + "] (100% ) "},
        {"below 0 shows as empty", -0.3, "x", "\r (x) [" + bar(0, 63) + "] (  0% ) "},
        {"NaN shows as empty", std::nan(""), nullptr, "\r[" + bar(0, 68) + "] (  0% ) "},
        {"64-character label leaves one column", 0.5, label64.c_str(), "\r (" + label64 + ") [" + bar(0, 0) + "] ( 50% ) "},
        {"longer label is cut to 64", 0.5, longLabel.c_str(), "\r (" + label64 + ") [" + bar(0, 0) + "] ( 50% ) "},
        {"longer label, full", 1.0, longLabel.c_str(), "\r (" + label64 + ") [" + bar(1, 1) + "] (100% ) "},
    };
    // One display is reused across cases, so each line must not depend on the one drawn before.
    CLI_Display display;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onTerminal([&] { display.update_progress(c.fraction, c.label); }), c.expected);
    }
}

TEST(CLI_DisplayTest, ClearingTheLineOnATerminal)
{
    CLI_Display display;
    // Turning the bar on writes nothing; only turning it off clears the line.
    EXPECT_EQ(onTerminal([&] { display.display_progress(true); }), "");
    EXPECT_EQ(onTerminal([&] { display.display_progress(false); }), kClearLine);
    EXPECT_EQ(onTerminal([&] { display.update_spinner(false, "download"); }), kClearLine);
}

TEST(CLI_DisplayTest, SpinnerCyclesThroughEightFrames)
{
    CLI_Display display;
    // The frame counter is shared by the whole process: turn it until the first frame shows.
    bool synced = false;
    // At most eight tries, one full cycle, and the loop stops as soon as the bare "." frame
    // appears.
    for (int i = 0; i < 8 && !synced; ++i)
        synced = onTerminal([&] { display.update_spinner(true, nullptr); }) == "\r .      \r";
    ASSERT_TRUE(synced);

    // After "." the dots grow to five and shrink back, returning to "." on the eighth step, which
    // proves the period is eight.
    const char* const next[] = {"..", "...", "....", ".....", "....", "...", "..", "."};
    for (const char* frame : next) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(onTerminal([&] { display.update_spinner(true, "dl"); }), std::string("\r (dl) ") + frame + "      \r");
    }
}

TEST(CLI_DisplayTest, NotATerminalShowsMessagesOnly)
{
    CLI_Display display;
    // A pipe is not a terminal, so bar, spinner and clearing calls must all stay silent.
    std::string out = captureFd(STDOUT_FILENO, PtyCapture::Sink::Pipe, [&] {
        display.display_progress(true);
        display.update_progress(0.5, "flash");
        display.update_progress(1.0, nullptr);
        display.display_progress(false);
        display.update_spinner(true, "dl");
        display.update_spinner(true, nullptr);
        display.update_spinner(false, nullptr);
        display.info_message("done");
    });
    EXPECT_EQ(out, "done\n");
}

TEST(CLI_DisplayTest, InfoGoesToStandardOutputAndErrorsToStandardError)
{
    CLI_Display display;
    std::string err;
    std::string out = captureFd(STDOUT_FILENO, PtyCapture::Sink::Pipe, [&] {
        err = captureFd(STDERR_FILENO, PtyCapture::Sink::Pipe, [&] {
            display.info_message("first");
            display.error_message("bad");
            // Checks printf-style formatting: %08X pads to eight upper-case hex digits.
            display.message(UpdaterDisplayInterface::Info, "serial %08X", 0xD272031Du);
            display.message(UpdaterDisplayInterface::Error, "code %d", -3);
            // A null message still ends with a newline, giving the trailing empty line in each
            // stream.
            display.info_message(nullptr);
            display.error_message(nullptr);
        });
    });
    EXPECT_EQ(out, "first\nserial D272031D\n\n");
    EXPECT_EQ(err, "bad\ncode -3\n\n");
}

// Once a write to a stream has failed (its reader or terminal is gone) nothing more is tried
// there, even should the descriptor work again; the other stream goes on, and a new display
// (a new run) starts afresh.
TEST(CLI_DisplayTest, AFailedWriteEndsThatStreamsOutput)
{
    std::string err;
    std::string out = captureFd(STDOUT_FILENO, PtyCapture::Sink::Pipe, [&] {
        err = captureFd(STDERR_FILENO, PtyCapture::Sink::Pipe, [&] {
            CLI_Display display;
            const int working = ::dup(STDOUT_FILENO);
            // Opened read-only, so a write through it fails while the descriptor itself stays
            // valid.
            const int unwritable = ::open("/dev/null", O_RDONLY);
            ::dup2(unwritable, STDOUT_FILENO);
            display.info_message("lost");
            ::dup2(working, STDOUT_FILENO);
            ::close(working);
            ::close(unwritable);
            // Standard output works again here, yet nothing appears, because the failure is
            // remembered by this display.
            display.info_message("not tried");
            display.message(UpdaterDisplayInterface::Info, "nor this");
            display.error_message("still shown");

            // A fresh display does not inherit the old one's failed state for standard output.
            CLI_Display next;
            next.info_message("a new run");
        });
    });
    EXPECT_EQ(out, "a new run\n");
    EXPECT_EQ(err, "still shown\n");
}

TEST(CLI_DisplayTest, ConstructionUnbuffersBothStreams)
{
    // Buffered streams would hold back a bar that ends in no newline.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
    CLI_Display display;

    PtyCapture out(STDOUT_FILENO, PtyCapture::Sink::Terminal);
    display.update_progress(0.5, nullptr);
    // finish is told not to flush stdio, so the bar must already have reached the descriptor
    // without a newline or fflush.
    EXPECT_EQ(out.finish(/*flushStdio=*/false), "\r[" + bar(34, 34) + "] ( 50% ) ");

    PtyCapture err(STDERR_FILENO, PtyCapture::Sink::Pipe);
    display.error_message("at once");
    EXPECT_EQ(err.finish(/*flushStdio=*/false), "at once\n");
}

} // namespace
