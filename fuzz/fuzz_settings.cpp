// Feeds arbitrary bytes to the settings-file reader as a file, then writes the store back
// and reads that again, with the typed getters run over what was read. Every key the
// first read found comes back from the second with the value it had.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "KeyValueStore.h"

namespace {

std::string gScratch;

void removeScratch()
{
    for (const char* name : {"/input", "/output"}) {
        ::unlink((gScratch + name).c_str());
        ::unlink(KeyValueStore::LockPath(gScratch + name).c_str());
    }
    ::rmdir(gScratch.c_str());
}

// One private directory for the whole run, on a memory file system when there is one:
// every input is written, loaded, saved and loaded again.
const std::string& scratch()
{
    if (gScratch.empty()) {
        char shm[] = "/dev/shm/fuzz-settings-XXXXXX";
        char tmp[] = "/tmp/fuzz-settings-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (made == nullptr) {
            made = ::mkdtemp(tmp);
        }
        if (made == nullptr) {
            std::abort();
        }
        gScratch = made;
        std::atexit(removeScratch);
    }
    return gScratch;
}

void touchEverything(KeyValueStore& store)
{
    for (const char* key : {"LATEST_DOWNLOAD", "LATEST_TRANSFER", "CREATED_TIME", "", "A"}) {
        (void)store.GetInt(key, 1);
        (void)store.GetHex(key, 2);
        (void)store.GetBOOL(key, true);
        (void)store.GetDouble(key, 3.0);
        (void)store.GetString(key, "d");
        (void)store[key];
    }
}

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Names that may be keys of the file: on every line, what stands before the first '='
// with its leading blanks dropped, and with or without one trailing blank. Generous on
// purpose; only names the store actually holds are checked.
std::set<std::string> candidateKeys(const std::string& text)
{
    std::set<std::string> keys;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        line = line.substr(0, line.find('\0'));
        std::string key = line.substr(0, line.find('='));
        size_t first = 0;
        while (first < key.size() && isBlank(key[first])) {
            ++first;
        }
        key.erase(0, first);
        keys.insert(key);
        if (!key.empty() && isBlank(key.back())) {
            keys.insert(key.substr(0, key.size() - 1));
        }
        start = end + 1;
    }
    return keys;
}

// Keys the file's layout cannot carry, so no save could keep them: one that ends in a
// blank (the reader drops a key's last blank), one that starts with '#' (a comment when it
// starts its line) and an empty key with an empty value (a line too short to be read).
bool carriable(const std::string& key, const std::string& value)
{
    return !(!key.empty() && isBlank(key.back())) && !(!key.empty() && key[0] == '#') &&
           !(key.empty() && value.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = scratch() + "/input";
    const std::string output = scratch() + "/output";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);

    KeyValueStore store;
    if (!store.Load(input.c_str())) {
        std::abort();
    }
    // What the first read found, before the getters add their empty keys.
    std::map<std::string, std::string> loaded;
    for (const std::string& key : candidateKeys(std::string(reinterpret_cast<const char*>(data), size))) {
        const char* value = store[key.c_str()];
        if (value != nullptr) {
            loaded[key] = value;
        }
    }
    touchEverything(store);
    store.Add("LATEST_DOWNLOAD", "12.bird");
    // A fresh file each time: a save merges with what the file already holds.
    ::unlink(output.c_str());
    if (!store.Save(output.c_str())) {
        std::abort();
    }
    KeyValueStore reread(output.c_str());
    touchEverything(reread);
    // The adder's entry survives the trip through the file, unless a key of the same name
    // and one trailing blank (which loses that blank on reading) comes after it and wins.
    bool shadowed = false;
    for (char blank : std::string(" \t\n\v\f\r")) {
        shadowed = shadowed || store[(std::string("LATEST_DOWNLOAD") + blank).c_str()] != nullptr;
    }
    if (!shadowed && reread.GetString("LATEST_DOWNLOAD", "") != "12.bird") {
        std::abort();
    }
    for (const auto& [key, value] : loaded) {
        if (key == "LATEST_DOWNLOAD" || key == KeyValueStore::KEY_UPDATED_TIME || !carriable(key, value)) {
            continue;
        }
        // A longer key with a trailing blank written after this one reads back as this key.
        bool shadow = false;
        for (char blank : std::string(" \t\n\v\f\r")) {
            shadow = shadow || loaded.count(key + blank) != 0;
        }
        const char* back = reread[key.c_str()];
        if (!shadow && (back == nullptr || value != back)) {
            std::abort();
        }
    }
    return 0;
}
