// The framework's zlib filter on 64 MiB of text-like data: the writing filter (64 KiB writes
// into a buffer stream) against zlib's compress2 at the same level, and the reading filter
// (aStream_Read of 64 KiB over an in-memory stream of the compressed data) against
// uncompress. Every decompressed byte crosses the filter's get operation, and every
// compressed byte the inner stream's, so the reader's ratio is what a byte-at-a-time stream
// costs over zlib's own loop.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "FwRatio.h"
#include "aIO.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamMemory.h"
#include "aStreamZLib.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kRequest = 64u << 10;

// Lines of words from a small vocabulary with numbers among them, the way logs and settings
// files look: compressible, but not a repeated block.
const std::string& text()
{
    static const std::string made = [] {
        static const char* const words[] = {"device ", "stream ", "value=", "timeout ", "port ", "error ",
                                            "link ", "packet ", "ok ", "retry ", "slot ", "module "};
        std::string t;
        t.reserve(kTotal + 64);
        uint32_t x = 2463534242u;
        char number[16];
        while (t.size() < kTotal) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            t += words[x % 12];
            if ((x >> 8) % 8 == 0) {
                std::snprintf(number, sizeof number, "%u ", (x >> 12) % 1000);
                t += number;
            }
            if ((x >> 20) % 9 == 0) {
                t += '\n';
            }
        }
        t.resize(kTotal);
        return t;
    }();
    return made;
}

const unsigned char* textBytes()
{
    return reinterpret_cast<const unsigned char*>(text().data());
}

// zlib's own compressed form of the text: what the floor of the writer made, so the long
// compression is not done twice; made here when that benchmark was filtered out.
std::vector<unsigned char> gCompressed;

const std::vector<unsigned char>& compressed()
{
    if (gCompressed.empty()) {
        uLongf size = compressBound(kTotal);
        gCompressed.resize(size);
        compress2(gCompressed.data(), &size, textBytes(), kTotal, Z_DEFAULT_COMPRESSION);
        gCompressed.resize(size);
    }
    return gCompressed;
}

struct Library {
    void* ref = nullptr;
    Library() { aIO_GetLibRef(&ref, nullptr); }
    ~Library() { aIO_ReleaseLibRef(ref, nullptr); }
};

// Floor for the writer.
void BM_Compress(benchmark::State& state)
{
    text();
    std::vector<unsigned char> out(compressBound(kTotal));
    uLongf size = 0;
    for (auto _ : state) {
        size = out.size();
        if (compress2(out.data(), &size, textBytes(), kTotal, Z_DEFAULT_COMPRESSION) != Z_OK) {
            state.SkipWithError("compress2 failed");
            size = 0;
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    out.resize(size);
    gCompressed = std::move(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_WriterFilter(benchmark::State& state)
{
    text();
    Library lib;
    aStream buffer = nullptr;
    // Room for all the output at once, so the buffer's growth is not what is measured.
    aStreamBuffer_Create(lib.ref, compressBound(kTotal), &buffer, nullptr);
    for (auto _ : state) {
        aStreamBuffer_Flush(lib.ref, buffer, nullptr, nullptr);
        aStream writer = nullptr;
        aErr err = aErrNone;
        if (aStream_CreateZLibFilter(lib.ref, buffer, 1, &writer, &err)) {
            state.SkipWithError("aStream_CreateZLibFilter failed");
            break;
        }
        for (size_t at = 0; at < kTotal; at += kRequest) {
            aStream_Write(lib.ref, writer, textBytes() + at, kRequest, &err);
        }
        if (aStream_Destroy(lib.ref, writer, &err)) {
            state.SkipWithError("writing filter failed");
            break;
        }
    }
    size_t size = 0;
    aStreamBuffer_Get(lib.ref, buffer, &size, nullptr, nullptr);
    state.counters["compressed"] = static_cast<double>(size);
    aStream_Destroy(lib.ref, buffer, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Floor for the reader.
void BM_Uncompress(benchmark::State& state)
{
    const std::vector<unsigned char>& in = compressed();
    std::vector<unsigned char> out(kTotal);
    for (auto _ : state) {
        uLongf size = out.size();
        if (uncompress(out.data(), &size, in.data(), in.size()) != Z_OK || size != kTotal) {
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_ReaderFilter(benchmark::State& state)
{
    std::vector<unsigned char> in = compressed();
    std::vector<unsigned char> out(kTotal);
    Library lib;
    for (auto _ : state) {
        // A memory stream is read once; making one is a record and nothing more.
        aStream source = nullptr;
        aStream reader = nullptr;
        if (aStream_CreateMemory(lib.ref, in.data(), in.size(), &source, nullptr) ||
            aStream_CreateZLibFilter(lib.ref, source, 0, &reader, nullptr)) {
            state.SkipWithError("aStream_CreateZLibFilter failed");
            break;
        }
        size_t done = 0;
        while (done < kTotal && !aStream_Read(lib.ref, reader, out.data() + done, kRequest, nullptr)) {
            done += kRequest;
        }
        aStream_Destroy(lib.ref, reader, nullptr);
        aStream_Destroy(lib.ref, source, nullptr);
        if (done != kTotal) {
            state.SkipWithError("reading filter stopped early");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uncompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    const double writer = reporter.ratio("BM_WriterFilter", "BM_Compress");
    const double reader = reporter.ratio("BM_ReaderFilter", "BM_Uncompress");
    if (writer >= 0) {
        std::printf("64 MiB through the writing zlib filter against compress2 at the same level: ratio %.2f "
                    "(goal <= 1.2)\n",
                    writer);
    }
    if (reader >= 0) {
        std::printf("64 MiB through the reading zlib filter (aStream_Read of 64 KiB) against uncompress: ratio %.2f "
                    "(goal <= 2.5)\n",
                    reader);
    }
    return 0;
}
