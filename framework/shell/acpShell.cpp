#include "acpShell.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aIOInternal.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aShell.h"
#include "aShellInternal.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"
#include "acpExceptionInternal.h"
#include "acpOSFactory.h"
#include "acpThreadInternal.h"

namespace {

// What the final drain may move from a pipe once the command has ended: far more than a pipe
// holds, so a command that ended leaves nothing behind, yet bounded when something it left
// behind still writes. The time bound holds even when the host has let the pipes grow huge
// and every write into them is slow.
const size_t kDrainLimit = 1024 * 1024;
const uint64_t kDrainMS = 1000;
// What one round of the copy moves from a pipe: small enough that a request to stop is seen
// between rounds, however fast the command writes.
const size_t kBite = 4096;
// The stack of a thread that only waits for a command to end.
const size_t kReaperStack = 256 * 1024;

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

// Moves what the descriptor has now into the pipe stream, a chunk at a time, until it has
// nothing more, limit bytes have moved or go() says no more; true when it moved any. Written
// through the pipe's own operation: the host may have released its library reference while a
// shell it destroyed is still copying.
template <class Go>
bool sMove(int fd, aStream stream, size_t limit, Go go)
{
    unsigned char chunk[kBite];
    bool moved = false;
    while (limit > 0 && go()) {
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
        (void)stream->write(chunk, static_cast<size_t>(got), stream->context);
    }
    return moved;
}

// One bite from a pipe, whatever else is going on.
bool sBite(int fd, aStream stream)
{
    return sMove(fd, stream, kBite, [] { return true; });
}

void* sReap(void* context)
{
    const pid_t child = static_cast<pid_t>(reinterpret_cast<intptr_t>(context));
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// A command whose shell stopped copying is left to finish, but must not stay a zombie for the
// host's life: a small detached thread waits for it.
void sLeaveToReaper(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != 0) {
        // Collected now, or not this process's to collect any more.
        return;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    (void)pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    (void)pthread_attr_setstacksize(&attributes, kReaperStack);
    pthread_t reaper;
    if (pthread_create(&reaper, &attributes, sReap, reinterpret_cast<void*>(static_cast<intptr_t>(child))) != 0) {
        fputs("couldn't wait for command\n", stderr);
    }
    (void)pthread_attr_destroy(&attributes);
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
    // Kept across the exec even where a pipe end already was 1 or 2, so dup2 left its flag.
    (void)fcntl(STDOUT_FILENO, F_SETFD, 0);
    (void)fcntl(STDERR_FILENO, F_SETFD, 0);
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
    // A shell kept for its thread is never given back.
    if (block != nullptr && !aThreadInternal_IsKept(block)) {
        aMemInternal_Free(block);
    }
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
        mCommand.~acpString();
        throw;
    }
}

acpShell::~acpShell()
{
    if (mThread != nullptr) {
        acpThread* thread = mThread;
        // The thread goes first: deleting it stops the copying, which writes the pipes.
        delete thread;
        if (aThreadInternal_IsKept(thread)) {
            // It did not stop in time and still copies into the pipes, asks its thread
            // object whether to stop and may not even have read the command yet: all of it
            // stays, for good, as its thread object does.
            aThreadInternal_Keep(this);
            return;
        }
        mThread = nullptr;
    }
    sDestroyPipe(mReference, mInput, "destroying stdin stream");
    sDestroyPipe(mReference, mOutput, "destroying stdout stream");
    sDestroyPipe(mReference, mError, "destroying stderr stream");
    mCommand.~acpString();
}

void acpShell::execute()
{
    if (mThread != nullptr) {
        return;
    }
    mThread = acpOSFactory::thread("shell", false);
    mThread->start(this);
    if (mThread->isDone()) {
        // Over before the start returned: either the thread could not be made and the
        // command never runs, or it has already run to its end. Either way the pipes' readers
        // must see their end once they have read everything.
        (void)aStreamBufferInternal_SetEmptyCode(mOutput, aErrEOF);
        (void)aStreamBufferInternal_SetEmptyCode(mError, aErrEOF);
    }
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
    // Close-on-exec from the start: a command another thread starts meanwhile must not
    // inherit them (the child's dup2 copies lose the flag, as they should).
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        fputs("couldn't create pipes\n", stderr);
        aMemInternal_Free(text);
        return -1;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        fputs("couldn't create pipes\n", stderr);
        (void)close(outPipe[0]);
        (void)close(outPipe[1]);
        aMemInternal_Free(text);
        return -1;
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
    // The done flag is read without a look at the thread object's type: a thread object that
    // gave up waiting for this loop is taken down to its base while the loop still runs.
    auto stopping = [this] { return mThread != nullptr && mThread->acpThread::isDone(); };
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
            bool collected = false;
            // Checked every round, output or not: a command that writes without pause must
            // not keep its shell's thread from stopping.
            while (!stopping()) {
                if (sBite(outPipe[0], mOutput)) {
                    continue;
                }
                if (!sBite(errPipe[0], mError)) {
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
                collected = true;
                break;
            }
            if (collected) {
                // What the command wrote before it ended, unless the shell is going away
                // meanwhile: nobody would read it then.
                const uint64_t start = aIOInternal_MonotonicMS();
                auto go = [&] { return !stopping() && aIOInternal_MonotonicMS() - start < kDrainMS; };
                (void)sMove(outPipe[0], mOutput, kDrainLimit, go);
                (void)sMove(errPipe[0], mError, kDrainLimit, go);
            } else {
                // Asked to stop first: the command is left to finish (it meets a closed pipe
                // if it writes on).
                sLeaveToReaper(child);
            }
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
