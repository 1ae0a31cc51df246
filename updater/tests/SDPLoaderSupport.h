// What the serial download tests share: the log kept in memory for one test, and a bare
// pty whose master side the test drives by hand.
#ifndef UPDATER_TESTS_SDPLOADERSUPPORT_H
#define UPDATER_TESTS_SDPLOADERSUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Log.h"

namespace sdptest {

using Bytes = std::vector<uint8_t>;

// Every log package goes to memory, untimestamped; the log is restored afterwards.
class LogCapture {
public:
    LogCapture()
    {
        m_savedMask = Log::package_bitmask;
        m_savedTimestamped = Log::timestamped;
        m_savedOut = Log::fh;
        m_out = open_memstream(&m_buffer, &m_size);
        Log::package_bitmask = 0xFFFFFFFF;
        Log::timestamped = false;
        Log::SetOutput(m_out);
    }
    ~LogCapture()
    {
        Log::SetOutput(m_savedOut);
        Log::package_bitmask = m_savedMask;
        Log::timestamped = m_savedTimestamped;
        if (m_out != nullptr)
            fclose(m_out);
        free(m_buffer);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text()
    {
        fflush(m_out);
        return std::string(m_buffer, m_size);
    }

private:
    uint32_t m_savedMask = 0;
    bool m_savedTimestamped = false;
    FILE* m_savedOut = nullptr;
    FILE* m_out = nullptr;
    char* m_buffer = nullptr;
    size_t m_size = 0;
};

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A pty with nobody behind it: the test reads and writes the master itself. The slave
// is held open (raw) so the line stays up between opens.
class BarePty {
public:
    BarePty()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            return;
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0)
            return;
        m_path = name;
        m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios mode{};
        if (m_slave >= 0 && tcgetattr(m_slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(m_slave, TCSANOW, &mode);
        }
    }
    ~BarePty()
    {
        closeMaster();
        if (m_slave >= 0)
            close(m_slave);
    }
    BarePty(const BarePty&) = delete;
    BarePty& operator=(const BarePty&) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    // Hangs the line up: the host's reads and writes fail from now on.
    void closeMaster()
    {
        if (m_master >= 0)
            close(m_master);
        m_master = -1;
    }
    // What the host sends, until `expected` bytes came or waitMs passed.
    Bytes drain(size_t expected, int waitMs = 2000)
    {
        Bytes out;
        for (int waited = 0; out.size() < expected && waited <= waitMs; waited += 2) {
            uint8_t buf[4096];
            ssize_t n;
            while ((n = read(m_master, buf, sizeof buf)) > 0)
                out.insert(out.end(), buf, buf + n);
            if (out.size() < expected)
                usleep(2000);
        }
        return out;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

} // namespace sdptest

#endif
