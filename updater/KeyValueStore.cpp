#include "KeyValueStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "FileReplacer.h"
#include "Log.h"
#include "aFile.h"

KeyValueStore::Clock KeyValueStore::testOnlyClock = nullptr;
std::chrono::milliseconds KeyValueStore::testOnlyLockTimeout = KeyValueStore::LOCK_TIMEOUT;

namespace {

using Entries = std::map<std::string, std::string>;

// Lines are read through a buffer of this size; a longer line keeps its head only.
constexpr size_t kLineBufferSize = 2048;
// How often a taken settings lock is tried again.
constexpr std::chrono::milliseconds kLockRetry{20};

bool sIsSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool sHasLineBreak(const char* text, size_t length)
{
    return std::memchr(text, '\n', length) != nullptr || std::memchr(text, '\r', length) != nullptr;
}

// atoi's reading, but an out-of-range number saturates instead of being undefined.
int sToInt(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

void sParseLine(const char* line, size_t length, Entries& entries)
{
    if (length < 3 || line[0] == '#') {
        return;
    }
    size_t at = 0;
    while (at < length && sIsSpace(line[at])) {
        ++at;
    }
    const char* equals = static_cast<const char*>(std::memchr(line + at, '=', length - at));
    const size_t keyEnd = equals != nullptr ? static_cast<size_t>(equals - line) : length;
    std::string key(line + at, keyEnd - at);
    if (!key.empty() && sIsSpace(key.back())) {
        key.pop_back();
    }
    std::string value;
    if (equals != nullptr) {
        at = keyEnd + 1;
        while (at < length && sIsSpace(line[at])) {
            ++at;
        }
        value.assign(line + at, length - at);
        if (!value.empty() && sIsSpace(value.back())) {
            value.pop_back();
        }
    } else if (key.empty()) {
        // A line of blanks only.
        return;
    }
    entries[key] = value;
}

// Reads the lines of the settings file at path into entries (adding or overwriting).
// 0, or why not: ENOENT when there is no file, EISDIR or EINVAL for something that is no
// plain file (a pipe would block the open and a device could feed lines without end), or
// the error of the open or of a read.
int sReadEntries(const char* path, Entries& entries)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    errno = 0;
    aFile file = aFile_Open(path, aFILE_MODE_READ);
    if (file == nullptr) {
        return errno != 0 ? errno : EIO;
    }
    int error = 0;
    std::vector<char> buffer(kLineBufferSize);
    for (;;) {
        size_t length = 0;
        aErr result = aFile_ReadLine(file, buffer.data(), buffer.size(), &length);
        if (result != aErrNone && result != aErrOverrun) {
            error = result == aErrEOF ? 0 : EIO;
            break;
        }
        sParseLine(buffer.data(), length, entries);
        if (result == aErrOverrun) {
            // Drop the rest of an overlong line but keep the lines after it.
            do {
                result = aFile_ReadLine(file, buffer.data(), buffer.size(), &length);
            } while (result == aErrOverrun);
            if (result != aErrNone) {
                error = result == aErrEOF ? 0 : EIO;
                break;
            }
        }
    }
    aFile_Close(&file);
    return error;
}

// An exclusive advisory lock (flock) on a lock file, held while the object lives. flock
// belongs to the open file description, so two stores of one process exclude each other
// as two processes do, and the lock goes with the descriptor however the process ends.
class SettingsLock {
public:
    SettingsLock() = default;
    ~SettingsLock()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    // Opens (creating) the lock file and takes the lock, trying again while another holder
    // has it, until timeout. 0, ETIMEDOUT, or the error of the open or of flock.
    int Acquire(const std::string& path, std::chrono::milliseconds timeout)
    {
        // Never through a symbolic link; non-blocking so that a pipe under the name cannot
        // hold the open.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (m_fd < 0) {
            return errno;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK) {
                return errno;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return ETIMEDOUT;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetry, deadline - now));
        }
    }

private:
    int m_fd = -1;
};

} // namespace

KeyValueStore::KeyValueStore(const char* path)
{
    if (path != nullptr) {
        Load(path);
    }
}

std::string KeyValueStore::TimeText()
{
    const time_t now = testOnlyClock != nullptr ? testOnlyClock() : std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        return std::string();
    }
    // asctime_r refuses (null) a year whose text would not fit its 26 bytes.
    char text[64];
    if (asctime_r(&local, text) == nullptr) {
        return std::string();
    }
    std::string result(text);
    if (!result.empty() && result.back() == '\n') {
        result.pop_back();
    }
    return result;
}

std::string KeyValueStore::LockPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(nameAt);
    return path.substr(0, nameAt) + (name.empty() || name[0] != '.' ? "." : "") + name + ".lock";
}

void KeyValueStore::fail(int error, const std::string& text)
{
    m_error = error != 0 ? error : EIO;
    m_errorText = text.empty() ? std::strerror(m_error) : text;
}

bool KeyValueStore::Load(const char* path)
{
    m_error = 0;
    m_errorText.clear();
    // An empty name would fall back to the default file of the working directory.
    if (path == nullptr || path[0] == '\0') {
        fail(EINVAL, std::string());
        return false;
    }
    Entries read;
    const int error = sReadEntries(path, read);
    if (error != 0) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
        if (error != ENOENT) {
            // Something is there that we cannot read: never replace it with an empty store.
            m_path = path;
            fail(error, std::string());
            return false;
        }
        // Both stamps come from one reading of the clock. The creation time is no change
        // of ours: should another process create the file first, its time stands.
        const std::string now = TimeText();
        m_changed.clear();
        m_cleared = false;
        m_entries[KEY_CREATED_TIME] = now;
        m_dirty = true;
        return write(path, now);
    }
    for (auto& [key, value] : read) {
        m_entries[key] = std::move(value);
    }
    m_path = path;
    m_dirty = false;
    m_changed.clear();
    m_cleared = false;
    return true;
}

bool KeyValueStore::Save(const char* path)
{
    return write(path, m_dirty ? TimeText() : std::string());
}

bool KeyValueStore::write(const char* path, const std::string& now)
{
    m_error = 0;
    m_errorText.clear();
    if (path != nullptr && path[0] != '\0') {
        m_path = path;
    }
    if (m_path.empty()) {
        m_path = DEFAULT_FILENAME;
        Log::log(Log::DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 m_path.c_str());
    }
    if (m_dirty) {
        m_entries[KEY_UPDATED_TIME] = now;
        m_changed.insert(KEY_UPDATED_TIME);
    }

    // Held from the fresh read to the rename, so no other save lands in between.
    SettingsLock lock;
    const std::string lockPath = LockPath(m_path);
    const int locked = lock.Acquire(lockPath, testOnlyLockTimeout);
    if (locked == ETIMEDOUT) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - attributes lock '%s' still taken after %lld ms\n",
                 lockPath.c_str(), static_cast<long long>(testOnlyLockTimeout.count()));
        const long long waited = static_cast<long long>(testOnlyLockTimeout.count());
        fail(ETIMEDOUT, "another process still held the lock " + lockPath + " after " +
                            (waited % 1000 == 0 ? std::to_string(waited / 1000) + " s" : std::to_string(waited) + " ms"));
        return false;
    }
    if (locked != 0) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 m_path.c_str(), locked);
        fail(locked, std::string());
        return false;
    }

    FileReplacer out(m_path);
    if (!out.Open()) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 m_path.c_str(), out.Error());
        fail(out.Error(), std::string());
        return false;
    }
    Entries merged;
    if (!m_cleared) {
        const int error = sReadEntries(m_path.c_str(), merged);
        if (error != 0 && error != ENOENT) {
            // Writing without what the file holds now would lose another process's settings.
            Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                     m_path.c_str(), error);
            fail(error, std::string());
            return false;
        }
    }
    for (const std::string& key : m_changed) {
        const auto ours = m_entries.find(key);
        if (ours != m_entries.end()) {
            merged[key] = ours->second;
        }
    }
    merged.insert(m_entries.begin(), m_entries.end()); // only the keys the file lacks

    std::string text;
    for (const auto& [key, value] : merged) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    if (!out.Write(text) || !out.Commit()) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 m_path.c_str(), out.Error());
        fail(out.Error(), std::string());
        return false;
    }
    m_entries = std::move(merged);
    m_changed.clear();
    m_cleared = false;
    m_dirty = false;
    return true;
}

const std::string& KeyValueStore::lookup(const char* key)
{
    return m_entries[key];
}

int KeyValueStore::GetInt(const char* key, int defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = lookup(key);
    return value.empty() ? defaultValue : sToInt(value.c_str());
}

unsigned KeyValueStore::GetHex(const char* key, unsigned defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = lookup(key);
    return value.empty() ? defaultValue : static_cast<unsigned>(std::strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = lookup(key);
    return value.empty() ? defaultValue : sToInt(value.c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = lookup(key);
    return value.empty() ? defaultValue : std::strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const
{
    if (key != nullptr) {
        const auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            return found->second;
        }
    }
    return defaultValue != nullptr ? std::string(defaultValue) : std::string();
}

const char* KeyValueStore::operator[](const char* key) const
{
    if (key == nullptr) {
        return nullptr;
    }
    const auto found = m_entries.find(key);
    return found != m_entries.end() ? found->second.c_str() : nullptr;
}

bool KeyValueStore::store(const char* key, const std::string& text)
{
    if (key == nullptr || std::strchr(key, '=') != nullptr || sHasLineBreak(key, std::strlen(key)) ||
        sHasLineBreak(text.data(), text.size())) {
        return false;
    }
    std::string& current = m_entries[key];
    if (current != text) {
        current = text;
        m_dirty = true;
    }
    // Set by this run even when the value read earlier was the same: another process may
    // have changed it since, and ours is the later word.
    m_changed.insert(key);
    return true;
}

bool KeyValueStore::Add(const char* key, int value)
{
    return store(key, std::to_string(value));
}

bool KeyValueStore::Add(const char* key, double value)
{
    // "%f" of the largest double is 309 digits, a sign and ".000000": 317 characters.
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%f", value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        return false;
    }
    return store(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value)
{
    return store(key, value != nullptr ? std::string(value) : std::string());
}

bool KeyValueStore::Add(const char* key, const std::string& value)
{
    return store(key, value);
}

bool KeyValueStore::AddHex(const char* key, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return store(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    for (const auto& [key, value] : other.m_entries) {
        m_entries[key] = value;
        m_changed.insert(key);
        m_dirty = true;
    }
    return true;
}

bool KeyValueStore::Clear()
{
    // The next save starts from nothing rather than from the file.
    m_entries.clear();
    m_changed.clear();
    m_cleared = true;
    m_dirty = true;
    return true;
}
