// A device's settings in the local store: a small text file of key=value lines, held in
// memory as an ordered map and written back whole.
#ifndef UPDATER_KEYVALUESTORE_H
#define UPDATER_KEYVALUESTORE_H

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

    // Test seam only: the clock behind the time stamps; null means the system clock.
    using Clock = time_t (*)();
    static Clock testOnlyClock;
    // How long Save waits for another process to let go of the settings lock.
    static constexpr std::chrono::milliseconds LOCK_TIMEOUT{10000};
    // Test seam only: that wait; LOCK_TIMEOUT unless a test shortens it.
    static std::chrono::milliseconds testOnlyLockTimeout;

    // Empty; loads path when it is given.
    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;
    // Nothing is saved on destruction.
    ~KeyValueStore() = default;

    // Reads path into the map (read lines add or overwrite; other entries stay) and
    // leaves the store clean. A missing file is created holding the creation and update
    // times. False when the file could not be read or, missing, could not be created.
    bool Load(const char* path);
    // Writes the map to path (or the last path, or DEFAULT_FILENAME), stamping the update
    // time when something changed. Another process may have saved the same file since we
    // read it, so the file is read again under an exclusive lock (a hidden lock file
    // beside it, see LockPath) and only the keys changed here since the last Load or Save
    // are put over what it holds now; keys the file lacks are added from ours. The file is
    // replaced only once the new content is complete; on failure the old file stays, the
    // store stays dirty, Error() tells why and false returns. After a successful save the
    // map holds what was written.
    bool Save(const char* path = nullptr);

    // Typed getters: an absent key is added with an empty value (not marking the store
    // changed); an empty value gives the default.
    int GetInt(const char* key, int defaultValue);
    unsigned GetHex(const char* key, unsigned defaultValue);
    bool GetBOOL(const char* key, bool defaultValue);
    double GetDouble(const char* key, double defaultValue);
    // The value, or the default (empty for null) when absent; never inserts.
    std::string GetString(const char* key, const char* defaultValue) const;
    // The value's text, or null when absent.
    const char* operator[](const char* key) const;

    // Adders mark the store changed when the text differs from the current value. They
    // refuse (false) a key holding '=' or a line break and a value holding a line break,
    // which would change the layout of the file.
    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool AddHex(const char* key, unsigned value);
    // Copies every entry of other over ours.
    bool Add(const KeyValueStore& other);
    bool Clear();

    const std::string& Path() const { return m_path; }
    bool IsDirty() const { return m_dirty; }
    // Why the last Load or Save failed: the system's error number (ETIMEDOUT when the lock
    // stayed taken), 0 after a success; and the same in words, for messages.
    int Error() const { return m_error; }
    const std::string& ErrorText() const { return m_errorText; }

    // The lock file that serialises saves of the settings file at path: beside it, named
    // after it, starting with '.' so that store listings pass over it.
    static std::string LockPath(const std::string& path);

    // The current time as stamped into the file: ctime text without its line end.
    static std::string TimeText();

private:
    // The value of key, inserting an empty one when absent.
    const std::string& lookup(const char* key);
    bool store(const char* key, const std::string& text);
    // Save with the update stamp now (used only when dirty).
    bool write(const char* path, const std::string& now);
    void fail(int error, const std::string& text);

    std::string m_path;
    std::map<std::string, std::string> m_entries;
    // Keys this store changed since the last Load or successful Save, and whether it was
    // cleared meanwhile: what Save puts over the file as it is found then.
    std::set<std::string> m_changed;
    bool m_cleared = false;
    bool m_dirty = false;
    int m_error = 0;
    std::string m_errorText;
};

#endif
