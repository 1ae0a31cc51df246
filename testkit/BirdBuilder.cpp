/*
 * Assembles BIRD file bytes for tests. Each block setter appends its kind byte, BE32 length and
 * payload to one growing string and bumps the block tally. The other setters only store overrides
 * for the count, checksum, trailing bytes, header and zlib level. body() lays out count, blocks,
 * checksum and trailing bytes in that order, and file() puts the six-byte header before the
 * zlib-compressed body. Blocks stay in the order they were added.
 */
#include "BirdBuilder.h"

#include <zlib.h>

#include <stdexcept>

namespace testkit {

namespace {

void appendBE32(std::string& out, uint32_t value)
{
    // Most significant byte first: 0x01020304 appends bytes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift));
}

std::string field(const std::string& text)
{
    // Cut to 16, then blank-padded: "v1" becomes "v1" plus 14 spaces, so a descriptor payload is
    // always 64 bytes.
    std::string padded = text.substr(0, 16);
    padded.resize(16, ' ');
    return padded;
}

} // namespace

BirdBuilder& BirdBuilder::block(uint8_t kind, const Bytes& payload, std::optional<uint32_t> length)
{
    m_blocks.push_back(static_cast<char>(kind));
    // An explicit length is written as given while the full payload is still appended, so the
    // length field and the real data can disagree.
    appendBE32(m_blocks, length.value_or(static_cast<uint32_t>(payload.size())));
    m_blocks.append(payload.begin(), payload.end());
    // Every block counts here, including those added through loader, firmware and the other
    // helpers, so the default count matches the blocks present.
    ++m_added;
    return *this;
}

BirdBuilder& BirdBuilder::loader(uint32_t address, const Bytes& image)
{
    // Address first, then the image: a 100-byte image gives a 104-byte payload.
    Bytes payload = be32(address);
    payload.insert(payload.end(), image.begin(), image.end());
    return block(LOADER, payload);
}

BirdBuilder& BirdBuilder::firmware(uint32_t address, const Bytes& image)
{
    Bytes payload = be32(address);
    payload.insert(payload.end(), image.begin(), image.end());
    return block(FIRMWARE, payload);
}

BirdBuilder& BirdBuilder::serialOffsets(uint32_t serialOffset, uint32_t descriptorOffset)
{
    Bytes payload = be32(serialOffset);
    const Bytes second = be32(descriptorOffset);
    payload.insert(payload.end(), second.begin(), second.end());
    return block(SERIAL_OFFSETS, payload);
}

BirdBuilder& BirdBuilder::descriptor(const std::string& build, const std::string& version, const std::string& serial,
                                     const std::string& model)
{
    const std::string text = field(build) + field(version) + field(serial) + field(model);
    return block(DESCRIPTOR, Bytes(text.begin(), text.end()));
}

BirdBuilder& BirdBuilder::jumpAddress(uint32_t address)
{
    return block(JUMP_ADDRESS, be32(address));
}

BirdBuilder& BirdBuilder::reportCount(uint32_t count)
{
    m_reported = count;
    return *this;
}

BirdBuilder& BirdBuilder::checksum(uint32_t value)
{
    m_checksum = value;
    return *this;
}

BirdBuilder& BirdBuilder::trailing(const Bytes& extra)
{
    m_trailing = extra;
    return *this;
}

BirdBuilder& BirdBuilder::header(const std::string& signature, uint8_t versionHigh, uint8_t versionLow)
{
    m_signature = signature;
    m_versionHigh = versionHigh;
    m_versionLow = versionLow;
    return *this;
}

BirdBuilder& BirdBuilder::level(int zlibLevel)
{
    m_level = zlibLevel;
    return *this;
}

std::string BirdBuilder::body() const
{
    std::string out;
    // The reported count wins when set; the checksum is written as stored (0 unless set), not
    // computed from the blocks.
    appendBE32(out, m_reported.value_or(m_added));
    out += m_blocks;
    appendBE32(out, m_checksum);
    out.append(m_trailing.begin(), m_trailing.end());
    return out;
}

std::string BirdBuilder::file() const
{
    return wrap(body(), m_signature, m_versionHigh, m_versionLow, m_level);
}

std::string BirdBuilder::wrap(const std::string& body, const std::string& signature, uint8_t versionHigh,
                              uint8_t versionLow, int zlibLevel)
{
    // Cut or NUL-padded to four bytes: "bi" becomes 'b', 'i', 0, 0.
    std::string out = signature.substr(0, 4);
    out.resize(4, '\0');
    out.push_back(static_cast<char>(versionHigh));
    out.push_back(static_cast<char>(versionLow));
    return out + compress(body, zlibLevel);
}

std::string BirdBuilder::compress(const std::string& data, int zlibLevel)
{
    // compressBound sizes the worst case; compress2 writes the real size back into size, which the
    // resize then keeps. Any result but Z_OK throws.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), zlibLevel) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

Bytes BirdBuilder::be32(uint32_t value)
{
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

Bytes BirdBuilder::scramble(const std::array<uint32_t, 4>& fingerprint, const Bytes& plain)
{
    Bytes out(plain.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // (i % 16) / 4 picks the word and 24 - 8 * (i % 4) the byte: i = 5 takes word 1's
        // second-highest byte. The first byte XORs with previous = 0.
        const uint8_t key = static_cast<uint8_t>(fingerprint[(i % 16) / 4] >> (24 - 8 * (i % 4)));
        out[i] = static_cast<uint8_t>(plain[i] ^ key ^ previous);
        previous = plain[i];
    }
    return out;
}

} // namespace testkit
