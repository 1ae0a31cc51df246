// The command line as the program reads it: what each option sets, what is dropped, and
// which arguments fail the parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Argv.h"
#include "BuildPath.h"
#include "Log.h"
#include "OutputCapture.h"
#include "Parameters.h"
#include "ServerDefaults.h"
#include "UpdaterDisplayInterface.h"

namespace {

// Records messages instead of printing them.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    // The I: and E: prefixes keep the kind of each message, so tests can compare whole lists.
    void info_message(const char* text) override { lines.push_back(std::string("I:") + text); }
    void error_message(const char* text) override { lines.push_back(std::string("E:") + text); }
    std::vector<std::string> lines;
};

// Holds the return of _get_params, the filled Parameters, and the display messages in order.
struct Parsed {
    int result;
    Parameters params;
    std::vector<std::string> messages;
};

// An absolute path is prepended as argv[0]. The mask is zeroed before and after, so a mask set by
// one case cannot turn on logging for another.
Parsed parse(std::vector<std::string> words)
{
    Log::package_bitmask = 0;
    words.insert(words.begin(), "/usr/local/bin/Updater");
    testkit::Argv argv(words);
    RecordingDisplay display;
    Parsed p{};
    p.result = _get_params(display, argv.argc(), argv.argv(), &p.params);
    p.messages = display.lines;
    Log::package_bitmask = 0;
    return p;
}

TEST(Parameters, DefaultsBeforeAnyOption)
{
    const Parsed p = parse({});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Bits(), 0u);
    // Transport 1 is also what "-t USB2" gives.
    EXPECT_EQ(p.params.transport, 1);
    EXPECT_EQ(p.params.baudRate, 115200);
    EXPECT_EQ(p.params.url, kDefaultUpdateServerURL);
    EXPECT_EQ(p.params.url, "http://update.quorvane.com/cgi/u");
    EXPECT_EQ(p.params.logFileName, "Updater.log");
    EXPECT_EQ(p.params.programName, "Updater");
    EXPECT_TRUE(p.params.build.empty());
    EXPECT_TRUE(p.messages.empty());
}

TEST(Parameters, CommandsSetTheirBits)
{
    // Each command option sets one bit, and several options combine: 0x08 | 0x02 | 0x01 = 0x0B.
    // -OVERRIDE sets no command bit. Every help spelling sets 0x80000000, and "--" matches as an
    // abbreviation of --help.
    struct Case {
        std::vector<std::string> words;
        uint32_t bits;
    } cases[] = {
        {{"-B"}, 0x04}, {{"-D"}, 0x01}, {{"-G"}, 0x08}, {{"-I"}, 0x10}, {{"-U"}, 0x02},
        {{"-N"}, 0x40}, {{"-C"}, 0x20}, {{"-Z", "anything"}, 0x80}, {{"-G", "-U", "-D"}, 0x0B},
        {{"-OVERRIDE"}, 0}, {{"-h"}, 0x80000000}, {{"-H"}, 0x80000000}, {{"--help"}, 0x80000000},
        {{"--"}, 0x80000000}, // abbreviates --help
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.params.commands.Bits(), c.bits) << c.words[0];
        EXPECT_EQ(p.result, 0) << c.words[0];
    }
}

TEST(Parameters, ParameterValues)
{
    // Every option is given a valid value. -d and -r read hex with an optional 0x prefix, and
    // "TCPIP" gives transport 2.
    const Parsed p = parse({"-d", "40F5849A", "-r", "0xd272031d", "-t", "TCPIP", "-s", "/dev/ttyS1", "-o", "9600",
                            "-f", "fw.bird", "-b", "99528558", "-i", "/tmp/x", "-u", "http://h/cgi", "-l", "msg",
                            "-k", "log.txt", "-e", "1", "-n", "-OVER"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.serialNumber, 0x40F5849Au);
    EXPECT_EQ(p.params.routerSerialNumber, 0xD272031Du);
    EXPECT_EQ(p.params.transport, 2);
    EXPECT_TRUE(p.params.transportGiven);
    EXPECT_EQ(p.params.serialPort, "/dev/ttyS1");
    EXPECT_EQ(p.params.baudRate, 9600);
    EXPECT_EQ(p.params.birdFile, "fw.bird");
    EXPECT_EQ(p.params.build, "99528558");
    EXPECT_EQ(p.params.storageDirectory, "/tmp/x");
    EXPECT_EQ(p.params.url, "http://h/cgi");
    EXPECT_EQ(p.params.historyMessage, "msg");
    EXPECT_EQ(p.params.logFileName, "log.txt");
    EXPECT_TRUE(p.params.echo);
    EXPECT_TRUE(p.params.nFlag);
    EXPECT_TRUE(p.params.override);
}

TEST(Parameters, ArgumentConversions)
{
    // A -d value with leading zeros is accepted as long as it fits in 32 bits. -b is stored as
    // normalised decimal text, so 007 becomes "7". -o accepts values up to INT32_MAX. Transport
    // names are matched by prefix: three characters for USB and TCP, seven for RECOVER, so
    // RECOVERY gives 255.
    struct Case {
        std::vector<std::string> words;
        uint32_t serial;
        std::string build;
        int32_t transport;
        int32_t baud;
    } cases[] = {
        {{"-d", "FFFFFFFF"}, 0xFFFFFFFF, "", 1, 115200},
        {{"-d", "000000040F5849A"}, 0x40F5849A, "", 1, 115200}, // leading zeros still fit
        {{"-d", "0X1234"}, 0x1234, "", 1, 115200},
        {{"-d=40F5849A"}, 0x40F5849A, "", 1, 115200}, // inline argument
        {{"-b", "007"}, 0, "7", 1, 115200},
        {{"-b", "0"}, 0, "0", 1, 115200}, // typed as 0: the latest build
        {{"-b", "4294967295"}, 0, "4294967295", 1, 115200},
        {{"-o", "2147483647"}, 0, "", 1, 2147483647},
        {{"-t", "USB2"}, 0, "", 1, 115200},       // first three characters decide
        {{"-t", "TCPX"}, 0, "", 2, 115200},
        {{"-t", "RECOVERY"}, 0, "", 255, 115200}, // first seven characters decide
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.words);
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.params.serialNumber, c.serial);
        EXPECT_EQ(p.params.build, c.build);
        EXPECT_EQ(p.params.transport, c.transport);
        EXPECT_EQ(p.params.baudRate, c.baud);
    }
}

TEST(Parameters, InvalidArgumentsFailWithTheirMessage)
{
    // Each bad value gives result 1 and exactly one E: message. The message shows the text after
    // any 0x prefix, so "0x" shows [] and 0x1FFFFFFFF shows [1FFFFFFFF]. Values above 32 bits are
    // refused, and transport names are case-sensitive.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"-d", "0x0"}, "E:Invalid serial number obtained from argument [0]"},
        {{"-d", "xyz"}, "E:Invalid serial number obtained from argument [xyz]"},
        {{"-d", "12 34"}, "E:Invalid serial number obtained from argument [12 34]"},
        {{"-d", "0x"}, "E:Invalid serial number obtained from argument []"},
        {{"-r", "0"}, "E:Invalid router serial number obtained from argument [0]"},
        // past 32 bits: cutting it would name another device
        {{"-d", "140F5849A"}, "E:Invalid serial number obtained from argument [140F5849A]"},
        {{"-r", "0x1FFFFFFFF"}, "E:Invalid router serial number obtained from argument [1FFFFFFFF]"},
        {{"-b", "abc"}, "E:Invalid build number obtained from argument [abc]"},
        {{"-b", "5001x"}, "E:Invalid build number obtained from argument [5001x]"},
        {{"-b", "4294967296"}, "E:Invalid build number obtained from argument [4294967296]"},
        {{"-o", "fast"}, "E:Invalid baud rate obtained from argument [fast]"},
        {{"-o", "2147483648"}, "E:Invalid baud rate obtained from argument [2147483648]"},
        {{"-t", "tcp"}, "E:Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER"},
        {{"-t", "US"}, "E:Invalid transport type:[US]\nMust be one of the following: USB, TCPIP, RECOVER"},
        {{"-Y"}, "E:Unhandled command: [-Y]"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.result, 1) << c.message;
        EXPECT_EQ(p.messages, std::vector<std::string>{c.message});
    }
    // A refused transport leaves the field at 0, not at the default of 1.
    EXPECT_EQ(parse({"-t", "tcp"}).params.transport, 0);
}

TEST(Parameters, AFailureDoesNotStopTheParse)
{
    // The parse goes on after an error: both failures are reported, and the later -D and -b are
    // still applied.
    const Parsed p = parse({"-d", "0", "-t", "bad", "-D", "-b", "5"});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.messages.size(), 2u);
    EXPECT_TRUE(p.params.commands.IsSet(CommandsClass::DISCOVER));
    EXPECT_EQ(p.params.build, "5");
}

TEST(Parameters, UnmatchedOptionsAreDroppedSilently)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-Q"},                 // unknown
        {"-d40F5849A"},         // value glued to the option
        {"-"},                  // ambiguous
        {"-D=1"},               // argument to an option that takes none
        {"data", "more-data"},  // not options at all
        {"---help"},            // hyphen count differs
    };
    // No message appears and no value is set, and the result stays 0.
    for (const auto& words : cases) {
        const Parsed p = parse(words);
        EXPECT_EQ(p.result, 0) << words[0];
        EXPECT_EQ(p.params.commands.Bits(), 0u) << words[0];
        EXPECT_EQ(p.params.serialNumber, 0u) << words[0];
        EXPECT_TRUE(p.messages.empty()) << words[0];
    }
}

TEST(Parameters, HyphenLedArgumentIsReadAsTheNextOption)
{
    // A word starting with '-' is not taken as a value, so -d reports a missing value while -D is
    // still parsed as a command.
    const Parsed p = parse({"-d", "-D"});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.messages, std::vector<std::string>{"E:Missing value for option [-d]"});
    EXPECT_EQ(p.params.serialNumber, 0u);
    EXPECT_TRUE(p.params.commands.IsSet(CommandsClass::DISCOVER));
}

// Left unread, an option without its value would keep its default: no -f or -b flashes the
// latest build. Every option of the table that takes a value is refused without one.
TEST(Parameters, AnOptionWithoutItsValueFailsTheParse)
{
    // The loop walks _g_rgOptions up to the row whose nId is -1, and tests every SO_REQ_SEP row
    // against each layout. The count must be above zero, so an option table with no value options
    // cannot pass the test vacuously.
    int valueOptions = 0;
    for (const CSimpleOpt::SOption* row = _g_rgOptions; row->nId != -1; ++row) {
        if (row->nArgType != SO_REQ_SEP) {
            continue;
        }
        ++valueOptions;
        const std::string option = row->pszArg;
        const std::string missing = "E:Missing value for option [" + option + "]";
        const std::vector<std::vector<std::string>> cases = {
            {"-U", "-d", "40F5849A", option},          // last on the line
            {option, "-custom.bird", "-U"},            // a hyphen-led word is no value
            {option, "-4000"},
            {option, ""},                              // an empty value is none either
            {option + "=", "-U"},
            // help after the failure: the line is still wrong ("--" abbreviates --help)
            {"-U", "-d", "40F5849A", option, "--"},
            {option, "--help"},
            {option, "-h", "-X", "1"},
        };
        for (const auto& words : cases) {
            std::string name;
            for (const auto& w : words) {
                // Brackets make empty words visible in the trace.
                name += "[" + w + "]";
            }
            SCOPED_TRACE(name);
            const Parsed p = parse(words);
            EXPECT_EQ(p.result, 1);
            EXPECT_EQ(p.messages, std::vector<std::string>{missing});
        }
    }
    EXPECT_GT(valueOptions, 0);

    // A value that really begins with '-' is given inline.
    Parsed p = parse({"-U", "-d", "40F5849A", "-f=./-custom.bird"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.messages.empty());
    EXPECT_EQ(p.params.birdFile, "./-custom.bird");
    p = parse({"-l=-note-", "-k=-log"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.historyMessage, "-note-");
    EXPECT_EQ(p.params.logFileName, "-log");
}

TEST(Parameters, HelpEndsTheParseAtOnce)
{
    // Help stops the parse on the spot: neither "-d 0" nor "-X" after it is examined, but the
    // earlier -t error still makes the result 1. When -X comes before -h, it is read.
    Parsed p = parse({"-t", "bad", "-h", "-d", "0", "-X", "1"});
    EXPECT_EQ(p.result, 1); // the earlier failure still fails the run
    EXPECT_TRUE(p.params.helpGiven);
    EXPECT_FALSE(p.params.logMaskGiven); // -X after help is never read
    EXPECT_EQ(p.messages.size(), 1u);    // only the -t error; -d 0 is never examined

    p = parse({"-X", "1", "-h"});
    EXPECT_TRUE(p.params.logMaskGiven);
    EXPECT_EQ(p.params.logMask, 1u);
}

TEST(Parameters, LogMask)
{
    // -X takes decimal, or hex with 0x or 0X, and keeps the low 32 bits, so 0x100000001 gives 1.
    // With trailing text, logMask keeps the leading number (12, or 0 for "0xZ"), the mask is not
    // activated, and the message names the unread characters.
    struct Case {
        std::string arg;
        uint32_t mask;
        bool activated;
        std::string message;
    } cases[] = {
        {"0x10000", 0x10000, true, ""},
        {"0X1F", 0x1F, true, ""},
        {"65536", 0x10000, true, ""},
        {"0x100000001", 1, true, ""}, // low 32 bits
        {"12abc", 12, false, "E:Invalid format for \"-X\" parameter, unprocessed characters [abc]"},
        {"0xZ", 0, false, "E:Invalid format for \"-X\" parameter, unprocessed characters [xZ]"},
    };
    for (const Case& c : cases) {
        Log::package_bitmask = 0;
        testkit::Argv argv({"Updater", "-X", c.arg});
        RecordingDisplay display;
        Parameters params;
        // An activated mask prints log lines about the parameters, and this capture keeps them out
        // of the test output.
        testkit::OutputCapture quiet; // the parameter log lines of an activated mask
        EXPECT_EQ(_get_params(display, argv.argc(), argv.argv(), &params), 0);
        quiet.stop();
        EXPECT_EQ(params.logMask, c.mask) << c.arg;
        EXPECT_TRUE(params.logMaskGiven);
        EXPECT_EQ(Log::package_bitmask, c.activated ? c.mask : 0u) << c.arg;
        EXPECT_EQ(display.lines, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    }
    Log::package_bitmask = 0;
}

TEST(Parameters, TheLoggedCommandLineNeverShowsAPassword)
{
    Log::package_bitmask = 0;
    Log::SetOutput(stderr);
    // The password part of each -u value is masked in the logged command line, for both the
    // separate and the inline form. The last -u given sets params.url.
    testkit::Argv argv({"Updater", "-X", "0x10000", "-u", "http://user:secret@h/cgi/u", "-u=http://me:pw@h/u"});
    RecordingDisplay display;
    Parameters params;
    testkit::OutputCapture capture;
    EXPECT_EQ(_get_params(display, argv.argc(), argv.argv(), &params), 0);
    const std::string log = capture.out();
    Log::package_bitmask = 0;
    EXPECT_EQ(params.url, "http://me:pw@h/u"); // the request still uses the URL as given
    EXPECT_NE(log.find("\t[http://user:***@h/cgi/u]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\t[-u=http://me:***@h/u]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find(":pw@"), std::string::npos) << log;
}

TEST(Parameters, ProgramNameIsTheLastPathComponent)
{
    // The name is taken after the last '/' or '\\'. A null argv[0], or an argc of 0, gives
    // "Updater".
    struct Case {
        const char* argv0;
        std::string name;
    } cases[] = {
        {"/opt/q/bin/Updater", "Updater"}, {"C:\\tools\\Upd.exe", "Upd.exe"}, {"tool", "tool"}, {nullptr, "Updater"},
    };
    for (const Case& c : cases) {
        char* argv[] = {const_cast<char*>(c.argv0), nullptr};
        RecordingDisplay display;
        Parameters params;
        _get_params(display, 1, argv, &params);
        EXPECT_EQ(params.programName, c.name);
    }
    RecordingDisplay display;
    Parameters params;
    EXPECT_EQ(_get_params(display, 0, nullptr, &params), 0);
    EXPECT_EQ(params.programName, "Updater");
}

TEST(Parameters, WholeTextConversions)
{
    // _get_hex_arg needs the whole text to be hex digits, with no 0x prefix and no sign, and it
    // returns 0 when the end pointer is null or the value overflows. _get_int_arg reads decimal up
    // to 4294967295 and refuses '+', a leading space, or a trailing letter.
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg("40f5849A", &end), 0x40F5849Au);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(_get_hex_arg("40F5849A", nullptr), 0u);
    EXPECT_EQ(_get_hex_arg("0x12", &end), 0u);
    EXPECT_EQ(_get_hex_arg("", &end), 0u);
    EXPECT_EQ(_get_hex_arg("-1", &end), 0u);
    EXPECT_EQ(_get_int_arg("4294967297", &end), 0u); // past 32 bits
    EXPECT_EQ(_get_int_arg("4294967295", &end), 4294967295u);
    EXPECT_EQ(_get_hex_arg(std::string(100000, '9').c_str(), &end), 0u);
    EXPECT_EQ(_get_int_arg("12a", &end), 0u);
    EXPECT_EQ(_get_int_arg("+5", &end), 0u);
    EXPECT_EQ(_get_int_arg(" 5", &end), 0u);
}

TEST(BuildPathTest, JoinsWithoutCollapsing)
{
    // The parts end with a nullptr and are joined with one '/' between each pair. Slashes already
    // present are kept, so "a/" and "/b" give "a///b", and an empty first part gives a leading
    // '/'.
    EXPECT_EQ(BuildPath("a", nullptr), "a");
    EXPECT_EQ(BuildPath("a", "b", nullptr), "a/b");
    EXPECT_EQ(BuildPath("/home/u", ".quorvane", "updater", nullptr), "/home/u/.quorvane/updater");
    EXPECT_EQ(BuildPath("a/", "/b", nullptr), "a///b");
    EXPECT_EQ(BuildPath("", "b", nullptr), "/b");
}

} // namespace
