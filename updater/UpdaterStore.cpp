/*
 * Keeps firmware files under a root directory, with one subdirectory per device and settings
 * loaded from each entry's directory. The constructor checks the root's length and creates the
 * root. AddDevice creates a device directory. FindDevice and FileExists list a directory through
 * _find_item, which stops at the first entry whose own name equals the wanted text and can fill an
 * item from it. FindLocalBuilds lists a device directory through _find_items, and WriteFile
 * commits new bytes through FileReplacer before they replace anything.
 */
#include "UpdaterStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "BuildPath.h"
#include "FileReplacer.h"
#include "Log.h"

namespace {

// Splits a listed path into the directory before its last separator and the name after it.
void sSplit(const char* full, std::string& directory, std::string& name)
{
    // A null path becomes empty text, which gives an empty directory and an empty name.
    const std::string text = full != nullptr ? full : "";
    // For example, "root/40F5849A" splits into directory "root" and name "40F5849A". Text with no
    // separator becomes all name and an empty directory.
    const size_t slash = text.rfind(aDIR_PATH_SEP[0]);
    if (slash == std::string::npos) {
        directory.clear();
        name = text;
    } else {
        directory = text.substr(0, slash);
        name = text.substr(slash + 1);
    }
}

std::string sSerialName(unsigned serial)
{
    char name[16];
    // Zero-padded upper-case hex: 0x1A gives "0000001A" and 0x40F5849A gives "40F5849A", the form
    // the device directories are named in.
    std::snprintf(name, sizeof name, "%08X", serial);
    return name;
}

void sLogFound(bool found, const char* text)
{
    Log::log(Log::DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found", text);
}

} // namespace

// ---- UpdaterStoreItem ----

UpdaterStoreItem::UpdaterStoreItem(const char* itemPath, const char* itemName, store_item_t itemType)
    : path(itemPath != nullptr ? itemPath : ""), name(itemName != nullptr ? itemName : ""), type(itemType)
{
    // Settings are loaded only when both parts are given. A null in either leaves the settings
    // empty and, through the empty path or name, IsValid false.
    if (itemPath != nullptr && itemName != nullptr) {
        settings.Load(BuildPath(itemPath, itemName, KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
    }
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* bytes, size_t length, int* systemError)
{
    // Cleared first so that after success, or after one of our own refusals, the caller reads 0
    // rather than a stale number.
    if (systemError != nullptr) {
        *systemError = 0;
    }
    // An unset item has no directory: its empty path and name would put the file at the
    // file system root.
    if (bytes == nullptr || file == nullptr || file[0] == '\0' || !IsValid()) {
        return aErrNotFound;
    }
    // The target is path/name/file.
    FileReplacer out(BuildPath(path.c_str(), name.c_str(), file, nullptr));
    const bool opened = out.Open();
    if (!opened || !out.Write(bytes, length) || !out.Commit()) {
        if (systemError != nullptr) {
            *systemError = out.Error();
        }
        // A failed open is reported as aErrNotFound. A write or commit failure after a successful
        // open is reported as aErrIO.
        return opened ? aErrIO : aErrNotFound;
    }
    return aErrNone;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file)
{
    // Built even for a null file so that the error message still names the directory searched.
    const std::string full = BuildPath(path.c_str(), name.c_str(), file != nullptr ? file : "", nullptr);
    // Only the header is checked here. Any deeper load failure comes from the BirdFile constructor
    // as its own exception.
    if (file == nullptr || !BirdFile::VerifyFile(full.c_str())) {
        throw std::runtime_error("Invalid bird " + full);
    }
    return BirdFile(full.c_str());
}

bool UpdaterStoreItem::FileExists(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    UpdaterStore::result_t result;
    result.text = text;
    // No item is given, so only the found flag is set. The listing is of this item's own
    // directory, not of the store root.
    aDirectory_List(BuildPath(path.c_str(), name.c_str(), nullptr).c_str(), UpdaterStore::_find_item, &result);
    sLogFound(result.found, text);
    return result.found;
}

// ---- UpdaterStore ----

std::string UpdaterStore::PathProblem(const std::string& root)
{
    // A root of exactly MAX_PATH_LENGTH bytes is accepted, and one byte more is refused.
    if (root.size() <= static_cast<size_t>(MAX_PATH_LENGTH)) {
        return std::string();
    }
    char text[96];
    // The file layer's limit is in bytes: a path of 2-byte characters reaches it at half the length.
    std::snprintf(text, sizeof text, "Store path too long (%zu bytes, at most %d)", root.size(), MAX_PATH_LENGTH);
    return text;
}

UpdaterStore::UpdaterStore(const char* root) : m_basePath(root != nullptr ? root : "")
{
    // Refused before anything is made: a store whose settings cannot be read back would
    // take the firmware file and then fail the record of it.
    const std::string tooLong = PathProblem(m_basePath);
    if (!tooLong.empty()) {
        throw std::runtime_error(tooLong);
    }
    // Runs only after the length check, so an over-long root leaves nothing behind on disk.
    _ensure_directory(m_basePath);
}

void UpdaterStore::_ensure_directory(const std::string& path)
{
    struct stat st {};
    // Any stat failure, not just a missing path, leads to a creation attempt, and a failure of
    // that attempt is what gets reported.
    if (::stat(path.c_str(), &st) != 0) {
        // Cleared so that a non-zero errno afterwards belongs to this attempt. Otherwise the
        // message falls back to the library's description of the aErr.
        errno = 0;
        const aErr result = aDirectory_Ensure(path.c_str(), 0755);
        if (result != aErrNone) {
            // The message reaches the user: the cause in words, the system's where it has one.
            const int error = errno;
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " (" +
                                     (error != 0 ? std::strerror(error) : aError_GetErrorDescription(result)) + ")");
        }
        Log::log(Log::DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (S_ISDIR(st.st_mode)) {
        Log::log(Log::DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    } else {
        // An existing non-directory is never replaced.
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned serial)
{
    return AddDevice(sSerialName(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name)
{
    // Refused before any directory is made.
    if (name == nullptr || name[0] == '\0') {
        throw std::runtime_error("UpdaterStore: no device name given");
    }
    // The directory must exist before the item is built, because the item's constructor loads its
    // settings from inside it.
    _ensure_directory(BuildPath(m_basePath.c_str(), name, nullptr));
    return UpdaterStoreItem(m_basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned serial, UpdaterStoreItem* item)
{
    return FindDevice(sSerialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* text, UpdaterStoreItem* item)
{
    if (text == nullptr) {
        return false;
    }
    result_t result;
    result.text = text;
    result.item = item;
    // _find_item stops the listing at the first match, and with item non-null it refills that item
    // from the entry.
    aDirectory_List(m_basePath.c_str(), _find_item, &result);
    sLogFound(result.found, text);
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned serial, std::vector<UpdaterStoreItem>& items)
{
    UpdaterStoreItem device;
    // When there is no device directory, nothing is appended, yet the call still returns true:
    // callers can only tell from the vector.
    if (FindDevice(serial, &device)) {
        // Entries are appended, so anything already in items stays.
        aDirectory_List(BuildPath(device.path.c_str(), device.name.c_str(), nullptr).c_str(), _find_items, &items);
    }
    return true;
}

bool UpdaterStore::_find_item(const aDirectoryListData* entry, void* ref)
{
    auto* result = static_cast<result_t*>(ref);
    Log::log(Log::DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             entry->isDirectory, entry->size, result->text.c_str());
    std::string directory, name;
    sSplit(entry->path, directory, name);
    // The entry's own name decides: the directories above it may contain the wanted text
    // too, and "." would then stand for the whole root.
    if (name == "." || name == ".." || name != result->text) {
        // Returning true keeps the listing going.
        return true;
    }
    result->found = true;
    if (result->item != nullptr) {
        UpdaterStoreItem& item = *result->item;
        item.path = directory;
        item.name = name;
        item.type = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
        // Reset before loading, so the item holds only what this entry's settings file gives and
        // nothing from its earlier settings.
        item.settings = KeyValueStore();
        item.settings.Load(BuildPath(directory.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
    }
    // Returning false stops the listing, so the first matching entry is the one reported.
    return false;
}

bool UpdaterStore::_find_items(const aDirectoryListData* entry, void* ref)
{
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(ref);
    Log::log(Log::DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->isDirectory, entry->size);
    std::string directory, name;
    sSplit(entry->path, directory, name);
    // Also passes over ".", "..", the settings file and half-written replacements.
    if (name.empty() || name[0] == '.') {
        return true;
    }
    // Each collected item loads the settings under path/name through its constructor.
    items->emplace_back(directory.c_str(), name.c_str(),
                        entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}
