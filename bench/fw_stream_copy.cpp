// A 64 MiB file copied through the framework's file streams (aStream_Read into a 64 KiB
// block, then aStream_Write of it) against read and write of 64 KiB on the same files; and
// the output stream's writes alone against write. Input streams hand out one byte per get,
// so the copy's ratio is what the stream layer costs per byte; the write's is what it adds
// to the system call. Opening and closing are timed on both sides. The files live in a
// fresh directory under /tmp, removed at the end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "FwRatio.h"
#include "aIO.h"
#include "aStream.h"
#include "aStreamFile.h"

namespace {

// 64 MiB in 64 KiB blocks is 1024 blocks per copy. Because kTotal is an exact multiple of kBlock,
// the loops that step by kBlock end exactly at kTotal.
constexpr size_t kTotal = size_t{64} << 20;
constexpr size_t kBlock = size_t{64} << 10;

// State shared by every benchmark. prepare fills it before the run and cleanUp removes its files
// afterward. data holds the same bytes that were written to source, and the write benchmarks send
// them from here.
struct Files {
    std::string dir;
    std::string source;
    std::string target;
    std::vector<unsigned char> data;
};

// A function-local static, so main and all benchmarks see the one instance that prepare filled.
Files& files()
{
    static Files f;
    return f;
}

// Call this right after the failing call so errno still describes that failure. It returns false
// so callers can return its result directly.
bool fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "fw_stream_copy: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

// The directory, the source file and the block the writes send.
bool prepare()
{
    Files& f = files();
    char dir[] = "/tmp/fw-stream-copy-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return fail("cannot make a directory like", dir);
    }
    f.dir = dir;
    f.source = f.dir + "/source.bin";
    f.target = f.dir + "/target.bin";
    f.data.resize(kTotal);
    // A linear congruential step, keeping the top byte of each state. Starting from x = 1, the
    // first state is 1103527590, and 1103527590 >> 24 gives 65 for the first byte. The same seed
    // gives the same file on every run.
    uint32_t x = 1;
    for (unsigned char& byte : f.data) {
        x = x * 1103515245 + 12345;
        byte = static_cast<unsigned char>(x >> 24);
    }
    const int fd = ::open(f.source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return fail("cannot create", f.source);
    }
    // write may take fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    for (size_t done = 0; done < kTotal;) {
        const ssize_t n = ::write(fd, f.data.data() + done, kTotal - done);
        if (n <= 0) {
            ::close(fd);
            return fail("cannot write", f.source);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

// Runs both after a failed prepare and after the benchmarks. If mkdtemp failed, dir is empty and
// nothing is touched. An unlink of a file never made just fails, and the rmdir still runs.
void cleanUp()
{
    Files& f = files();
    if (!f.dir.empty()) {
        ::unlink(f.source.c_str());
        ::unlink(f.target.c_str());
        ::rmdir(f.dir.c_str());
    }
}

// All of a block through write, however the system splits it.
bool writeAll(int fd, const unsigned char* data, size_t length)
{
    // A result of 0 counts as failure along with -1; otherwise a write that takes nothing would
    // loop forever.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

struct Ref {
    void* ref = nullptr;
    Ref() { aIO_GetLibRef(&ref, nullptr); }
    ~Ref() { aIO_ReleaseLibRef(ref, nullptr); }
};

// The open results are not checked. With a bad descriptor the first read fails, copied stays 0 and
// the length check below skips the benchmark.
void BM_CopyReadWrite(benchmark::State& state)
{
    const Files& f = files();
    std::vector<unsigned char> block(kBlock);
    for (auto _ : state) {
        const int in = ::open(f.source.c_str(), O_RDONLY);
        const int out = ::open(f.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        size_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in, block.data(), kBlock);
            if (n <= 0 || !writeAll(out, block.data(), static_cast<size_t>(n))) {
                break;
            }
            copied += static_cast<size_t>(n);
        }
        ::close(in);
        ::close(out);
        // Any early stop, from a failed read or a short write, leaves copied below 64 MiB.
        if (copied != kTotal) {
            state.SkipWithError("read/write copied the wrong length");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_CopyStreams(benchmark::State& state)
{
    const Files& f = files();
    Ref r;
    std::vector<unsigned char> block(kBlock);
    for (auto _ : state) {
        aStream in = nullptr;
        aStream out = nullptr;
        aErr code = aErrNone;
        if (aStream_CreateFileInput(r.ref, f.source.c_str(), aFileAreaPath, &in, &code) ||
            aStream_CreateFileOutput(r.ref, f.target.c_str(), aFileAreaPath, &out, &code)) {
            state.SkipWithError("cannot open the file streams");
            break;
        }
        size_t copied = 0;
        // The loop ends at the first nonzero answer from either call. The expected end is the read
        // after the 1024th block answering aErrEOF in code, which is checked below. Each pass
        // through the loop adds a full block.
        while (!aStream_Read(r.ref, in, block.data(), kBlock, &code) &&
               !aStream_Write(r.ref, out, block.data(), kBlock, &code)) {
            copied += kBlock;
        }
        // Both are destroyed, whatever the first answers.
        const bool inClosed = !aStream_Destroy(r.ref, in, nullptr);
        // The destroy call comes first in the &&, so out is destroyed even when in failed to
        // close.
        const bool closed = !aStream_Destroy(r.ref, out, nullptr) && inClosed;
        // All three must hold: the full length copied, the stop caused by end of file, and both
        // streams closed without error.
        if (copied != kTotal || code != aErrEOF || !closed) {
            state.SkipWithError("the streams copied the wrong length");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Write(benchmark::State& state)
{
    const Files& f = files();
    for (auto _ : state) {
        const int out = ::open(f.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If open fails, written starts false, the loop does not run and the failure is reported
        // below.
        bool written = out >= 0;
        for (size_t done = 0; written && done < kTotal; done += kBlock) {
            written = writeAll(out, f.data.data() + done, kBlock);
        }
        // The result of close counts toward success, so a failure reported only at close still
        // skips the benchmark.
        written = ::close(out) == 0 && written;
        if (!written) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_WriteStream(benchmark::State& state)
{
    const Files& f = files();
    Ref r;
    for (auto _ : state) {
        aStream out = nullptr;
        aErr code = aErrNone;
        if (aStream_CreateFileOutput(r.ref, f.target.c_str(), aFileAreaPath, &out, &code)) {
            state.SkipWithError("cannot open the output stream");
            break;
        }
        bool written = true;
        for (size_t done = 0; written && done < kTotal; done += kBlock) {
            written = !aStream_Write(r.ref, out, f.data.data() + done, kBlock, &code);
        }
        // Destroying the stream also closes its file, so its result counts like close does on the
        // write side.
        written = !aStream_Destroy(r.ref, out, nullptr) && written;
        if (!written) {
            state.SkipWithError("the output stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Wall time rather than CPU time, so time spent waiting in the kernel counts on both sides.
BENCHMARK(BM_CopyReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyStreams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Removes whatever prepare managed to make before it failed.
    if (!prepare()) {
        cleanUp();
        return 1;
    }
    bench::FwRatioReporter reporter;
    const bool ran = bench::runFwBenchmarks(argc, argv, reporter);
    // Runs before ran is checked, so the files go even when the run fails.
    cleanUp();
    if (!ran) {
        return 1;
    }
    // Stream time over the plain system-call time for the same work. Only a non-negative ratio is
    // printed.
    const double copy = reporter.ratio("BM_CopyStreams", "BM_CopyReadWrite");
    const double write = reporter.ratio("BM_WriteStream", "BM_Write");
    if (copy >= 0) {
        std::printf("64 MiB copied by file streams in 64 KiB requests against read/write: ratio %.2f (goal <= 10)\n",
                    copy);
    }
    if (write >= 0) {
        std::printf("64 MiB written by a file output stream in 64 KiB blocks against write: ratio %.2f (goal <= 1.2)\n",
                    write);
    }
    return 0;
}
