/*
 * Forks a child that execs argv[0] with standard input from /dev/null and its output on pipes,
 * then reads those pipes with poll until both close or the deadline passes, and finally reaps the
 * child. execv takes argv[0] as a path and searches no PATH. The exit code or signal is filled in
 * only when the run did not time out.
 */
#include "ProcessRunner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace {

void closeIfOpen(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    ProcessResult result;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // In merged mode the child's standard error shares the output pipe and errPipe stays at -1.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (!options.merged && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        closeIfOpen(outPipe[0]);
        closeIfOpen(outPipe[1]);
        return result;
    }

    std::vector<char*> args;
    for (const std::string& a : argv) {
        // The pointers refer into argv's own strings, which stay alive until execv.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(options.merged ? outPipe[1] : errPipe[1], STDERR_FILENO);
        // An ignored signal stays ignored across exec, so the child gets the default action back
        // for these three.
        for (const int s : {SIGPIPE, SIGHUP, SIGXFSZ}) {
            ::signal(s, SIG_DFL);
        }
        for (const auto& [name, value] : options.env) {
            // An empty value removes the variable from the child's environment instead of setting
            // it empty.
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        // Exit code 126 marks a failed chdir and 127 a failed exec.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // The parent drops its write ends, so each pipe reaches end of file once the child and
    // anything it started have closed theirs.
    closeIfOpen(outPipe[1]);
    closeIfOpen(errPipe[1]);
    if (pid < 0) {
        closeIfOpen(outPipe[0]);
        closeIfOpen(errPipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    bool firstLineIn = false;
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // On the deadline the child is killed; timedOut then keeps the status below from being
        // recorded.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips entries whose descriptor is -1, so a closed or unused pipe is left out.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outPipe[0] : errPipe[0];
            if (fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file, or a read error other than EINTR, closes that pipe and takes it out
                // of the loop.
                closeIfOpen(fd);
            }
            // Happens once, on the first newline in standard output; closing the pipe then means
            // later writes by the child fail with EPIPE or SIGPIPE.
            if (i == 0 && !firstLineIn && result.out.find('\n') != std::string::npos) {
                firstLineIn = true;
                if (options.closeOutAfterFirstLine) {
                    closeIfOpen(fd);
                }
                if (options.signalAfterFirstLine != 0) {
                    ::kill(pid, options.signalAfterFirstLine);
                }
            }
        }
    }
    closeIfOpen(outPipe[0]);
    closeIfOpen(errPipe[0]);

    int status = 0;
    // Blocks until the child exits; after a time-out exitCode and signal keep their defaults.
    if (::waitpid(pid, &status, 0) == pid && !result.timedOut) {
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    return result;
}

} // namespace testkit
