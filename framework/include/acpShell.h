// Runs one external command on a thread of its own. The command's standard output and
// standard error are collected into in-memory pipe streams that the host reads while the
// command runs: they answer aErrNotReady while empty and the command still runs, and
// aErrEOF once it has ended and they are drained. The command text is split into
// parameters at blanks, tabs, newlines and ";" (a blank inside double quotes stays; the
// quotes stay too); the first names the program, relative to the working directory unless
// it begins with "/" (no search of the command path).
#ifndef aMORVELLAN2_ACPSHELL_H
#define aMORVELLAN2_ACPSHELL_H

#include <stddef.h>
#include <stdint.h>

#include "aMorvellan2Export.h"
#include "aStream.h"
#include "acpRunable.h"
#include "acpString.h"
#include "acpThread.h"

class aMV2_API acpShell : public acpRunable {
public:
    // Keeps the reference and the command and makes the three pipes. A pipe that cannot be
    // made throws acpException with its code ("unable to create stdout buffer" and so on).
    acpShell(void* reference, const acpString& command);
    // Stops and deletes the thread (the command's copying ends; the command itself is left
    // to finish and is reaped when it does), then destroys the pipes. A thread that does not
    // end within the thread's wait keeps the shell: the shell, its pipes and its command text
    // stay allocated for good, as its thread object does.
    virtual ~acpShell();

    // Starts the command on a "shell" thread the first time; later calls do nothing. When the
    // thread cannot be made the command never runs: the shell is finished with -1 and the
    // output and error pipes end (aErrEOF) once drained.
    void execute();
    // True once execute has made the thread.
    bool executed();
    // True until the command has been started and has ended.
    bool isBusy();
    // On the shell's thread: runs the command, keeps its result, then lets the pipes' readers
    // see their end.
    virtual int run();
    // Runs the command and copies its output until it ends or the thread is asked to stop.
    // The exit status; the signal number when it was killed or stopped; 0 when the copying
    // was stopped before the command's end was seen; -1 when nothing could be run (an empty
    // command, no pipes, no memory, no fork). A program that cannot be executed ends with
    // 127 after the child wrote why to its standard error.
    int osRun();

    // Through the library's allocator; null when it fails.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    acpShell(const acpShell&) = delete;
    acpShell& operator=(const acpShell&) = delete;

protected:
    // The function layer's way in.
    friend struct acpShellAccess;

    // Set by aShell_Create while the shell lives, overwritten by aShell_Destroy.
    uint32_t mCheck;
    // Made but never connected to the command: it reads the terminal's standard input.
    aStream mInput;
    aStream mOutput;
    aStream mError;
    void* mReference;
    // Destroyed by hand: a shell kept for a thread that would not stop keeps it too.
    union {
        acpString mCommand;
    };
    acpThread* mThread;
    // Written on the shell's thread before its done flag, read after it.
    int mResult;
};

#endif
