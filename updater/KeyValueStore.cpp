#include "KeyValueStore.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileReplacer.h"
#include "Log.h"
#include "aFile.h"

KeyValueStore::Clock KeyValueStore::testOnlyClock = nullptr;

namespace {

// Lines are read through a buffer of this size; a longer line keeps its head only.
constexpr size_t kLineBufferSize = 2048;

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

void KeyValueStore::parseLine(const char* line, size_t length)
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
    m_entries[key] = value;
}

bool KeyValueStore::Load(const char* path)
{
    // An empty name would fall back to the default file of the working directory.
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // Only a plain file is read: a pipe would block the open and a device could feed
    // lines without end.
    struct stat st {};
    const bool exists = ::stat(path, &st) == 0;
    const int statError = errno;
    aFile file = exists && S_ISREG(st.st_mode) ? aFile_Open(path, aFILE_MODE_READ) : nullptr;
    if (file == nullptr) {
        const int error = exists ? (S_ISREG(st.st_mode) ? errno : EINVAL) : statError;
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
        if (exists || statError != ENOENT) {
            // Something is there that we cannot read: never replace it with an empty store.
            m_path = path;
            return false;
        }
        // Both stamps come from one reading of the clock.
        const std::string now = TimeText();
        m_entries[KEY_CREATED_TIME] = now;
        m_dirty = true;
        return write(path, now);
    }

    m_path = path;
    m_dirty = false;
    std::vector<char> buffer(kLineBufferSize);
    for (;;) {
        size_t length = 0;
        aErr result = aFile_ReadLine(file, buffer.data(), buffer.size(), &length);
        if (result != aErrNone && result != aErrOverrun) {
            break;
        }
        parseLine(buffer.data(), length);
        if (result == aErrOverrun) {
            // Drop the rest of an overlong line but keep the lines after it.
            do {
                result = aFile_ReadLine(file, buffer.data(), buffer.size(), &length);
            } while (result == aErrOverrun);
            if (result != aErrNone) {
                break;
            }
        }
    }
    aFile_Close(&file);
    return true;
}

bool KeyValueStore::Save(const char* path)
{
    return write(path, m_dirty ? TimeText() : std::string());
}

bool KeyValueStore::write(const char* path, const std::string& now)
{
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
    }

    FileReplacer out(m_path);
    if (!out.Open()) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 m_path.c_str(), out.Error());
        return false;
    }
    std::string text;
    for (const auto& [key, value] : m_entries) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    if (!out.Write(text) || !out.Commit()) {
        Log::log(Log::DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 m_path.c_str(), out.Error());
        return false;
    }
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
        m_dirty = true;
    }
    return true;
}

bool KeyValueStore::Clear()
{
    m_entries.clear();
    m_dirty = true;
    return true;
}
