// The framework's stream core over an in-memory source without a lock: 1 MiB through
// aStream_Read (1-byte and 4 KiB requests) and through aStream_ReadLine, against a loop that
// calls the same get operation itself (and splits the lines itself). The ratio is what the
// stream record, its given-back ring and its checks cost per byte.
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "aIO.h"
#include "aStream.h"

namespace {

constexpr size_t kTotal = 1 << 20;
constexpr size_t kBlock = 4096;
constexpr size_t kLine = 256;

// Lines of 1 to 120 characters, LF-terminated, filling 1 MiB.
const std::string& text()
{
    static const std::string made = [] {
        std::string t;
        t.reserve(kTotal);
        unsigned n = 1;
        while (t.size() < kTotal) {
            n = n * 37 % 120 + 1;
            t.append(n, static_cast<char>('a' + n % 26));
            t += '\n';
        }
        t.resize(kTotal);
        t.back() = '\n';
        return t;
    }();
    return made;
}

struct Memory {
    const unsigned char* data;
    size_t size;
    size_t at;
};

aErr memoryGet(unsigned char* byte, void* context)
{
    auto* m = static_cast<Memory*>(context);
    if (m->at == m->size) {
        return aErrEOF;
    }
    *byte = m->data[m->at++];
    return aErrNone;
}

// A stream over the text, made anew for each pass.
struct Source {
    void* ref = nullptr;
    Memory memory{reinterpret_cast<const unsigned char*>(text().data()), text().size(), 0};
    aStream stream = nullptr;
    Source()
    {
        aIO_GetLibRef(&ref, nullptr);
        aStream_Create(ref, memoryGet, nullptr, nullptr, nullptr, &memory, &stream, nullptr);
    }
    ~Source()
    {
        aStream_Destroy(ref, stream, nullptr);
        aIO_ReleaseLibRef(ref, nullptr);
    }
    void rewind() { memory.at = 0; }
};

// The get operation as a host loop holds it: a pointer to a back end's function, called
// (not inlined into the loop, which would measure a copy loop instead of a source).
aStreamGetProc directGet()
{
    aStreamGetProc get = memoryGet;
    benchmark::DoNotOptimize(get);
    return get;
}

// Floor for the reads: the get operation called once per byte into a block.
void BM_DirectGet(benchmark::State& state)
{
    Source s;
    unsigned char block[kBlock];
    const aStreamGetProc get = directGet();
    for (auto _ : state) {
        s.rewind();
        size_t n = 0;
        while (get(&block[n % kBlock], &s.memory) == aErrNone) {
            n++;
        }
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void readInRequests(benchmark::State& state, size_t request)
{
    Source s;
    unsigned char block[kBlock];
    for (auto _ : state) {
        s.rewind();
        for (size_t done = 0; done < kTotal; done += request) {
            aStream_Read(s.ref, s.stream, block, request, nullptr);
        }
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Read1(benchmark::State& state)
{
    readInRequests(state, 1);
}

void BM_Read4K(benchmark::State& state)
{
    readInRequests(state, kBlock);
}

// Floor for the line reader: the get operation called once per byte, lines split at LF into
// a buffer of the same size, the overflow dropped.
void BM_DirectLines(benchmark::State& state)
{
    Source s;
    char line[kLine];
    const aStreamGetProc get = directGet();
    for (auto _ : state) {
        s.rewind();
        size_t lines = 0;
        size_t stored = 0;
        unsigned char byte = 0;
        while (get(&byte, &s.memory) == aErrNone) {
            if (byte == '\n') {
                line[stored] = '\0';
                benchmark::DoNotOptimize(line);
                stored = 0;
                lines++;
            } else if (stored < kLine - 1) {
                line[stored++] = static_cast<char>(byte);
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_ReadLine(benchmark::State& state)
{
    Source s;
    char line[kLine];
    for (auto _ : state) {
        s.rewind();
        size_t lines = 0;
        while (!aStream_ReadLine(s.ref, s.stream, line, kLine, nullptr)) {
            benchmark::DoNotOptimize(line);
            lines++;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_DirectGet);
BENCHMARK(BM_Read1);
BENCHMARK(BM_Read4K);
BENCHMARK(BM_DirectLines);
BENCHMARK(BM_ReadLine);

}  // namespace

int main(int argc, char** argv)
{
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    const double one = reporter.ratio("BM_Read1", "BM_DirectGet");
    const double block = reporter.ratio("BM_Read4K", "BM_DirectGet");
    const double lines = reporter.ratio("BM_ReadLine", "BM_DirectLines");
    if (one >= 0) {
        std::printf("1 MiB by aStream_Read of 1 byte against calling get directly: ratio %.2f (goal <= 3.0)\n", one);
    }
    if (block >= 0) {
        std::printf("1 MiB by aStream_Read of 4 KiB against calling get directly: ratio %.2f (goal <= 1.5)\n", block);
    }
    if (lines >= 0) {
        std::printf("1 MiB of lines by aStream_ReadLine against splitting them directly: ratio %.2f (goal <= 1.5)\n",
                    lines);
    }
    return 0;
}
