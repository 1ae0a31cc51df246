// A small line editor for a person at a terminal: a prompt, cursor movement, insertion and
// deletion inside the line, a history of 30 lines, colours, and messages printed above the
// line being edited. It is polled: nextLine consumes the keys available now and answers
// false until return is pressed. A subclass supplies the raw terminal (unix_acpCommandLine
// binds the standard input and output). Used by one thread.
#ifndef aMORVELLAN2_ACPCOMMANDLINE_H
#define aMORVELLAN2_ACPCOMMANDLINE_H

#include <stddef.h>
#include <stdint.h>

#include "aMorvellan2Export.h"
#include "acpList.h"
#include "acpMutex.h"
#include "acpString.h"

// What color() switches to.
enum eColor {
    eColorReset = 0,
    eColorWhite = 1,
    eColorYellow = 2,
    eColorGreen = 3,
    eColorRed = 4,
    eColorBlue = 5,
    // Leaves the colour as it is.
    eColorNone = 6
};

class aMV2_API acpCommandLine {
public:
    // Key codes answered by input(); printable characters come as themselves, 0 means
    // nothing available (or a key not understood).
    enum {
        kKeyInterrupt = 0xFF03,
        kKeyBackspace = 0xFF08,
        kKeyTab = 0xFF09,
        kKeyReturn = 0xFF0D,
        kKeyHome = 0xFF50,
        kKeyLeft = 0xFF51,
        kKeyUp = 0xFF52,
        kKeyRight = 0xFF53,
        kKeyDown = 0xFF54,
        kKeyPageUp = 0xFF55,
        kKeyPageDown = 0xFF56,
        kKeyEnd = 0xFF57
    };

    // plain: the terminal understands no escape sequences (no cursor moves, no colours).
    // No memory throws acpException(aErrMemory).
    explicit acpCommandLine(bool plain);
    virtual ~acpCommandLine();

    // One raw byte (0x80-0xFF sign-extended), or -1 when none is available.
    virtual int nextRawChar() = 0;
    virtual void outputRawChar(char c) = 0;
    virtual void outputRawChars(const char* bytes, unsigned int count) = 0;
    // n columns right (n > 0) or left (n < 0): ESC [ C / ESC [ D for one, ESC [ n C / D else.
    virtual void moveCursor(int n);
    virtual void bell();
    virtual void newline();
    // Blanks the terminal line and returns to its first column.
    virtual void eraseline();
    // The next key code from the raw bytes available.
    virtual unsigned int input();
    virtual void color(eColor c);

    // Handles the keys available now: true with the finished line, false when no line is
    // complete yet (the partial line is kept for the next call) or it was interrupted.
    bool nextLine(acpString& line);
    // Replaces the prompt and redraws it in place.
    void setPrompt(const char* prompt);
    // Replaces the line being edited; the cursor ends after it.
    void setLine(const acpString& line);
    // Prints text on a line of its own above the line being edited (eColorNone: just
    // writes the text where the cursor is).
    void displayLine(const acpString& text, eColor c);
    // Makes room for one more character in the line.
    void ensureStorage();
    // The editor is used by one thread; these take no lock.
    void lockCursor();
    void unlockCursor();

    // Through the library's allocator; a failure throws acpException(aErrMemory).
    static void* operator new(size_t size);
    static void operator delete(void* block);

    acpCommandLine(const acpCommandLine&) = delete;
    acpCommandLine& operator=(const acpCommandLine&) = delete;

protected:
    bool mPlain;
    bool mColorEnabled;
    // Made for hosts that expect it; never taken.
    acpMutex* mCursorMutex;
    // Capacity + 1 bytes.
    char* mLine;
    uint32_t mLength;
    uint32_t mCapacity;
    acpString mPrompt;
    eColor mPromptColor;
    bool mPromptPending;
    bool mReading;
    int32_t mCursor;
    // Characters and sequence bytes written so far.
    uint64_t mOutputCount;
    uint32_t mHistoryLimit;
    // -1 while not browsing the history; 0 is the newest entry.
    int32_t mHistoryPosition;
    // The newest line at the head.
    acpList<acpString> mHistory;

private:
#if defined(__GNUC__) || defined(__clang__)
#define aCOMMANDLINE_INTERNAL __attribute__((visibility("hidden")))
#else
#define aCOMMANDLINE_INTERNAL
#endif
    // Writes and counts.
    aCOMMANDLINE_INTERNAL void emit(const char* bytes, size_t count);
    aCOMMANDLINE_INTERNAL void emitSpaces(size_t count);
    aCOMMANDLINE_INTERNAL void insertKey(char c);
    aCOMMANDLINE_INTERNAL void backspace();
    aCOMMANDLINE_INTERNAL void finishLine(acpString& line);
#undef aCOMMANDLINE_INTERNAL
};

#endif
