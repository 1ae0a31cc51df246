// Builds BIRD firmware files in memory for tests: a "bird" header with a two-byte version,
// then a zlib body of block count, typed length-prefixed blocks and checksum. Defaults make
// a well-formed file; each setter bends one part so a fixture shows the fault it is about.
#ifndef TESTKIT_BIRDBUILDER_H
#define TESTKIT_BIRDBUILDER_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

using Bytes = std::vector<uint8_t>;

class BirdBuilder {
public:
    // Block kinds (the type in the low five bits, flags in the top three).
    static constexpr uint8_t LOADER = 0;
    static constexpr uint8_t FIRMWARE = 1;
    static constexpr uint8_t SERIAL_OFFSETS = 2;
    static constexpr uint8_t DESCRIPTOR = 4;
    static constexpr uint8_t JUMP_ADDRESS = 5;

    // Any block: kind byte and payload, the length field being the payload's size unless
    // given (a length past the data makes an overrunning block).
    BirdBuilder& block(uint8_t kind, const Bytes& payload, std::optional<uint32_t> length = std::nullopt);
    // Loader (type 0) and firmware (type 1) blocks: BE32 load address, then the image.
    BirdBuilder& loader(uint32_t address, const Bytes& image);
    BirdBuilder& firmware(uint32_t address, const Bytes& image);
    // Type 2: where the firmware keeps its serial-number word and its string descriptor.
    BirdBuilder& serialOffsets(uint32_t serialOffset, uint32_t descriptorOffset);
    // Type 4: four 16-byte text fields, each blank-padded (or cut) to 16.
    BirdBuilder& descriptor(const std::string& build, const std::string& version, const std::string& serial,
                            const std::string& model);
    // Type 5: BE32 entry address of the i.MX loader.
    BirdBuilder& jumpAddress(uint32_t address);

    // The count the body reports (default: the blocks added).
    BirdBuilder& reportCount(uint32_t count);
    BirdBuilder& checksum(uint32_t value);
    // Bytes after the checksum.
    BirdBuilder& trailing(const Bytes& extra);
    // Header: four signature bytes and the two version bytes.
    BirdBuilder& header(const std::string& signature, uint8_t versionHigh, uint8_t versionLow);
    // zlib level for file() (default 6).
    BirdBuilder& level(int zlibLevel);

    // The inflated data.
    std::string body() const;
    // The whole file: header and compressed body.
    std::string file() const;

    // A file around any body, compressed with zlib.
    static std::string wrap(const std::string& body, const std::string& signature = "bird", uint8_t versionHigh = 1,
                            uint8_t versionLow = 1, int zlibLevel = 6);
    static std::string compress(const std::string& data, int zlibLevel = 6);
    static Bytes be32(uint32_t value);
    // Scrambles a firmware image the way recovery images travel: each byte XORed with the
    // key byte (the fingerprint words, most significant byte first, cycling every 16) and
    // with the previous plain byte.
    static Bytes scramble(const std::array<uint32_t, 4>& fingerprint, const Bytes& plain);

private:
    std::string m_blocks;
    uint32_t m_added = 0;
    std::optional<uint32_t> m_reported;
    uint32_t m_checksum = 0;
    Bytes m_trailing;
    std::string m_signature = "bird";
    uint8_t m_versionHigh = 1;
    uint8_t m_versionLow = 1;
    int m_level = 6;
};

} // namespace testkit

#endif
