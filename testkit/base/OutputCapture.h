// Captures what this process writes to standard output and standard error for the life of
// the object (file descriptors 1 and 2, so stdio and raw writes alike).
#ifndef TESTKIT_OUTPUTCAPTURE_H
#define TESTKIT_OUTPUTCAPTURE_H

#include <string>

namespace testkit {

class OutputCapture {
public:
    enum Mode {
        Merged,   // both streams into one transcript, in the order written
        Separate, // each stream on its own
    };

    explicit OutputCapture(Mode mode = Merged);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores the streams (once) and keeps what was captured.
    void stop();
    // Merged: the transcript. Separate: standard output.
    const std::string& out() { stop(); return m_out; }
    // The same as far as it has come, the capture going on: for a test waiting on a line.
    std::string outSoFar() const;
    // Separate: standard error. Merged: empty.
    const std::string& err() { stop(); return m_err; }

private:
    int m_savedOut = -1;
    int m_savedErr = -1;
    int m_outFile = -1;
    int m_errFile = -1;
    bool m_stopped = false;
    std::string m_out, m_err;
};

} // namespace testkit

#endif
