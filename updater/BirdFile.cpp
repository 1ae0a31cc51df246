/*
 * Loads a BIRD firmware file. The first four header bytes are a big-endian signature and the next
 * two a version, followed by a zlib stream that inflates into a block count, a run of typed blocks
 * and a trailing checksum. Load reads the file and passes its bytes to LoadData, which inflates
 * them with DecompressData, indexes the blocks with ScanBlocks and looks up the serial-number
 * offsets. Each BirdBlock's data points into m_inflatedData, so the blocks stay valid only while
 * that buffer lives. The descriptor accessors read 16-byte text fields, and the Replace and Decode
 * methods edit firmware images in place inside that same buffer.
 */
#include "BirdFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Log.h"
#include "aFile.h"

namespace {

// The length counts only the data after these five header bytes.
constexpr size_t kBlockHeaderSize = 5; // kind byte, BE32 length
constexpr size_t kAddressSize = 4;
constexpr size_t kCountSize = 4;
constexpr size_t kChecksumSize = 4;
// The descriptor's fields are 16 bytes each: build at 0, version at 16, serial at 32 and model at
// 48. A field that fills its width has no terminating zero.
constexpr size_t kFieldWidth = 16;
constexpr size_t kBuildField = 0;
constexpr size_t kVersionField = 16;
constexpr size_t kSerialField = 32;
constexpr size_t kModelField = 48;
constexpr size_t kSerialDigits = 8;
// Serial-number text in a 16-bit string descriptor: one character every second byte.
constexpr uint64_t kDescriptorTextSpan = 16;
constexpr size_t kDumpRowLength = 50;
// First inflate buffer, in multiples of the compressed size (typical firmware ratio).
constexpr size_t kInitialInflateRatio = 8;
constexpr size_t kSmallestInflateBuffer = 4096;

// Little-endian, unlike GetInt, because the serial-number word and the vector-table words inside
// firmware images are read and written low byte first.
uint32_t getLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLE32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// A pipe or device node would block the open or the read without end.
bool isRegularFile(const char* path)
{
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Only loader and firmware blocks begin with a four-byte big-endian load address.
bool hasAddress(const BirdBlock& block)
{
    return block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
}

// Every line of this file goes to the BIRDFILE log package.
constexpr unsigned kLog = Log::DEBUG_BirdFile;

} // namespace

BirdFile::BirdFile() = default;

// Throws when Load fails, so a constructed object holds parsed blocks.
BirdFile::BirdFile(const char* path) : m_path(path != nullptr ? path : "")
{
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

BirdFile::~BirdFile() = default;

// Moving the unique_ptr keeps the inflated buffer at its address, so the moved block pointers
// still point into it. other is then cleared and left with an empty path.
BirdFile::BirdFile(BirdFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_signature(other.m_signature), m_version(other.m_version),
      m_fileChecksum(other.m_fileChecksum), m_blockCount(other.m_blockCount), m_blocks(std::move(other.m_blocks)),
      m_hasSerial(other.m_hasSerial), m_serialNumberOffset(other.m_serialNumberOffset),
      m_descriptorOffset(other.m_descriptorOffset), m_inflatedData(std::move(other.m_inflatedData)),
      m_inflatedSize(other.m_inflatedSize)
{
    other.clear();
    other.m_path.clear();
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept
{
    // Without this check, other.clear() would wipe the object that was just assigned.
    if (this == &other)
        return *this;
    // The blocks go with the buffer they point into, which keeps its address.
    m_path = std::move(other.m_path);
    m_signature = other.m_signature;
    m_version = other.m_version;
    m_fileChecksum = other.m_fileChecksum;
    m_blockCount = other.m_blockCount;
    m_blocks = std::move(other.m_blocks);
    m_hasSerial = other.m_hasSerial;
    m_serialNumberOffset = other.m_serialNumberOffset;
    m_descriptorOffset = other.m_descriptorOffset;
    m_inflatedData = std::move(other.m_inflatedData);
    m_inflatedSize = other.m_inflatedSize;
    other.clear();
    other.m_path.clear();
    return *this;
}

void BirdFile::clear()
{
    m_signature = 0;
    m_version = 0;
    m_fileChecksum = 0;
    m_blockCount = 0;
    m_blocks.clear();
    m_hasSerial = false;
    m_serialNumberOffset = 0;
    m_descriptorOffset = 0;
    m_inflatedData.reset();
    m_inflatedSize = 0;
}

// Big-endian: bytes 12 34 56 78 give 0x12345678.
uint32_t BirdFile::GetInt(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

uint16_t BirdFile::GetShort(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

bool BirdFile::Load()
{
    // Clearing first means a failed load leaves nothing from an earlier one.
    clear();
    const char* path = m_path.c_str();
    Log::log(kLog, "BIRDFILE: Loading File [%s]\n", path);
    if (!aFile_Exists(path)) {
        Log::log(kLog, "BIRDFILE: BIRD file not found [%s]\n", path);
        return false;
    }
    aFile file = isRegularFile(path) ? aFile_Open(path, aFILE_MODE_READ) : nullptr;
    if (file == nullptr) {
        Log::log(kLog, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }
    size_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(kLog, "BIRDFILE: Error (%d) getting bird file size from %s\n", static_cast<int>(err), path);
        aFile_Close(&file);
        return false;
    }
    // Checked before allocating, so the read buffer never exceeds MAX_DATA_SIZE.
    if (size > MAX_DATA_SIZE) {
        Log::log(kLog, "BIRDFILE: Error - bird file %s too large (%zu bytes)\n", path, size);
        aFile_Close(&file);
        return false;
    }
    // An empty file gets a one-byte buffer so that new[] never sees a zero size. LoadData then
    // rejects the data as too short.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size > 0 ? size : 1]);
    size_t got = 0;
    err = aFile_Read(file, bytes.get(), size, &got);
    aFile_Close(&file);
    // Nothing at all where bytes were expected is a short read, not an error.
    if (err != aErrNone && !(err == aErrEOF && got == 0)) {
        Log::log(kLog, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), path);
        return false;
    }
    // A successful read that returns fewer bytes than the file's size still fails.
    if (got != size) {
        Log::log(kLog, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path, got, size);
        return false;
    }
    return LoadData(bytes.get(), size);
}

bool BirdFile::LoadData(const uint8_t* bytes, size_t size)
{
    clear();
    const char* path = m_path.c_str();
    // The size must exceed the header so that at least one compressed byte follows it.
    if (bytes == nullptr || size <= HEADER_SIZE) {
        Log::log(kLog, "BIRDFILE: Error - bird file %s too short (%zu bytes)\n", path, bytes == nullptr ? 0 : size);
        return false;
    }
    if (size > MAX_DATA_SIZE) {
        Log::log(kLog, "BIRDFILE: Error - bird file %s too large (%zu bytes)\n", path, size);
        return false;
    }
    m_signature = GetInt(bytes);
    m_version = GetShort(bytes + 4);
    // The zlib stream begins right after the header.
    if (!DecompressData(bytes + HEADER_SIZE, size - HEADER_SIZE)) {
        clear();
        return false;
    }
    // The inflated data must hold at least the four-byte block count and the four-byte checksum.
    if (m_inflatedSize < kCountSize + kChecksumSize) {
        Log::log(kLog, "BIRDFILE: Error - bird data too short (%zu bytes)\n", static_cast<size_t>(m_inflatedSize));
        clear();
        return false;
    }
    // Size and count mismatches are tolerated: the blocks found are what the file holds.
    ScanBlocks(m_inflatedData.get(), static_cast<unsigned>(m_inflatedSize));
    // A loader or firmware block too short for its address fails the whole load, so every block
    // that is kept has one. The later image lengths (length - 4) rely on this.
    for (const BirdBlock& block : m_blocks) {
        if (hasAddress(block) && block.length < kAddressSize) {
            Log::log(kLog, "BIRDFILE: Error - block of type %u has no load address (%u bytes)\n",
                     static_cast<unsigned>(block.type), block.length);
            clear();
            return false;
        }
    }
    // A missing serial-offsets block is not an error; m_hasSerial just stays false.
    m_hasSerial = FindSerialNumberOffsets();
    return true;
}

// Inflates into a malloc'ed buffer that doubles until the stream ends, never beyond MAX_DATA_SIZE.
// Any outcome other than Z_STREAM_END returns false and stores no data.
bool BirdFile::DecompressData(const uint8_t* bytes, size_t length)
{
    m_blocks.clear();
    m_blockCount = 0;
    m_inflatedData.reset();
    m_inflatedSize = 0;

    int result = Z_OK;
    std::unique_ptr<uint8_t, FreeDeleter> buffer;
    size_t capacity = 0;
    z_stream stream {};
    if (bytes == nullptr || length > MAX_DATA_SIZE) {
        result = Z_DATA_ERROR;
    } else {
        result = inflateInit(&stream);
    }
    if (result == Z_OK) {
        // Never above the cap, and at least the first guess at the inflated size.
        capacity = std::clamp(length * kInitialInflateRatio, kSmallestInflateBuffer, MAX_DATA_SIZE);
        buffer.reset(static_cast<uint8_t*>(std::malloc(capacity)));
        // Without a buffer the loop below does not run, and inflateEnd still frees the stream
        // state.
        if (!buffer)
            result = Z_MEM_ERROR;
        stream.next_in = const_cast<Bytef*>(bytes);
        stream.avail_in = static_cast<uInt>(length);
        stream.next_out = buffer.get();
        stream.avail_out = static_cast<uInt>(capacity);
        // Z_BUF_ERROR alone is not fatal: it only means this call made no progress. The branches
        // below handle it by growing the output or by failing when neither side is empty.
        while (result == Z_OK) {
            const int rc = inflate(&stream, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
                break;
            if (rc == Z_NEED_DICT) {
                result = Z_DATA_ERROR;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                result = rc;
            } else if (stream.avail_out == 0) {
                if (capacity >= MAX_DATA_SIZE) {
                    // Full at the cap: the end of the stream may still come without output
                    // (its check value); no progress means it needs room beyond the cap.
                    if (rc == Z_BUF_ERROR)
                        result = Z_BUF_ERROR;
                    continue;
                }
                const size_t grown = std::min(capacity * 2, MAX_DATA_SIZE);
                // realloc may move the data. The unique_ptr lets go of the old pointer only after
                // success, because on failure the old block is still valid and the unique_ptr must
                // still free it.
                uint8_t* larger = static_cast<uint8_t*>(std::realloc(buffer.get(), grown));
                if (larger == nullptr) {
                    result = Z_MEM_ERROR;
                    break;
                }
                static_cast<void>(buffer.release());
                buffer.reset(larger);
                // Output resumes at the old end, since the first capacity bytes are already
                // filled.
                stream.next_out = larger + capacity;
                stream.avail_out = static_cast<uInt>(grown - capacity);
                capacity = grown;
            } else if (stream.avail_in == 0) {
                result = Z_DATA_ERROR; // the stream ends before its end marker
            } else if (rc == Z_BUF_ERROR) {
                result = Z_BUF_ERROR; // no progress with room on both sides
            }
        }
        inflateEnd(&stream);
    }
    if (result != Z_OK) {
        Log::log(kLog, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        return false;
    }
    // total_out counts every byte written across all growths, which is the filled prefix of the
    // buffer.
    m_inflatedSize = stream.total_out;
    m_inflatedData = std::move(buffer);
    return true;
}

// Reads blocks after the count until four or fewer bytes remain, then reads the checksum. Returns
// whether both the byte total and the block count match, and blocks read before a mismatch stay in
// m_blocks.
bool BirdFile::ScanBlocks(const uint8_t* bytes, unsigned size)
{
    m_blocks.clear();
    m_blockCount = 0;
    m_fileChecksum = 0;
    if (bytes == nullptr || size < kCountSize) {
        Log::log(kLog, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(bytes == nullptr ? 0 : size));
        return false;
    }
    const uint32_t reported = GetInt(bytes);
    Log::log(kLog, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
    Log::log(kLog, "BIRDFILE: Bird file objects:\n");
    Log::log(kLog, "BIRDFILE: \t\tType Flags Length\n");

    bool matched = true;
    const uint8_t* cursor = bytes + kCountSize;
    size_t remaining = size - kCountSize;
    bool overrun = false;
    while (remaining > kChecksumSize) {
        // More than four bytes remain, so the five header bytes are there.
        BirdBlock block;
        block.type = cursor[0] & BIRD_FILE_TYPE_MASK;
        // Type and flag bits share the first byte; the flag bits are shifted down by 5.
        block.flags = static_cast<uint8_t>((cursor[0] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(cursor + 1);
        Log::log(kLog, "BIRDFILE:\t\t %02X   %02X   %d\n", static_cast<unsigned>(block.type),
                 static_cast<unsigned>(block.flags), static_cast<int>(block.length));
        // remaining is above 4 here, so remaining - 5 cannot underflow. A length past the data
        // ends the scan without adding that block.
        if (block.length > remaining - kBlockHeaderSize) {
            overrun = true;
            break;
        }
        // Points into the inflated buffer rather than to a copy, which is what lets the Replace
        // and Decode methods edit the image in place.
        block.data = const_cast<uint8_t*>(cursor + kBlockHeaderSize);
        if (hasAddress(block) && block.length >= kAddressSize)
            block.address = GetInt(block.data);
        if (block.type == BLOCK_DESCRIPTOR && block.length >= DESCRIPTOR_SIZE) {
            for (size_t field = 0; field < DESCRIPTOR_SIZE; field += kFieldWidth)
                Log::log(kLog, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(block.data + field));
        }
        // For example, with 30 bytes remaining and a block of length 12, 17 bytes are used,
        // leaving 13, so the loop reads another header.
        cursor += kBlockHeaderSize + block.length;
        remaining -= kBlockHeaderSize + block.length;
        ++m_blockCount;
        m_blocks.push_back(block);
    }
    // Bytes left once the checksum is taken; below zero when the last block ate into it.
    long leftover = static_cast<long>(remaining);
    // On overrun the checksum is not read, and every byte left counts as a mismatch. Otherwise
    // remaining is between 0 and 4 and leftover becomes remaining - 4, for example -2 when only
    // two bytes are left, in which case no checksum is read.
    if (!overrun) {
        if (remaining >= kChecksumSize) {
            m_fileChecksum = GetInt(cursor);
            Log::log(kLog, "BIRDFILE:\t\t File checksum %08X\n", m_fileChecksum);
        }
        leftover -= static_cast<long>(kChecksumSize);
    }
    if (leftover != 0) {
        Log::log(kLog, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(leftover));
        matched = false;
    }
    if (m_blockCount != reported) {
        Log::log(kLog, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(m_blockCount), static_cast<int>(reported));
        matched = false;
    }
    return matched;
}

bool BirdFile::FindSerialNumberOffsets()
{
    for (const BirdBlock& block : m_blocks) {
        // Uses the first serial-offsets block that is long enough. Its first two big-endian words
        // are the serial-number offset and the descriptor-text offset, which ReplaceSerialNumber
        // compares against firmware load addresses.
        if (block.type != BLOCK_SERIAL_OFFSETS || block.data == nullptr || block.length < SERIAL_OFFSETS_SIZE)
            continue;
        m_serialNumberOffset = GetInt(block.data);
        m_descriptorOffset = GetInt(block.data + 4);
        Log::log(kLog, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(m_serialNumberOffset), static_cast<int>(m_descriptorOffset));
        return true;
    }
    return false;
}

// Returns copies of the block entries, whose data still points into this object's buffer.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : m_blocks) {
        if (block.type == type)
            found.push_back(block);
    }
    return found;
}

// After a failed load, reports the first of these checks that fails: missing, not a regular file,
// too large, or cannot be opened. A file that passes them all is reported as damaged. O_NONBLOCK
// keeps the probe from waiting on the open.
std::string BirdFile::LoadProblem(const char* path)
{
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) {
        const int error = path == nullptr ? ENOENT : errno;
        // ENOTDIR, a path component that is not a directory, is reported as missing like ENOENT.
        return error == ENOENT || error == ENOTDIR ? "missing" : std::strerror(error);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_DATA_SIZE) {
        return "too large (" + std::to_string(st.st_size) + " bytes, at most " + std::to_string(MAX_DATA_SIZE) + ")";
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return "damaged";
}

bool BirdFile::VerifyFile(const char* path)
{
    aFile file = isRegularFile(path) ? aFile_Open(path, aFILE_MODE_READ) : nullptr;
    if (file == nullptr) {
        Log::log(kLog, "BIRDFILE: Error - cannot open bird file: '%s'\n", path != nullptr ? path : "");
        return false;
    }
    uint8_t header[HEADER_SIZE] = {};
    size_t got = 0;
    // Only got is used: HasValidHeader rejects any read shorter than the header.
    aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    return HasValidHeader(header, got);
}

bool BirdFile::HasValidHeader(const uint8_t* bytes, size_t size)
{
    // Needs the four signature bytes and nonzero bytes at offsets 4 and 5, the bytes that LoadData
    // reads as the version.
    return bytes != nullptr && size >= HEADER_SIZE && std::memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 &&
           bytes[4] != 0 && bytes[5] != 0;
}

// Loads the bytes into a temporary and requires at least one block. When a descriptor or
// serial-offsets block is present, it also requires a full descriptor and a firmware block;
// otherwise a firmware or loader block is enough.
bool BirdFile::IsValidImage(const uint8_t* bytes, size_t size)
{
    if (!HasValidHeader(bytes, size)) {
        Log::log(kLog, "BIRDFILE: Error - no bird file header\n");
        return false;
    }
    BirdFile bird;
    if (!bird.LoadData(bytes, size)) {
        return false;
    }
    const auto has = [&bird](BLOCK_TYPE type) { return !bird.FindBlocks(type).empty(); };
    const char* missing = nullptr;
    if (bird.Blocks().empty()) {
        missing = "blocks";
    } else if (has(BLOCK_DESCRIPTOR) || has(BLOCK_SERIAL_OFFSETS)) {
        if (bird.descriptor() == nullptr) {
            missing = "a full descriptor";
        } else if (!has(BLOCK_FIRMWARE)) {
            missing = "firmware";
        }
    } else if (!has(BLOCK_FIRMWARE) && !has(BLOCK_LOADER)) {
        missing = "firmware or loader";
    }
    if (missing != nullptr) {
        Log::log(kLog, "BIRDFILE: Error - bird file without %s\n", missing);
        return false;
    }
    return true;
}

bool BirdFile::HasFirmware() const
{
    return !m_blocks.empty() && descriptor() != nullptr && !FindBlocks(BLOCK_FIRMWARE).empty();
}

const BirdBlock* BirdFile::descriptor() const
{
    // Returns the first descriptor block long enough for all its fields; shorter ones are skipped.
    for (const BirdBlock& block : m_blocks) {
        if (block.type == BLOCK_DESCRIPTOR && block.data != nullptr && block.length >= DESCRIPTOR_SIZE)
            return &block;
    }
    return nullptr;
}

std::string BirdFile::descriptorField(size_t offset) const
{
    const BirdBlock* block = descriptor();
    if (block == nullptr)
        return std::string();
    const char* text = reinterpret_cast<const char*>(block->data + offset);
    // strnlen stops at the field's 16 bytes, so a field without a terminating zero still ends at
    // its own width.
    return std::string(text, strnlen(text, kFieldWidth));
}

bool BirdFile::ValidateModel(const char* model) const
{
    if (model == nullptr || model[0] == '\0' || descriptor() == nullptr)
        return false;
    std::string text = descriptorField(kModelField);
    // Trailing blanks are trimmed, and an all-blank field gives npos, whose + 1 wraps to 0 and
    // empties the text. The match is then a prefix test, so model "AB" matches the field "ABC".
    text.erase(text.find_last_not_of(' ') + 1);
    const size_t length = std::strlen(model);
    if (length > text.size() || text.compare(0, length, model) != 0)
        return false;
    Log::log(kLog, "Model matches model number ([%s] == [%s])\n", text.c_str(), model);
    return true;
}

unsigned BirdFile::GetSerialNumber() const
{
    // The first eight characters are parsed as hex. strtoul stops at the first non-hex character
    // and gives 0 when there is none, so "0000ABCD" gives 0xABCD.
    const std::string digits = descriptorField(kSerialField).substr(0, kSerialDigits);
    return static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(unsigned serial) const
{
    return serial == GetSerialNumber();
}

unsigned BirdFile::GetBuild() const
{
    // The build field is parsed as decimal up to its first non-digit, and a field with no leading
    // digits gives 0.
    return static_cast<unsigned>(std::strtoul(descriptorField(kBuildField).c_str(), nullptr, 10));
}

std::string BirdFile::GetVersion() const
{
    std::string text = descriptorField(kVersionField);
    const size_t blank = text.find(' ');
    // The version ends at the first blank: "1.2 beta" gives "1.2".
    if (blank != std::string::npos)
        text.erase(blank);
    return text;
}

// In each firmware block whose image covers an offset, writes serial as a little-endian word at
// m_serialNumberOffset and as eight uppercase hex digits at m_descriptorOffset. An offset of 0 is
// skipped.
bool BirdFile::ReplaceSerialNumber(unsigned serial)
{
    char text[kSerialDigits + 1];
    std::snprintf(text, sizeof text, "%08X", serial);
    // 64-bit bounds: an offset near the top of the address space must not wrap into range.
    const uint64_t serialAt = m_serialNumberOffset;
    const uint64_t descriptorAt = m_descriptorOffset;
    bool wroteWord = false;
    bool wroteText = false;
    for (const BirdBlock& block : m_blocks) {
        if (block.type != BLOCK_FIRMWARE || block.data == nullptr || block.length < kAddressSize)
            continue;
        const uint64_t start = block.address;
        // The length was checked to be at least 4, so this cannot wrap. For example, address
        // 0x1000 with length 0x104 gives end 0x1100: a word at 0x10FC fits, but one at 0x10FD does
        // not.
        const uint64_t end = start + (block.length - kAddressSize); // one past the image
        uint8_t* image = block.data + kAddressSize;
        if (serialAt != 0 && start <= serialAt && serialAt + 4 <= end) {
            uint8_t* word = image + (serialAt - start);
            Log::log(kLog, "BIRDFILE: updating serial number from %08X ==> %08X\n", getLE32(word), serial);
            putLE32(word, serial);
            wroteWord = true;
        }
        if (descriptorAt != 0 && start <= descriptorAt && descriptorAt + kDescriptorTextSpan <= end) {
            uint8_t* chars = image + (descriptorAt - start);
            // Only the even bytes are written; the odd byte of each 16-bit character keeps its old
            // value.
            for (size_t i = 0; i < kSerialDigits; ++i)
                chars[2 * i] = static_cast<uint8_t>(text[i]);
            wroteText = true;
        }
    }
    // With a serial-number word the word is what the firmware reads; the text alone only
    // counts where the file has no word.
    return wroteWord || (serialAt == 0 && wroteText);
}

// Sets word 8 of each firmware block loaded at address 0 so that words 1 to 5, 7 and 8 add up to
// zero modulo 2^32; word 6 is not part of the sum. Returns true even when no block qualifies.
bool BirdFile::ReplaceVectorChecksum()
{
    // Payload words: 0 the address, 1.. the vector table; word 8 takes the checksum.
    constexpr size_t kChecksumWord = 8;
    constexpr size_t kSummed[] = {1, 2, 3, 4, 5, 7};
    for (const BirdBlock& block : m_blocks) {
        if (block.type != BLOCK_FIRMWARE || block.data == nullptr || block.address != 0 ||
            block.length < (kChecksumWord + 1) * 4)
            continue;
        uint32_t sum = 0;
        for (size_t word : kSummed)
            sum += getLE32(block.data + word * 4);
        uint8_t* target = block.data + kChecksumWord * 4;
        // For example, a sum of 0x00000010 gives 0xFFFFFFF0.
        const uint32_t checksum = 0u - sum;
        Log::log(kLog, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", getLE32(target), checksum);
        putLE32(target, checksum);
    }
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const Fingerprint& fingerprint)
{
    // The key takes the fingerprint's four words in order, each high byte first.
    uint8_t key[16];
    for (size_t w = 0; w < 4; ++w) {
        for (size_t b = 0; b < 4; ++b)
            key[w * 4 + b] = static_cast<uint8_t>(fingerprint.word[w] >> (24 - 8 * b));
    }
    for (const BirdBlock& block : m_blocks) {
        if (block.type != BLOCK_FIRMWARE || block.data == nullptr || block.length < kAddressSize)
            continue;
        uint8_t* image = block.data + kAddressSize;
        const size_t length = block.length - kAddressSize;
        uint8_t previous = 0;
        for (size_t i = 0; i < length; ++i) {
            // Each image byte after the address is XORed with the key byte at its position mod 16
            // and with the previous output byte. The chain restarts from 0 in every block.
            const uint8_t out = static_cast<uint8_t>(image[i] ^ key[i % 16] ^ previous);
            image[i] = out;
            previous = out;
        }
    }
    return true;
}

// Searches the whole data of every firmware block, address bytes included, at every offset. Each
// match is logged, and the result is true if any was found.
bool BirdFile::ValidateData(const uint8_t* pattern, unsigned count) const
{
    Log::log(kLog, "BIRDFILE: looking for data pattern in [%s]\n", m_path.c_str());
    bool found = false;
    if (pattern != nullptr && count > 0) {
        for (const BirdBlock& block : m_blocks) {
            if (block.type != BLOCK_FIRMWARE || block.data == nullptr || block.length < count)
                continue;
            for (size_t at = 0; at + count <= block.length; ++at) {
                if (std::memcmp(block.data + at, pattern, count) == 0) {
                    Log::log(kLog, "Found data at %d\n", static_cast<int>(at));
                    found = true;
                }
            }
        }
    }
    Log::log(kLog, "\n");
    return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    std::printf("BIRDFILE: BLOCK DUMP [%s]\n", m_path.c_str());
    for (const BirdBlock& block : m_blocks) {
        if (block.type != type || block.data == nullptr)
            continue;
        std::string row;
        for (size_t i = 0; i < block.length; ++i) {
            // At each multiple of 50 bytes, the previous row's printable text is printed before
            // the next offset, so the text follows its hex; the first row prints an empty text.
            // Non-printable bytes show as blanks.
            if (i % kDumpRowLength == 0) {
                std::printf(" %s\r\n%06d: ", row.c_str(), static_cast<int>(i));
                row.clear();
            }
            const uint8_t byte = block.data[i];
            std::printf("%02X ", static_cast<unsigned>(byte));
            row.push_back(std::isprint(byte) ? static_cast<char>(byte) : ' ');
        }
        std::printf(" %s\n", row.c_str());
    }
    std::printf("\n");
    return true;
}
