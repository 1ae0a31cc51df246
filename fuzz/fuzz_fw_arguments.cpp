// The framework's argument separator on argument lists cut from the input, with and without
// a settings file and a list, and with "-config" naming settings files. Beyond "no crash":
// the count, the plain arguments handed back and every key named on the line must be those
// of a plain model of the rules.
//
// Input: byte 0 holds flags (bit 0: settings, bit 1: a list, bit 2: insert "-config" at the
// position byte 1 picks, bit 3: with a file name after it); the rest, cut at each LF, is the
// argument list after the program name (64 arguments at most). '/' becomes '_', so no file
// name leaves the temporary directory that is the working directory (the settings' area)
// while the input runs; it holds start.cfg (read first), a.cfg and b.cfg and is removed with
// them afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aIO.h"
#include "aSettingFile.h"
#include "acpList.h"
#include "acpString.h"

namespace {

using Settings = std::map<std::string, std::string>;

const std::map<std::string, std::string> kFiles = {
    {"start.cfg", "start 1\nshared s\n"},
    {"a.cfg", "from a\nshared a\n"},
    {"b.cfg", "from b\nonly b\n"},
};

// A fresh working directory holding the files for one input. At its end the fuzzer's own
// working directory comes back and the directory goes: the fuzzer leaves without running
// exit handlers, so nothing may be left for one.
struct Workspace {
    Workspace()
    {
        char pattern[] = "/tmp/fw-arguments-XXXXXX";
        if (::getcwd(previous, sizeof previous) == nullptr) {
            std::abort();
        }
        if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) {
            std::abort();
        }
        path = pattern;
        for (const auto& [name, content] : kFiles) {
            FILE* file = std::fopen(name.c_str(), "wb");
            if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
                std::abort();
            }
            std::fclose(file);
        }
    }
    ~Workspace()
    {
        for (const auto& entry : kFiles) {
            std::remove(entry.first.c_str());
        }
        // Back where the fuzzer was: it names its corpus and artifacts relative to that.
        if (::chdir(previous) != 0 || ::rmdir(path.c_str()) != 0) {
            std::abort();
        }
    }
    std::string path;
    char previous[4096];
};

std::string unquoted(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// The settings a file of the workspace holds (its lines are all plain "key value").
Settings fileSettings(const std::string& name)
{
    Settings settings;
    const auto file = kFiles.find(name);
    if (file == kFiles.end()) {
        return settings;
    }
    size_t at = 0;
    const std::string& content = file->second;
    while (at < content.size()) {
        const size_t end = content.find('\n', at);
        const std::string line = content.substr(at, end - at);
        const size_t blank = line.find(' ');
        settings.emplace(line.substr(0, blank), line.substr(blank + 1));
        at = end + 1;
    }
    return settings;
}

struct Expected {
    int count = 0;
    std::vector<std::string> plain;
    Settings settings;
};

// The rules as a host reads them.
Expected model(const std::vector<std::string>& arguments, bool withSettings)
{
    Expected e;
    e.settings = fileSettings("start.cfg");
    const size_t n = arguments.size();
    if (n < 2) {
        return e;
    }
    if (withSettings) {
        for (size_t i = 1; i < n; i++) {
            if (arguments[i] != "-config") {
                continue;
            }
            e.settings.clear();
            if (i + 1 < n && arguments[i + 1].substr(0, 1) != "-") {
                e.settings = fileSettings(unquoted(arguments[++i]));
            }
        }
    }
    for (size_t i = 1; i < n; i++) {
        const std::string& argument = arguments[i];
        if (argument.substr(0, 1) != "-") {
            e.count++;
            e.plain.push_back(unquoted(argument));
            continue;
        }
        const std::string key = argument.substr(1);
        std::string value = "true";
        if (key.size() >= 2 && i + 1 < n && arguments[i + 1].substr(0, 1) != "-") {
            value = unquoted(arguments[++i]);
        }
        if (key.size() < 48 && value.size() < 164) {
            e.settings[key] = value;
        }
    }
    return e;
}

void* gRef = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gRef == nullptr && aIO_GetLibRef(&gRef, nullptr)) {
        std::abort();
    }
    if (size < 2) {
        return 0;
    }
    const uint8_t flags = data[0];
    const bool withSettings = (flags & 1) != 0;
    const bool withList = (flags & 2) != 0;

    std::vector<std::string> arguments{"prog"};
    std::string current;
    for (size_t i = 2; i < size && arguments.size() <= 64; i++) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c == '/' ? '_' : c;
        }
    }
    if (arguments.size() <= 64) {
        arguments.push_back(current);
    }
    if ((flags & 4) != 0) {
        const size_t at = 1 + data[1] % arguments.size();
        std::vector<std::string> config{"-config"};
        if ((flags & 8) != 0) {
            config.push_back((flags & 16) != 0 ? "\"a.cfg\"" : "b.cfg");
        }
        arguments.insert(arguments.begin() + static_cast<long>(std::min(at, arguments.size())), config.begin(),
                         config.end());
    }
    // A C text ends at its first NUL, as it would in a real argv.
    for (std::string& argument : arguments) {
        argument = argument.substr(0, argument.find('\0'));
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    const Expected expected = model(arguments, withSettings);

    Workspace workspace;
    aSettingFile settings = nullptr;
    if (withSettings && aSettingFile_Create(gRef, "start.cfg", &settings, nullptr)) {
        std::abort();
    }
    acpList<acpString> list;
    const int count = aArguments_Separate(gRef, settings, withList ? &list : nullptr,
                                          static_cast<int>(argv.size()), argv.data());
    if (count != expected.count) {
        std::fprintf(stderr, "count %d, expected %d\n", count, expected.count);
        std::abort();
    }
    std::vector<std::string> plain;
    acpListIterator<acpString> each(list);
    while (const acpString* argument = each.next()) {
        plain.emplace_back(argument->text());
    }
    if (withList && plain != expected.plain) {
        std::abort();
    }
    if (withSettings) {
        // Every key the model knows of, and every key named on the line or in a file.
        std::vector<std::string> keys;
        for (const auto& entry : expected.settings) {
            keys.push_back(entry.first);
        }
        for (const std::string& argument : arguments) {
            if (argument.size() >= 1 && argument[0] == '-') {
                keys.push_back(argument.substr(1));
            }
        }
        for (const char* known : {"start", "shared", "from", "only", "config"}) {
            keys.push_back(known);
        }
        for (const std::string& key : keys) {
            char* text = nullptr;
            if (aSettingFile_GetString(gRef, settings, key.c_str(), &text, nullptr, nullptr)) {
                std::abort();
            }
            const auto want = expected.settings.find(key);
            const bool ok = want == expected.settings.end() ? text == nullptr : text != nullptr && want->second == text;
            if (!ok) {
                std::fprintf(stderr, "key '%s': read '%s', expected '%s'\n", key.c_str(), text ? text : "(absent)",
                             want == expected.settings.end() ? "(absent)" : want->second.c_str());
                std::abort();
            }
        }
        if (aSettingFile_Destroy(gRef, settings, nullptr)) {
            std::abort();
        }
    }
    return 0;
}
