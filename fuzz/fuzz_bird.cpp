// The BIRD loader on arbitrary bytes taken as a whole file, and the block scanner on the
// same bytes taken as inflated data; on what loads, the serial-number patch and the
// recovery descrambling. The file lives in a memory file so each run costs no disk I/O.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"

namespace {

struct MemoryFile {
    int fd = -1;
    std::string path;

    MemoryFile()
    {
        fd = memfd_create("fuzz_bird", 0);
        if (fd >= 0)
            path = "/proc/self/fd/" + std::to_string(fd);
        // Log lines are formatted (their arguments read) and thrown away.
        Log::SetOutput(std::fopen("/dev/null", "w"));
        Log::ActivatePackage(Log::DEBUG_BirdFile);
    }

    bool put(const uint8_t* data, size_t size) const
    {
        if (fd < 0 || ftruncate(fd, 0) != 0)
            return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

Fingerprint fixedFingerprint()
{
    Fingerprint fp;
    fp.word[0] = 0x01234567;
    fp.word[1] = 0x89ABCDEF;
    fp.word[2] = 0xDEADBEEF;
    fp.word[3] = 0x0BADF00D;
    return fp;
}

// What the update and recovery commands do with a loaded file.
void exercise(BirdFile& bird)
{
    bird.ValidateModel("MTM-PM-1");
    bird.ValidateSerialNumber(bird.GetSerialNumber());
    bird.GetBuild();
    bird.GetVersion();
    bird.FindBlocks(BirdFile::BLOCK_LOADER);
    bird.ReplaceSerialNumber(0xD272031D);
    bird.DecodeFirmwareBlocks(fixedFingerprint());
    bird.ReplaceVectorChecksum();
    const uint8_t pattern[] = {0x1D, 0x03, 0x72, 0xD2};
    bird.ValidateData(pattern, sizeof pattern);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const MemoryFile file;

    if (file.put(data, size)) {
        try {
            BirdFile bird(file.path.c_str());
            exercise(bird);
            BirdFile moved(std::move(bird));
            exercise(moved);
        } catch (const std::runtime_error&) {
        }
    }

    // The scanner's blocks point into the data, and the patches write there: a copy of
    // exactly the input's size, so a read or write past it is caught.
    std::vector<uint8_t> body(data, data + size);
    BirdFile scanned;
    scanned.ScanBlocks(body.data(), static_cast<unsigned>(body.size()));
    scanned.FindSerialNumberOffsets();
    exercise(scanned);
    return 0;
}
