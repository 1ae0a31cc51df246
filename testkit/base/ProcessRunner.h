// Runs a program to completion with a bound on its time, capturing what it prints.
#ifndef TESTKIT_PROCESSRUNNER_H
#define TESTKIT_PROCESSRUNNER_H

#include <map>
#include <string>
#include <vector>

namespace testkit {

struct ProcessResult {
    int exitCode = -1;     // -1 when it did not exit normally (signal or time-out)
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timedOut = false;
    std::string out;       // standard output; with merged, both streams in the order written
    std::string err;       // standard error (empty when merged)
};

struct ProcessOptions {
    bool merged = false;                       // standard error into the standard output pipe
    std::map<std::string, std::string> env;    // set (or, with an empty value, unset) in the child
    std::string workingDirectory;              // empty: inherit
    int timeoutMs = 20000;
    // Once the first line of standard output is in: stop reading it (the pipe closes, as
    // under "| head -1"), and send this signal unless 0 (SIGHUP: the terminal went away).
    bool closeOutAfterFirstLine = false;
    int signalAfterFirstLine = 0;
};

// argv[0] is the program path; argv is passed as given. The child starts with the default
// disposition of SIGPIPE, SIGHUP and SIGXFSZ, as from a shell, whatever this process ignores;
// resource limits (a file-size cap) are inherited.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

} // namespace testkit

#endif
