// Feeds arbitrary bytes to the settings-file reader as a file, then writes the store back
// and reads that again, with the typed getters run over what was read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KeyValueStore.h"

namespace {

std::string gScratch;

void removeScratch()
{
    for (const char* name : {"/input", "/output"}) {
        ::unlink((gScratch + name).c_str());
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
    touchEverything(store);
    store.Add("LATEST_DOWNLOAD", "12.bird");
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
    return 0;
}
