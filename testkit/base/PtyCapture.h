// Puts a terminal (pty) or a pipe in place of a standard descriptor (STDOUT_FILENO,
// STDERR_FILENO) for the life of the object and collects every byte written to it,
// so code that asks isatty() can be driven both ways and its exact output checked.
// A background reader drains the other end, so large writes never block.
// gtest prints its failure messages to standard output: keep a capture's scope short
// and check what it returned after finish().
#ifndef TESTKIT_PTYCAPTURE_H
#define TESTKIT_PTYCAPTURE_H

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace testkit {

class PtyCapture {
public:
    enum class Sink { Terminal, Pipe };

    // Throws std::runtime_error when the pty or pipe cannot be set up.
    PtyCapture(int fd, Sink sink);
    // Restores the descriptor when finish() was not called.
    ~PtyCapture();
    PtyCapture(const PtyCapture&) = delete;
    PtyCapture& operator=(const PtyCapture&) = delete;

    // Restores the descriptor and returns everything written meanwhile. With flushStdio
    // false the stdio buffers are not flushed first, so only what reached the
    // descriptor by itself is seen (a check that a stream is unbuffered).
    std::string finish(bool flushStdio = true);

private:
    void readLoop();

    int m_fd;
    int m_saved = -1;
    int m_readEnd = -1;
    int m_writeEnd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_reader;
    std::string m_data;
    bool m_finished = false;
};

// Runs body with fd replaced by the given sink and returns what it wrote.
template <class Body>
std::string captureFd(int fd, PtyCapture::Sink sink, Body&& body)
{
    PtyCapture capture(fd, sink);
    std::forward<Body>(body)();
    return capture.finish();
}

} // namespace testkit

#endif
