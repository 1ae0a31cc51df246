// Reading an 8 MiB generated document in the XML reader's dialect (a device inventory:
// attributes, nesting, text of words and numbers, an entity) from memory with aXML_Create and
// freeing it with aXML_Destroy, against libxml2 building its tree from the same bytes in
// memory and freeing it. The same kind of document on one line (minified) shows what long
// lines cost the reader, against its own multi-line time per byte; that line is kept within
// the 4 MiB the reader takes in one line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "XmlCorpus.h"
#include "aIO.h"
#include "aStreamMemory.h"
#include "aXML.h"

namespace {

constexpr size_t kBytes = 8 * 1024 * 1024;
constexpr size_t kMinifiedBytes = 4 * 1024 * 1024 - 4096;

// An allocator may leave part of the work of freeing many small blocks (merging them) to a
// later allocation of a larger block. Each iteration asks for one right after freeing its
// tree, so every reader pays for its own freeing in its own iteration: otherwise a
// one-iteration run charges what the previous benchmark freed to the next one.
void settleFreedBlocks()
{
    void* block = std::malloc(4096);
    benchmark::DoNotOptimize(block);
    std::free(block);
}

std::string& document(bool minified)
{
    static std::string lines = testkit::fw::generatedXmlDocument(kBytes, false);
    static std::string line = testkit::fw::generatedXmlDocument(kMinifiedBytes, true);
    return minified ? line : lines;
}

// Floor: libxml2's tree from memory, freed.
void BM_LibXmlReadMemory(benchmark::State& state)
{
    const std::string& text = document(false);
    for (auto _ : state) {
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc == nullptr) {
            state.SkipWithError("libxml2 rejected the document");
            break;
        }
        benchmark::DoNotOptimize(xmlDocGetRootElement(doc));
        xmlFreeDoc(doc);
        settleFreedBlocks();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void readWithAXml(benchmark::State& state, bool minified)
{
    std::string& text = document(minified);
    void* ref = nullptr;
    aIO_GetLibRef(&ref, nullptr);
    for (auto _ : state) {
        aStream stream = nullptr;
        aXML xml = nullptr;
        if (aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr) ||
            aXML_Create(ref, stream, nullptr, nullptr, &xml, nullptr)) {
            state.SkipWithError("aXML_Create failed");
            break;
        }
        benchmark::DoNotOptimize(xml->root->firstChild);
        aXML_Destroy(ref, xml, nullptr);
        settleFreedBlocks();
    }
    aIO_ReleaseLibRef(ref, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_AXmlCreateDestroy(benchmark::State& state)
{
    readWithAXml(state, false);
}

void BM_AXmlCreateDestroyMinified(benchmark::State& state)
{
    readWithAXml(state, true);
}

BENCHMARK(BM_LibXmlReadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AXmlCreateDestroy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AXmlCreateDestroyMinified)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::FwRatioReporter reporter;
    if (!bench::runFwBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    const double ratio = reporter.ratio("BM_AXmlCreateDestroy", "BM_LibXmlReadMemory");
    if (ratio >= 0) {
        std::printf("8 MiB document by aXML_Create + aXML_Destroy against libxml2's tree from memory: ratio %.2f "
                    "(goal <= 1.0)\n", ratio);
    }
    const double minified = reporter.ratio("BM_AXmlCreateDestroyMinified", "BM_AXmlCreateDestroy");
    if (minified >= 0) {
        const double perByte = minified * static_cast<double>(document(false).size()) /
                               static_cast<double>(document(true).size());
        std::printf("the document on one line against the multi-line one, per byte: ratio %.2f (goal <= 1.3)\n",
                    perByte);
    }
    return 0;
}
