// Reading a settings file of 200,000 lines (keys in shuffled order, comments and blank lines
// among them, some keys twice) with aSettingFile_Create, against the plainest host code
// doing the same: std::getline into a std::map that keeps each key's first value. Both
// include freeing what they built. The file lies in a private temporary directory, which is
// the working directory (the settings file's area) while the benchmarks run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "aIO.h"
#include "aSettingFile.h"

namespace {

constexpr int kLines = 200000;
const char* const kFile = "bench.cfg";

// Writes the file: nine lines in ten are settings (one in twenty of them a key seen
// before), the rest comments and blank lines; keys in random order.
void writeFile()
{
    std::mt19937 random(15);
    std::vector<int> keys(kLines);
    for (int i = 0; i < kLines; i++) {
        keys[i] = i;
    }
    std::shuffle(keys.begin(), keys.end(), random);
    std::ofstream out(kFile, std::ios::binary);
    for (int i = 0; i < kLines; i++) {
        switch (random() % 20) {
        case 0:
            out << "# comment line " << i << " about the settings below\n";
            break;
        case 1:
            out << (i % 2 == 0 ? "\n" : "   \t\n");
            break;
        case 2:
            out << "setting_" << keys[random() % static_cast<unsigned>(i + 1)] << " = again\n";
            break;
        default:
            out << "setting_" << keys[i] << " = value " << random() % 100000 << "  \n";
            break;
        }
    }
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// Floor: the same lines split by hand into a map.
void BM_GetlineMap(benchmark::State& state)
{
    for (auto _ : state) {
        std::map<std::string, std::string> settings;
        std::ifstream in(kFile, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = 0;
            while (at < line.size() && blank(line[at])) {
                at++;
            }
            if (at == line.size() || line[at] == '#') {
                continue;
            }
            const size_t key = at;
            while (at < line.size() && !blank(line[at]) && line[at] != '=') {
                at++;
            }
            size_t value = at;
            while (value < line.size() && (blank(line[value]) || line[value] == '=')) {
                value++;
            }
            if (value == line.size()) {
                continue;
            }
            size_t end = line.size();
            while (end > value && blank(line[end - 1])) {
                end--;
            }
            settings.emplace(line.substr(key, at - key), line.substr(value, std::min<size_t>(end - value, 163)));
        }
        benchmark::DoNotOptimize(settings.size());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_SettingFileCreate(benchmark::State& state)
{
    void* ref = nullptr;
    aIO_GetLibRef(&ref, nullptr);
    for (auto _ : state) {
        aSettingFile settings = nullptr;
        if (aSettingFile_Create(ref, kFile, &settings, nullptr)) {
            state.SkipWithError("aSettingFile_Create failed");
            break;
        }
        char* value = nullptr;
        aSettingFile_GetString(ref, settings, "setting_4711", &value, "", nullptr);
        benchmark::DoNotOptimize(value);
        aSettingFile_Destroy(ref, settings, nullptr);
    }
    aIO_ReleaseLibRef(ref, nullptr);
    state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_GetlineMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingFileCreate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    char directory[] = "/tmp/fw_settings_load.XXXXXX";
    if (::mkdtemp(directory) == nullptr || ::chdir(directory) != 0) {
        std::perror("fw_settings_load: temporary directory");
        return 1;
    }
    writeFile();
    bench::FwRatioReporter reporter;
    const bool ran = bench::runFwBenchmarks(argc, argv, reporter);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (!ran) {
        return 1;
    }
    const double ratio = reporter.ratio("BM_SettingFileCreate", "BM_GetlineMap");
    if (ratio >= 0) {
        std::printf("200,000 settings lines by aSettingFile_Create against getline into a map: ratio %.2f "
                    "(goal <= 1.5)\n", ratio);
    }
    return 0;
}
