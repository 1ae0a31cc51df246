// The line editor on the standard input and output. A terminal is switched to raw keys
// (no echo, no line discipline, no signal characters, reads that return at once) for the
// object's life and restored when it is destroyed; a standard input that is no terminal
// keeps its attributes. Made by acpOSFactory::commandLine.
#ifndef aMORVELLAN2_UNIX_ACPCOMMANDLINE_H
#define aMORVELLAN2_UNIX_ACPCOMMANDLINE_H

#include <termios.h>

#include "aMorvellan2Export.h"
#include "acpCommandLine.h"

class aMV2_API unix_acpCommandLine : public acpCommandLine {
public:
    explicit unix_acpCommandLine(bool plain);
    // Erases the line when anything was written, then restores the terminal.
    virtual ~unix_acpCommandLine();

    virtual int nextRawChar();
    // Write, then wait until a terminal has sent it. A short write throws
    // acpException(aErrIO) "mismatched expected number of bytes written".
    virtual void outputRawChar(char c);
    virtual void outputRawChars(const char* bytes, unsigned int count);

protected:
    // The standard input's attributes before the object was made.
    struct termios mSaved;
    // The standard input is a terminal (its attributes were saved and changed); the
    // standard output is one (its writes are drained).
    bool mInputTerminal;
    bool mOutputTerminal;
};

#endif
