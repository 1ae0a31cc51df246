// The benchmarks' reporter: keeps each benchmark's time per iteration so that the ratios
// against the floors can be printed after the run, and the benchmarks that did not measure,
// so that such a run fails; and what their main()s share besides.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class FwRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed.push_back(run.benchmark_name() + ": " + run.error_message);
            } else if (run.run_type == Run::RT_Iteration) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    // measured / floor, or a negative value when a filter left one of them out (one that
    // failed fails the run instead).
    double ratio(const std::string& measured, const std::string& floor) const
    {
        const auto m = times.find(measured);
        const auto f = times.find(floor);
        if (m == times.end() || f == times.end() || f->second <= 0) {
            return -1;
        }
        return m->second / f->second;
    }
    std::map<std::string, double> times;
    // "name: error" of each benchmark that stopped with an error.
    std::vector<std::string> failed;
};

// Runs the registered benchmarks through reporter; false when an argument was not understood,
// or when a benchmark did not measure (a floor as much as the code measured: a ratio without
// its floor is no figure), which is said on stderr.
inline bool runFwBenchmarks(int& argc, char** argv, FwRatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const std::string& failure : reporter.failed) {
        std::fprintf(stderr, "did not measure: %s\n", failure.c_str());
    }
    return reporter.failed.empty();
}

// The median of the samples (the upper one of an even count), 0 without any.
inline double median(std::vector<double> samples)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// True when a --benchmark_min_time argument asks for less than limit seconds: a quick pass
// (the CI's single one) that measures on less work.
inline bool minTimeBelow(int argc, char** argv, double limit)
{
    static const char kPrefix[] = "--benchmark_min_time=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kPrefix, sizeof kPrefix - 1) == 0 &&
            std::strtod(argv[i] + sizeof kPrefix - 1, nullptr) < limit) {
            return true;
        }
    }
    return false;
}

}  // namespace bench
