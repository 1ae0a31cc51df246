// The library's string: growth, appenders, editing, queries and its own formatter.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "ErrName.h"
#include "FailAllocations.h"
#include "acpException.h"
#include "acpString.h"

namespace {

using testkit::fw::FailAllocations;

// Runs f, which must throw acpException; returns what it threw.
template <class F>
acpException thrownBy(F f)
{
    // Returns a copy of the caught exception; if nothing is thrown, it records a failure and
    // returns an aErrNone exception, so the caller's code check fails as well.
    try {
        f();
    } catch (acpException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return acpException(aErrNone, "nothing thrown");
}

// Lets a test see the capacity, which only a subclass can.
class Probe : public acpString {
public:
    // Probe only exposes the protected capacity and buffer; it keeps acpString's constructors and
    // adds no state.
    Probe() = default;
    explicit Probe(const char* text) : acpString(text) {}
    size_t capacity() const { return mCapacity; }
    char* buffer() { return mBuffer; }
};

TEST(acpString, NewStringsKeep32SpareCharactersAndGrowOnlyWhenFull)
{
    // An empty string already allocates 32 characters of room.
    Probe empty;
    EXPECT_STREQ(empty.text(), "");
    EXPECT_EQ(empty.capacity(), 32u);

    // The capacity is the length plus 32 spare: 3 + 32 = 35.
    Probe s("abc");
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(s.capacity(), 35u);
    // 32 appends bring the length to exactly 35, which still fits.
    for (int i = 0; i < 32; ++i) {
        s += 'x';
    }
    EXPECT_EQ(s.capacity(), 35u);
    s += 'y';  // 36 characters do not fit 35: grows to twice 35, more than 36 + 32
    EXPECT_EQ(s.capacity(), 70u);
    EXPECT_EQ(s.length(), 36u);
    EXPECT_EQ(std::string(s.text()), "abc" + std::string(32, 'x') + "y");
    const std::string block(200, 'z');
    s += block.c_str();  // 236 characters: 236 + 32, more than twice 70
    EXPECT_EQ(s.capacity(), 268u);
    EXPECT_EQ(std::string(s.text()), "abc" + std::string(32, 'x') + "y" + block);

    // An integer constructs its decimal text, and a null text gives an empty string.
    EXPECT_STREQ(acpString(-17).text(), "-17");
    EXPECT_STREQ(acpString(static_cast<const char*>(nullptr)).text(), "");
}

TEST(acpString, ARunOfSingleAppendsGrowsTheBufferByDoubling)
{
    // With a fixed step, 4 Mi appends copied the text 131,072 times: most of a minute.
    constexpr size_t kAppends = 4 * 1024 * 1024;
    // Counts each change of capacity and flags any new capacity below twice the old one. Doubling
    // from 32 reaches 4 Mi after about 17 growths, so 20 is the bound.
    Probe s;
    size_t growths = 0;
    size_t shortGrowths = 0;  // to less than twice the capacity before
    size_t capacity = s.capacity();
    for (size_t i = 0; i < kAppends; i++) {
        s += static_cast<char>('a' + i % 26);
        if (s.capacity() != capacity) {
            shortGrowths += s.capacity() < 2 * capacity ? 1 : 0;
            capacity = s.capacity();
            growths++;
        }
    }
    EXPECT_EQ(shortGrowths, 0u);
    EXPECT_LE(growths, 20u);
    ASSERT_EQ(s.length(), kAppends);
    EXPECT_EQ(std::strlen(s.text()), kAppends);
    // A stride of 65537 samples about 64 positions spread over the whole text.
    for (size_t i = 0; i < kAppends; i += 65537) {
        EXPECT_EQ(s.text()[i], static_cast<char>('a' + i % 26)) << "at " << i;
    }
}

TEST(acpString, AssignmentCopiesAndANullTextChangesNothing)
{
    acpString s("first");
    const acpString longer("second, a longer text than the capacity of the first one allows");
    // longer exceeds the capacity of s, so this assignment has to grow s.
    s = longer;
    EXPECT_STREQ(s.text(), longer.text());
    s = "short";
    EXPECT_STREQ(s.text(), "short");
    EXPECT_EQ(s.length(), 5u);
    // A null text leaves the old text and its length as they were.
    s = static_cast<const char*>(nullptr);
    EXPECT_STREQ(s.text(), "short");
    char writable[] = "writable";
    // A non-const char array is assigned the same way as a const text.
    s = writable;
    EXPECT_STREQ(s.text(), "writable");
}

// Growth and assignment used to free the old buffer before copying from the argument, which
// may point into it.
TEST(acpString, AnArgumentInsideTheOwnTextSurvivesGrowthAndAssignment)
{
    const std::string start(31, 'a');
    acpString s(start.c_str());  // capacity 63
    s += s;                      // 62: fits
    EXPECT_EQ(std::string(s.text()), start + start);
    s += s;  // 124: grows while reading its own text
    EXPECT_EQ(std::string(s.text()), start + start + start + start);

    acpString t("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");  // 62, capacity 94
    t += t.text() + 10;  // 62 + 52 = 114: grows
    EXPECT_EQ(std::string(t.text()),
              "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");

    acpString u("hello world");
    // The source points 6 characters into u's own text; the result shows the source is read in
    // full before the buffer is overwritten.
    u = u.text() + 6;
    EXPECT_STREQ(u.text(), "world");

    acpString v("abc");
    // Assuming from itself keeps the text, and the string can still be appended to.
    v.assume(v);
    EXPECT_STREQ(v.text(), "abc");
    v += "d";
    EXPECT_STREQ(v.text(), "abcd");
}

// A failed allocation throws and leaves the old text: growth allocates before it frees.
TEST(acpString, AFailedGrowthKeepsTheOldText)
{
    // Appending 100 characters needs more room than "kept" has, so the append must allocate; the
    // block limits the failure to that allocation.
    acpString s("kept");
    const std::string big(100, 'b');
    {
        FailAllocations fail(0, 1);
        const acpException e = thrownBy([&] { s += big.c_str(); });
        EXPECT_EQ(e.code, aErrMemory);
        EXPECT_STREQ(e.message, "allocating a string");
    }
    EXPECT_STREQ(s.text(), "kept");
    {
        FailAllocations fail(0, 1);
        // Assignment of the large text fails the same way and leaves "kept".
        const acpException e = thrownBy([&] { s = big.c_str(); });
        EXPECT_EQ(e.code, aErrMemory);
    }
    EXPECT_STREQ(s.text(), "kept");
    s += "!";
    EXPECT_STREQ(s.text(), "kept!");

    FailAllocations fail(0, 1);
    // Even an empty string allocates its spare room, so its constructor throws aErrMemory too.
    EXPECT_EQ(thrownBy([] { acpString fresh; }).code, aErrMemory);
}

TEST(acpString, AssumeTakesTheBufferAndLeavesTheOtherEmptyButUsable)
{
    // assume takes over the buffer pointer itself: to.text() then equals from's former buffer, and
    // from is left empty with length 0.
    acpString from("moved text");
    const char* buffer = from.text();
    Probe to("old");
    to.assume(from);
    EXPECT_EQ(to.text(), buffer);
    EXPECT_EQ(to.length(), 10u);
    EXPECT_STREQ(from.text(), "");
    EXPECT_EQ(from.length(), 0u);
    // Every editor copes with the missing buffer.
    EXPECT_STREQ(from.truncate(""), "");
    EXPECT_STREQ(from.trim(), "");
    EXPECT_STREQ(from.substring(0, 3), "");
    EXPECT_STREQ(from.uppercase(), "");
    EXPECT_STREQ(from.replace("a", "b", false), "");
    // 0xFFFFFFFF is the not-found result of contains.
    EXPECT_EQ(from.contains("a", 0), 0xFFFFFFFFu);
    from += "again";
    EXPECT_STREQ(from.text(), "again");
    acpString emptied("x");
    acpString taker;
    taker.assume(emptied);
    // A string emptied by assume allocates again when assigned.
    emptied = "assigned";
    EXPECT_STREQ(emptied.text(), "assigned");
}

// ensure() used to keep a length above the new room, so the text ran past the buffer.
TEST(acpString, EnsureMakesRoomAndKeepsTheLengthWithinIt)
{
    // ensure(4) sizes the room to 4 + 32 = 36, below the 42 the string had. It sets the length to
    // 4 and a NUL at index 4, but does not keep the old text, so the caller fills the 4
    // characters.
    Probe s("0123456789");
    s.ensure(4);
    EXPECT_EQ(s.capacity(), 36u);
    EXPECT_EQ(s.length(), 4u);
    EXPECT_EQ(std::strlen(s.text()), 0u);  // the old text is gone, terminated within the room
    EXPECT_EQ(s.text()[4], '\0');
    std::memcpy(s.buffer(), "wxyz", 4);
    EXPECT_STREQ(s.text(), "wxyz");

    Probe longer("ab");
    // ensure(100) gives 100 + 32 = 132; the length 2 fits inside that room and is kept.
    longer.ensure(100);
    EXPECT_EQ(longer.capacity(), 132u);
    EXPECT_EQ(longer.length(), 2u);
}

TEST(acpString, NumberAppenders)
{
    acpString s;
    // Each numeric overload appends decimal text, but the unsigned char overload appends the
    // character itself, 'u', not its code.
    s += static_cast<short>(-5);
    s += ' ';
    s += static_cast<unsigned short>(65535);
    s += ' ';
    s += -7;
    s += ' ';
    s += 4000000000u;
    s += ' ';
    s += static_cast<unsigned char>('u');
    EXPECT_STREQ(s.text(), "-5 65535 -7 4000000000 u");

    // The scratch used to be 20 bytes: these overflowed it.
    acpString wide;
    // The widest long values need their full digits and the sign.
    wide += LONG_MIN;
    wide += ' ';
    wide += ULONG_MAX;
    EXPECT_EQ(std::string(wide.text()), std::to_string(LONG_MIN) + " " + std::to_string(ULONG_MAX));
    acpString huge;
    // The expected text is FLT_MAX's whole digits followed by ".0": the appender keeps every whole
    // digit and at least one decimal.
    huge += FLT_MAX;
    char expected[64];
    std::snprintf(expected, sizeof(expected), "%.4f", static_cast<double>(FLT_MAX));
    *std::strchr(expected, '.') = '\0';
    EXPECT_EQ(std::string(huge.text()), std::string(expected) + ".0");
}

TEST(acpString, FloatAppenderDropsTrailingZerosButKeepsOneDigit)
{
    const struct {
        float value;
        const char* text;
    } cases[] = {{1.5f, "1.5"}, {2.0f, "2.0"}, {0.125f, "0.125"}, {-3.25f, "-3.25"}, {10.0f, "10.0"}, {0.0001f, "0.0001"}};
    for (const auto& c : cases) {
        acpString s;
        s += c.value;
        EXPECT_STREQ(s.text(), c.text) << c.value;
    }
}

TEST(acpString, TrimCutAndKeep)
{
    // trim strips spaces, tabs, CRs and LFs from both ends; other control characters, such as
    // vertical tab and form feed, stay.
    acpString t(" \t\r\n a b \n\t ");
    EXPECT_STREQ(t.trim(), "a b");
    acpString onlyBlanks(" \t ");
    EXPECT_STREQ(onlyBlanks.trim(), "");
    acpString otherControls("\va\f");
    EXPECT_STREQ(otherControls.trim(), "\va\f");

    // On "a/b/c": trimTo drops up to and including the first '/' ("b/c"), or from the last '/' to
    // the end ("a/b"); keepTo keeps the text before the first '/' ("a") or after the last ("c").
    const struct {
        bool trim;
        bool fromEnd;
        const char* result;
    } cases[] = {
        {true, false, "b/c"},
        {true, true, "a/b"},
        {false, false, "a"},
        {false, true, "c"},
    };
    for (const auto& c : cases) {
        acpString s("a/b/c");
        EXPECT_STREQ(c.trim ? s.trimTo('/', c.fromEnd) : s.keepTo('/', c.fromEnd), c.result)
            << (c.trim ? "trimTo " : "keepTo ") << c.fromEnd;
        // Without the delimiter, every variant leaves the text unchanged.
        acpString none("abc");
        EXPECT_STREQ(c.trim ? none.trimTo('/', c.fromEnd) : none.keepTo('/', c.fromEnd), "abc");
        // The terminator is no occurrence of NUL.
        acpString nul("abc");
        EXPECT_STREQ(c.trim ? nul.trimTo('\0', c.fromEnd) : nul.keepTo('\0', c.fromEnd), "abc");
    }

    acpString name("archive.tar.gz");
    // After the first cut, ".gz" is no longer at the end, so the second call and a null argument
    // both leave "archive.tar".
    EXPECT_STREQ(name.truncate(".gz"), "archive.tar");
    EXPECT_STREQ(name.truncate(".gz"), "archive.tar");
    EXPECT_STREQ(name.truncate(nullptr), "archive.tar");
}

TEST(acpString, Substring)
{
    // A count of 0 always empties the text; a start at or past the length with a non-zero count
    // leaves the text whole; a count that runs past the end is clamped, so {3, 100} gives "def".
    const struct {
        unsigned long start;
        unsigned long count;
        const char* result;
    } cases[] = {
        {0, 3, "abc"},
        {2, 3, "cde"},
        {4, 2, "ef"},
        {0, 0, ""},
        {6, 0, ""},
        {6, 2, "abcdef"},  // a start at the end leaves the text
        {9, 2, "abcdef"},
        // The count used to run past the text; it is clamped to what is left.
        {3, 100, "def"},
        {1, ULONG_MAX, "bcdef"},
    };
    for (const auto& c : cases) {
        acpString s("abcdef");
        EXPECT_STREQ(s.substring(c.start, c.count), c.result) << c.start << "," << c.count;
        // The length is updated along with the text.
        EXPECT_EQ(s.length(), std::strlen(c.result));
    }
}

TEST(acpString, CaseChanges)
{
    // Only ASCII letters change case; the two high bytes stay as they are. capitalize raises the
    // first character and lowers the rest, so "1a" stays "1a".
    acpString s("MiXed 123 \xC4\xE4");
    EXPECT_STREQ(s.uppercase(), "MIXED 123 \xC4\xE4");
    EXPECT_STREQ(s.lowercase(), "mixed 123 \xC4\xE4");
    EXPECT_STREQ(s.capitalize(), "Mixed 123 \xC4\xE4");
    acpString digit("1a");
    EXPECT_STREQ(digit.capitalize(), "1a");
}

TEST(acpString, Replace)
{
    // firstOnly stops after the first match; a null replacement acts as empty; an empty or null
    // find text leaves the text unchanged.
    const struct {
        const char* text;
        const char* find;
        const char* with;
        bool firstOnly;
        const char* result;
    } cases[] = {
        {"aXa", "a", "aa", false, "aaXaa"},  // replacements are not searched again
        {"aXa", "a", "aa", true, "aaXa"},
        {"one two two", "two", "2", false, "one 2 2"},
        {"abc", "z", "y", false, "abc"},
        {"abcabc", "bc", "", false, "aa"},
        {"abc", "b", nullptr, false, "ac"},
        // An empty find text used to loop for ever.
        {"abc", "", "x", false, "abc"},
        {"abc", nullptr, "x", false, "abc"},
    };
    for (const auto& c : cases) {
        acpString s(c.text);
        EXPECT_STREQ(s.replace(c.find, c.with, c.firstOnly), c.result) << c.text << " " << (c.find ? c.find : "null");
    }

    // Arguments that point into the string's own text.
    acpString self("path/to/file");
    // text()+4 is "/to/file" and text()+7 is "/file", so "/to/file" is replaced by "/file", which
    // gives "path/file".
    EXPECT_STREQ(self.replace(self.text() + 4, self.text() + 7, false), "path/file");
}

TEST(acpString, BuildPathJoinsWithOneSlash)
{
    // At the join, one slash is dropped when both sides have one: "dir//" + "//file" keeps three
    // of the four. An empty base still gets a slash.
    const struct {
        const char* base;
        const char* tail;
        const char* result;
    } cases[] = {
        {"dir/", "/file", "dir/file"},
        {"dir", "file", "dir/file"},
        {"dir//", "//file", "dir///file"},
        {"", "file", "/file"},
        {"dir", "", "dir/"},
    };
    for (const auto& c : cases) {
        acpString s(c.base);
        EXPECT_STREQ(s.buildPath(acpString(c.tail)), c.result) << c.base << " + " << c.tail;
    }
    acpString self("a/");
    // Joining a string to itself reads the argument before it is changed.
    EXPECT_STREQ(self.buildPath(self), "a/a/");
}

TEST(acpString, Queries)
{
    const acpString s("hello world");
    // An empty prefix always matches; a null one never does, and neither does a prefix longer than
    // the text.
    EXPECT_TRUE(s.startsWith("hello"));
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_FALSE(s.startsWith("world"));
    EXPECT_FALSE(s.startsWith(nullptr));
    EXPECT_FALSE(s.startsWith("hello world and more"));
    EXPECT_TRUE(s.endsWith("world"));
    EXPECT_FALSE(s.endsWith("hello"));
    EXPECT_FALSE(s.endsWith(nullptr));

    // contains returns the index of the first match at or after start: "o" from 5 is found at 7.
    // An empty or null text, or a start past the end, gives 0xFFFFFFFF.
    EXPECT_EQ(s.contains("o", 0), 4u);
    EXPECT_EQ(s.contains("o", 5), 7u);
    EXPECT_EQ(s.contains("world", 11), 0xFFFFFFFFu);
    EXPECT_EQ(s.contains("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(s.contains(nullptr, 0), 0xFFFFFFFFu);
    // A start past the end used to read beyond the text.
    EXPECT_EQ(s.contains("o", 12), 0xFFFFFFFFu);
    EXPECT_EQ(s.contains("o", 0xFFFFFFF0u), 0xFFFFFFFFu);

    EXPECT_EQ(s.countChar('o'), 2u);
    EXPECT_EQ(s.countChar('z'), 0u);
}

TEST(acpString, CopyToBufferStaysWithinTheBuffer)
{
    const acpString s("abcdef");
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // The size counts the NUL, so size 4 copies "abc" plus the terminator.
    s.copyToBuffer(buffer, 4);
    EXPECT_STREQ(buffer, "abc");
    s.copyToBuffer(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "abcdef");
    // A size of 0 used to write a NUL before the buffer.
    std::memset(buffer, '#', sizeof(buffer));
    // A size of 0 writes nothing, and a null buffer is ignored.
    s.copyToBuffer(buffer + 1, 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(buffer[1], '#');
    s.copyToBuffer(nullptr, 10);
}

TEST(acpStringFormat, Integers)
{
    acpString s;
    EXPECT_STREQ(s.format("%05d", 42), "00042");
    // Zero padding fills the width before the sign: "-42" padded to 5 gives "00-42".
    EXPECT_STREQ(s.format("%05d", -42), "00-42");
    EXPECT_STREQ(s.format("%d|%u|%x|%X", INT_MIN, UINT_MAX, 0xBEEFu, 0xBEEFu), "-2147483648|4294967295|beef|BEEF");
    EXPECT_STREQ(s.format("%08X", 0x1Au), "0000001A");
    // A width shorter than the number does not cut it off.
    EXPECT_STREQ(s.format("%02u", 123u), "123");
    EXPECT_STREQ(s.format("%0d", 7), "7");
    // %c takes only the low byte, so 0x100 + 'k' prints 'k'.
    EXPECT_STREQ(s.format("%c%c", 'o', 0x100 + 'k'), "ok");
    EXPECT_STREQ(s.format("100%%"), "100%");
    EXPECT_STREQ(s.format("plain"), "plain");
    EXPECT_STREQ(s.format(""), "");
}

TEST(acpStringFormat, Texts)
{
    acpString s;
    EXPECT_STREQ(s.format("[%s]", "abc"), "[abc]");
    EXPECT_STREQ(s.format("[%s]", static_cast<const char*>(nullptr)), "[]");
    // %s accepts zero padding too, and a null text prints nothing.
    EXPECT_STREQ(s.format("%05s", "ab"), "000ab");
    // %q wraps the text in E'...', doubles single quotes and puts a backslash before dots and
    // backslashes.
    EXPECT_STREQ(s.format("%q", "it's a.b"), "E'it''s a\\.b'");
    EXPECT_STREQ(s.format("%q", "back\\slash"), "E'back\\\\slash'");
    EXPECT_STREQ(s.format("%q", static_cast<const char*>(nullptr)), "E''");
    // %r percent-encodes space, slash, double quote and plus with uppercase hex; %06r pads the
    // encoded "a%20b", 5 characters, to 6 with one zero.
    EXPECT_STREQ(s.format("%r", "a b/c"), "a%20b%2Fc");
    EXPECT_STREQ(s.format("%r", "\"1+1\""), "%221%2B1%22");
    EXPECT_STREQ(s.format("%r", static_cast<const char*>(nullptr)), "");
    EXPECT_STREQ(s.format("%06r", "a b"), "0a%20b");

    // The previous text may be an argument.
    acpString t("old");
    // Both arguments point into the old text, which must be read before it is replaced.
    EXPECT_STREQ(t.format("%s and %s", t.text(), t.text()), "old and old");
}

TEST(acpStringFormat, FloatsAreCutNotRounded)
{
    // Decimals are cut: 2.999 gives 2.99. %f and %.0f both give six decimals, a width is ignored,
    // and NaN and infinities print as nan and inf.
    const struct {
        const char* format;
        double value;
        const char* result;
    } cases[] = {
        {"%.2f", 3.14159, "3.14"},
        {"%.2f", 2.999, "2.99"},
        {"%f", 1.5, "1.500000"},
        {"%.0f", 1.5, "1.500000"},
        {"%.3f", -0.25, "-0.250"},
        {"%012.1f", 7.25, "7.2"},  // the width is ignored
        // Beyond 32 bits the whole digits of the truncated value.
        {"%.1f", 5e9, "5000000000.0"},
        {"%.1f", -1e20, "-100000000000000000000.0"},
        {"%.2f", NAN, "nan"},
        {"%.2f", INFINITY, "inf"},
        {"%.2f", -INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        acpString s;
        EXPECT_STREQ(s.format(c.format, c.value), c.result) << c.format << " " << c.value;
    }
}

TEST(acpStringFormat, ABadConversionThrowsAndKeepsTheOldText)
{
    // Each of these is refused: a width without the 0 flag, an unknown conversion, a trailing %,
    // flags or a precision with no conversion, and widths or precisions that are too large.
    const char* const bad[] = {"%8d", "%y", "abc%", "%05", "%.2", "%010000d", "%.10000f", "%0.99999d"};
    for (const char* format : bad) {
        acpString s("old");
        const acpException e = thrownBy([&] { s.format(format, 1, 2); });
        EXPECT_EQ(e.code, aErrParam) << format;
        EXPECT_STREQ(e.message, "illegal formating type") << format;
        EXPECT_STREQ(s.text(), "old") << format;
    }
    acpString s;
    // A zero-padded width of 9999 is accepted, while 10000 is refused above.
    EXPECT_EQ(std::strlen(s.format("%09999d", 1)), 9999u);
}

TEST(acpStringFormat, Currency)
{
    // The symbol comes before the sign ("$-0.50"), thousands are grouped with commas, and cents
    // are rounded half to even: 0.125 gives 0.12 and 0.375 gives 0.38, while 0.126 rounds up to
    // 0.13.
    const struct {
        double value;
        const char* symbol;
        const char* result;
    } cases[] = {
        {1234567.891, "$", "$1,234,567.89"},
        {-0.5, "$", "$-0.50"},
        {0.0, "$", "$0.00"},
        {999.0, "", "999.00"},
        {1000.0, "EUR ", "EUR 1,000.00"},
        {123456.0, "$", "$123,456.00"},
        {-98765.4, "$", "$-98,765.40"},
        {12.34, nullptr, "12.34"},
        // Half cents go to the even cent.
        {0.125, "$", "$0.12"},
        {0.375, "$", "$0.38"},
        {-0.125, "$", "$-0.12"},
        {0.126, "$", "$0.13"},
        // A cent rounded up to 100 carries into the whole part.
        {0.999, "$", "$1.00"},
        {-1.999, "$", "$-2.00"},
        {999.996, "$", "$1,000.00"},
        // Beyond 32 bits, every digit of the whole part.
        {5e9, "$", "$5,000,000,000.00"},
        {NAN, "$", "$nan"},
        {-INFINITY, "$", "$-inf"},
    };
    for (const auto& c : cases) {
        acpString s("old");
        // A null symbol prints no prefix.
        EXPECT_STREQ(s.formatCurrency(c.value, c.symbol), c.result) << c.value;
    }
}

}  // namespace
