/*
 * Redirects descriptors 1 and 2 into unlinked temporary files (one file for both in Merged mode)
 * after saving copies of the originals. stop() restores the originals and reads the files into
 * m_out and m_err, once; outSoFar() reads the output file in place while capture goes on.
 */
#include "OutputCapture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace testkit {

namespace {

int tempFile()
{
    char name[] = "/tmp/testkit-capture-XXXXXX";
    // Unlinked at once: the file has no name and goes away when its last descriptor closes.
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
        ::unlink(name);
    }
    return fd;
}

std::string readAll(int fd)
{
    std::string text;
    if (fd < 0) {
        return text;
    }
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

OutputCapture::OutputCapture(Mode mode)
{
    // Flushing first sends text buffered before the capture to the real streams, not into the
    // file.
    std::fflush(stdout);
    std::fflush(stderr);
    m_savedOut = ::dup(STDOUT_FILENO);
    m_savedErr = ::dup(STDERR_FILENO);
    m_outFile = tempFile();
    m_errFile = mode == Separate ? tempFile() : -1;
    ::dup2(m_outFile, STDOUT_FILENO);
    ::dup2(mode == Separate ? m_errFile : m_outFile, STDERR_FILENO);
}

OutputCapture::~OutputCapture()
{
    stop();
}

std::string OutputCapture::outSoFar() const
{
    if (m_stopped) {
        return m_out;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // pread: the descriptor shares its offset with the redirected stream, which must keep
    // appending where it was.
    std::string text;
    char buf[4096];
    ssize_t n;
    // Each read starts where the text read so far ends, leaving the shared file offset untouched.
    while ((n = ::pread(m_outFile, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

void OutputCapture::stop()
{
    if (m_stopped) {
        return;
    }
    // Set first, so the destructor's call after out() or err() does nothing.
    m_stopped = true;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(m_savedOut, STDOUT_FILENO);
    ::dup2(m_savedErr, STDERR_FILENO);
    ::close(m_savedOut);
    ::close(m_savedErr);
    // readAll also closes the capture files.
    m_out = readAll(m_outFile);
    m_err = readAll(m_errFile);
}

} // namespace testkit
