// The zlib filter: its data against zlib's own and another zlib user's, a reader over input
// that arrives in pieces or breaks off, corrupt and unusable input, and a writer whose inner
// stream fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "ErrName.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "ProcessRunner.h"
#include "ScriptedFwStream.h"
#include "TempDir.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"
#include "aStreamZLib.h"

namespace {

using testkit::fw::errName;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

// Views the string's own storage as the unsigned bytes the C API takes; the pointer is only good
// while the string lives and is not changed.
const unsigned char* bytesOf(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Text-like data that needs several 16384-byte blocks both ways: words from a small set in a
// varying order, with some bytes that never repeat mixed in.
std::string sampleText(size_t size)
{
    // The words are chosen by a fixed linear congruential sequence seeded with 12345, so every run
    // and every test gets the same text for the same size.
    static const char* const words[] = {"stream ", "filter ", "block ", "zlib ", "deflate ", "\n", "byte "};
    std::string text;
    uint32_t x = 12345;
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text += words[(x >> 16) % 7];
        // About one step in five also appends the generator's top byte as a raw character, which
        // can be any value including zero, so the text is not pure words.
        if ((x >> 8) % 5 == 0) {
            text += static_cast<char>(x >> 24);
        }
    }
    // The last word usually overshoots; cutting back gives exactly size bytes, and size 0 never
    // enters the loop and gives an empty string.
    text.resize(size);
    return text;
}

std::string zlibCompress(const std::string& data, int level)
{
    // compressBound is zlib's worst case, so compress2 cannot run out of room; it then sets size
    // to the length it really wrote, which the resize keeps.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, bytesOf(data), data.size(), level), Z_OK);
    out.resize(size);
    return out;
}

// zlib's uncompress of data whose plain size is known; false when zlib refuses it.
bool zlibUncompress(const std::string& data, size_t plainSize, std::string& out)
{
    out.assign(plainSize, '\0');
    uLongf size = plainSize;
    // Any refusal counts, including data that would decompress to more than plainSize, because out
    // was sized to exactly that.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, bytesOf(data), data.size()) != Z_OK) {
        return false;
    }
    out.resize(size);
    return true;
}

// A buffer stream for one test.
class Buffer {
public:
    // The constructor cannot return an error, so a failed create throws, which gtest reports as a
    // failure of the test that made the Buffer.
    explicit Buffer(void* ref) : mRef(ref)
    {
        if (aStreamBuffer_Create(ref, 4096, &mStream, nullptr)) {
            throw std::runtime_error("aStreamBuffer_Create failed");
        }
    }
    // Errors on destroy are dropped because the error pointer is null; copying is deleted so the
    // stream is destroyed exactly once.
    ~Buffer() { aStream_Destroy(mRef, mStream, nullptr); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // The conversion lets a Buffer be passed wherever an aStream is taken, such as the inner
    // stream of a filter.
    operator aStream() const { return mStream; }

    void write(const std::string& bytes)
    {
        // An ASSERT in a void helper only returns from write, not from the calling test.
        ASSERT_FALSE(aStream_Write(mRef, mStream, bytesOf(bytes), bytes.size(), nullptr));
    }
    std::string contents() const
    {
        size_t count = 0;
        unsigned char* data = nullptr;
        aStreamBuffer_Get(mRef, mStream, &count, &data, nullptr);
        // With nothing buffered, data is never read, so an empty buffer gives an empty string even
        // if it hands back a null pointer; otherwise the bytes are copied out.
        return count == 0 ? std::string() : std::string(reinterpret_cast<char*>(data), count);
    }

private:
    void* mRef;
    aStream mStream = nullptr;
};

aStream makeFilter(void* ref, aStream inner, unsigned direction)
{
    aStream filter = nullptr;
    aErr err = aErrNone;
    // Direction 1 is used for compressing writers and 0 for decompressing readers throughout these
    // tests. On failure the test is marked failed and whatever filter holds is returned.
    if (aStream_CreateZLibFilter(ref, inner, direction, &filter, &err)) {
        ADD_FAILURE() << "aStream_CreateZLibFilter: " << errName(err);
    }
    return filter;
}

// Compresses data through a writing filter (in blocks of the given size) into a buffer.
std::string compressThroughFilter(void* ref, const std::string& data, size_t block)
{
    // The buffer must outlive the writer, since the writer's destroy still writes into it; here
    // the writer is destroyed before out goes out of scope.
    Buffer out(ref);
    aStream writer = makeFilter(ref, out, 1);
    // The last piece is whatever is left: 2500 bytes in blocks of 1000 are written as 1000, 1000
    // and 500. Empty data writes nothing.
    for (size_t at = 0; at < data.size(); at += block) {
        const size_t n = std::min(block, data.size() - at);
        aErr err = aErrNone;
        EXPECT_FALSE(aStream_Write(ref, writer, bytesOf(data) + at, n, &err)) << errName(err);
    }
    aErr err = aErrNone;
    // Destroying the writer is what finishes the compressed stream into the buffer, so the
    // contents are only complete after this line.
    EXPECT_FALSE(aStream_Destroy(ref, writer, &err)) << errName(err);
    return out.contents();
}

// Reads a reading filter to its end a byte at a time; the code that ended it goes to end.
std::string readAll(void* ref, aStream reader, aErr& end)
{
    std::string got;
    unsigned char byte = 0;
    // One byte per call means no partial final block is lost: the loop stops at the first call
    // that answers an error, and end keeps that code.
    while (!aStream_Read(ref, reader, &byte, 1, &end)) {
        got += static_cast<char>(byte);
    }
    return got;
}

// Decompresses data through a reading filter over a buffer.
std::string decompressThroughFilter(void* ref, const std::string& data, aErr& end)
{
    Buffer in(ref);
    in.write(data);
    aStream reader = makeFilter(ref, in, 0);
    const std::string got = readAll(ref, reader, end);
    // The reader goes before in, the buffer it reads from.
    EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
    return got;
}

TEST(aStream_CreateZLibFilter, AFailedAllocationGivesNoMemoryAndAFailedZLibStartGivesIO)
{
    LibRef ref;
    ScriptedFwStream inner(ref);
    // Reader: context, input block, output block, zlib's state, stream record.
    // Writer: context, output block, zlib's five blocks, stream record.
    const struct {
        unsigned direction;
        unsigned long skip;
        aErr expected;
    } cases[] = {
        {0, 0, aErrMemory}, {0, 1, aErrMemory}, {0, 2, aErrMemory}, {0, 3, aErrIO}, {0, 4, aErrMemory},
        {1, 0, aErrMemory}, {1, 1, aErrMemory}, {1, 2, aErrIO},     {1, 6, aErrIO}, {1, 7, aErrMemory},
    };
    for (const auto& c : cases) {
        aStream filter = nullptr;
        aErr err = aErrNone;
        bool failed = false;
        {
            // skip counts the allocations that succeed before the one that fails; the guard is
            // scoped so only the create is affected.
            FailAllocations fail(c.skip, 1);
            failed = aStream_CreateZLibFilter(ref, inner, c.direction, &filter, &err);
        }
        EXPECT_TRUE(failed) << "direction " << c.direction << " allocation " << c.skip;
        // For the reader, allocation 3 is zlib's state and its failure shows as aErrIO rather than
        // aErrMemory; for the writer, 2 and 6 are the first and last of zlib's five blocks and
        // both give aErrIO.
        EXPECT_EQ(err, c.expected) << "direction " << c.direction << " allocation " << c.skip;
        // Every refused create leaves filter null, whichever allocation failed.
        EXPECT_EQ(filter, nullptr);
    }
}

TEST(aStreamZLib, AShortTextComesBackThenTheEndStays)
{
    LibRef ref;
    Buffer memory(ref);
    aStream writer = makeFilter(ref, memory, 1);
    ASSERT_FALSE(aStream_Write(ref, writer, bytesOf("abc"), 3, nullptr));
    ASSERT_FALSE(aStream_Destroy(ref, writer, nullptr));

    aStream reader = makeFilter(ref, memory, 0);
    unsigned char got[3] = {};
    aErr err = aErrUnknown;
    EXPECT_FALSE(aStream_Read(ref, reader, got, 3, &err)) << errName(err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "abc");
    // Two reads past the end both answer aErrEOF, so the end does not turn into another code once
    // reached.
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(aStream_Read(ref, reader, got, 1, &err));
        EXPECT_EQ(err, aErrEOF);
    }
    EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
}

TEST(aStreamZLib, TheWritersDataIsZLibsAndZLibsDataReadsBack)
{
    LibRef ref;
    for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{300000}}) {
        const std::string text = sampleText(size);
        // Written byte by byte (put) and in blocks of odd size (write).
        for (size_t block : {size_t{1}, size_t{1000}, size_t{65536}}) {
            // Byte-at-a-time writing is skipped for the 300000-byte text to keep the run short;
            // 16384 bytes still covers a full block written by put.
            if (block == 1 && size > 20000) {
                continue;
            }
            const std::string compressed = compressThroughFilter(ref, text, block);
            std::string plain;
            ASSERT_TRUE(zlibUncompress(compressed, size, plain)) << size << " in blocks of " << block;
            EXPECT_TRUE(plain == text) << size << " in blocks of " << block;
            // Same level, same method: the same bytes as zlib's own.
            EXPECT_EQ(compressed, zlibCompress(text, Z_DEFAULT_COMPRESSION)) << size;
        }
        for (int level : {1, 9}) {
            aErr end = aErrNone;
            // Levels 1 and 9 give different bytes from the same text, and the reader must take
            // both and then end with aErrEOF.
            EXPECT_TRUE(decompressThroughFilter(ref, zlibCompress(text, level), end) == text) << size;
            EXPECT_EQ(end, aErrEOF) << size << ": " << errName(end);
        }
    }
}

TEST(aStreamZLib, ReadsDataMadeByAnotherZLibUser)
{
    LibRef ref;
    // Python's zlib.compress(b"The quick brown fox jumps over the lazy dog. " * 40, 9).
    const std::string hex =
        "78da0bc94855282ccd4cce56482aca2fcf5348cbaf50c82acd2d2856c82f4b2d5228014ae72456552aa4e4a7eb29848c2a1e"
        "553caa7854f1a8e251c5c34b3100880a8637";
    std::string compressed;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Each pair of hex digits becomes one byte.
        compressed += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    std::string expected;
    // Forty copies of a 45-byte sentence: 1800 bytes expected.
    for (int i = 0; i < 40; i++) {
        expected += "The quick brown fox jumps over the lazy dog. ";
    }
    aErr end = aErrNone;
    EXPECT_EQ(decompressThroughFilter(ref, compressed, end), expected);
    EXPECT_EQ(end, aErrEOF);
}

TEST(aStreamZLib, PythonsZLibAgreesBothWays)
{
    testkit::TempDir dir;
    const std::string script = dir.write("check.py",
                                         "import sys, zlib\n"
                                         "src, dst, mode = sys.argv[1:4]\n"
                                         "data = open(src, 'rb').read()\n"
                                         "out = zlib.decompress(data) if mode == 'd' else zlib.compress(data, 9)\n"
                                         "open(dst, 'wb').write(out)\n");
    // The script is written first, but the test is skipped before any filter is made if python3 or
    // its zlib module is absent.
    if (testkit::runProcess({"/bin/sh", "-c", "command -v python3 && python3 -c 'import zlib'"}).exitCode != 0) {
        GTEST_SKIP() << "python3 with zlib is not installed";
    }
    LibRef ref;
    const std::string text = sampleText(100000);
    // Each call writes its input to in and the result to out, overwriting the files of the
    // previous call.
    auto run = [&](const std::string& in, const char* mode) {
        const std::string src = dir.write("in", in);
        const testkit::ProcessResult result =
            testkit::runProcess({"/usr/bin/env", "python3", script, src, dir.file("out"), mode});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::ifstream file(dir.file("out"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    // The filter writes in 4096-byte pieces and Python must decompress the result to the same
    // text.
    EXPECT_TRUE(run(compressThroughFilter(ref, text, 4096), "d") == text);
    aErr end = aErrNone;
    // Python compresses at level 9; the reader must decode it and then end with aErrEOF.
    EXPECT_TRUE(decompressThroughFilter(ref, run(text, "c"), end) == text);
    EXPECT_EQ(end, aErrEOF);
}

TEST(aStreamZLib, AReaderOverInputThatIsNotReadyBetweenEveryByteLosesNothing)
{
    LibRef ref;
    const std::string text = sampleText(40000);
    const std::string compressed = zlibCompress(text, 6);
    ScriptedFwStream inner(ref);
    for (char c : compressed) {
        // Every compressed byte arrives alone and is followed by a not-ready answer, so the inner
        // stream pauses between each pair of bytes.
        inner.bytes(std::string(1, c)).code(aErrNotReady);
    }
    aStream reader = makeFilter(ref, inner, 0);
    std::string got;
    aErr err = aErrNone;
    unsigned notReady = 0;
    unsigned char block[777];
    // Bounded: every second get call of the inner stream is a pause.
    for (unsigned calls = 0; calls < 4 * compressed.size() + 1000; calls++) {
        if (!aStream_Read(ref, reader, block, sizeof block, &err)) {
            got.append(reinterpret_cast<char*>(block), sizeof block);
        } else if (err == aErrNotReady) {
            notReady++;
        } else {
            break;
        }
    }
    // The last partial block stays in the caller's buffer on aErrEOF.
    got.append(reinterpret_cast<char*>(block), text.size() - got.size());
    EXPECT_EQ(err, aErrEOF) << errName(err);
    EXPECT_TRUE(got == text);
    // Each pause of the inner stream must reach the caller, allowing for one that may fall where
    // the reader does not pass it on.
    EXPECT_GE(notReady, compressed.size() - 1);
    EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
}

TEST(aStreamZLib, AReaderDeliversWhatCameBeforeCorruptDataThenAnswersIOForGood)
{
    LibRef ref;
    const std::string text = sampleText(50000);
    // A complete flush point after the text, then bytes no deflate stream holds (block type 3).
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    std::string compressed(compressBound(text.size()) + 64, '\0');
    zs.next_in = const_cast<Bytef*>(bytesOf(text));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
    zs.avail_out = static_cast<uInt>(compressed.size());
    // A full flush without Z_FINISH leaves the stream open, with no final block and no checksum,
    // so the reader has all the text but must keep reading past it.
    ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    compressed.resize(compressed.size() - zs.avail_out);
    deflateEnd(&zs);
    // The extra 64 bytes of room hold the flush's own output beyond compressBound.
    compressed += std::string(8, '\xff');

    aErr end = aErrNone;
    Buffer in(ref);
    in.write(compressed);
    aStream reader = makeFilter(ref, in, 0);
    EXPECT_TRUE(readAll(ref, reader, end) == text);
    EXPECT_EQ(end, aErrIO) << errName(end);
    unsigned char byte = 0;
    // After the failure, a later read still answers aErrIO.
    EXPECT_TRUE(aStream_Read(ref, reader, &byte, 1, &end));
    EXPECT_EQ(end, aErrIO) << errName(end);
    EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr));
}

TEST(aStreamZLib, InputThatCannotBeReadAnswersIOEveryTimeNeverTheEnd)
{
    LibRef ref;
    const std::string text = sampleText(60000);

    // Made with a preset dictionary, which the reader does not have.
    std::string withDictionary(70000, '\0');
    {
        z_stream zs{};
        ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
        static const char dictionary[] = "stream filter block";
        // The dictionary's terminator is left out by subtracting one; the zlib header of the
        // result then asks for a dictionary the reader cannot supply.
        ASSERT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary), sizeof dictionary - 1),
                  Z_OK);
        zs.next_in = const_cast<Bytef*>(bytesOf(text));
        zs.avail_in = static_cast<uInt>(text.size());
        zs.next_out = reinterpret_cast<Bytef*>(withDictionary.data());
        zs.avail_out = static_cast<uInt>(withDictionary.size());
        // The buffer of 70000 bytes must hold the whole stream for Z_STREAM_END; the resize trims
        // it to what was written.
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        withDictionary.resize(withDictionary.size() - zs.avail_out);
        deflateEnd(&zs);
    }
    struct Case {
        const char* what;
        std::string data;
        // The count of allocations to fail, from the first onward, during the first read only; 0
        // fails none.
        unsigned long failAllocationsOnFirstGet;
        // Whether a proper prefix of the text must come out before the failure.
        bool someDelivered;
    } cases[] = {
        {"a preset dictionary", withDictionary, 0, false},
        {"a header that is no zlib header", "not zlib at all", 0, false},
        // zlib takes its window once the output space fills before the end; refusing it leaves
        // the state unusable. The bytes already decompressed come first.
        {"no memory for zlib's window", zlibCompress(text, 6), 1, true},
    };
    for (const Case& c : cases) {
        Buffer in(ref);
        in.write(c.data);
        aStream reader = makeFilter(ref, in, 0);
        std::string got;
        unsigned char byte = 0;
        aErr err = aErrNone;
        {
            // Only the first read runs under the failing allocations; the reads after it allocate
            // normally.
            FailAllocations fail(0, c.failAllocationsOnFirstGet);
            if (!aStream_Read(ref, reader, &byte, 1, &err)) {
                got += static_cast<char>(byte);
            }
        }
        // If the first read already failed, err holds its code and the rest is not read.
        if (err == aErrNone) {
            got += readAll(ref, reader, err);
        }
        if (c.someDelivered) {
            EXPECT_GT(got.size(), 0u) << c.what;
            EXPECT_LT(got.size(), text.size()) << c.what;
            EXPECT_TRUE(got == text.substr(0, got.size())) << c.what;
        } else {
            EXPECT_EQ(got, "") << c.what;
        }
        EXPECT_EQ(err, aErrIO) << c.what << ": " << errName(err);
        // Every case must keep answering aErrIO after the failure, never aErrEOF.
        EXPECT_TRUE(aStream_Read(ref, reader, &byte, 1, &err)) << c.what;
        EXPECT_EQ(err, aErrIO) << c.what << ": " << errName(err);
        EXPECT_FALSE(aStream_Destroy(ref, reader, nullptr)) << c.what;
    }
}

TEST(aStreamZLib, AReaderWhoseInnerStreamFailsOrEndsEarlyAnswersIO)
{
    LibRef ref;
    const std::string text = sampleText(3000);
    const std::string compressed = zlibCompress(text, 6);
    // The inner stream fails half way: the bytes before the failure still come out.
    {
        ScriptedFwStream inner(ref);
        // The inner stream hands over the first half, then fails with aErrWrite, then would hand
        // over the rest; the reader reports the failure as aErrIO and never reaches the second
        // half.
        inner.bytes(compressed.substr(0, compressed.size() / 2)).code(aErrWrite).bytes(compressed.substr(compressed.size() / 2));
        aStream reader = makeFilter(ref, inner, 0);
        aErr end = aErrNone;
        const std::string got = readAll(ref, reader, end);
        EXPECT_EQ(end, aErrIO) << errName(end);
        EXPECT_LT(got.size(), text.size());
        EXPECT_EQ(got, text.substr(0, got.size()));
        unsigned char byte = 0;
        EXPECT_TRUE(aStream_Read(ref, reader, &byte, 1, &end));
        EXPECT_EQ(end, aErrIO);
        aStream_Destroy(ref, reader, nullptr);
    }
    // The inner stream ends before the compressed stream does: what came is delivered, and
    // the end is no end but a failure, for good. Only the whole stream ends with aErrEOF.
    const std::string big = sampleText(100000);
    const std::string bigCompressed = zlibCompress(big, 6);
    const struct {
        const char* what;
        std::string data;
        std::string plain;
        aErr end;
    } cases[] = {
        {"whole", compressed, text, aErrEOF},
        {"empty", "", "", aErrIO},
        {"the header alone", compressed.substr(0, 2), "", aErrIO},
        {"cut in half", compressed.substr(0, compressed.size() / 2), text, aErrIO},
        {"a large stream cut in half", bigCompressed.substr(0, bigCompressed.size() / 2), big, aErrIO},
        {"without its checksum", compressed.substr(0, compressed.size() - 4), text, aErrIO},
        {"without the checksum's last byte", compressed.substr(0, compressed.size() - 1), text, aErrIO},
    };
    for (const auto& c : cases) {
        ScriptedFwStream inner(ref);
        inner.bytes(c.data);
        aStream reader = makeFilter(ref, inner, 0);
        aErr end = aErrNone;
        const std::string got = readAll(ref, reader, end);
        EXPECT_EQ(end, c.end) << c.what << ": " << errName(end);
        // c.plain is the whole text, so got only has to be a prefix of it; only the whole stream
        // must give every byte.
        EXPECT_LE(got.size(), c.plain.size()) << c.what;
        EXPECT_TRUE(got == c.plain.substr(0, got.size())) << c.what;
        if (c.end == aErrEOF) {
            EXPECT_EQ(got.size(), c.plain.size()) << c.what;
        }
        unsigned char byte = 0;
        EXPECT_TRUE(aStream_Read(ref, reader, &byte, 1, &end));
        EXPECT_EQ(end, c.end) << c.what << ": " << errName(end);
        aStream_Destroy(ref, reader, nullptr);
    }
}

TEST(aStreamZLib, AWriterWhoseInnerWriteFailedWritesNothingMore)
{
    LibRef ref;
    // Bytes that do not compress, so the first 16384-byte block is due soon.
    std::string noise(200000, '\0');
    uint32_t x = 7;
    for (char& c : noise) {
        x = x * 1664525u + 1013904223u;
        // The top bytes of this sequence do not compress, so deflate has output to write long
        // before the 200000 bytes are taken.
        c = static_cast<char>(x >> 24);
    }
    ScriptedFwStream inner(ref);
    // The first write call to the inner stream fails.
    inner.failWriteAt(1, aErrWrite);
    aStream writer = makeFilter(ref, inner, 1);
    aErr err = aErrNone;
    EXPECT_TRUE(aStream_Write(ref, writer, bytesOf(noise), noise.size(), &err));
    // The first failure passes on the inner stream's own code; every later write and the destroy
    // answer aErrIO.
    EXPECT_EQ(err, aErrWrite) << errName(err);
    EXPECT_TRUE(aStream_Write(ref, writer, bytesOf(noise), 100, &err));
    EXPECT_EQ(err, aErrIO) << errName(err);
    EXPECT_TRUE(aStream_Write(ref, writer, bytesOf(noise), 1, &err));
    EXPECT_EQ(err, aErrIO) << errName(err);
    EXPECT_TRUE(aStream_Destroy(ref, writer, &err));
    EXPECT_EQ(err, aErrIO) << errName(err);
    // A single write call and no puts: after the failure the writer never touches the inner stream
    // again, and the failed write delivered nothing.
    EXPECT_EQ(inner.writeCalls(), 1u);
    EXPECT_EQ(inner.putCalls(), 0u);
    EXPECT_EQ(inner.received(), "");
}

TEST(aStreamZLib, AFailingInnerWriteEndsTheOutputWhereverItComesAndDestroyAnswersIt)
{
    LibRef ref;
    const std::string text = sampleText(200000);
    unsigned blocks = 0;
    {
        ScriptedFwStream inner(ref);
        aStream writer = makeFilter(ref, inner, 1);
        ASSERT_FALSE(aStream_Write(ref, writer, bytesOf(text), text.size(), nullptr));
        ASSERT_FALSE(aStream_Destroy(ref, writer, nullptr));
        // A clean run counts how many write calls the whole output takes, destroy included; the
        // same text and filter give the same count again below.
        blocks = inner.writeCalls();
        ASSERT_GE(blocks, 3u);
    }
    // The first block, one in the middle, the last (written by the destroy).
    for (unsigned failing : {1u, blocks / 2, blocks}) {
        ScriptedFwStream inner(ref);
        inner.failWriteAt(failing, aErrConnection);
        aStream writer = makeFilter(ref, inner, 1);
        aErr writeErr = aErrNone;
        aStream_Write(ref, writer, bytesOf(text), text.size(), &writeErr);
        aErr destroyErr = aErrNone;
        EXPECT_TRUE(aStream_Destroy(ref, writer, &destroyErr)) << "failing block " << failing;
        // If the failing block was written by the destroy, the write succeeded and the destroy
        // passes on aErrConnection; otherwise the write answered it and the destroy only answers
        // aErrIO.
        if (writeErr == aErrNone) {
            // The failure came while the destroy finished the data.
            EXPECT_EQ(destroyErr, aErrConnection) << "failing block " << failing;
        } else {
            EXPECT_EQ(writeErr, aErrConnection) << "failing block " << failing;
            EXPECT_EQ(destroyErr, aErrIO) << "failing block " << failing;
        }
        // No write call follows the failing one.
        EXPECT_EQ(inner.writeCalls(), failing);
        EXPECT_EQ(inner.putCalls(), 0u);
    }
}

}  // namespace
