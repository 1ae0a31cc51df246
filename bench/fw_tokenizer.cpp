// The tokenizer over 16 MiB of C-like text in memory (definitions, macro uses, identifiers,
// numbers, strings, comments), every token taken by aTokenizer_Next and disposed of, against
// a raw pass over the same bytes that only classes each byte by the tokenizer's table. The
// ratio is what scanning, expansion and the token records cost per byte.
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "aIO.h"
#include "aStreamMemory.h"
#include "aTokenizer.h"
#include "aTokenizerInternal.h"

namespace {

// 16 << 20 is 16,777,216 bytes; the loop below stops only once this is reached, so the text runs
// past it by at most one line, which the extra 256 bytes of reserve cover.
constexpr size_t kTotal = 16u << 20;

const std::string& text()
{
    // Built once, on the first call, and shared by both benchmarks, so the floor and the tokenizer
    // scan identical bytes.
    static const std::string made = [] {
        std::string t;
        t.reserve(kTotal + 256);
        // The definitions come first so that the later uses of SCALE, LIMIT and NAME have
        // something to expand.
        t += "#define LIMIT 0x40\n#define SCALE(v) ((v) * 3 + LIMIT)\n#define NAME \"sample\"\n";
        unsigned n = 7;
        while (t.size() < kTotal) {
            // A fixed seed of 7 makes the text the same on every run; (n >> 16) % 6 picks one of
            // six line kinds.
            n = n * 1103515245u + 12345u;
            switch ((n >> 16) % 6) {
            case 0:
                t += "int value_" + std::to_string(n % 1000) + " = SCALE(" + std::to_string(n % 97) + ");\n";
                break;
            case 1:
                t += "    total += items[index] * 2.5 + 0x1F; // running sum\n";
                break;
            case 2:
                t += "    print(NAME, \"a longer string literal that needs a buffer\", 'x');\n";
                break;
            case 3:
                t += "/* a block comment over\n   two lines */ if (count >= LIMIT) { return 1.5e3; }\n";
                break;
            case 4:
                t += "#ifdef LIMIT\n    flags |= 0b1011;\n#endif\n";
                break;
            default:
                t += "struct record_type { unsigned long field; char name[48]; };\n";
                break;
            }
        }
        return t;
    }();
    return made;
}

// Floor: each byte classed by the table, the classes counted.
void BM_ClassBytes(benchmark::State& state)
{
    const std::string& t = text();
    const unsigned char* data = reinterpret_cast<const unsigned char*>(t.data());
    for (auto _ : state) {
        // Eight counters, so every class gCCMap yields must be below 8.
        size_t counts[8] = {0};
        for (size_t i = 0; i < t.size(); ++i) {
            counts[gCCMap[data[i]]]++;
        }
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_Tokenize(benchmark::State& state)
{
    // A private copy, because the memory stream takes a non-const pointer.
    std::string copy = text();
    void* ref = nullptr;
    aIO_GetLibRef(&ref, nullptr);
    size_t tokens = 0;
    for (auto _ : state) {
        aStream stream = nullptr;
        aTokenizer tokenizer = nullptr;
        // A nonzero result means failure; the tokenizer is not created when the stream fails, and
        // both are made inside the timed loop, so their setup is in the timing.
        if (aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(copy.data()), copy.size(), &stream, nullptr) ||
            aTokenizer_Create(ref, stream, "bench.c", aFileAreaUser, nullptr, nullptr, &tokenizer, nullptr)) {
            state.SkipWithError("creating the tokenizer failed");
            break;
        }
        aToken* token = nullptr;
        tokens = 0;
        // Each token is disposed of before the next is taken; tokens is reset each pass so the
        // counter shows one pass's count.
        while (!aTokenizer_Next(ref, tokenizer, &token, nullptr)) {
            benchmark::DoNotOptimize(token->kind);
            aTokenizer_Dispose(ref, tokenizer, token, nullptr);
            ++tokens;
        }
        aTokenizer_Destroy(ref, tokenizer, nullptr);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    // For example, 10 iterations count as 10 × 16 MiB processed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy.size()));
    aIO_ReleaseLibRef(ref, nullptr);
}

BENCHMARK(BM_ClassBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    const double ratio = reporter.ratio("BM_Tokenize", "BM_ClassBytes");
    // Printed only when the ratio is not negative.
    if (ratio >= 0) {
        std::printf("16 MiB of C-like text through aTokenizer_Next against classing each byte: ratio %.2f "
                    "(goal <= 20)\n",
                    ratio);
    }
    return 0;
}
