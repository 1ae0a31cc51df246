// The local firmware store: under a root directory, one directory per device named by its
// serial number ("%08X"), holding the device's settings file and its BIRD files.
#ifndef UPDATER_UPDATERSTORE_H
#define UPDATER_UPDATERSTORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "FileReplacer.h"
#include "KeyValueStore.h"
#include "aDirectory.h"
#include "aError.h"
#include "aFile.h"

enum store_item_t : uint8_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_NOT_SET = 2,
};

// One entry of the store, a device directory or a file, with the settings kept in it.
class UpdaterStoreItem {
public:
    UpdaterStoreItem() = default;
    // Loads the settings in path/name/.settings, creating that file when it is missing.
    UpdaterStoreItem(const char* path, const char* name, store_item_t type);
    UpdaterStoreItem(const UpdaterStoreItem&) = default;
    UpdaterStoreItem& operator=(const UpdaterStoreItem&) = default;

    bool IsValid() const { return !path.empty() && !name.empty(); }

    // Writes length bytes as path/name/file, replacing an earlier file only once all of
    // them are written. aErrNotFound for null bytes or when the file cannot be created,
    // aErrIO when writing it fails; *systemError (when given) then holds the system's
    // error number for the cause, 0 for a failure of ours (no bytes, an unset item).
    aErr WriteFile(const char* file, const unsigned char* bytes, size_t length, int* systemError = nullptr);
    // Loads path/name/file; throws std::runtime_error when it is missing, fails the header
    // test ("Invalid bird <path>") or fails to load.
    BirdFile ReadBirdFile(const char* file);
    // True when path/name holds an entry of exactly that name.
    bool FileExists(const char* text);

    std::string path; // the directory holding the entry
    std::string name; // the entry's own name
    store_item_t type = STORE_ITEM_NOT_SET;
    KeyValueStore settings;
};

class UpdaterStore {
public:
    // Search state of one directory listing.
    struct result_t {
        bool found = false;
        std::string text;               // the wanted name
        UpdaterStoreItem* item = nullptr; // filled on a match when given
    };

    // The longest root whose every file fits the file layer's path limit: below the root a
    // device directory ("/%08X/") and, longest of the names written there, the temporary
    // name of a firmware file of a 10-digit build ("4294967295.bird").
    static constexpr size_t LONGEST_ENTRY = 10 + 15 + FileReplacer::TEMPORARY_NAME_EXTRA;
    static constexpr int MAX_PATH_LENGTH = static_cast<int>(aFILE_MAX_PATH - LONGEST_ENTRY);
    // "Store path too long (...)" for a root of more than MAX_PATH_LENGTH bytes, else empty.
    static std::string PathProblem(const std::string& root);

    // Makes sure root is a directory; throws std::runtime_error when it cannot be made, is a
    // file or is too long (PathProblem).
    explicit UpdaterStore(const char* root);

    const char* BasePath() const { return m_basePath.c_str(); }

    // The device's directory, created when missing (throws as the constructor does).
    UpdaterStoreItem AddDevice(unsigned serial);
    UpdaterStoreItem AddDevice(const char* name);
    // Looks for the entry named "%08X" of serial (or text) directly under the root.
    bool FindDevice(unsigned serial, UpdaterStoreItem* item);
    bool FindDevice(const char* text, UpdaterStoreItem* item);
    // Appends the device directory's entries (those not starting with '.'); always true.
    bool FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items);

    // Directory-listing callbacks: _find_item stops at the entry named result->text,
    // _find_items collects every visible entry into a vector<UpdaterStoreItem>.
    static bool _find_item(const aDirectoryListData* entry, void* result);
    static bool _find_items(const aDirectoryListData* entry, void* items);

private:
    static void _ensure_directory(const std::string& path);

    std::string m_basePath;
};

#endif
