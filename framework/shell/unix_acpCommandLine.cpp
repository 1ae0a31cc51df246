#include "unix_acpCommandLine.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "acpExceptionInternal.h"

unix_acpCommandLine::unix_acpCommandLine(bool plain)
    : acpCommandLine(plain), mSaved(), mInputTerminal(false), mOutputTerminal(false)
{
    mOutputTerminal = isatty(STDOUT_FILENO) == 1;
    // A standard input that is no terminal (a pipe, a file) has no line discipline to
    // switch off, and its attributes are not ours to change.
    if (tcgetattr(STDIN_FILENO, &mSaved) == 0) {
        mInputTerminal = true;
        struct termios raw = mSaved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN | ECHONL);
        raw.c_oflag |= OPOST | ONLCR;
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
}

unix_acpCommandLine::~unix_acpCommandLine()
{
    if (mOutputCount > 0) {
        // A destructor must not throw; a terminal that cannot be written is left as it is.
        try {
            eraseline();
        } catch (...) {
        }
    }
    if (mInputTerminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
    }
}

int unix_acpCommandLine::nextRawChar()
{
    char byte;
    ssize_t got;
    do {
        got = read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
        return -1;
    }
    return static_cast<signed char>(byte);
}

void unix_acpCommandLine::outputRawChar(char c)
{
    outputRawChars(&c, 1);
}

void unix_acpCommandLine::outputRawChars(const char* bytes, unsigned int count)
{
    if (count == 0) {
        return;
    }
    ssize_t wrote;
    do {
        wrote = write(STDOUT_FILENO, bytes, count);
    } while (wrote < 0 && errno == EINTR);
    if (wrote != static_cast<ssize_t>(count)) {
        aExceptionInternal_Throw(aErrIO, "mismatched expected number of bytes written");
    }
    if (mOutputTerminal) {
        tcdrain(STDOUT_FILENO);
    }
}
