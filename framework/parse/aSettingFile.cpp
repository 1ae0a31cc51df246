#include "aSettingFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "aFileArea.h"
#include "aHexDigitInternal.h"
#include "aIOInternal.h"
#include "aMemPool.h"
#include "aMemoryInternal.h"
#include "aStream.h"
#include "aStreamFile.h"
#include "aStreamFileInternal.h"
#include "aStreamInternal.h"
#include "aSymbolTable.h"
#include "aUtil.h"
#include "acpList.h"
#include "acpString.h"

namespace {

constexpr uint32_t kCheck = 0xDDDD;
// A value block holds up to 163 characters and the terminator.
constexpr uint32_t kBlockSize = 164;
constexpr size_t kBlocksPerChunk = 8;
constexpr size_t kLineSize = 256;
// The key table keeps names of up to 47 characters; a longer key would be cut and could
// merge with another one, so it is refused instead.
constexpr size_t kKeyLimit = 48;

struct Record {
    void* reference;
    uint32_t blockSize;
    aMemPool* pool;
    aSymbolTable keys;
    char line[kLineSize];
    uint32_t check;
    // Set while the whole settings go: the pool is destroyed right after the key table, so
    // handing each value back first would only touch every block once more.
    bool dropping;
};

Record* sRecord(void* settings)
{
    Record* record = static_cast<Record*>(settings);
    return record != nullptr && record->check == kCheck ? record : nullptr;
}

// The key table hands a value back here when it is replaced or the table goes.
aErr sReleaseBlock(void* value, void* context)
{
    Record* record = static_cast<Record*>(context);
    if (record->dropping) {
        return aErrNone;
    }
    aErr code = aErrNone;
    aMemPool_Free(record->reference, record->pool, value, &code);
    return code;
}

void sGiveBack(void* ref, Record* record, void* block)
{
    aMemPool_Free(ref, record->pool, block, nullptr);
}

// Stores length bytes of value under key: a new key is added; an existing one keeps the new
// value and its old block goes back to the pool. The caller has checked both lengths.
aErr sStore(void* ref, Record* record, const char* key, const char* value, size_t length, bool replace)
{
    void* block = nullptr;
    aErr code = aErrNone;
    if (aMemPool_Alloc(ref, record->pool, &block, &code)) {
        return code;
    }
    std::memcpy(block, value, length);
    static_cast<char*>(block)[length] = '\0';
    if (!aSymbolTable_Insert(ref, record->keys, key, block, sReleaseBlock, record, &code)) {
        return aErrNone;
    }
    if (code != aErrDuplicate) {
        sGiveBack(ref, record, block);
        return code;
    }
    if (!replace) {
        // The first line of a key wins.
        sGiveBack(ref, record, block);
        return aErrNone;
    }
    // The table takes the new block even when the old one cannot be released.
    aSymbolTable_Set(ref, record->keys, key, block, sReleaseBlock, record, &code);
    return code;
}

bool sBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One line of the file, in the record's line buffer: taken or ignored; the code is the
// key table's when storing failed.
aErr sTakeLine(void* ref, Record* record)
{
    char* p = record->line;
    while (sBlank(*p)) {
        p++;
    }
    if (*p == '#' || *p == '\0') {
        return aErrNone;
    }
    char* const key = p;
    while (*p != '\0' && !sBlank(*p) && *p != '=') {
        p++;
    }
    char* value = p;
    while (*value == '=' || sBlank(*value)) {
        value++;
    }
    if (*value == '\0' || static_cast<size_t>(p - key) >= kKeyLimit) {
        return aErrNone;
    }
    *p = '\0';
    size_t length = std::strlen(value);
    while (length > 0 && sBlank(value[length - 1])) {
        length--;
    }
    if (length > kBlockSize - 1) {
        length = kBlockSize - 1;
    }
    return sStore(ref, record, key, value, length, false);
}

// Reads the stream's lines into the key table until its end or its first error. Only the
// first 255 characters of a line are kept: the rest of it is read past here, so the tail of
// a long line (a comment's, say) never becomes a line of its own. aErrMemory when a value
// could not be stored; the lines before it are kept.
aErr sReadLines(void* ref, Record* record, aStream stream)
{
    // The stream is new and only read here: its ring of given-back bytes stays empty, so
    // its get can be called directly, byte after byte.
    const aStreamGetProc get = stream->get;
    void* const context = stream->context;
    if (get == nullptr) {
        return aErrNone;
    }
    bool carried = false;
    unsigned char carry = 0;
    for (;;) {
        size_t stored = 0;
        aErr code = aErrNone;
        for (;;) {
            // The bytes up to the line end that the stream has read ahead go in as a block;
            // the line end itself, and every byte beyond the read-ahead, come through get.
            const unsigned char* ahead = nullptr;
            size_t count = 0;
            if (!carried && aStreamFileInternal_Ahead(stream, &ahead, &count) && count > 0) {
                const void* lf = std::memchr(ahead, '\n', count);
                size_t length = lf != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - ahead) : count;
                const void* cr = std::memchr(ahead, '\r', length);
                if (cr != nullptr) {
                    length = static_cast<size_t>(static_cast<const unsigned char*>(cr) - ahead);
                }
                // As byte by byte, what does not fit the line is read and dropped.
                const size_t taken = std::min(length, kLineSize - 1 - stored);
                std::memcpy(record->line + stored, ahead, taken);
                stored += taken;
                aStreamFileInternal_Skip(stream, length);
            }
            unsigned char byte = 0;
            if (carried) {
                byte = carry;
                carried = false;
            } else if ((code = get(&byte, context)) != aErrNone) {
                break;
            }
            if (byte == '\n') {
                break;
            }
            if (byte == '\r') {
                // CR LF or a lone CR: a byte after a lone CR begins the next line.
                code = get(&byte, context);
                if (code == aErrNone && byte != '\n') {
                    carried = true;
                    carry = byte;
                }
                if (code == aErrEOF) {
                    // The line is whole; the end comes again with the next get.
                    code = aErrNone;
                }
                break;
            }
            if (stored < kLineSize - 1) {
                record->line[stored++] = static_cast<char>(byte);
            }
        }
        if (code != aErrNone && code != aErrEOF) {
            // A line cut off by a read error is not taken.
            return aErrNone;
        }
        if (code == aErrEOF && stored == 0) {
            return aErrNone;
        }
        record->line[stored] = '\0';
        // Only running out of memory stops the reading: a line the table refuses is left out.
        if (sTakeLine(ref, record) == aErrMemory) {
            return aErrMemory;
        }
        if (code == aErrEOF) {
            return aErrNone;
        }
    }
}

// Reads the named file of the working directory into the key table. A file that cannot be
// opened adds nothing.
aErr sLoad(void* ref, Record* record, const char* name)
{
    aStream stream = nullptr;
    if (aStream_CreateFileInput(ref, name, aFileAreaCurrent, &stream, nullptr)) {
        return aErrNone;
    }
    const aErr code = sReadLines(ref, record, stream);
    aStream_Destroy(ref, stream, nullptr);
    return code;
}

// Text of two characters or more that begins and ends with a double quote loses both.
void sUnquote(const char*& text, size_t& length)
{
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        text++;
        length -= 2;
    }
}

// Looks the key up for a getter: *text is the stored value, or null when the key is absent.
aErr sLookup(void* ref, void* settings, const char* key, const void* out, const char** text)
{
    Record* record = sRecord(settings);
    if (!aIOInternal_IsValid(ref) || record == nullptr || key == nullptr || out == nullptr) {
        return aErrParam;
    }
    *text = nullptr;
    if (std::strlen(key) >= kKeyLimit) {
        return aErrNone;
    }
    void* value = nullptr;
    aErr code = aErrNone;
    if (aSymbolTable_Find(ref, record->keys, key, &value, &code)) {
        return code == aErrNotFound ? aErrNone : code;
    }
    *text = static_cast<const char*>(value);
    return aErrNone;
}

// What the typed getters share: the arguments checked, the default stored for an absent key,
// else convert (text) stores the value and answers the conversion's code.
template <typename T, typename Convert>
bool sGet(void* ref, aSettingFile settings, const char* key, T* value, T defaultValue, aErr* err,
          const Convert& convert)
{
    const char* text = nullptr;
    aErr code = sLookup(ref, settings, key, value, &text);
    if (code == aErrNone) {
        if (text == nullptr) {
            *value = defaultValue;
        } else {
            code = convert(text);
        }
    }
    return aIOInternal_Report(err, code);
}

// A conversion for sGet by one of the library's parsers, straight into value.
template <typename T>
auto sParsedBy(bool (*parse)(T* out, const char* text, aErr* err), T* value)
{
    return [parse, value](const char* text) {
        aErr code = aErrNone;
        parse(value, text, &code);
        return code;
    };
}

// An unsigned value: blanks, then decimal digits, or hexadecimal ones after "0x" as the int
// getter reads them ("0x1F" is 31). A sign, trailing text, no digit at all, or a value past
// an unsigned long is refused rather than read in part or wrapped.
bool sParseUnsigned(const char* text, unsigned long* out)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        text++;
    }
    unsigned long value = 0;
    unsigned long base = 10;
    bool digits = false;
    if (text[0] == '0' && text[1] == 'x') {
        base = 16;
        digits = true;
        text += 2;
    }
    for (; *text != '\0'; ++text) {
        const int digit = aHexDigitInternal_Value(*text);
        if (digit < 0 || static_cast<unsigned long>(digit) >= base) {
            return false;
        }
        if (__builtin_mul_overflow(value, base, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned long>(digit), &value)) {
            return false;
        }
        digits = true;
    }
    if (!digits) {
        return false;
    }
    *out = value;
    return true;
}

void sDestroyParts(void* ref, Record* record)
{
    if (record->keys != nullptr) {
        record->dropping = true;
        aSymbolTable_Destroy(ref, record->keys, nullptr);
    }
    if (record->pool != nullptr) {
        aMemPool_Destroy(ref, record->pool, nullptr);
    }
    record->check = 0;
    aMemInternal_Free(record);
}

}  // namespace

bool aSettingFile_Create(void* ref, const char* name, aSettingFile* settings, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || name == nullptr || settings == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    Record* record = static_cast<Record*>(aMemInternal_Alloc(sizeof(Record)));
    if (record == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    record->reference = ref;
    record->blockSize = kBlockSize;
    record->pool = nullptr;
    record->keys = nullptr;
    record->line[0] = '\0';
    record->check = kCheck;
    record->dropping = false;
    aErr code = aErrNone;
    try {
        if (aMemPool_Create(ref, kBlockSize, kBlocksPerChunk, &record->pool, &code) ||
            aSymbolTable_Create(ref, &record->keys, &code) || (code = sLoad(ref, record, name)) != aErrNone) {
            sDestroyParts(ref, record);
            return aIOInternal_Report(err, code);
        }
    } catch (...) {
        // The file layer's strings throw when memory runs out; the exception is the caller's,
        // the half-made settings are not.
        sDestroyParts(ref, record);
        throw;
    }
    *settings = record;
    return aIOInternal_Report(err, aErrNone);
}

bool aSettingFile_Destroy(void* ref, aSettingFile settings, aErr* err)
{
    Record* record = sRecord(settings);
    if (!aIOInternal_IsValid(ref) || record == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    aErr code = aErrNone;
    record->dropping = true;
    // A value that cannot be released leaves the settings whole: the caller may try again.
    if (aSymbolTable_Destroy(ref, record->keys, &code)) {
        record->dropping = false;
        return aIOInternal_Report(err, code);
    }
    record->keys = nullptr;
    sDestroyParts(ref, record);
    return aIOInternal_Report(err, aErrNone);
}

bool aSettingFile_GetInt(void* ref, aSettingFile settings, const char* key, int* value, int defaultValue,
                         aErr* err)
{
    return sGet(ref, settings, key, value, defaultValue, err, sParsedBy(aUtil_ParseInt, value));
}

bool aSettingFile_GetULong(void* ref, aSettingFile settings, const char* key, unsigned long* value,
                           unsigned long defaultValue, aErr* err)
{
    return sGet(ref, settings, key, value, defaultValue, err, [value](const char* text) {
        unsigned long read = 0;
        if (!sParseUnsigned(text, &read)) {
            return aErrParam;
        }
        *value = read;
        return aErrNone;
    });
}

bool aSettingFile_GetFloat(void* ref, aSettingFile settings, const char* key, float* value, float defaultValue,
                           aErr* err)
{
    return sGet(ref, settings, key, value, defaultValue, err, sParsedBy(aUtil_ParseFloat, value));
}

bool aSettingFile_GetString(void* ref, aSettingFile settings, const char* key, char** value,
                            const char* defaultValue, aErr* err)
{
    const char* text = nullptr;
    const aErr code = sLookup(ref, settings, key, value, &text);
    if (code == aErrNone) {
        *value = const_cast<char*>(text == nullptr ? defaultValue : text);
    }
    return aIOInternal_Report(err, code);
}

bool aSettingFile_GetIP4Address(void* ref, aSettingFile settings, const char* key, unsigned int* value,
                                unsigned int defaultValue, aErr* err)
{
    return sGet(ref, settings, key, value, defaultValue, err, [value](const char* text) {
        uint32_t address = 0;
        aErr code = aErrNone;
        if (!aUtil_UInt32FromIP4Address(&address, text, &code)) {
            *value = address;
        }
        return code;
    });
}

bool aSettingFile_GetBool(void* ref, aSettingFile settings, const char* key, bool* value, bool defaultValue,
                          aErr* err)
{
    // Any text but "true" and "false" leaves the default.
    return sGet(ref, settings, key, value, defaultValue, err, [value, defaultValue](const char* text) {
        if (std::strcmp(text, "true") == 0) {
            *value = true;
        } else if (std::strcmp(text, "false") == 0) {
            *value = false;
        } else {
            *value = defaultValue;
        }
        return aErrNone;
    });
}

bool aSettingFile_SetKey(void* ref, aSettingFile settings, const char* key, const char* value, aErr* err)
{
    Record* record = sRecord(settings);
    if (!aIOInternal_IsValid(ref) || record == nullptr || key == nullptr || value == nullptr ||
        std::strlen(key) >= kKeyLimit) {
        return aIOInternal_Report(err, aErrParam);
    }
    const size_t length = std::strlen(value);
    if (length >= kBlockSize) {
        return aIOInternal_Report(err, aErrRange);
    }
    return aIOInternal_Report(err, sStore(ref, record, key, value, length, true));
}

int aArguments_Separate(void* ref, void* settings, acpList<acpString>* list, int argc, const char** argv)
{
    if (!aIOInternal_IsValid(ref) || argc < 2 || argv == nullptr) {
        return 0;
    }
    Record* record = nullptr;
    if (settings != nullptr) {
        record = sRecord(settings);
        if (record == nullptr) {
            return 0;
        }
        for (int i = 1; i < argc; i++) {
            if (argv[i] == nullptr || std::strcmp(argv[i], "-config") != 0) {
                continue;
            }
            const char* name = nullptr;
            size_t length = 0;
            if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
                name = argv[++i];
                length = std::strlen(name);
                sUnquote(name, length);
            }
            aSymbolTable fresh = nullptr;
            if (aSymbolTable_Create(ref, &fresh, nullptr)) {
                continue;
            }
            aSymbolTable_Destroy(ref, record->keys, nullptr);
            record->keys = fresh;
            // A name longer than any the file layer opens loads nothing, as it would there.
            char path[kLineSize];
            if (name != nullptr && length < sizeof path) {
                std::memcpy(path, name, length);
                path[length] = '\0';
                sLoad(ref, record, path);
            }
        }
    }
    int plain = 0;
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        if (argument == nullptr) {
            continue;
        }
        if (argument[0] != '-') {
            plain++;
            if (list != nullptr) {
                size_t length = std::strlen(argument);
                const char* text = argument;
                sUnquote(text, length);
                std::unique_ptr<acpString> copy(new acpString(argument));
                if (text != argument) {
                    copy->substring(1, length);
                }
                list->toBack(copy.get());
                copy.release();
            }
            continue;
        }
        const char* key = argument + 1;
        const char* value = "true";
        size_t length = 4;
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (key[0] != '\0' && key[1] != '\0' && next != nullptr && next[0] != '-') {
            value = next;
            length = std::strlen(next);
            sUnquote(value, length);
            i++;
        }
        if (record != nullptr && std::strlen(key) < kKeyLimit && length < kBlockSize) {
            sStore(ref, record, key, value, length, true);
        }
    }
    return plain;
}
