// The command shell for the function layer: make a shell for a command, read its output and
// error streams, start it, ask for its result, destroy it. Every function follows the
// library's convention (true when it failed, the code through err when err is not null).
#ifndef aMORVELLAN2_ASHELL_H
#define aMORVELLAN2_ASHELL_H

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

class acpShell;
typedef acpShell* aShell;

// A shell for the command, not started. aErrParam for a bad reference or a null shell; a
// null command counts as empty (the shell then ends with -1). A pipe that cannot be made
// throws acpException, as the acpShell constructor does.
aMV2_API bool aShell_Create(void* ref, const char* command, aShell* shell, aErr* err);
// which 0: the output stream; 1: the input stream (never connected to the command); 2: the
// error stream; another value leaves *stream unset. True (failed) for a bad reference, shell
// or null stream.
aMV2_API bool aShell_GetStream(void* ref, aShell shell, int which, aStream* stream);
// Starts the command (once). True (failed) for a bad reference or shell.
aMV2_API bool aShell_Execute(void* ref, aShell shell);
// aErrBusy while the command has not been started or still runs; else its result through
// result. aErrParam for a bad reference, shell or null result.
aMV2_API bool aShell_Completion(void* ref, aShell shell, int* result, aErr* err);
// Stops the copying and frees the shell and its streams; a command still running is left to
// finish and collected when it ends. A copy that does not stop within the thread's wait keeps
// the shell and its streams allocated for good. aErrParam for a bad reference or shell.
aMV2_API bool aShell_Destroy(void* ref, aShell shell, aErr* err);

#endif
