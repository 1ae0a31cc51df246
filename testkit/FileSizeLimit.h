// Caps the size of any file this process writes (RLIMIT_FSIZE) for the life of the
// object, so a write past the cap fails with EFBIG: a disk-full fixture that works for
// root too and needs no special file system. SIGXFSZ is ignored meanwhile.
#ifndef TESTKIT_FILESIZELIMIT_H
#define TESTKIT_FILESIZELIMIT_H

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace testkit {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0) {
            throw std::runtime_error("getrlimit failed");
        }
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit capped = m_saved;
        capped.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) {
            std::signal(SIGXFSZ, m_oldHandler);
            throw std::runtime_error("setrlimit failed");
        }
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit m_saved {};
    void (*m_oldHandler)(int) = SIG_DFL;
};

} // namespace testkit

#endif
