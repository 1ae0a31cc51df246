// The framework string's own formatter against snprintf writing the same text into a
// buffer that is already there: d, u, X and s conversions with zero-padded widths.
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "acpString.h"

namespace {

// A log-like line: what the library formats most.
const char kFormat[] = "packet %05d from %s: %u bytes, check %08X, seq %d";
const char kPrintf[] = "packet %05d from %s: %u bytes, check %08X, seq %d";

void BM_Snprintf(benchmark::State& state)
{
    char buffer[128];
    int i = 0;
    for (auto _ : state) {
        std::snprintf(buffer, sizeof(buffer), kPrintf, i, "module-7", 4096u + static_cast<unsigned>(i), 0xBEEFu * i, -i);
        benchmark::DoNotOptimize(buffer);
        ++i;
    }
}

void BM_AcpStringFormat(benchmark::State& state)
{
    acpString s;
    int i = 0;
    for (auto _ : state) {
        s.format(kFormat, i, "module-7", 4096u + static_cast<unsigned>(i), 0xBEEFu * i, -i);
        benchmark::DoNotOptimize(s.text());
        ++i;
    }
}

BENCHMARK(BM_Snprintf);
BENCHMARK(BM_AcpStringFormat);

// Both write the same text; a benchmark of different output would measure nothing.
bool sameOutput()
{
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), kPrintf, 42, "module-7", 4138u, 0xBEEFu * 42, -42);
    acpString s;
    s.format(kFormat, 42, "module-7", 4138u, 0xBEEFu * 42, -42);
    return std::strcmp(buffer, s.text()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!sameOutput()) {
        std::fprintf(stderr, "fw_format: acpString::format and snprintf disagree\n");
        return 1;
    }
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    const double ratio = reporter.ratio("BM_AcpStringFormat", "BM_Snprintf");
    if (ratio >= 0) {
        std::printf("acpString::format against snprintf of the same text: ratio %.2f (goal <= 1.2)\n", ratio);
    }
    return 0;
}
