// A BIRD firmware file loaded into memory: the "bird" header, then one zlib stream that
// inflates to a block count, typed length-prefixed blocks and a checksum. Patches (serial
// number, descrambling) change the inflated copy only; nothing writes a BIRD file back.
#ifndef UPDATER_BIRDFILE_H
#define UPDATER_BIRDFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Fingerprint.h"

// One block of the inflated data. data points at the first payload byte inside the owning
// BirdFile's buffer (for loader and firmware blocks that is the address word), so a copy
// is valid only while that BirdFile lives and is not reloaded.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0; // loader and firmware blocks only, else 0
    uint8_t* data = nullptr;
};

class BirdFile {
public:
    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,         // recovery boot loader image: BE32 load address, image
        BLOCK_FIRMWARE = 1,       // firmware image: BE32 load address, image
        BLOCK_SERIAL_OFFSETS = 2, // BE32 serial-number offset, BE32 descriptor offset
        BLOCK_DESCRIPTOR = 4,     // 64 bytes: build, version, serial, model (16 each)
        BLOCK_JUMP_ADDRESS = 5,   // entry address of the i.MX loader
    };

    static constexpr char BIRD_FILE_SIGNATURE[] = "bird";
    static constexpr uint8_t BIRD_FILE_VERSION[2] = {0x01, 0x01};
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

    // Bytes before the zlib stream: signature and format version.
    static constexpr size_t HEADER_SIZE = 6;
    static constexpr size_t DESCRIPTOR_SIZE = 64;
    static constexpr size_t SERIAL_OFFSETS_SIZE = 8;
    // Largest file read and largest inflated image kept. Firmware with wide blank regions
    // compresses far better than 8:1, so the inflate buffer grows up to this, no further.
    static constexpr size_t MAX_DATA_SIZE = 64u * 1024u * 1024u;

    // An empty file: no path, no blocks.
    BirdFile();
    // Loads path at once; throws std::runtime_error("Failed to load bird data") on failure.
    explicit BirdFile(const char* path);
    ~BirdFile();

    // Blocks point into the owned buffer: a copy would share it, a move carries it along
    // (the buffer itself never moves) and leaves the source empty.
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;

    // Reads, inflates and scans the file at the path; false (and an empty file) on failure.
    bool Load();
    // Load's steps after the read, over a whole file held in memory (a download not yet
    // stored); the path stays as it is. False (and an empty file) on failure.
    bool LoadData(const uint8_t* bytes, size_t size);
    // Inflates a zlib stream into the owned buffer; false on a zlib error or above the cap.
    bool DecompressData(const uint8_t* bytes, size_t length);
    // Splits data into blocks; false on a size or count mismatch (the blocks found before a
    // mismatch are kept). The blocks point into data.
    bool ScanBlocks(const uint8_t* bytes, unsigned size);
    // Takes both offsets from the first serial-offsets block of full size; false without one.
    bool FindSerialNumberOffsets();

    // Copies of every block of that type, in file order.
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;

    // Why the file at path does not load, in words for a message: "missing", "not a regular
    // file", "too large (...)", the system's reason it cannot be read, or "damaged".
    static std::string LoadProblem(const char* path);

    // Quick header test: "bird" and two non-zero version bytes.
    static bool VerifyFile(const char* path);
    // The same test over the first bytes of a file in memory.
    static bool HasValidHeader(const uint8_t* bytes, size_t size);
    // Checks a whole file in memory before it is trusted to the store: the header, a zlib
    // body that inflates whole with a matching check value, and blocks. A file for one
    // device (it carries a descriptor or serial-number offsets) must then be what an update
    // flashes (HasFirmware); any other is a recovery image or loader, which the recovery
    // roads take without a descriptor, and needs a loader or firmware block. Logs why not.
    static bool IsValidImage(const uint8_t* bytes, size_t size);

    // Loaded with at least one block, a full descriptor and a firmware block: what an
    // update needs to check the file against the device and to flash it.
    bool HasFirmware() const;

    // Prefix test of the descriptor's model text; an empty model never matches.
    bool ValidateModel(const char* model) const;
    unsigned GetSerialNumber() const;
    bool ValidateSerialNumber(unsigned serial) const;
    unsigned GetBuild() const;
    std::string GetVersion() const;

    // True only when the serial number was written: the word at the serial-number offset,
    // or, when the file has no such offset, the descriptor text.
    bool ReplaceSerialNumber(unsigned serial);
    bool ReplaceVectorChecksum();
    // Undoes the recovery-image scrambling of every firmware block, keyed by the chip's
    // fingerprint.
    bool DecodeFirmwareBlocks(const Fingerprint& fingerprint);

    // Diagnostics.
    bool ValidateData(const uint8_t* pattern, unsigned count) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    static uint32_t GetInt(const uint8_t* bytes);
    static uint16_t GetShort(const uint8_t* bytes);

    const std::string& Path() const { return m_path; }
    uint32_t Signature() const { return m_signature; }
    uint32_t Version() const { return m_version; }
    uint32_t FileChecksum() const { return m_fileChecksum; }
    uint32_t BlockCount() const { return m_blockCount; }
    const std::vector<BirdBlock>& Blocks() const { return m_blocks; }
    // The file carries a serial-offsets block (of full size).
    bool HasSerial() const { return m_hasSerial; }
    uint32_t SerialNumberOffset() const { return m_serialNumberOffset; }
    uint32_t DescriptorOffset() const { return m_descriptorOffset; }
    const uint8_t* InflatedData() const { return m_inflatedData.get(); }
    uint64_t InflatedSize() const { return m_inflatedSize; }

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    // The first descriptor block of full size, or null.
    const BirdBlock* descriptor() const;
    // The descriptor's 16-byte text field at offset, cut at its first NUL.
    std::string descriptorField(size_t offset) const;
    // Drops the blocks, the buffer and everything read from them; keeps the path.
    void clear();

    std::string m_path;
    uint32_t m_signature = 0;
    uint32_t m_version = 0;
    uint32_t m_fileChecksum = 0;
    uint32_t m_blockCount = 0;
    std::vector<BirdBlock> m_blocks;
    bool m_hasSerial = false;
    uint32_t m_serialNumberOffset = 0;
    uint32_t m_descriptorOffset = 0;
    std::unique_ptr<uint8_t, FreeDeleter> m_inflatedData;
    uint64_t m_inflatedSize = 0;
};

#endif
