// Build numbers as texts, from the two places they come from: the command line (-b, read
// back by the update command) and the update server's replies (the build line of the build
// query, and the build and serial lines of the recovery lookup), which the download turns
// into the build it asks for. A text is taken only when it is a build number of 32 bits,
// and then it is exactly the number asked for; anything else is refused, never cut.
//
// The server is a scripted HTTP server on loopback that gives every request of a download
// the same reply; the download runs for real against it with a store in a private
// directory, and the build (and device) it asks for shows in its firmware request.
//
// Input: byte 0 picks the source (0 the command line, 1 the build query's reply, 2 the
// recovery lookup's reply); the rest is the text (for 2, the serial line, a line feed and
// the build line).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Argv.h"
#include "Fingerprint.h"
#include "HttpFixture.h"
#include "Log.h"
#include "Parameters.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"

namespace {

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
    std::vector<std::string> messages;
};

// The build number of a text that starts with decimal digits (the rest is ignored, as the
// server may follow it with more); false for no digits or a number past 32 bits.
bool leadingBuild(std::string_view text, uint32_t& value)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    const std::string copy(text);
    errno = 0;
    const unsigned long long v = std::strtoull(copy.c_str(), nullptr, 10);
    if (errno == ERANGE || v > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// strtoul's reading of a line in a base (0: by prefix); false when it passes 32 bits.
bool cNumber(std::string_view text, int base, uint32_t& value)
{
    const std::string copy(text);
    errno = 0;
    const unsigned long long v = std::strtoull(copy.c_str(), nullptr, base);
    const bool negative = copy.find_first_not_of(" \t\n\v\f\r") != std::string::npos &&
                          copy[copy.find_first_not_of(" \t\n\v\f\r")] == '-';
    if (errno == ERANGE || v > UINT32_MAX || negative) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

std::string gStore;

void removeStore()
{
    std::error_code ignored;
    std::filesystem::remove_all(gStore, ignored);
}

// One private store directory for the whole run.
const std::string& store()
{
    if (gStore.empty()) {
        Log::SetOutput(std::fopen("/dev/null", "w"));
        Log::ActivatePackage(0xFFFFFFFF); // every line formatted, its arguments read
        char dir[] = "/tmp/fuzz-build-text-XXXXXX";
        check(::mkdtemp(dir) != nullptr);
        gStore = dir;
        std::atexit(removeStore);
    }
    return gStore;
}

// A server of its own for each download, so nothing it recorded outlives the input.
struct Server {
    testkit::HttpFixture http;

    // The firmware requests the download made: the build and serial it asked for.
    std::vector<std::string> firmwareRequests() const
    {
        std::vector<std::string> out;
        for (const std::string& target : http.targets()) {
            if (target.find("op=bird") != std::string::npos) {
                out.push_back(target);
            }
        }
        return out;
    }
};

void commandLine(const std::string& text)
{
    testkit::Argv argv({"Updater", "-G", "-d", "40F5849A", "-b", text});
    RecordingDisplay display;
    Parameters params;
    const int result = _get_params(display, argv.argc(), argv.argv(), &params);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    uint32_t value = 0;
    if (!text.empty() && text[0] == '-') {
        check(result == 0 || result == 1); // an option word, read as one: fuzz_command_line's
    } else if (digits && leadingBuild(text, value)) {
        check(result == 0 && params.build == std::to_string(value));
        char* end = nullptr;
        check(_get_int_arg(params.build.c_str(), &end) == value); // what -U flashes
    } else {
        check(result == 1 && params.build.empty());
    }
}

// Every request of one download gets the same reply, so nothing is left over for the next.
void buildQuery(std::string text)
{
    text = text.substr(0, text.find('\n'));
    Server s;
    const std::string body = "ok\n" + text + "\n1.2.3\n";
    s.http.setDefault(testkit::HttpReply::ok(body));
    RecordingDisplay display;
    Updater engine(s.http.url(), store(), display);
    engine.Download_Firmware(0x40F5849A, "", true, false);

    const std::vector<std::string_view> lines = UpdateServerRequest::ReplyLines(body);
    uint32_t build = 0;
    const bool expected = lines.size() > 1 && leadingBuild(lines[1], build) && build != 0;
    const std::vector<std::string> asked = s.firmwareRequests();
    if (expected) {
        check(asked.size() == 1 && asked[0].find("bld=" + std::to_string(build) + "&") != std::string::npos);
    } else {
        check(asked.empty());
    }
}

void recoveryLookup(const std::string& text)
{
    Server s;
    const std::string body = "ok\n" + text + "\n";
    s.http.setDefault(testkit::HttpReply::ok(body));
    RecordingDisplay display;
    Updater engine(s.http.url(), store(), display);
    Fingerprint fingerprint{};
    engine.Download_Firmware(fingerprint, "", true);

    const std::vector<std::string_view> lines = UpdateServerRequest::ReplyLines(body);
    const std::vector<std::string> asked = s.firmwareRequests();
    // A serial or build of more than 32 bits names no device or build of ours: cut to fit,
    // it would name another one. Each line is read in its own base: the build line by its
    // prefix, so that "0345899" is the octal 0345 followed by text, not a decimal too long.
    const auto tooLong = [](std::string_view line, int base, const char* digits) {
        const std::string_view number = line.substr(line.size() > 2 && line[0] == '0' &&
                                                    (line[1] == 'x' || line[1] == 'X') ? 2 : 0);
        uint32_t ignored = 0;
        return !number.empty() && number.find_first_not_of(digits) == std::string_view::npos &&
               !cNumber(line, base, ignored);
    };
    if ((lines.size() > 1 && tooLong(lines[1], 16, "0123456789ABCDEFabcdef")) ||
        (lines.size() > 2 && tooLong(lines[2], 0, "0123456789"))) {
        check(asked.empty());
        return;
    }
    uint32_t serial = 0;
    uint32_t build = 0;
    // Both lines must be numbers of 32 bits (how other texts are read is the reply
    // parser's own business); the build line also goes out as the firmware text of the
    // same reply, so it must be fit for a URL.
    if (lines.size() < 3 || !cNumber(lines[1], 16, serial) || !cNumber(lines[2], 0, build) ||
        lines[2].find_first_not_of("0123456789ABCDEFabcdefXx") != std::string_view::npos) {
        return;
    }
    if (serial == 0) {
        check(asked.empty());
        return;
    }
    if (build == 0) {
        return; // no build named: the device's latest, by the build query, as above
    }
    char sn[16];
    std::snprintf(sn, sizeof sn, "sn=%08X&", serial);
    check(asked.size() == 1 && asked[0].find("bld=" + std::to_string(build) + "&") != std::string::npos &&
          asked[0].find(sn) != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // Texts end at a NUL on the command line and in a reply alike.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();
    if (text.size() > 200) {
        return 0;
    }
    switch (data[0] % 3) {
    case 0: commandLine(text); break;
    case 1: buildQuery(text); break;
    default: recoveryLookup(text); break;
    }
    if (data[0] % 3 != 0) {
        // Each download starts from an empty store, as a fresh machine would.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(gStore, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
    return 0;
}
