/*
 * Turns the program's argv into a Parameters record. _get_params resets the record to its
 * defaults, then walks the options CSimpleOpt matches against _g_rgOptions and sends each match,
 * by its kind, to applyCommand or applyParameter; both switch on the option's second character.
 * Help returns at once. A missing or empty value, or an argument a row handler refuses, marks the
 * parse failed but lets it go on, so each bad option gets its own message. Numeric arguments pass
 * through convertWhole, which yields 0 for text that is not wholly a number of its base or does
 * not fit 32 bits.
 */
#include "Parameters.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "ServerDefaults.h"
#include "ShownURL.h"
#include "Usage.h"

namespace {

// The ids CSimpleOpt reports for each table row; _get_params switches on them, while the row
// handlers tell options apart by their text.
enum OptionKind { kHelp = 0, kCommand = 1, kParameter = 2 };

using Display = UpdaterDisplayInterface;

// Whole-text conversion: a character outside the alphabet, or a value past 32 bits, makes
// the value 0. Cutting an over-long serial to its low bits would name another device.
uint32_t convertWhole(const char* text, char** end, const char* alphabet, int base)
{
    if (end == nullptr || text == nullptr) {
        return 0;
    }
    // strspn finds the first character outside the alphabet, and unless that is the terminator the
    // text is refused. Signs and spaces fall outside every alphabet, so "-1" or " 5" give 0 rather
    // than what strtoull would make of them. An empty text passes this test but still converts to
    // 0.
    if (text[std::strspn(text, alphabet)] != '\0') {
        return 0;
    }
    // errno is cleared first because strtoull only sets it on failure; a stale ERANGE left by an
    // earlier call would otherwise refuse a good value.
    errno = 0;
    const unsigned long long value = std::strtoull(text, end, base);
    // Example: "4294967296" converts but exceeds UINT32_MAX and gives 0; in hex, "FFFFFFFF" is the
    // largest value accepted.
    if (errno == ERANGE || value > UINT32_MAX) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

// True when text is a whole decimal number (at least one digit) that fits 32 bits. Unlike
// _get_int_arg it tells "0" apart from text that is no number.
bool isWholeDecimal(const char* text)
{
    // The empty case is tested first because strspn of "" is 0 and text[0] is then the terminator,
    // which would pass the digit test. Leading zeros are accepted: "007" counts as whole.
    if (text[0] == '\0' || text[std::strspn(text, "0123456789")] != '\0') {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    return errno != ERANGE && value <= UINT32_MAX;
}

// The hex alphabet of _get_hex_arg has no 'x', so "0x1A" would convert to 0 unless the prefix is
// stripped here first.
const char* skipHexPrefix(const char* text, const char* note)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(Log::DEBUG_Updater, "%s", note);
        return text + 2;
    }
    return text;
}

// Returns what follows the last slash or backslash of argv[0], so both path styles work:
// "/opt/bin/updater" gives "updater". Falls back to kProgramName when argv gives no name.
std::string programNameOf(int argc, char* argv[])
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        return kProgramName;
    }
    const char* name = argv[0];
    for (const char* p = argv[0]; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

// One parameter row; returns false when its argument is invalid.
bool applyParameter(Display& display, const char* text, char* arg, Parameters* p)
{
    // Receives where a conversion stopped. Only the -X branch reads it; the other branches pass it
    // because convertWhole returns 0 when it is null.
    char* end = nullptr;
    switch (text[1]) {
    case 'n':
        p->nFlag = true;
        return true;
    case 'X': {
        // The base follows the prefix, so "0x10" and "16" both give 16, while "0x1G" leaves "G"
        // unparsed and is reported below.
        const bool hex = arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X');
        p->logMask = static_cast<uint32_t>(std::strtoul(arg, &end, hex ? 16 : 10));
        p->logMaskGiven = true;
        // Leftover characters only produce a message: the row still returns true. The package mask
        // is activated only when the whole text parsed.
        if (*end != '\0') {
            display.message(Display::Error, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                            text, end);
        } else {
            Log::ActivatePackage(p->logMask);
        }
        return true;
    }
    case 'Z':
        p->commands.Set(CommandsClass::ZAP);
        return true;
    case 'i':
        p->storageDirectory = arg;
        return true;
    case 'b':
        // A mistyped build must never turn into "the latest build".
        if (!isWholeDecimal(arg)) {
            display.message(Display::Error, "Invalid build number obtained from argument [%s]", arg);
            return false;
        }
        // The text has already passed isWholeDecimal, so this conversion cannot fail. Storing it
        // through to_string normalises it: "0042" becomes "42".
        p->build = std::to_string(_get_int_arg(arg, &end));
        return true;
    case 'd':
    case 'r': {
        const bool device = text[1] == 'd';
        // The message shows the text after the prefix is stripped, so "0xZZ" is reported as [ZZ].
        const char* digits = skipHexPrefix(arg, device ? "Discarding '0x' serial number prefix\n"
                                                       : "Discarding '0x' router serial number prefix\n");
        const uint32_t serial = _get_hex_arg(digits, &end);
        // 0 is also the failure value of _get_hex_arg, so a serial of 0 is refused along with
        // malformed text.
        if (serial == 0) {
            display.message(Display::Error,
                            device ? "Invalid serial number obtained from argument [%s]"
                                   : "Invalid router serial number obtained from argument [%s]",
                            digits);
            return false;
        }
        (device ? p->serialNumber : p->routerSerialNumber) = serial;
        return true;
    }
    case 't':
        p->transportGiven = true;
        // Only the leading letters are compared, case-sensitively, so "TCPIP" (as the message
        // asks) and plain "TCP" both match.
        if (std::strncmp(arg, "USB", 3) == 0) {
            p->transport = kTransportUSB;
        } else if (std::strncmp(arg, "TCP", 3) == 0) {
            p->transport = kTransportTCPIP;
        } else if (std::strncmp(arg, "RECOVER", 7) == 0) {
            p->transport = kTransportRecover;
        } else {
            display.message(Display::Error,
                            "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", arg);
            // transportGiven stays true for a bad value and transport becomes kTransportInvalid,
            // so the USB default does not silently take over.
            p->transport = kTransportInvalid;
            return false;
        }
        return true;
    case 'f':
        p->birdFile = arg;
        return true;
    case 's':
        p->serialPort = arg;
        return true;
    case 'o': {
        // Bad text also gives 0 here, so isWholeDecimal decides validity. The INT32_MAX bound
        // keeps the value positive once stored as int32_t: "3000000000" is refused.
        const uint32_t rate = _get_int_arg(arg, &end);
        if (!isWholeDecimal(arg) || rate > static_cast<uint32_t>(INT32_MAX)) {
            display.message(Display::Error, "Invalid baud rate obtained from argument [%s]", arg);
            return false;
        }
        p->baudRate = static_cast<int32_t>(rate);
        return true;
    }
    case 'e':
        p->echo = true;
        return true;
    case 'l':
        p->historyMessage = arg;
        return true;
    case 'k':
        p->logFileName = arg;
        return true;
    case 'u':
        p->url = arg;
        return true;
    default:
        return true;
    }
}

// One command row; returns false for a command this program refuses.
bool applyCommand(Display& display, const char* text, Parameters* p)
{
    switch (text[1]) {
    case 'B': p->commands.Set(CommandsClass::LIST_BUILDS); break;
    case 'D': p->commands.Set(CommandsClass::DISCOVER); break;
    case 'G': p->commands.Set(CommandsClass::GET_BUILD); break;
    case 'I': p->commands.Set(CommandsClass::INFO); break;
    case 'U': p->commands.Set(CommandsClass::UPDATE); break;
    // -OVERRIDE reaches this switch as 'O' and sets a flag rather than a command bit; the other
    // letters OR their bit in, so repeats and combinations do no harm.
    case 'O': p->override = true; break;
    case 'N': p->commands.Set(CommandsClass::FINGERPRINT); break;
    case 'C': p->commands.Set(CommandsClass::CHECK); break;
    // -Y is matched by the table only so that it can be refused with a message that fails the
    // parse, rather than being dropped silently like an unknown option.
    case 'Y':
        display.message(Display::Error, "Unhandled command: [%s]", text);
        return false;
    default: break;
    }
    return true;
}

} // namespace

// SO_NONE rows take no value and SO_REQ_SEP rows need one. The kind in each row routes the match
// in _get_params.
const CSimpleOpt::SOption _g_rgOptions[] = {
    {kCommand, "-B", SO_NONE},
    {kCommand, "-D", SO_NONE},
    {kCommand, "-G", SO_NONE},
    {kCommand, "-I", SO_NONE},
    {kCommand, "-U", SO_NONE},
    {kCommand, "-OVERRIDE", SO_NONE},
    {kCommand, "-N", SO_NONE},
    {kCommand, "-Y", SO_NONE},
    {kCommand, "-C", SO_NONE},
    {kHelp, "-h", SO_NONE},
    {kHelp, "-H", SO_NONE},
    {kParameter, "-n", SO_NONE},
    {kParameter, "-X", SO_REQ_SEP},
    {kParameter, "-Z", SO_REQ_SEP},
    {kParameter, "-i", SO_REQ_SEP},
    {kParameter, "-b", SO_REQ_SEP},
    {kParameter, "-d", SO_REQ_SEP},
    {kParameter, "-t", SO_REQ_SEP},
    {kParameter, "-f", SO_REQ_SEP},
    {kParameter, "-r", SO_REQ_SEP},
    {kParameter, "-s", SO_REQ_SEP},
    {kParameter, "-o", SO_REQ_SEP},
    {kParameter, "-e", SO_REQ_SEP},
    {kParameter, "-l", SO_REQ_SEP},
    {kParameter, "-k", SO_REQ_SEP},
    {kParameter, "-u", SO_REQ_SEP},
    {kHelp, "--help", SO_NONE},
    SO_END_OF_OPTIONS,
};

// Both letter cases count as hex digits. A 0x prefix must be stripped first, as skipHexPrefix does
// for -d and -r.
uint32_t _get_hex_arg(const char* text, char** end)
{
    return convertWhole(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t _get_int_arg(const char* text, char** end)
{
    return convertWhole(text, end, "0123456789", 10);
}

int _validate_params(Parameters*)
{
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char* argv[], Parameters* params)
{
    *params = Parameters{};
    // These defaults are laid after the reset and before parsing, so -u and -k can replace them.
    params->url = kDefaultUpdateServerURL;
    params->logFileName = "Updater.log";
    params->programName = programNameOf(argc, argv);

    bool failed = false;
    // Next() returns false once every argument has been consumed.
    CSimpleOpt options(argc, argv, _g_rgOptions, 0);
    while (options.Next()) {
        const ESOError error = options.LastError();
        if (error == SO_ARG_MISSING || error == SO_ARG_INVALID_DATA) {
            // Dropped, the option would leave its default in force: no -f flashes the latest build.
            display.message(Display::Error, "Missing value for option [%s]", options.OptionText());
            failed = true;
            continue;
        }
        if (error != SO_SUCCESS) {
            continue; // unknown or ambiguous: dropped without a word
        }
        const char* text = options.OptionText();
        // An empty value, from "" or "-f=", counts as missing, so -f "" cannot pass for a file
        // name.
        if (options.OptionArg() != nullptr && options.OptionArg()[0] == '\0') {
            display.message(Display::Error, "Missing value for option [%s]", text);
            failed = true;
            continue;
        }
        switch (options.OptionId()) {
        case kHelp:
            params->commands.Set(CommandsClass::HELP);
            params->helpGiven = true;
            // A message already said the line is wrong: help that follows (a "--" after an
            // option that lacked its value reads as "--help") must not make the run a success.
            return failed ? 1 : 0;
        case kCommand:
            // |= keeps the first failure, so later good options cannot clear it; parsing goes on
            // so each bad option is reported.
            failed |= !applyCommand(display, text, params);
            break;
        case kParameter:
            failed |= !applyParameter(display, text, options.OptionArg(), params);
            break;
        default:
            break;
        }
    }

    Log::log(Log::DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    // The server URL may carry a password: the log shows it masked, as every message does.
    bool urlNext = false;
    // urlNext carries a "-u" seen in one word over to the next, so both "-u value" and "-u=value"
    // are masked. A null argv skips the loop, and a null entry logs as empty.
    for (int i = 0; i < argc && argv; ++i) {
        const char* word = argv[i] ? argv[i] : "";
        if (urlNext) {
            Log::log(Log::DEBUG_APP, "\t[%s]\n", ShownURL(word).c_str());
        } else if (std::strncmp(word, "-u=", 3) == 0) {
            Log::log(Log::DEBUG_APP, "\t[-u=%s]\n", ShownURL(word + 3).c_str());
        } else {
            Log::log(Log::DEBUG_APP, "\t[%s]\n", word);
        }
        urlNext = std::strcmp(word, "-u") == 0;
    }
    // Validation runs only after a clean parse.
    if (!failed) {
        _validate_params(params);
    }
    return failed ? 1 : 0;
}
