// The line editor: keys in, terminal bytes out, over a scripted terminal and a real pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "FailAllocations.h"
#include "PtyCapture.h"
#include "RawPty.h"
#include "ScriptedCommandLine.h"
#include "acpException.h"
#include "acpOSFactory.h"
#include "unix_acpCommandLine.h"

namespace {

using testkit::fw::FailAllocations;
using testkit::fw::ScriptedCommandLine;

// These CSI sequences are typed as arrow keys and also expected back as cursor motion; kErase
// clears the whole line and returns the carriage to column 0.
const std::string ESC = "\x1b";
const std::string kUp = ESC + "[A";
const std::string kDown = ESC + "[B";
const std::string kRight = ESC + "[C";
const std::string kLeft = ESC + "[D";
const std::string kErase = ESC + "[2K\r";

// If no complete line is ready, EXPECT_TRUE fails the test, but the text is still returned so the
// caller's comparison reports what the line holds.
std::string finished(ScriptedCommandLine& editor)
{
    acpString line;
    EXPECT_TRUE(editor.nextLine(line));
    return line.text();
}

// A false first argument gives the escape-sequence terminal, as the output checks in later tests
// show; every case starts from a fresh editor.
TEST(acpCommandLine, EditsInsideTheLine)
{
    struct Case {
        const char* name;
        std::string keys;
        const char* line;
    };
    const Case cases[] = {
        {"insert before the last", "ab" + kLeft + "c\r", "acb"},
        {"backspace at the end", "abc\x7f\r", "ab"},
        {"backspace inside", "abc" + kLeft + "\x7f\r", "ac"},
        {"right past the end is refused", "ab" + kRight + "c\r", "abc"},
        {"left then right", "ab" + kLeft + kLeft + kRight + "x\r", "axb"},
        {"tab is ignored", "a\tb\n", "ab"},
        {"a line longer than the first storage", "abcdefghijklmnopqrstuvwxyz0123456789\r",
         "abcdefghijklmnopqrstuvwxyz0123456789"},
        {"an empty line", "\r", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCommandLine editor(false, c.keys);
        EXPECT_EQ(finished(editor), c.line);
    }
}

TEST(acpCommandLine, WritesWhatATerminalNeeds)
{
    ScriptedCommandLine editor(false);
    editor.setPrompt("> ");
    // takeOutput drains what setPrompt wrote, and outputCount is cumulative, so recording it here
    // lets the later subtraction cover only the typing.
    editor.takeOutput();
    const uint64_t before = editor.outputCount();
    editor.type("ab" + kLeft + "c\r");
    EXPECT_EQ(finished(editor), "acb");
    // Prompt, echo, a step left, the inserted c with the rest and a step back over it, then
    // the line is erased on return.
    EXPECT_EQ(editor.output(), kErase + "> ab" + ESC + "[D" + "cb" + ESC + "[D" + kErase);
    EXPECT_EQ(editor.outputCount() - before, editor.output().size());

    // There is no return key, so nextLine reports false, yet the edits are already on screen.
    ScriptedCommandLine deleting(false, "abc" + kLeft + kLeft + "\x7f");
    acpString line;
    EXPECT_FALSE(deleting.nextLine(line));
    const std::string out = deleting.takeOutput();
    // Backspace inside: left one, the rest shifted and a blank, then back over both.
    EXPECT_EQ(out.substr(out.size() - 10), ESC + "[D" + "bc " + ESC + "[3D");
}

// Each key has nothing to act on; the editor writes only its initial empty-line erase and a bell,
// and because nextLine returns false the line argument keeps "untouched".
TEST(acpCommandLine, BellsWhereNothingCanHappen)
{
    struct Case {
        const char* name;
        std::string keys;
    };
    const Case cases[] = {
        {"backspace at the start", "\x7f"},
        {"left at the start", kLeft},
        {"right at the end", kRight},
        {"up with an empty history", kUp},
        {"down while not browsing", kDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCommandLine editor(false, c.keys);
        acpString line("untouched");
        EXPECT_FALSE(editor.nextLine(line));
        EXPECT_STREQ(line.text(), "untouched");
        EXPECT_EQ(editor.output(), kErase + "\a");
        editor.type("\r");
        EXPECT_EQ(finished(editor), "");
    }
}

TEST(acpCommandLine, IsPolledUntilReturn)
{
    // A true first argument gives the plain terminal; characters typed across several
    // false-returning polls accumulate until return arrives.
    ScriptedCommandLine editor(true, "ab");
    acpString line;
    EXPECT_FALSE(editor.nextLine(line));
    editor.type("c");
    EXPECT_FALSE(editor.nextLine(line));
    editor.type("\r");
    EXPECT_TRUE(editor.nextLine(line));
    EXPECT_STREQ(line.text(), "abc");
    // A plain terminal gets no escape sequences: CR to erase, the echo, CR again.
    EXPECT_EQ(editor.output(), "\rabc\r");
}

TEST(acpCommandLine, InterruptDropsTheLine)
{
    // Ctrl-C discards "ab", redraws the prompt and starts a new line; the dropped text never
    // reaches history, so only "x" is counted.
    ScriptedCommandLine editor(false, "ab\x03");
    editor.setPrompt("$ ");
    editor.takeOutput();
    acpString line;
    EXPECT_FALSE(editor.nextLine(line));
    EXPECT_EQ(editor.takeOutput(), kErase + "$ ab" + kErase + "$ \n");
    editor.type("x\r");
    EXPECT_EQ(finished(editor), "x");
    EXPECT_EQ(editor.historyCount(), 1u);
}

TEST(acpCommandLine, KeepsAHistoryOfThirtyLines)
{
    // A line that repeats the one before it is stored once, so these three returns leave two
    // entries.
    ScriptedCommandLine editor(false, "one\rone\rtwo\r");
    EXPECT_EQ(finished(editor), "one");
    EXPECT_EQ(finished(editor), "one");
    EXPECT_EQ(finished(editor), "two");
    EXPECT_EQ(editor.historyCount(), 2u);

    // Up twice reaches the oldest, a third up rings, down comes back, down again empties.
    editor.type(kUp + kUp + kUp + kDown + "\r");
    EXPECT_EQ(finished(editor), "two");
    // Up then down comes back to an empty line, so only "z" is submitted.
    editor.type(kUp + kDown + "z\r");
    EXPECT_EQ(finished(editor), "z");
    // Browsing replaces a longer line with a shorter one: blanks over the rest and back.
    editor.type("long line" + kUp);
    acpString line;
    editor.takeOutput();
    EXPECT_FALSE(editor.nextLine(line));
    // "long line" is 9 columns and "z" is 1: back 9, write z, 8 blanks over the leftover columns,
    // then back 8 to sit after z.
    EXPECT_EQ(editor.takeOutput(), kErase + "long line" + ESC + "[9D" + "z" + "        " + ESC + "[8D");
    editor.type("\r");
    EXPECT_EQ(finished(editor), "z");

    // These 31 distinct lines overflow the 30-entry cap, pushing out every earlier entry and
    // line0.
    for (int i = 0; i < 31; ++i) {
        editor.type("line" + std::to_string(i) + "\r");
        EXPECT_EQ(finished(editor), "line" + std::to_string(i));
    }
    EXPECT_EQ(editor.historyCount(), 30u);
    // The oldest of the 31 went; up 30 times reaches line1 and the 31st up rings.
    std::string ups;
    for (int i = 0; i < 30; ++i) {
        ups += kUp;
    }
    editor.type(ups + "\r");
    EXPECT_EQ(finished(editor), "line1");
}

// Positive counts move right with C and negative ones left with D; a magnitude of 1 omits the
// number and 0 writes nothing, while the plain terminal never moves.
TEST(acpCommandLine, MovesTheCursorByAnyCount)
{
    struct Case {
        int n;
        std::string bytes;
    };
    const Case cases[] = {
        {0, ""},
        {1, ESC + "[C"},
        {-1, ESC + "[D"},
        {2, ESC + "[2C"},
        {-12, ESC + "[12D"},
        {99, ESC + "[99C"},
        // Lines wider than two digits of columns.
        {100, ESC + "[100C"},
        {-1234, ESC + "[1234D"},
        {-2147483647 - 1, ESC + "[2147483648D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ScriptedCommandLine editor(false);
        editor.moveCursor(c.n);
        EXPECT_EQ(editor.output(), c.bytes);
        EXPECT_EQ(editor.outputCount(), c.bytes.size());
        ScriptedCommandLine plain(true);
        plain.moveCursor(c.n);
        EXPECT_EQ(plain.output(), "");
    }
}

TEST(acpCommandLine, WritesColours)
{
    const std::string bytes[] = {ESC + "[0m", ESC + "[37m", ESC + "[33m", ESC + "[32m",
                                 ESC + "[31m", ESC + "[34m", ""};
    // The loop variable doubles as the array index, so this relies on eColorReset being zero and
    // the enumerators running in the array's order; eColorNone maps to nothing.
    for (int c = eColorReset; c <= eColorNone; ++c) {
        SCOPED_TRACE(c);
        ScriptedCommandLine editor(false);
        editor.color(static_cast<eColor>(c));
        EXPECT_EQ(editor.output(), bytes[c]);
        ScriptedCommandLine plain(true);
        plain.color(static_cast<eColor>(c));
        EXPECT_EQ(plain.output(), "");
        // Turning colour off suppresses the codes just as the plain terminal does.
        ScriptedCommandLine off(false);
        off.setColorEnabled(false);
        off.color(static_cast<eColor>(c));
        EXPECT_EQ(off.output(), "");
    }
}

// Unknown escape sequences, other control bytes, bytes above 0x7E and an empty stream all map to
// key 0.
TEST(acpCommandLine, TranslatesRawBytesToKeys)
{
    struct Case {
        std::string bytes;
        unsigned int key;
    };
    const Case cases[] = {
        {" ", ' '},
        {"~", '~'},
        {"\x03", acpCommandLine::kKeyInterrupt},
        {"\t", acpCommandLine::kKeyTab},
        {"\n", acpCommandLine::kKeyReturn},
        {"\r", acpCommandLine::kKeyReturn},
        {"\x7f", acpCommandLine::kKeyBackspace},
        {kUp, acpCommandLine::kKeyUp},
        {kDown, acpCommandLine::kKeyDown},
        {kRight, acpCommandLine::kKeyRight},
        {kLeft, acpCommandLine::kKeyLeft},
        {ESC + "[E", 0},
        {ESC + "OA", 0},
        {"\x01", 0},
        {"\x80", 0},
        {"\xff", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ScriptedCommandLine editor(false, c.bytes);
        EXPECT_EQ(editor.input(), c.key);
        // nextRawChar gives -1 once nothing is left, proving even unrecognised multi-byte
        // sequences are consumed whole.
        EXPECT_EQ(editor.nextRawChar(), -1) << "the whole sequence is consumed";
    }
}

TEST(acpCommandLine, RedrawsPromptLineAndMessages)
{
    ScriptedCommandLine editor(false, "abc" + kLeft);
    editor.setPrompt("> ");
    acpString line;
    EXPECT_FALSE(editor.nextLine(line));
    // Here the cursor sits after "ab" behind the 2-column prompt, at column 4.
    editor.takeOutput();

    // A longer prompt: back to the prompt's start, the prompt, the line, back to the cursor.
    editor.setPrompt(">>> ");
    EXPECT_EQ(editor.takeOutput(), ESC + "[4D>>> abc" + ESC + "[D");
    // A shorter one blanks the two columns it gave up.
    editor.setPrompt("$ ");
    EXPECT_EQ(editor.takeOutput(), ESC + "[6D$ abc  " + ESC + "[3D");
    // The same length rewrites only the prompt.
    editor.setPrompt("# ");
    // From column 4, back 4 to the start, write "# " reaching column 2, then forward 2 to return
    // to column 4.
    EXPECT_EQ(editor.takeOutput(), ESC + "[4D# " + ESC + "[2C");

    // A coloured message erases the line, prints in its colour with a newline, then switches to
    // the prompt colour (reset by default, green after setPromptColor) and redraws prompt and line
    // with the cursor put back; eColorNone writes the text alone with no redraw.
    editor.displayLine("news", eColorRed);
    EXPECT_EQ(editor.takeOutput(), kErase + ESC + "[31mnews\n" + ESC + "[0m# abc" + ESC + "[D");
    editor.setPromptColor(eColorGreen);
    editor.displayLine("more", eColorWhite);
    EXPECT_EQ(editor.takeOutput(), kErase + ESC + "[37mmore\n" + ESC + "[32m# abc" + ESC + "[D");
    editor.displayLine("as is", eColorNone);
    EXPECT_EQ(editor.takeOutput(), "as is");

    // The cursor is at line index 2, so it moves back 2 to the line's start, writes the new text
    // and ends after it, which is where "!" is appended.
    editor.setLine("longer text");
    EXPECT_EQ(editor.takeOutput(), ESC + "[2Dlonger text");
    editor.type("!\r");
    EXPECT_TRUE(editor.nextLine(line));
    EXPECT_STREQ(line.text(), "longer text!");
}

TEST(acpCommandLine, StorageFailuresThrow)
{
    {
        // Going by the inline comment, the first argument is how many allocations succeed before
        // one fails.
        FailAllocations fail(2, 1);  // the prompt and the "cursor" mutex are made, the line storage fails
        try {
            ScriptedCommandLine editor(false);
            FAIL() << "made without storage";
        } catch (acpException& e) {
            EXPECT_EQ(e.code, aErrMemory);
            EXPECT_STREQ(e.message, "allocating command line space");
        }
    }
    // Three characters outgrow the first storage, so the failure comes with "c"; the throw leaves
    // "ab" in place, which is why the result is "abd".
    ScriptedCommandLine editor(false, "abc");
    acpString line;
    try {
        FailAllocations fail(0, 1);
        editor.nextLine(line);
        FAIL() << "the third character needed more storage";
    } catch (acpException& e) {
        EXPECT_EQ(e.code, aErrMemory);
        EXPECT_STREQ(e.message, "allocating command line storage");
    }
    // The two characters typed before the failure are still there.
    editor.type("d\r");
    EXPECT_TRUE(editor.nextLine(line));
    EXPECT_STREQ(line.text(), "abd");
}

// Puts fd in place of one standard descriptor for the life of the object.
class Redirect {
public:
    // The original descriptor is duplicated before dup2 replaces it, so the destructor can put it
    // back and then close the copy.
    Redirect(int fd, int target) : m_target(target), m_saved(dup(target)) { dup2(fd, target); }
    ~Redirect()
    {
        dup2(m_saved, m_target);
        close(m_saved);
    }
    // Copying is deleted because two copies would both restore and close the same saved
    // descriptor.
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int m_target;
    int m_saved;
};

TEST(unix_acpCommandLine, RawKeysOnATerminalAndRestoresIt)
{
    testkit::RawPty pty = testkit::openRawPty("unix_acpCommandLine");
    struct termios cooked;
    ASSERT_EQ(tcgetattr(pty.slave, &cooked), 0);
    // The slave is forced into canonical, echoing, signal mode so the test can see the editor
    // switch it to raw and then restore it.
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &cooked), 0);

    std::string out;
    {
        Redirect in(pty.slave, STDIN_FILENO);
        testkit::PtyCapture capture(STDOUT_FILENO, testkit::PtyCapture::Sink::Terminal);
        {
            std::unique_ptr<acpCommandLine> editor(acpOSFactory::commandLine(false));
            ASSERT_NE(dynamic_cast<unix_acpCommandLine*>(editor.get()), nullptr);
            struct termios raw;
            ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
            EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
            // VMIN of 0 makes reads return at once, which is why nextLine with nothing typed comes
            // back false.
            EXPECT_EQ(raw.c_cc[VMIN], 0);

            acpString line;
            // Nothing typed: the read returns at once.
            EXPECT_FALSE(editor->nextLine(line));
            ASSERT_EQ(write(pty.master, "hi\r", 3), 3);
            bool done = false;
            // Polls up to 2000 times with 1 ms sleeps, about two seconds, for the pty to deliver
            // the bytes.
            for (int i = 0; i < 2000 && !done; ++i) {
                done = editor->nextLine(line);
                if (!done) {
                    usleep(1000);
                }
            }
            ASSERT_TRUE(done);
            EXPECT_STREQ(line.text(), "hi");
        }
        // The editor's scope has closed by now, so the captured output includes the erase its
        // destructor writes.
        out = capture.finish();
    }
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    // Once the editor is gone, the three mode flags must be back as they were set above.
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
    // The echo, the erase on return and the erase of the destructor.
    EXPECT_NE(out.find("hi"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 5), kErase);
    close(pty.master);
    close(pty.slave);
}

TEST(unix_acpCommandLine, WorksOverPipes)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A nonblocking read end lets the second nextLine find the pipe empty and return false instead
    // of waiting.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(write(fds[1], "ok\n", 3), 3);
    std::string out;
    {
        Redirect in(fds[0], STDIN_FILENO);
        testkit::PtyCapture capture(STDOUT_FILENO, testkit::PtyCapture::Sink::Pipe);
        {
            unix_acpCommandLine editor(true);
            acpString line;
            EXPECT_TRUE(editor.nextLine(line));
            EXPECT_STREQ(line.text(), "ok");
            EXPECT_FALSE(editor.nextLine(line));
        }
        out = capture.finish();
    }
    // Prompt (empty), echo, erase on return; the next call's prompt; the destructor's erase.
    EXPECT_EQ(out, "\rok\r\r\r");
    close(fds[0]);
    close(fds[1]);
}

TEST(unix_acpCommandLine, AFailedWriteThrows)
{
    // Every write to /dev/full fails for lack of space, so the bell's write comes up short and
    // throws aErrIO; /dev/null gives stdin immediate end of input.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    int devnull = open("/dev/null", O_RDONLY);
    {
        Redirect in(devnull, STDIN_FILENO);
        Redirect out(full, STDOUT_FILENO);
        unix_acpCommandLine editor(true);
        try {
            editor.bell();
            ADD_FAILURE() << "a write to a full device went through";
        } catch (acpException& e) {
            EXPECT_EQ(e.code, aErrIO);
            EXPECT_STREQ(e.message, "mismatched expected number of bytes written");
        }
    }
    close(full);
    close(devnull);
}

}  // namespace
