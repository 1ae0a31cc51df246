// The program's command line on arbitrary words: the option parser and every reader of a
// numeric or hexadecimal argument. The parse always returns, with 0 or 1, and every value
// it takes round-trips to a word it was given (or to the part after '=' of an option word
// that carries its value inline): a serial number is the hexadecimal word (after an
// optional 0x), a build or baud rate the decimal word, a text the word itself.
//
// Input: the words after the program name, separated by NUL bytes (at most 24 words).

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Argv.h"
#include "Log.h"
#include "Parameters.h"
#include "ServerDefaults.h"
#include "UpdaterDisplayInterface.h"

namespace {

constexpr size_t kMostWords = 24;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { messages.emplace_back(text); }
    void error_message(const char* text) override { messages.emplace_back(text); }
    bool said(const char* start) const
    {
        for (const std::string& m : messages) {
            if (m.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> messages;
};

bool allOf(const std::string& text, const char* alphabet)
{
    return !text.empty() && text.find_first_not_of(alphabet) == std::string::npos;
}

// The number a word of digits in this base stands for; false past 32 bits.
bool wordValue(const std::string& text, int base, uint32_t& value)
{
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, base);
    if (errno == ERANGE || v > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool someWord(const std::vector<std::string>& words, bool (*matches)(const std::string&, uint32_t), uint32_t value)
{
    for (const std::string& w : words) {
        if (matches(w, value)) {
            return true;
        }
    }
    return false;
}

bool isSerialWord(const std::string& word, uint32_t serial)
{
    std::string digits = word;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
    }
    uint32_t value = 0;
    return allOf(digits, "0123456789ABCDEFabcdef") && wordValue(digits, 16, value) && value == serial;
}

bool isDecimalWord(const std::string& word, uint32_t number)
{
    uint32_t value = 0;
    return allOf(word, "0123456789") && wordValue(word, 10, value) && value == number;
}

bool hasWord(const std::vector<std::string>& words, const std::string& text)
{
    for (const std::string& w : words) {
        if (w == text) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool logging = [] {
        Log::SetOutput(std::fopen("/dev/null", "w"));
        return true;
    }();
    (void)logging;

    std::vector<std::string> words{"Updater"};
    std::string word;
    for (size_t i = 0; i < size && words.size() <= kMostWords; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (words.size() <= kMostWords) {
        words.push_back(word);
    }
    // What an option may take as its value: a word, or what follows the '=' of an option
    // word written with its value inline.
    std::vector<std::string> given(words.begin() + 1, words.end());
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        if (!words[i].empty() && words[i][0] == '-' && equals != std::string::npos) {
            given.push_back(words[i].substr(equals + 1));
        }
    }

    // Every package on, so every log line is formatted with its arguments; -X may change
    // the mask, so it is set again for each input.
    Log::package_bitmask = 0xFFFFFFFF;
    testkit::Argv argv(words);
    RecordingDisplay display;
    Parameters params;
    const int result = _get_params(display, argv.argc(), argv.argv(), &params);
    check(result == 0 || result == 1);

    // Serial numbers: hexadecimal words, never cut to fit.
    check(params.serialNumber == 0 || someWord(given, isSerialWord, params.serialNumber));
    check(params.routerSerialNumber == 0 || someWord(given, isSerialWord, params.routerSerialNumber));
    // The build stays decimal text of a 32-bit number; the update command reads it back.
    if (!params.build.empty()) {
        uint32_t build = 0;
        check(allOf(params.build, "0123456789") && wordValue(params.build, 10, build) &&
              std::to_string(build) == params.build && someWord(given, isDecimalWord, build));
        char* end = nullptr;
        check(_get_int_arg(params.build.c_str(), &end) == build);
    }
    check(params.baudRate == 115200 || (params.baudRate >= 0 &&
                                        someWord(given, isDecimalWord, static_cast<uint32_t>(params.baudRate))));
    // The log mask takes strtoul's reading of the word, cut to 32 bits (the mask's width);
    // a word it could not read whole is reported.
    if (params.logMaskGiven && !display.said("Invalid format for")) {
        bool read = false;
        for (const std::string& w : given) {
            const bool hex = w.size() > 1 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
            char* end = nullptr;
            const unsigned long v = std::strtoul(w.c_str(), &end, hex ? 16 : 10);
            read = read || (*end == '\0' && static_cast<uint32_t>(v) == params.logMask);
        }
        check(read);
    }
    // A transport is one of the three, or the parse failed (unless help came after it).
    if (params.transportGiven) {
        check((params.transport == kTransportUSB || params.transport == kTransportTCPIP ||
               params.transport == kTransportRecover) ||
              (params.transport == kTransportInvalid && (result == 1 || params.helpGiven)));
    }
    // Texts are taken as given.
    check(params.storageDirectory.empty() || hasWord(given, params.storageDirectory));
    check(params.serialPort.empty() || hasWord(given, params.serialPort));
    check(params.birdFile.empty() || hasWord(given, params.birdFile));
    check(params.historyMessage.empty() || hasWord(given, params.historyMessage));
    check(params.logFileName == "Updater.log" || hasWord(given, params.logFileName));
    check(params.url == kDefaultUpdateServerURL || hasWord(given, params.url));
    // Help ends the parse at once, successfully unless a message already said the line is
    // wrong.
    check(!params.helpGiven || params.commands.IsSet(CommandsClass::HELP));
    check(!params.helpGiven || result == 0 || !display.messages.empty());
    return 0;
}
