// Collects the diagnostic log lines of the chosen packages for the life of the object,
// then leaves the log with no output and no package on.
#ifndef UPDATER_TESTS_LOGCAPTURE_H
#define UPDATER_TESTS_LOGCAPTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Log.h"

namespace updatertest {

class LogCapture {
public:
    // Throws std::runtime_error when no memory stream can be had.
    explicit LogCapture(uint32_t packages) : m_file(open_memstream(&m_buffer, &m_size))
    {
        if (m_file == nullptr) {
            throw std::runtime_error("LogCapture: no memory stream");
        }
        Log::package_bitmask = packages;
        Log::SetOutput(m_file);
    }
    ~LogCapture()
    {
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        std::fclose(m_file);
        std::free(m_buffer);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far. The lines are kept in memory, so a test that caps the size
    // of the files it writes still sees them all.
    std::string text()
    {
        flockfile(m_file);
        std::fflush(m_file);
        std::string out(m_buffer, m_size);
        funlockfile(m_file);
        return out;
    }

private:
    // Before m_file, which open_memstream points at them.
    char* m_buffer = nullptr;
    size_t m_size = 0;
    FILE* m_file;
};

} // namespace updatertest

#endif
