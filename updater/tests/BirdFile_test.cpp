/*
 * Tests BirdFile loading and editing through files built by BirdBuilder. A file is a six-byte
 * header followed by a zlib body. The body inflates to a four-byte big-endian count, blocks of one
 * type byte, a four-byte length and a payload, and then a four-byte checksum. The fixture sends
 * the BIRDFILE log lines into a memory stream, so each test can read exactly what was logged, and
 * it restores the log afterwards. The cases cover load failures, tolerated mismatches, the inflate
 * cap, header and in-memory checks, descriptor fields, serial and checksum patching, descrambling,
 * moves and dumps.
 */
#include "BirdFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "BirdBuilder.h"
#include "Log.h"
#include "OutputCapture.h"
#include "TempDir.h"

using testkit::BirdBuilder;
using testkit::Bytes;
using testkit::TempDir;

namespace {

// Every test sees the BIRDFILE log lines in memory and leaves the log as it found it.
class BirdFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedMask = Log::package_bitmask;
        m_savedTimestamped = Log::timestamped;
        m_savedOut = Log::fh;
        // Only BirdFile lines are enabled, and timestamps are off, so the expected lines can be
        // compared character for character.
        Log::package_bitmask = Log::DEBUG_BirdFile;
        Log::timestamped = false;
        m_out = open_memstream(&m_buffer, &m_size);
        ASSERT_NE(m_out, nullptr);
        Log::SetOutput(m_out);
    }

    void TearDown() override
    {
        // The output is switched back before the memory stream is closed, so the log never holds a
        // closed stream.
        Log::SetOutput(m_savedOut);
        Log::package_bitmask = m_savedMask;
        Log::timestamped = m_savedTimestamped;
        fclose(m_out);
        free(m_buffer);
    }

    std::string logged()
    {
        // A memory stream updates its buffer and size only on flush, so the text is read after
        // fflush.
        fflush(m_out);
        return std::string(m_buffer, m_size);
    }

    // Every write goes to the same "fw.bird", replacing the previous content.
    // FailedLoadLeavesAnEmptyFile relies on this to reload a changed file at the same path.
    std::string write(const std::string& content) { return m_dir.write("fw.bird", content); }

    BirdFile load(const BirdBuilder& builder) { return BirdFile(write(builder.file()).c_str()); }

    TempDir m_dir;

private:
    uint32_t m_savedMask = 0;
    bool m_savedTimestamped = false;
    FILE* m_savedOut = nullptr;
    FILE* m_out = nullptr;
    char* m_buffer = nullptr;
    size_t m_size = 0;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

Bytes image(const BirdBlock& block)
{
    // Skips the four-byte load address at the front of the payload, leaving only the image bytes.
    return Bytes(block.data + 4, block.data + block.length);
}

Bytes filled(size_t size, uint8_t value)
{
    return Bytes(size, value);
}

std::string be32(uint32_t value)
{
    const Bytes b = BirdBuilder::be32(value);
    return std::string(b.begin(), b.end());
}

// A block as raw bytes, its length field free to disagree with the payload.
std::string rawBlock(uint8_t kind, uint32_t length, const std::string& payload)
{
    return std::string(1, static_cast<char>(kind)) + be32(length) + payload;
}

// Count, blocks and a zero checksum.
std::string bodyWithBlocks(const std::string& blocks, uint32_t reported)
{
    return be32(reported) + blocks + be32(0);
}

// ---------------------------------------------------------------- loading

TEST_F(BirdFileTest, FilesThatFailToLoad)
{
    // A directory, a named pipe and an oversized file are made on disk, because these failures
    // come from the file itself rather than its bytes.
    const std::string dirPath = m_dir.path();
    const std::string fifo = m_dir.file("pipe.bird");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = m_dir.file("huge.bird");
    {
        const std::string head = BirdBuilder().file();
        FILE* f = fopen(huge.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(head.data(), 1, head.size(), f);
        fclose(f);
        // Extended without writing, this gives a file one byte over MAX_DATA_SIZE. The logged size
        // of 67108865 shows the cap is 64 MiB and that the size is checked before any read.
        ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(BirdFile::MAX_DATA_SIZE) + 1), 0);
    }
    const std::string good = BirdBuilder().firmware(0x1000, {1, 2, 3, 4}).file();

    struct Case {
        const char* name;
        std::string path;    // used when content is empty
        std::string content; // written to a file when not empty
        std::string logLine;
    };
    const Case cases[] = {
        {"missing path", m_dir.file("none.bird"), "", "BIRDFILE: BIRD file not found ["},
        {"a directory", dirPath, "", "BIRDFILE: BIRD file not found [" + dirPath + "]\n"},
        {"a named pipe is not opened (the open would block)", fifo, "",
         "BIRDFILE: Error - cannot open bird file: '" + fifo + "'\n"},
        {"larger than the cap: refused before reading", huge, "", "too large (67108865 bytes)"},
        {"header only", "", "bird\x01\x01", "too short (6 bytes)"},
        {"shorter than the header", "", "bir", "too short (3 bytes)"},
        {"body is no zlib stream", "", "bird\x01\x01garbage-bytes", "BIRDFILE: Error (-3) decompressing bird file.\n"},
        {"zlib stream cut short", "", good.substr(0, good.size() - 5), "BIRDFILE: Error (-3) decompressing"},
        {"inflates to nothing", "", BirdBuilder::wrap(""), "bird data too short (0 bytes)"},
        {"inflates to a count and no checksum", "", BirdBuilder::wrap(std::string(4, '\0')),
         "bird data too short (4 bytes)"},
        {"inflates to 7 bytes", "", BirdBuilder::wrap(std::string(7, '\0')), "bird data too short (7 bytes)"},
        {"firmware block without a full address", "", BirdBuilder().firmware(0, {}).block(1, {0, 0, 0}).file(),
         "block of type 1 has no load address (3 bytes)"},
        {"loader block without an address", "", BirdBuilder().block(0, {}).file(),
         "block of type 0 has no load address (0 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with content are written to fw.bird; the others load their fixed path.
        const std::string path = c.content.empty() ? c.path : write(c.content);
        // The log length is taken before each case, so substr(before) holds only that case's
        // lines.
        const size_t before = logged().size();
        try {
            BirdFile file(path.c_str());
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            // Every failure reaches the caller as the same message; only the log tells the causes
            // apart.
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
        const std::string log = logged().substr(before);
        EXPECT_TRUE(contains(log, "BIRDFILE: Loading File [" + path + "]\n")) << log;
        EXPECT_TRUE(contains(log, c.logLine)) << log;
    }
}

TEST_F(BirdFileTest, FailedLoadLeavesAnEmptyFile)
{
    // A file with serial offsets is loaded first, so the checks below show that a failed reload
    // clears the state from the earlier good load.
    BirdFile file(write(BirdBuilder().descriptor("7", "1.0", "00000001", "M").serialOffsets(4, 8).file()).c_str());
    ASSERT_TRUE(file.HasSerial());
    // Type 1 with one payload byte has no full load address, so reloading the same path now fails.
    write(BirdBuilder().descriptor("8", "1.0", "00000001", "M").block(1, {0}).file());
    EXPECT_FALSE(file.Load());
    EXPECT_TRUE(file.Blocks().empty());
    EXPECT_FALSE(file.HasSerial());
    EXPECT_EQ(file.InflatedData(), nullptr);
    EXPECT_EQ(file.GetBuild(), 0u);

    BirdFile empty;
    // A default BirdFile has no path to load, so Load returns false, and a null path throws from
    // the constructor.
    EXPECT_FALSE(empty.Load());
    EXPECT_THROW(BirdFile(nullptr), std::runtime_error);
}

TEST_F(BirdFileTest, WellFormedFileSplitsIntoBlocks)
{
    BirdBuilder b;
    // The payload lengths below count the load address: the loader's 2 bytes become length 6 and
    // the firmware's 5 bytes become length 9.
    b.loader(0x20000000, {0xAA, 0xBB})
        .firmware(0x00004000, {1, 2, 3, 4, 5})
        .block(0xE1, {0, 0, 0x10, 0, 9}) // firmware with all three flag bits
        .serialOffsets(0x4000, 0x4100)
        .descriptor("123", "2.1.7", "D272031D", "MTM-PM-1")
        .jumpAddress(0x20000400)
        .block(3, {})
        .checksum(0xCAFEF00D);
    BirdFile file = load(b);

    // The four ASCII letters "bird" read as one big-endian word, and the two version bytes 1 and 1
    // give 0x0101.
    EXPECT_EQ(file.Signature(), 0x62697264u);
    EXPECT_EQ(file.Version(), 0x0101u);
    EXPECT_EQ(file.FileChecksum(), 0xCAFEF00Du);
    EXPECT_EQ(file.BlockCount(), 7u);
    EXPECT_EQ(file.InflatedSize(), b.body().size());

    struct Expected {
        uint8_t type, flags;
        uint32_t length, address;
    };
    const Expected expected[] = {
        {0, 0, 6, 0x20000000}, {1, 0, 9, 0x4000}, {1, 7, 5, 0x1000}, {2, 0, 8, 0},
        {4, 0, 64, 0},         {5, 0, 4, 0},      {3, 0, 0, 0},
    };
    ASSERT_EQ(file.Blocks().size(), std::size(expected));
    const uint8_t* data = file.InflatedData();
    // Blocks are walked from byte 4, just past the count. Each block's data pointer is its payload
    // start, five bytes on from the block header.
    size_t offset = 4;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const BirdBlock& block = file.Blocks()[i];
        EXPECT_EQ(block.type, expected[i].type);
        EXPECT_EQ(block.flags, expected[i].flags);
        EXPECT_EQ(block.length, expected[i].length);
        EXPECT_EQ(block.address, expected[i].address);
        EXPECT_EQ(block.data, data + offset + 5);
        offset += 5 + block.length;
    }
    EXPECT_EQ(image(file.Blocks()[1]), (Bytes{1, 2, 3, 4, 5}));

    ASSERT_EQ(file.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 2u);
    EXPECT_EQ(file.FindBlocks(BirdFile::BLOCK_FIRMWARE)[1].flags, 7);
    EXPECT_EQ(file.FindBlocks(BirdFile::BLOCK_JUMP_ADDRESS).size(), 1u);
    EXPECT_TRUE(file.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(9)).empty());
    EXPECT_TRUE(file.HasSerial());
    EXPECT_EQ(file.SerialNumberOffset(), 0x4000u);
    EXPECT_EQ(file.DescriptorOffset(), 0x4100u);

    const std::string log = logged();
    EXPECT_TRUE(contains(log, "BIRDFILE:\t\t File reports 7 blocks\n"
                              "BIRDFILE: Bird file objects:\n"
                              "BIRDFILE: \t\tType Flags Length\n"
                              "BIRDFILE:\t\t 00   00   6\n"));
    EXPECT_TRUE(contains(log, "BIRDFILE:\t\t 01   07   5\n"));
    EXPECT_TRUE(contains(log, "BIRDFILE:\t\t 04   00   64\n"
                              "BIRDFILE:\t\t \t[123             ]\n"
                              "BIRDFILE:\t\t \t[2.1.7           ]\n"
                              "BIRDFILE:\t\t \t[D272031D        ]\n"
                              "BIRDFILE:\t\t \t[MTM-PM-1        ]\n"));
    EXPECT_TRUE(contains(log, "BIRDFILE:\t\t File checksum CAFEF00D\n"));
    // The offsets are logged in decimal: 0x4000 is 16384 and 0x4100 is 16640.
    EXPECT_TRUE(contains(log, "BIRDFILE: Offsets: Serial number: 16384, Descriptor: 16640\n"));
    EXPECT_FALSE(contains(log, "mismatch"));
}

TEST_F(BirdFileTest, MismatchesAreLoggedAndTolerated)
{
    const Bytes fw = {0, 0, 0x10, 0, 0xA1, 0xA2};
    // Type 1 with length 6: a four-byte address and two image bytes, 11 bytes in all with the
    // header.
    const std::string whole = rawBlock(1, 6, std::string(fw.begin(), fw.end()));
    // A block whose length runs past the data: never kept, nothing read beyond the data.
    const std::string overrun = rawBlock(1, 256, "abc");

    struct Case {
        const char* name;
        std::string body;
        size_t blocks;
        uint32_t checksum;
        std::vector<std::string> logLines;
    };
    const Case cases[] = {
        // The five bytes left read as a block header whose length runs past the data.
        {"one byte after the checksum", BirdBuilder().block(1, fw).checksum(0x11223344).trailing({0x55}).body(), 1, 0,
         {"BIRDFILE: Block parsing mismatch in data size. (5 bytes remaining)\n"}},
        {"count above the blocks found", BirdBuilder().block(1, fw).block(1, fw).reportCount(3).checksum(7).body(), 2,
         7, {"BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"}},
        {"count below the blocks found", BirdBuilder().block(1, fw).reportCount(0).body(), 1, 0, {"(1 != 0)"}},
        {"block runs past the data", bodyWithBlocks(whole + overrun, 2),
         1, 0,
         {"BIRDFILE:\t\t 01   00   256\n", "BIRDFILE: Block parsing mismatch in data size. (12 bytes remaining)\n",
          "(1 != 2)"}},
        {"length field near 4 GiB", bodyWithBlocks(rawBlock(1, 0xFFFFFFFF, "abcdef"), 1), 0, 0,
         {"BIRDFILE: Block parsing mismatch in data size. (15 bytes remaining)\n", "(0 != 1)"}},
        {"checksum cut to two bytes: not read",
         bodyWithBlocks(whole, 1).substr(0, 4 + 11 + 2), 1, 0,
         {"BIRDFILE: Block parsing mismatch in data size. (-2 bytes remaining)\n"}},
        {"last block takes the checksum's place",
         be32(1) + rawBlock(1, 8, std::string(8, 'w')), 1, 0,
         {"BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = logged().size();
        BirdFile file(write(BirdBuilder::wrap(c.body)).c_str());
        EXPECT_EQ(file.Blocks().size(), c.blocks);
        // BlockCount reports the blocks actually kept, not the count field.
        EXPECT_EQ(file.BlockCount(), c.blocks);
        EXPECT_EQ(file.FileChecksum(), c.checksum);
        // Whatever mismatch occurs, each kept block must end inside the inflated data.
        for (const BirdBlock& block : file.Blocks())
            EXPECT_LE(block.data + block.length, file.InflatedData() + file.InflatedSize());
        const std::string log = logged().substr(before);
        for (const std::string& line : c.logLines)
            EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    }
}

TEST_F(BirdFileTest, ScanOfDataTooShortForACount)
{
    const uint8_t three[] = {0, 0, 1};
    BirdFile file;
    // Three bytes are too short for the four-byte count, and null data is refused whatever size is
    // passed. Both leave the file empty.
    EXPECT_FALSE(file.ScanBlocks(three, sizeof three));
    EXPECT_FALSE(file.ScanBlocks(nullptr, 100));
    EXPECT_TRUE(file.Blocks().empty());
    EXPECT_EQ(file.BlockCount(), 0u);
}

TEST_F(BirdFileTest, InflateGrowsBeyondEightToOneUpToTheCap)
{
    // Blank flash compresses about a thousandfold.
    const size_t cap = BirdFile::MAX_DATA_SIZE;
    // Seventeen bytes of every body are not image, so an image of cap - 17 bytes inflates to
    // exactly MAX_DATA_SIZE.
    const size_t overhead = 4 + 5 + 4 + 4; // count, block header, address, checksum

    struct Case {
        const char* name;
        size_t imageSize;
        bool loads;
    };
    const Case cases[] = {
        {"4 MiB of blank flash", 4u << 20, true},
        {"inflates to the cap exactly", cap - overhead, true},
        {"one byte over the cap", cap - overhead + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built in place: a 64 MiB image through the builder would be copied several times.
        const Bytes length = BirdBuilder::be32(static_cast<uint32_t>(c.imageSize + 4));
        // Count 1, then a type byte of 1 for firmware.
        std::string body = std::string("\0\0\0\x01\x01", 5) + std::string(length.begin(), length.end());
        body.append(4, '\0'); // load address
        body.append(c.imageSize, '\xFF');
        body.append(4, '\0'); // checksum
        ASSERT_EQ(body.size(), c.imageSize + overhead);
        const std::string file = BirdBuilder::wrap(body, "bird", 1, 1, 1);
        // Freed before loading, so only the compressed copy and the loader's own buffer are in
        // memory at once.
        body.clear();
        body.shrink_to_fit();
        // Asserts that the compression beats eight to one, so the load cannot depend on an
        // eight-to-one bound on the inflated size.
        ASSERT_LT(file.size() * 8, c.imageSize);
        BirdFile bird;
        // The over-cap load throws. The catch leaves bird default-constructed, with no blocks.
        try {
            bird = BirdFile(write(file).c_str());
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(!bird.Blocks().empty(), c.loads);
        if (c.loads) {
            EXPECT_EQ(bird.Blocks()[0].length, c.imageSize + 4);
            // The last image byte sits at payload index imageSize + 3, after the four address
            // bytes.
            EXPECT_EQ(bird.Blocks()[0].data[c.imageSize + 3], 0xFF);
        } else {
            // -5 is zlib's buffer error, raised when inflation runs into the cap.
            EXPECT_TRUE(contains(logged(), "BIRDFILE: Error (-5) decompressing bird file.\n"));
        }
    }
}

TEST_F(BirdFileTest, VerifyFileChecksTheHeaderOnly)
{
    struct Case {
        const char* name;
        std::string content;
        bool valid;
    };
    const Case cases[] = {
        {"good", BirdBuilder().file(), true},
        {"header only is enough", "bird\x01\x01", true},
        {"any non-zero version", "bird\x7F\xFF", true},
        {"wrong signature", BirdBuilder().header("BIRD", 1, 1).file(), false},
        {"version 01 00", BirdBuilder().header("bird", 1, 0).file(), false},
        {"version 00 01", BirdBuilder().header("bird", 0, 1).file(), false},
        {"five bytes", "bird\x01", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BirdFile::VerifyFile(write(c.content).c_str()), c.valid);
    }
    EXPECT_FALSE(BirdFile::VerifyFile(m_dir.file("missing").c_str()));
    EXPECT_TRUE(contains(logged(), "BIRDFILE: Error - cannot open bird file: '" + m_dir.file("missing") + "'\n"));
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
    // Opening a named pipe for reading would wait for a writer.
    const std::string fifo = m_dir.file("pipe.bird");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(BirdFile::VerifyFile(fifo.c_str()));
    // A directory is rejected just like a missing file.
    EXPECT_FALSE(BirdFile::VerifyFile(m_dir.path().c_str()));

    // The loader itself does not test the header.
    BirdFile file = load(BirdBuilder().header("BIRD", 0, 0).firmware(0, {1}));
    // "BIRD" in capitals reads as 0x42495244, and version 0 is kept as it is, because only
    // VerifyFile tests the header.
    EXPECT_EQ(file.Signature(), 0x42495244u);
    EXPECT_EQ(file.Version(), 0u);
    EXPECT_EQ(file.Blocks().size(), 1u);
}

TEST_F(BirdFileTest, ImageInMemoryIsCheckedAsAStoredFileWouldBeLoaded)
{
    const BirdBuilder update = BirdBuilder()
                                   .loader(0x20000000, filled(16, 0x11))
                                   .firmware(0x8000, filled(300, 0x22))
                                   .serialOffsets(0x8010, 0x8020)
                                   .descriptor("5001", "2.11.0", "40F5849A", "Dravik");
    const std::string good = update.file();
    std::string flipped = good;
    // Flipping one bit in the middle corrupts the compressed data. Flipping the last byte spoils
    // zlib's trailing Adler-32 check value.
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x04);
    std::string badCheck = good;
    badCheck.back() = static_cast<char>(badCheck.back() ^ 0x80);
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"update file", good, true},
        {"block count and size mismatches are tolerated as in a load",
         BirdBuilder().firmware(0, {1, 2, 3, 4, 5}).descriptor("1", "1", "1", "M").reportCount(9).trailing({7}).file(),
         true},
        // The recovery roads download images with no descriptor.
        {"recovery image", BirdBuilder().firmware(0x0, filled(64, 3)).firmware(0, Bytes(4, 0)).file(), true},
        {"i.MX loader", BirdBuilder().loader(0x20000000, filled(64, 3)).jumpAddress(0x20000000).file(), true},

        {"cut short", good.substr(0, good.size() - 10), false},
        {"cut one byte short", good.substr(0, good.size() - 1), false},
        {"header only", good.substr(0, 6), false},
        {"a changed byte", flipped, false},
        {"wrong check value", badCheck, false},
        {"wrong signature", "BIRD" + good.substr(4), false},
        {"version 01 00", BirdBuilder(update).header("bird", 1, 0).file(), false},
        {"no zlib body", "bird\x01\x01 plain text, not deflated", false},
        {"no blocks", BirdBuilder().file(), false},
        {"descriptor without firmware", BirdBuilder().loader(0, filled(8, 1)).descriptor("1", "1", "1", "M").file(), false},
        {"serial offsets without a descriptor", BirdBuilder().firmware(0, filled(8, 1)).serialOffsets(0, 4).file(), false},
        {"descriptor cut short", BirdBuilder().firmware(0, filled(8, 1)).block(4, filled(40, 'x')).file(), false},
        {"jump address only", BirdBuilder().jumpAddress(0x1000).file(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(BirdFile::IsValidImage(bytes, c.bytes.size()), c.valid);
    }
    EXPECT_FALSE(BirdFile::IsValidImage(nullptr, 100));
    // The descriptor failures log this line.
    EXPECT_TRUE(contains(logged(), "BIRDFILE: Error - bird file without a full descriptor\n"));

    // Loaded from memory, the blocks are those a load of the same bytes from a file gives.
    BirdFile fromFile = load(update);
    BirdFile fromMemory;
    // LoadData takes the whole file image, header included, and must give the same blocks as a
    // load from disk.
    ASSERT_TRUE(fromMemory.LoadData(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
    EXPECT_TRUE(fromMemory.HasFirmware());
    EXPECT_TRUE(fromMemory.HasSerial());
    EXPECT_EQ(fromMemory.GetBuild(), 5001u);
    ASSERT_EQ(fromMemory.Blocks().size(), fromFile.Blocks().size());
    for (size_t i = 0; i < fromFile.Blocks().size(); ++i) {
        EXPECT_EQ(fromMemory.Blocks()[i].type, fromFile.Blocks()[i].type);
        EXPECT_EQ(fromMemory.Blocks()[i].length, fromFile.Blocks()[i].length);
        EXPECT_EQ(fromMemory.Blocks()[i].address, fromFile.Blocks()[i].address);
    }
    EXPECT_FALSE(fromMemory.LoadData(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size()));
    // A rejected LoadData leaves the object empty, dropping the blocks it held before.
    EXPECT_TRUE(fromMemory.Blocks().empty());
}

// ---------------------------------------------------------------- descriptor

TEST_F(BirdFileTest, DescriptorReads)
{
    struct Case {
        const char* name;
        BirdBuilder builder;
        unsigned build;
        std::string version;
        unsigned serial;
    };
    std::string nulInVersion = "1.2";
    nulInVersion += '\0';
    nulInVersion += "999";
    const Case cases[] = {
        {"blank-padded fields", BirdBuilder().descriptor("4711", "2.10.6 beta", "D272031D", "MTM"), 4711, "2.10.6",
         0xD272031D},
        {"no descriptor", BirdBuilder().firmware(0, {1}), 0, "", 0},
        // Fields filling their 16 bytes are read as exactly 16, never into the next one.
        {"version fills its field", BirdBuilder().descriptor("1", "1234567890123456", "0000ABCD", "M"), 1,
         "1234567890123456", 0xABCD},
        {"build fills its field", BirdBuilder().descriptor("0000000000000042", "7", "1", "M"), 42, "7", 1},
        {"serial reads 8 digits only", BirdBuilder().descriptor("1", "1", "123456789ABCDEF0", "M"), 1, "1",
         0x12345678},
        {"NUL ends a field", BirdBuilder().descriptor("1", nulInVersion, "00000002", "M"), 1, "1.2", 2},
        {"short descriptor counts as absent", BirdBuilder().block(4, Bytes(63, '7')), 0, "", 0},
        {"first full descriptor wins",
         BirdBuilder().block(4, Bytes(20, '9')).descriptor("5", "v5", "5", "A").descriptor("6", "v6", "6", "B"), 5,
         "v5", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile file = load(c.builder);
        EXPECT_EQ(file.GetBuild(), c.build);
        EXPECT_EQ(file.GetVersion(), c.version);
        EXPECT_EQ(file.GetSerialNumber(), c.serial);
        // Serial validation compares with the descriptor's serial, and with no descriptor that
        // serial is 0.
        EXPECT_TRUE(file.ValidateSerialNumber(c.serial));
        EXPECT_FALSE(file.ValidateSerialNumber(c.serial + 1));
    }
}

TEST_F(BirdFileTest, ValidateModelIsAPrefixTest)
{
    struct Case {
        const char* name;
        std::string fileModel;
        const char* model;
        bool valid;
    };
    const Case cases[] = {
        {"same text", "MTM-PM-1", "MTM-PM-1", true},
        {"device name is a prefix", "MTM-PM-1", "MTM-PM", true},
        {"one character more", "MTM-PM-1", "MTM-PM-1X", false},
        {"trailing blanks are not part of the text", "MTM-PM-1", "MTM-PM-1 ", false},
        {"different", "MTM-PM-1", "MTM-IO", false},
        {"empty model never matches", "MTM-PM-1", "", false},
        {"null model never matches", "MTM-PM-1", nullptr, false},
        {"model fills its 16 bytes", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        // The model field ends the descriptor and, here, the data: nothing past it is read.
        {"longer than a full field", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checksum bytes 'QQQQ' right after the model field.
        BirdFile file = load(BirdBuilder().descriptor("1", "1", "1", c.fileModel).checksum(0x51515151));
        EXPECT_EQ(file.ValidateModel(c.model), c.valid);
    }
    EXPECT_TRUE(contains(logged(), "Model matches model number ([MTM-PM-1] == [MTM-PM])\n"));
    // With no descriptor, or only a 40-byte one, no model matches.
    EXPECT_FALSE(load(BirdBuilder().firmware(0, {1})).ValidateModel("MTM"));
    EXPECT_FALSE(load(BirdBuilder().block(4, Bytes(40, 'M'))).ValidateModel("M"));
}

TEST_F(BirdFileTest, DescriptorReadsNeverLeaveTheBuffer)
{
    // A 64-byte descriptor at the very end of a heap buffer with no terminator anywhere.
    const std::string text(64, 'F');
    const std::string blocks = rawBlock(4, 64, text);
    // Sized exactly to count plus block, with no checksum, so any read past the 64 bytes would
    // leave the heap buffer.
    std::vector<uint8_t> body(4 + blocks.size());
    // The big-endian count of 1.
    body[3] = 1;
    std::copy(blocks.begin(), blocks.end(), body.begin() + 4);
    BirdFile file;
    file.ScanBlocks(body.data(), static_cast<unsigned>(body.size()));
    ASSERT_EQ(file.Blocks().size(), 1u);
    EXPECT_EQ(file.GetVersion(), std::string(16, 'F'));
    // The first eight 'F's read as the serial's hex digits, giving 0xFFFFFFFF.
    EXPECT_EQ(file.GetSerialNumber(), 0xFFFFFFFFu);
    // A 17-character model needs a seventeenth byte, which does not exist in the buffer, so it
    // fails.
    EXPECT_FALSE(file.ValidateModel(std::string(17, 'F').c_str()));
    EXPECT_TRUE(file.ValidateModel(std::string(16, 'F').c_str()));
}

// ---------------------------------------------------------------- serial number

TEST_F(BirdFileTest, ReplaceSerialNumber)
{
    struct Case {
        const char* name;
        BirdBuilder builder;
        bool replaced;
        size_t block;           // firmware block to look at
        size_t wordAt;          // image offset of the serial word, or npos
        size_t textAt;          // image offset of the descriptor text, or npos
    };
    const size_t none = std::string::npos;
    const Bytes blank = filled(64, 0xEE);
    const Case cases[] = {
        {"word and text inside the image", BirdBuilder().firmware(0x1000, blank).serialOffsets(0x1010, 0x1020), true,
         0, 0x10, 0x20},
        {"word in the second block", BirdBuilder().firmware(0, blank).firmware(0x2000, blank).serialOffsets(0x2004, 0),
         true, 1, 4, none},
        {"word in the last four bytes", BirdBuilder().firmware(0x1000, blank).serialOffsets(0x103C, 0), true, 0, 0x3C,
         none},
        {"word one byte past the image", BirdBuilder().firmware(0x1000, blank).serialOffsets(0x103D, 0), false, 0,
         none, none},
        {"word below the image", BirdBuilder().firmware(0x1000, blank).serialOffsets(0x0FFF, 0), false, 0, none, none},
        // A text written where the firmware reads a word would leave the old serial active.
        {"word outside, text inside: not replaced",
         BirdBuilder().firmware(0x1000, blank).serialOffsets(0x9000, 0x1000), false, 0, none, 0},
        {"no word offset, text inside", BirdBuilder().firmware(0x1000, blank).serialOffsets(0, 0x1030), true, 0, none,
         0x30},
        {"text one byte too long for the image", BirdBuilder().firmware(0x1000, blank).serialOffsets(0, 0x1031), false,
         0, none, none},
        {"no offsets block", BirdBuilder().firmware(0x1000, blank), false, 0, none, none},
        {"offsets block too short counts as absent",
         BirdBuilder().firmware(0x1000, blank).block(2, {0, 0, 0x10, 0x10, 0, 0, 0x10}), false, 0, none, none},
        {"offsets but no firmware block", BirdBuilder().loader(0x1000, blank).serialOffsets(0x1010, 0x1020), false, 0,
         none, none},
        // Image 0xFFFFFFF0..0xFFFFFFFB: in 32-bit arithmetic offset + 4 and offset + 16 wrap to small numbers.
        {"word offset wrapping past 4 GiB",
         BirdBuilder().firmware(0xFFFFFFF0, filled(12, 0xEE)).serialOffsets(0xFFFFFFFD, 0), false, 0, none, none},
        {"text offset wrapping past 4 GiB",
         BirdBuilder().firmware(0xFFFFFFF0, filled(12, 0xEE)).serialOffsets(0, 0xFFFFFFF5), false, 0, none, none},
        {"top of the address space, inside",
         BirdBuilder().firmware(0xFFFFFFF0, filled(16, 0xEE)).serialOffsets(0xFFFFFFFC, 0), true, 0, 12, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile file = load(c.builder);
        const std::vector<BirdBlock> before = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        std::vector<Bytes> originals;
        for (const BirdBlock& block : before)
            originals.push_back(image(block));
        // Kept so that the cases where nothing is replaced can check that no byte of the body
        // changed.
        const std::string bodyBefore(reinterpret_cast<const char*>(file.InflatedData()), file.InflatedSize());

        EXPECT_EQ(file.ReplaceSerialNumber(0xD272031D), c.replaced);

        if (c.wordAt == none && c.textAt == none) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.InflatedData()), file.InflatedSize()), bodyBefore);
            continue;
        }
        Bytes expected = originals[c.block];
        if (c.wordAt != none) {
            // The word is written little-endian: 0xD272031D becomes 1D 03 72 D2.
            const Bytes le = {0x1D, 0x03, 0x72, 0xD2};
            std::copy(le.begin(), le.end(), expected.begin() + static_cast<long>(c.wordAt));
        }
        if (c.textAt != none) {
            const std::string text = "D272031D";
            // The text is the eight hex digits in every other byte, 16 bytes in all.
            for (size_t i = 0; i < text.size(); ++i)
                expected[c.textAt + 2 * i] = static_cast<uint8_t>(text[i]);
        }
        // before still points into the file's data, so image() reads the bytes after replacement.
        EXPECT_EQ(image(before[c.block]), expected);
    }
    // The old serial is read from the image before it is overwritten, and the image here was
    // filled with 0xEE.
    EXPECT_TRUE(contains(logged(), "BIRDFILE: updating serial number from EEEEEEEE ==> D272031D\n"));
}

// ---------------------------------------------------------------- recovery descrambling

TEST_F(BirdFileTest, DecodeFirmwareBlocks)
{
    const std::array<uint32_t, 4> key = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
    Fingerprint fingerprint;
    for (size_t i = 0; i < 4; ++i)
        fingerprint.word[i] = key[i];
    Bytes first(100), second(37);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<uint8_t>(0xFF - i);

    // Each block restarts the key and the chaining byte; loader blocks stay as they are.
    BirdFile file = load(BirdBuilder()
                             .loader(0x100, BirdBuilder::scramble(key, {9, 9, 9}))
                             .firmware(0x0, BirdBuilder::scramble(key, first))
                             .firmware(0x4000, BirdBuilder::scramble(key, second))
                             .firmware(0x8000, {}));
    // An empty firmware block is part of the file and must not fail the decode.
    EXPECT_TRUE(file.DecodeFirmwareBlocks(fingerprint));
    const std::vector<BirdBlock> fw = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    EXPECT_EQ(image(fw[0]), first);
    EXPECT_EQ(image(fw[1]), second);
    EXPECT_EQ(fw[0].address, 0u);
    // Reads the second firmware block's address bytes, which the decode left alone.
    EXPECT_EQ(BirdFile::GetInt(fw[1].data), 0x4000u);
    EXPECT_EQ(image(file.FindBlocks(BirdFile::BLOCK_LOADER)[0]), BirdBuilder::scramble(key, {9, 9, 9}));

    // With a zero key each byte is only chained to the previous plain byte.
    BirdFile zero = load(BirdBuilder().firmware(0, {0x10, 0x30, 0x30, 0xFF}));
    EXPECT_TRUE(zero.DecodeFirmwareBlocks(Fingerprint{}));
    // The zero key works through these steps: 0x10 with the start byte 0 gives 0x10, 0x30 ^ 0x10 =
    // 0x20, 0x30 ^ 0x20 = 0x10, and 0xFF ^ 0x10 = 0xEF.
    EXPECT_EQ(image(zero.Blocks()[0]), (Bytes{0x10, 0x20, 0x10, 0xEF}));
}

// ---------------------------------------------------------------- ownership

TEST_F(BirdFileTest, MovingKeepsTheBlocksValid)
{
    static_assert(!std::is_copy_constructible_v<BirdFile>);
    static_assert(!std::is_copy_assignable_v<BirdFile>);

    BirdBuilder b;
    b.firmware(0x1000, {1, 2, 3, 4, 5, 6, 7, 8}).serialOffsets(0x1004, 0).descriptor("99", "v", "1", "M");
    BirdFile moved;
    {
        BirdFile source = load(b);
        BirdFile middle(std::move(source));
        // A moved-from file is left empty, with no blocks, data or serial.
        EXPECT_TRUE(source.Blocks().empty());
        EXPECT_EQ(source.InflatedData(), nullptr);
        EXPECT_FALSE(source.HasSerial());
        moved = std::move(middle);
        EXPECT_TRUE(middle.Blocks().empty());
        EXPECT_EQ(middle.GetBuild(), 0u);
    } // the sources are gone; their storage must not be what the blocks point into
    // After a move the blocks point into the new owner's storage: the firmware, offsets and
    // descriptor blocks.
    ASSERT_EQ(moved.Blocks().size(), 3u);
    EXPECT_EQ(moved.GetBuild(), 99u);
    EXPECT_TRUE(moved.HasSerial());
    EXPECT_EQ(moved.Path(), m_dir.file("fw.bird"));
    EXPECT_TRUE(moved.ReplaceSerialNumber(0xA1B2C3D4));
    // Serial offset 0x1004 in an image loaded at 0x1000 is image offset 4. The new serial is
    // written there as D4 C3 B2 A1.
    EXPECT_EQ(image(moved.Blocks()[0]), (Bytes{1, 2, 3, 4, 0xD4, 0xC3, 0xB2, 0xA1}));

    BirdFile other = load(BirdBuilder().firmware(0, {1}));
    other = std::move(moved); // replaces a loaded file
    EXPECT_EQ(other.GetBuild(), 99u);
    // Four count bytes plus the five-byte block header put the first payload at offset 9.
    EXPECT_EQ(other.Blocks()[0].data, other.InflatedData() + 9);
}

// ---------------------------------------------------------------- diagnostics

TEST_F(BirdFileTest, ReplaceVectorChecksum)
{
    Bytes vectors(32, 0);
    for (size_t w = 0; w < 8; ++w)
        vectors[w * 4] = static_cast<uint8_t>(w + 1); // payload words 1..8 hold 1..8
    BirdFile file = load(BirdBuilder()
                             .firmware(0, vectors)
                             .firmware(0x4000, vectors)
                             .firmware(0, Bytes(31, 0x11))); // too short for word 8
    // Only the first firmware block is patched: the block at 0x4000 is not used, and the last one
    // is too short to hold word 8.
    EXPECT_TRUE(file.ReplaceVectorChecksum());
    const std::vector<BirdBlock> fw = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    Bytes expected = vectors;
    // -(1 + 2 + 3 + 4 + 5 + 7): word 6 is left out of the sum.
    const Bytes sum = {0xEA, 0xFF, 0xFF, 0xFF};
    std::copy(sum.begin(), sum.end(), expected.begin() + 28);
    EXPECT_EQ(image(fw[0]), expected);
    EXPECT_EQ(image(fw[1]), vectors);
    EXPECT_EQ(image(fw[2]), Bytes(31, 0x11));
    EXPECT_TRUE(contains(logged(), "BIRDFILE: updating vector checksum from 00000008 ==> FFFFFFEA\n"));
}

TEST_F(BirdFileTest, ValidateDataFindsPatternsInFirmwareBlocks)
{
    BirdFile file = load(BirdBuilder()
                             .loader(0, {0xC0, 0xDE})
                             .firmware(0x00C0DE00, {0xAB, 0xC0, 0xDE, 0xC0, 0xDE})
                             .firmware(0, {0xC0}));
    // The search runs over firmware payloads only, and the loader's C0 DE is not counted.
    const uint8_t code[] = {0xC0, 0xDE};
    const uint8_t absent[] = {0xDE, 0xAD};
    const uint8_t longer[10] = {};
    const size_t before = logged().size();
    // Positions are payload indices, address included: the payload 00 C0 DE 00 AB C0 DE C0 DE
    // matches at 1 (inside the address), 5 and 7.
    EXPECT_TRUE(file.ValidateData(code, 2));
    EXPECT_EQ(logged().substr(before), "BIRDFILE: looking for data pattern in [" + file.Path() +
                                           "]\nFound data at 1\nFound data at 5\nFound data at 7\n\n");
    EXPECT_FALSE(file.ValidateData(absent, 2));
    // A pattern longer than any payload, a null pattern and a zero length all report not found.
    EXPECT_FALSE(file.ValidateData(longer, sizeof longer));
    EXPECT_FALSE(file.ValidateData(nullptr, 2));
    EXPECT_FALSE(file.ValidateData(code, 0));
}

TEST_F(BirdFileTest, DumpBlocksPrintsRowsOfFifty)
{
    Bytes bytes(52);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>('A' + i % 26);
    bytes[1] = 0x07;
    // Only the type-3 blocks are dumped, and their whole payload, since type 3 has no address; the
    // firmware block between them is skipped.
    BirdFile file = load(BirdBuilder().block(3, bytes).firmware(0, {}).block(3, {'z'}));

    std::string row1, hex1;
    for (size_t i = 0; i < 50; ++i) {
        char h[4];
        snprintf(h, sizeof h, "%02X ", bytes[i]);
        hex1 += h;
        // The byte 0x07 cannot be printed and appears as a blank in the text column.
        row1 += i == 1 ? ' ' : static_cast<char>(bytes[i]);
    }
    testkit::OutputCapture capture(testkit::OutputCapture::Separate);
    EXPECT_TRUE(file.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(3)));
    // Rows of 50 bytes each show a decimal offset, the hex bytes and the text. Bytes 50 and 51 are
    // 'A' + 24 and 'A' + 25, so the second row is "YZ" at offset 000050.
    const std::string expected = "BIRDFILE: BLOCK DUMP [" + file.Path() + "]\n" + " \r\n000000: " + hex1 + " " + row1 +
                                 "\r\n000050: 59 5A  YZ\n" + " \r\n000000: 7A  z\n" + "\n";
    EXPECT_EQ(capture.out(), expected);
}

} // namespace
