// The framework's settings-file reader on arbitrary file bytes, then every getter on every
// key the file holds. Beyond "no crash": the settings read must be exactly those of a plain
// model of the format (lines ended by LF, CR LF or CR, 255 characters of each kept, comments,
// blanks, "=" runs, values cut to 163 characters, the first line of a key winning, keys of
// 48 characters or more left out), and setting a key must replace what the getters see.
//
// The file lies in a temporary directory made for each input, which is the working directory
// (the settings' area) while the input runs; it is removed with everything in it afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "aIO.h"
#include "aSettingFile.h"

namespace {

// A fresh working directory for one input. At its end the fuzzer's own working directory
// comes back and the directory goes: the fuzzer leaves without running exit handlers, so
// nothing may be left for one.
struct Workspace {
    explicit Workspace(const std::string& content)
    {
        char pattern[] = "/tmp/fw-settings-XXXXXX";
        if (::getcwd(previous, sizeof previous) == nullptr) {
            std::abort();
        }
        if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) {
            std::abort();
        }
        path = pattern;
        FILE* file = std::fopen("fuzz.cfg", "wb");
        if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
            std::abort();
        }
        std::fclose(file);
    }
    ~Workspace()
    {
        std::remove("fuzz.cfg");
        // Back where the fuzzer was: it names its corpus and artifacts relative to that.
        if (::chdir(previous) != 0 || ::rmdir(path.c_str()) != 0) {
            std::abort();
        }
    }
    std::string path;
    char previous[4096];
};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The format as a host reads its description.
std::map<std::string, std::string> model(const std::string& content)
{
    std::map<std::string, std::string> settings;
    size_t at = 0;
    while (at < content.size()) {
        size_t end = at;
        while (end < content.size() && content[end] != '\n' && content[end] != '\r') {
            end++;
        }
        std::string line = content.substr(at, std::min<size_t>(end - at, 255));
        at = end;
        if (at < content.size() && content[at] == '\r') {
            at++;
            if (at < content.size() && content[at] == '\n') {
                at++;
            }
        } else if (at < content.size()) {
            at++;
        }
        line = line.substr(0, line.find('\0'));
        size_t p = 0;
        while (p < line.size() && blank(line[p])) {
            p++;
        }
        if (p == line.size() || line[p] == '#') {
            continue;
        }
        const size_t key = p;
        while (p < line.size() && !blank(line[p]) && line[p] != '=') {
            p++;
        }
        size_t value = p;
        while (value < line.size() && (blank(line[value]) || line[value] == '=')) {
            value++;
        }
        if (value == line.size() || p - key >= 48) {
            continue;
        }
        size_t last = line.size();
        while (last > value && blank(line[last - 1])) {
            last--;
        }
        settings.emplace(line.substr(key, p - key), line.substr(value, std::min<size_t>(last - value, 163)));
    }
    return settings;
}

void* gRef = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gRef == nullptr && aIO_GetLibRef(&gRef, nullptr)) {
        std::abort();
    }
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::map<std::string, std::string> expected = model(content);
    Workspace workspace(content);

    aSettingFile settings = nullptr;
    if (aSettingFile_Create(gRef, "fuzz.cfg", &settings, nullptr)) {
        std::abort();
    }
    for (const auto& [key, value] : expected) {
        const char* k = key.c_str();
        char* text = nullptr;
        if (aSettingFile_GetString(gRef, settings, k, &text, nullptr, nullptr) || text == nullptr ||
            value != text) {
            std::fprintf(stderr, "key '%s': read '%s', expected '%s'\n", k, text ? text : "(absent)", value.c_str());
            std::abort();
        }
        int i = 0;
        unsigned long ul = 0;
        float f = 0;
        unsigned int address = 0;
        bool b = false;
        aSettingFile_GetInt(gRef, settings, k, &i, 0, nullptr);
        aSettingFile_GetULong(gRef, settings, k, &ul, 0, nullptr);
        aSettingFile_GetFloat(gRef, settings, k, &f, 0, nullptr);
        aSettingFile_GetIP4Address(gRef, settings, k, &address, 0, nullptr);
        aSettingFile_GetBool(gRef, settings, k, &b, false, nullptr);
        if ((value == "true" && !b) || (value == "false" && b)) {
            std::abort();
        }
    }
    // Replacing every key: the getters see the new values; nothing else appears.
    for (const auto& [key, value] : expected) {
        const std::string replaced = value.substr(0, value.size() / 2) + "#";
        char* text = nullptr;
        if (aSettingFile_SetKey(gRef, settings, key.c_str(), replaced.c_str(), nullptr) ||
            aSettingFile_GetString(gRef, settings, key.c_str(), &text, nullptr, nullptr) || text == nullptr ||
            replaced != text) {
            std::abort();
        }
    }
    if (aSettingFile_Destroy(gRef, settings, nullptr)) {
        std::abort();
    }
    return 0;
}
