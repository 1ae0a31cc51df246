// Loading a 4 MiB firmware image from a BIRD file, measured against zlib's own uncompress
// of the same body into a buffer that is already there: the loader's cost on top of
// inflating is reading the file, growing its buffer and scanning the blocks.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "FwRatio.h"

namespace {

constexpr size_t kImageSize = 4u << 20;

// Firmware-like content: code of limited entropy for three quarters, blank flash after it.
testkit::Bytes firmwareImage()
{
    testkit::Bytes image(kImageSize, 0xFF);
    // The top 1 MiB of the 4 MiB is never written below, so it stays 0xFF as blank flash.
    uint32_t state = 0x2545F491;
    const uint8_t opcodes[] = {0x00, 0x20, 0x46, 0x47, 0x68, 0x70, 0xB5, 0xBD, 0xD0, 0xE7, 0xF0, 0xF8, 0x4B, 0x1C};
    for (size_t i = 0; i < kImageSize * 3 / 4; ++i) {
        // A fixed seed makes every run build the same image, so the compressed size and timings
        // compare across runs.
        state = state * 1664525u + 1013904223u;
        const uint32_t r = state >> 24;
        // About five bytes in eight (r below 160) come from the 14 opcodes, which keeps the code
        // compressible; for example r = 20 picks opcodes[20 % 14], which is 0xB5. The rest store r
        // itself, a value from 160 to 255.
        image[i] = r < 160 ? opcodes[r % sizeof opcodes] : static_cast<uint8_t>(r);
    }
    return image;
}

struct Fixture {
    std::string path;
    std::string compressed; // the zlib stream inside the file
    size_t bodySize = 0;

    Fixture()
    {
        testkit::BirdBuilder builder;
        builder.serialOffsets(0x1000, 0x2000)
            .descriptor("4711", "2.10.6", "00000000", "MTM-PM-1")
            .firmware(0x00000000, firmwareImage());
        const std::string body = builder.body();
        bodySize = body.size();
        const std::string file = builder.file();
        // Stripping the fixed-size header leaves only the stream, so the floor inflates the same
        // bytes the loader inflates.
        compressed = file.substr(BirdFile::HEADER_SIZE);

        // mkstemp rewrites the XXXXXX in place, which is why the name is a writable array rather
        // than a literal.
        char name[] = "/tmp/bench-bird-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
        close(fd);
        path = name;
        if (!written)
            throw std::runtime_error("cannot write the BIRD file");
    }
    ~Fixture() { unlink(path.c_str()); }
};

Fixture& fixture()
{
    // The fixture is built on the first call, before either timed loop starts, so building and
    // compressing the image is never timed.
    static Fixture f;
    return f;
}

void BM_ZlibUncompress(benchmark::State& state)
{
    const Fixture& f = fixture();
    // The output buffer is allocated once, outside the loop, so the floor never pays for the
    // allocation that the loader pays for.
    std::vector<uint8_t> out(f.bodySize);
    for (auto _ : state) {
        // The size is reset on each pass because uncompress overwrites it with the length it
        // actually produced.
        uLongf size = static_cast<uLongf>(out.size());
        const int rc = uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(f.compressed.data()),
                                  static_cast<uLong>(f.compressed.size()));
        if (rc != Z_OK || size != f.bodySize) {
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts inflated body bytes, so both benchmarks report throughput over the same
    // amount of data.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bodySize));
}

void BM_BirdFileLoad(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        // A new BirdFile on each pass puts the file read, buffer growth, inflate and block scan
        // inside the timing.
        BirdFile bird(f.path.c_str());
        if (bird.InflatedSize() != f.bodySize || bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size() != 1) {
            state.SkipWithError("load gave the wrong blocks");
            break;
        }
        benchmark::DoNotOptimize(bird.InflatedData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bodySize));
}

BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BirdFileLoad)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter))
        return 1;

    const auto floor = reporter.times.find("BM_ZlibUncompress");
    const auto load = reporter.times.find("BM_BirdFileLoad");
    // A time of zero or less would make the ratio divide by zero.
    if (floor == reporter.times.end() || load == reporter.times.end() || floor->second <= 0)
        return 0; // a filter left one of them out
    std::printf("BIRD load of a %zu-byte image (%zu bytes compressed): %.3f ms; zlib uncompress: %.3f ms; "
                "ratio %.2f (goal <= 1.2)\n",
                kImageSize, fixture().compressed.size(), load->second, floor->second, load->second / floor->second);
    return 0;
}
