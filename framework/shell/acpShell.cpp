#include "acpShell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aShell.h"
#include "aShellInternal.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"
#include "acpExceptionInternal.h"
#include "acpOSFactory.h"

namespace {

// What one drain may move from a pipe once the copying is over: far more than a pipe holds,
// so a command that ended leaves nothing behind, yet bounded when something still writes.
const size_t kDrainLimit = 1024 * 1024;

bool sEndsParameter(char c, bool quoted)
{
    return (c == ' ' && !quoted) || c == '\t' || c == '\n' || c == ';';
}

aStream sMakePipe(void* reference, const char* failure)
{
    aStream pipe = nullptr;
    aErr err = aErrNone;
    if (aStream_CreatePipe(reference, &pipe, &err)) {
        aExceptionInternal_Throw(err, failure);
    }
    return pipe;
}

void sDestroyPipe(void* reference, aStream pipe, const char* failure)
{
    aErr err = aErrNone;
    if (pipe != nullptr && aStream_Destroy(reference, pipe, &err)) {
        // A destructor must not throw.
        (void)err;
        fprintf(stderr, "%s\n", failure);
    }
}

// Moves what the descriptor has now into the stream, up to limit bytes; true when it moved any.
bool sMove(int fd, void* reference, aStream stream, size_t limit)
{
    unsigned char chunk[4096];
    bool moved = false;
    while (limit > 0) {
        const size_t want = limit < sizeof chunk ? limit : sizeof chunk;
        const ssize_t got = read(fd, chunk, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        moved = true;
        limit -= static_cast<size_t>(got);
        // A pipe stream only fails for want of memory; the bytes are then lost, and the
        // command still has to be seen through.
        (void)aStream_Write(reference, stream, chunk, static_cast<size_t>(got), nullptr);
    }
    return moved;
}

// Async-signal-safe: all the child may do between fork and exec, or its exit.
void sChildWrite(const char* text)
{
    size_t length = strlen(text);
    while (length > 0) {
        const ssize_t wrote = write(STDERR_FILENO, text, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

[[noreturn]] void sChildExecute(int outRead, int outWrite, int errRead, int errWrite, const char* program,
                                char** argv)
{
    (void)close(outRead);
    (void)close(errRead);
    (void)dup2(outWrite, STDOUT_FILENO);
    (void)dup2(errWrite, STDERR_FILENO);
    if (outWrite != STDOUT_FILENO && outWrite != STDERR_FILENO) {
        (void)close(outWrite);
    }
    if (errWrite != STDOUT_FILENO && errWrite != STDERR_FILENO) {
        (void)close(errWrite);
    }
    const int outFlags = fcntl(STDOUT_FILENO, F_GETFL);
    if (outFlags != -1) {
        (void)fcntl(STDOUT_FILENO, F_SETFL, outFlags | O_ASYNC);
    }
    const int errFlags = fcntl(STDERR_FILENO, F_GETFL);
    if (errFlags != -1) {
        (void)fcntl(STDERR_FILENO, F_SETFL, errFlags | O_ASYNC);
    }
    execv(program, argv);
    // No stdio here: another thread of the parent may have held its locks at the fork.
    const int failure = errno;
    char digits[16];
    size_t at = sizeof digits;
    digits[--at] = '\0';
    unsigned int value = static_cast<unsigned int>(failure < 0 ? -failure : failure);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 1);
    if (failure < 0) {
        digits[--at] = '-';
    }
    sChildWrite("execution error (");
    sChildWrite(&digits[at]);
    sChildWrite("): \"");
    sChildWrite(program);
    sChildWrite("\"\n");
    _exit(127);
}

int sResultOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        return WSTOPSIG(status);
    }
    return -1;
}

}  // namespace

size_t aShellInternal_Split(char* text, char** params)
{
    size_t count = 0;
    bool quoted = false;
    bool inside = false;
    for (char* at = text; *at != '\0'; ++at) {
        const char c = *at;
        if (c == '"') {
            quoted = !quoted;
        }
        if (c != '"' && sEndsParameter(c, quoted)) {
            if (inside && params != nullptr) {
                *at = '\0';
            }
            inside = false;
            continue;
        }
        if (!inside) {
            if (params != nullptr) {
                params[count] = at;
            }
            ++count;
            inside = true;
        }
    }
    return count;
}

void aShellInternal_ProgramPath(const char* first, acpString& path)
{
    path = "";
    if (first[0] != '/') {
        path += "./";
    }
    path += first;
    acpString bundle(path);
    bundle += ".app";
    struct stat info;
    if (stat(bundle.text(), &info) == 0 && S_ISDIR(info.st_mode)) {
        char directory[1001];
        if (getcwd(directory, sizeof directory) != nullptr) {
            path = directory;
            path += "/";
            path += first;
            path += ".app/Contents/MacOS/";
            path += first;
        }
    }
}

struct acpShellAccess {
    static bool isValid(aShell shell)
    {
        return shell != nullptr && shell->mCheck == aShellInternal_kCheck;
    }
    static void mark(aShell shell, uint32_t check) { shell->mCheck = check; }
    static aStream stream(aShell shell, int which)
    {
        switch (which) {
        case 0:
            return shell->mOutput;
        case 1:
            return shell->mInput;
        case 2:
            return shell->mError;
        default:
            return nullptr;
        }
    }
    static int result(aShell shell) { return shell->mResult; }
};

void* acpShell::operator new(size_t size) noexcept
{
    return aMemInternal_Alloc(size);
}

void acpShell::operator delete(void* block) noexcept
{
    aMemInternal_Free(block);
}

acpShell::acpShell(void* reference, const acpString& command)
    : mCheck(aShellInternal_kCheck),
      mInput(nullptr),
      mOutput(nullptr),
      mError(nullptr),
      mReference(reference),
      mCommand(command),
      mThread(nullptr),
      // A thread that could not start never runs the command: the shell ends with -1.
      mResult(-1)
{
    try {
        mInput = sMakePipe(reference, "unable to create stdin buffer");
        mOutput = sMakePipe(reference, "unable to create stdout buffer");
        mError = sMakePipe(reference, "unable to create stderr buffer");
    } catch (...) {
        sDestroyPipe(reference, mInput, "destroying stdin stream");
        sDestroyPipe(reference, mOutput, "destroying stdout stream");
        throw;
    }
}

acpShell::~acpShell()
{
    // The thread goes first: deleting it stops the copying, which writes the pipes.
    delete mThread;
    mThread = nullptr;
    sDestroyPipe(mReference, mInput, "destroying stdin stream");
    sDestroyPipe(mReference, mOutput, "destroying stdout stream");
    sDestroyPipe(mReference, mError, "destroying stderr stream");
}

void acpShell::execute()
{
    if (mThread != nullptr) {
        return;
    }
    mThread = acpOSFactory::thread("shell", false);
    mThread->start(this);
}

bool acpShell::executed()
{
    return mThread != nullptr;
}

bool acpShell::isBusy()
{
    return mThread == nullptr || !mThread->isDone();
}

int acpShell::run()
{
    int result;
    try {
        result = osRun();
    } catch (acpException&) {
        // Out of memory building the program's path: nothing ran.
        result = -1;
    }
    mResult = result;
    (void)aStreamBufferInternal_SetEmptyCode(mOutput, aErrEOF);
    (void)aStreamBufferInternal_SetEmptyCode(mError, aErrEOF);
    return result;
}

int acpShell::osRun()
{
    // The parameters are split in a copy of the command, which the argument vector points into.
    char* text = aMemInternal_CopyText(mCommand.text());
    if (text == nullptr) {
        fputs("error allocating argument array\n", stderr);
        return -1;
    }
    const size_t count = aShellInternal_Split(text, nullptr);
    if (count == 0) {
        // Nothing names a program: there is nothing to fork for.
        aMemInternal_Free(text);
        return -1;
    }

    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0) {
        fputs("couldn't create pipes\n", stderr);
        aMemInternal_Free(text);
        return -1;
    }
    if (pipe(errPipe) != 0) {
        fputs("couldn't create pipes\n", stderr);
        (void)close(outPipe[0]);
        (void)close(outPipe[1]);
        aMemInternal_Free(text);
        return -1;
    }
    // The pipes' descriptors must not leak into commands that other threads start.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto closeAll = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0) {
                (void)close(fd);
            }
        }
    };

    char** argv = static_cast<char**>(aMemInternal_Alloc((count + 1) * sizeof(char*)));
    if (argv == nullptr) {
        fputs("error allocating argument array\n", stderr);
        closeAll();
        aMemInternal_Free(text);
        return -1;
    }
    (void)aShellInternal_Split(text, argv);
    argv[count] = nullptr;

    // osRun is public: called without the shell's thread it runs to the command's end.
    auto stopping = [this] { return mThread != nullptr && mThread->isDone(); };
    auto pause = [this] {
        if (mThread != nullptr) {
            (void)mThread->yield(1);
        } else {
            (void)usleep(1000);
        }
    };

    int result = -1;
    try {
        acpString program;
        aShellInternal_ProgramPath(argv[0], program);

        const pid_t child = fork();
        if (child == 0) {
            sChildExecute(outPipe[0], outPipe[1], errPipe[0], errPipe[1], program.text(), argv);
        }
        if (child < 0) {
            fputs("couldn't fork\n", stderr);
        } else {
            (void)close(outPipe[1]);
            (void)close(errPipe[1]);
            outPipe[1] = -1;
            errPipe[1] = -1;
            (void)fcntl(outPipe[0], F_SETFL, fcntl(outPipe[0], F_GETFL) | O_NONBLOCK);
            (void)fcntl(errPipe[0], F_SETFL, fcntl(errPipe[0], F_GETFL) | O_NONBLOCK);

            result = 0;
            // Checked every round, output or not: a command that writes without pause must
            // not keep its shell's thread from stopping.
            while (!stopping()) {
                // A bounded bite of output at a time keeps the done flag in view.
                const bool output = sMove(outPipe[0], mReference, mOutput, 4096);
                if (output) {
                    continue;
                }
                const bool errors = sMove(errPipe[0], mReference, mError, kDrainLimit);
                if (!errors) {
                    pause();
                }
                int status = 0;
                const pid_t ended = waitpid(child, &status, WNOHANG);
                if (ended == 0) {
                    continue;
                }
                if (ended == child) {
                    result = sResultOf(status);
                }
                break;
            }
            (void)sMove(outPipe[0], mReference, mOutput, kDrainLimit);
            (void)sMove(errPipe[0], mReference, mError, kDrainLimit);
        }
    } catch (...) {
        closeAll();
        aMemInternal_Free(argv);
        aMemInternal_Free(text);
        throw;
    }
    closeAll();
    aMemInternal_Free(argv);
    aMemInternal_Free(text);
    return result;
}

bool aShell_Create(void* ref, const char* command, aShell* shell, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || shell == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    acpString text(command != nullptr ? command : "");
    acpShell* made = new acpShell(ref, text);
    if (made == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    acpShellAccess::mark(made, aShellInternal_kCheck);
    *shell = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aShell_GetStream(void* ref, aShell shell, int which, aStream* stream)
{
    if (!aIOInternal_IsValid(ref) || !acpShellAccess::isValid(shell) || stream == nullptr) {
        return true;
    }
    aStream chosen = acpShellAccess::stream(shell, which);
    if (chosen != nullptr) {
        *stream = chosen;
    }
    return false;
}

bool aShell_Execute(void* ref, aShell shell)
{
    if (!aIOInternal_IsValid(ref) || !acpShellAccess::isValid(shell)) {
        return true;
    }
    shell->execute();
    return false;
}

bool aShell_Completion(void* ref, aShell shell, int* result, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !acpShellAccess::isValid(shell) || result == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (shell->isBusy()) {
        return aIOInternal_Report(err, aErrBusy);
    }
    *result = acpShellAccess::result(shell);
    return aIOInternal_Report(err, aErrNone);
}

bool aShell_Destroy(void* ref, aShell shell, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !acpShellAccess::isValid(shell)) {
        return aIOInternal_Report(err, aErrParam);
    }
    acpShellAccess::mark(shell, aShellInternal_kDestroyed);
    delete shell;
    return aIOInternal_Report(err, aErrNone);
}
