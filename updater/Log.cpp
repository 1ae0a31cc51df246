#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

uint32_t Log::package_bitmask = 0;
bool Log::timestamped = false;
FILE* Log::fh = nullptr;

namespace {

// Short formats are continuation pieces of a line already stamped.
constexpr size_t kShortestStampedFormat = 11;

// The output a write failed on (a pipe whose reader is gone): it takes no more lines, the work
// goes on. Atomic: the download worker logs too.
std::atomic<FILE*> failedOutput{nullptr};

void writeTimestamp(FILE* out)
{
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr)
        return;
    char stamp[128];
    if (strftime(stamp, sizeof stamp, Log::TIMESTAMP_FORMAT, &utc) == 0)
        return;
    fputs(stamp, out);
    fputs(Log::SEPARATOR, out);
}

} // namespace

void Log::log(unsigned package, const char* format, ...)
{
    if (package != 0 && (package & package_bitmask) == 0)
        return;
    FILE* out = fh;
    if (out == nullptr || out == failedOutput.load())
        return;
    char line[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // A failed conversion leaves the buffer undefined: drop the line.
    if (length < 0)
        return;
    if (timestamped && strlen(format) >= kShortestStampedFormat)
        writeTimestamp(out);
    size_t kept = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    if (fwrite(line, 1, kept, out) != kept)
        failedOutput.store(out);
}

void Log::SetOutput(FILE* output)
{
    fh = output;
    failedOutput.store(nullptr);
}

void Log::ActivatePackage(unsigned bits)
{
    package_bitmask |= bits;
}

uint32_t Log::DeactivatePackage(unsigned bits)
{
    package_bitmask &= ~bits;
    return package_bitmask;
}
