// The shell's command splitting, reachable by the tests and the fuzz target without a fork.
#ifndef aMORVELLAN2_ASHELLINTERNAL_H
#define aMORVELLAN2_ASHELLINTERNAL_H

#include <stddef.h>

#include "acpString.h"

constexpr unsigned int aShellInternal_kCheck = 0x0FEDBEEF;
constexpr unsigned int aShellInternal_kDestroyed = 0xE1E1E1E1;

// Counts the parameters of text. With params not null it also ends each parameter in place
// with a NUL and stores a pointer to it in params (room for the count first asked for).
// A double quote toggles the inside-quotes state and stays in its parameter; a blank inside
// quotes stays; a blank outside quotes, a tab, a newline and ";" end a parameter; empty
// parameters are skipped.
size_t aShellInternal_Split(char* text, char** params);

// The program the first parameter names: "./" + first unless it begins with "/"; a bundle
// directory (path + ".app") makes it the working directory + "/" + first +
// ".app/Contents/MacOS/" + first. Throws acpException(aErrMemory) like acpString.
void aShellInternal_ProgramPath(const char* first, acpString& path);

#endif
