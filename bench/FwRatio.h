// The framework benchmarks' reporter: keeps each benchmark's time per iteration so that the
// ratios against the floors can be printed after the run.
#pragma once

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
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    // measured / floor, or a negative value when a filter left one of them out.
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
};

// Runs the registered benchmarks through reporter; false when an argument was not understood.
inline bool runFwBenchmarks(int& argc, char** argv, FwRatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace bench
