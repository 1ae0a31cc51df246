/*
 * A terminal line editor: input() turns raw bytes from nextRawChar into key codes, and nextLine()
 * applies each key to the growable buffer mLine while echoing every change through emit(), using
 * ANSI escape sequences unless mPlain is set. mCursor is an index into mLine and matches the
 * terminal cursor's offset past the prompt. finishLine() hands the buffer out and pushes it onto
 * mHistory, which Up and Down browse through setLine(). Each byte written goes through emit(),
 * which totals it in mOutputCount.
 */
#include "acpCommandLine.h"

#include <stdio.h>
#include <string.h>

#include "aMemoryInternal.h"
#include "acpExceptionInternal.h"
#include "acpOSFactory.h"

namespace {

// Returned by input() for no byte or an unrecognised one, and nextLine treats it as the end of
// reading; printable keys start at 0x20, so they never equal it.
const unsigned int kNothing = 0;
const char kEscape = 27;

// A copy of the line's length bytes, terminated, in storage for capacity characters; the old
// storage is freed. Throws aErrMemory and keeps the old storage when none is left.
char* sRegrown(char* line, uint32_t length, uint32_t capacity)
{
    // The extra byte holds the terminator past capacity characters; callers keep length no greater
    // than capacity.
    char* grown = static_cast<char*>(aMemInternal_Alloc(static_cast<size_t>(capacity) + 1));
    if (grown == nullptr) {
        aExceptionInternal_Throw(aErrMemory, "allocating command line storage");
    }
    memcpy(grown, line, length);
    grown[length] = '\0';
    aMemInternal_Free(line);
    return grown;
}

}  // namespace

// The buffer starts with room for two characters, and a history position of -1 means the line
// being typed rather than a history entry.
acpCommandLine::acpCommandLine(bool plain)
    : mPlain(plain),
      mColorEnabled(true),
      mCursorMutex(nullptr),
      mLine(nullptr),
      mLength(0),
      mCapacity(2),
      mPrompt(),
      mPromptColor(eColorReset),
      mPromptPending(true),
      mReading(false),
      mCursor(0),
      mOutputCount(0),
      mHistoryLimit(30),
      mHistoryPosition(-1),
      mHistory()
{
    mCursorMutex = acpOSFactory::mutex("cursor");
    mLine = static_cast<char*>(aMemInternal_Alloc(mCapacity + 1));
    // A constructor that throws gets no destructor run, so the mutex already made is deleted here.
    if (mLine == nullptr) {
        delete mCursorMutex;
        aExceptionInternal_Throw(aErrMemory, "allocating command line space");
    }
    mLine[0] = '\0';
}

void* acpCommandLine::operator new(size_t size)
{
    void* block = aMemInternal_Alloc(size);
    if (block == nullptr) {
        aExceptionInternal_Throw(aErrMemory, "allocating a line editor");
    }
    return block;
}

void acpCommandLine::operator delete(void* block)
{
    aMemInternal_Free(block);
}

acpCommandLine::~acpCommandLine()
{
    aMemInternal_Free(mLine);
    delete mCursorMutex;
}

void acpCommandLine::emit(const char* bytes, size_t count)
{
    if (count == 0) {
        return;
    }
    // The count is narrowed to unsigned int for outputRawChars.
    outputRawChars(bytes, static_cast<unsigned int>(count));
    mOutputCount += count;
}

void acpCommandLine::emitSpaces(size_t count)
{
    static const char kSpaces[] = "                ";
    while (count > 0) {
        // Sends the spaces in chunks no longer than kSpaces, so any count needs no larger buffer.
        size_t now = count < sizeof kSpaces - 1 ? count : sizeof kSpaces - 1;
        emit(kSpaces, now);
        count -= now;
    }
}

void acpCommandLine::moveCursor(int n)
{
    if (mPlain || n == 0) {
        return;
    }
    // ESC[nC moves right and ESC[nD moves left; a single step leaves out the count. For example, n
    // = -5 emits ESC [5D. In plain mode nothing is sent even though callers still update mCursor.
    const char letter = n > 0 ? 'C' : 'D';
    // Wide enough for any int: a two-digit field would cut long lines' moves short.
    char sequence[24];
    int length;
    if (n == 1 || n == -1) {
        length = snprintf(sequence, sizeof sequence, "%c[%c", kEscape, letter);
    } else {
        // Widened before negating, so INT_MIN does not overflow.
        long long count = n > 0 ? static_cast<long long>(n) : -static_cast<long long>(n);
        length = snprintf(sequence, sizeof sequence, "%c[%lld%c", kEscape, count, letter);
    }
    emit(sequence, static_cast<size_t>(length));
}

void acpCommandLine::bell()
{
    emit("\a", 1);
}

void acpCommandLine::newline()
{
    emit("\n", 1);
}

void acpCommandLine::eraseline()
{
    if (mPlain) {
        emit("\r", 1);
    } else {
        // ESC[2K clears the whole line, and the carriage return puts the cursor at its start.
        const char sequence[] = {kEscape, '[', '2', 'K', '\r'};
        emit(sequence, sizeof sequence);
    }
}

unsigned int acpCommandLine::input()
{
    const int raw = nextRawChar();
    const unsigned char byte = static_cast<unsigned char>(raw);
    // A byte of 0xFF, which includes a -1 result cut to a byte, means no input.
    if (byte == 0xFF) {
        return kNothing;
    }
    if (byte >= 0x20 && byte <= 0x7E) {
        return byte;
    }
    switch (byte) {
    case 3:
        return kKeyInterrupt;
    case 9:
        return kKeyTab;
    case 10:
    case 13:
        return kKeyReturn;
    case 127:
        return kKeyBackspace;
    // An escape always consumes two more bytes; if the second is not '[', all three yield
    // kNothing.
    case 27: {
        const int second = nextRawChar();
        const int third = nextRawChar();
        if (second != '[') {
            return kNothing;
        }
        switch (third) {
        case 'A':
            return kKeyUp;
        case 'B':
            return kKeyDown;
        case 'C':
            return kKeyRight;
        case 'D':
            return kKeyLeft;
        default:
            return kNothing;
        }
    }
    default:
        return kNothing;
    }
}

void acpCommandLine::color(eColor c)
{
    if (mPlain || !mColorEnabled) {
        return;
    }
    // The terminal digit of each colour, in eColor order from white.
    static const char kDigits[] = {'7', '3', '2', '1', '4'};
    if (c == eColorReset) {
        const char sequence[] = {kEscape, '[', '0', 'm'};
        emit(sequence, sizeof sequence);
    } else if (c >= eColorWhite && c <= eColorBlue) {
        // Indexed from eColorWhite, so white gives ESC[37m. Colours outside white..blue, other
        // than reset, emit nothing.
        const char sequence[] = {kEscape, '[', '3', kDigits[c - eColorWhite], 'm'};
        emit(sequence, sizeof sequence);
    }
}

void acpCommandLine::ensureStorage()
{
    // Grows by two only when full, so after the call one more character and the terminator fit.
    // For example, capacity 2 with length 2 becomes capacity 4.
    if (mLength < mCapacity) {
        return;
    }
    const uint32_t capacity = mCapacity + 2;
    mLine = sRegrown(mLine, mLength, capacity);
    mCapacity = capacity;
}

void acpCommandLine::insertKey(char c)
{
    ensureStorage();
    const uint32_t at = static_cast<uint32_t>(mCursor);
    if (at == mLength) {
        mLine[at] = c;
        emit(&mLine[at], 1);
    } else {
        memmove(&mLine[at + 1], &mLine[at], mLength - at);
        mLine[at] = c;
        emit(&mLine[at], mLength + 1 - at);
        moveCursor(-static_cast<int>(mLength - at));
    }
    ++mCursor;
    ++mLength;
}

void acpCommandLine::backspace()
{
    if (mCursor == 0) {
        bell();
        return;
    }
    moveCursor(-1);
    const uint32_t at = static_cast<uint32_t>(mCursor) - 1;
    // Deleting the last character only overwrites it with a blank.
    if (at + 1 == mLength) {
        emit(" ", 1);
        moveCursor(-1);
    } else {
        // Otherwise the tail shifts left and is reprinted with a trailing blank to clear the stale
        // last cell, then the cursor steps back rest + 1. For example, "abcd" with cursor 2 prints
        // "cd " and moves left 3.
        memmove(&mLine[at], &mLine[at + 1], mLength - at - 1);
        const uint32_t rest = mLength - at - 1;
        emit(&mLine[at], rest);
        emit(" ", 1);
        moveCursor(-static_cast<int>(rest + 1));
    }
    --mCursor;
    --mLength;
}

void acpCommandLine::finishLine(acpString& line)
{
    // Edits never write a terminator, so it is added before the buffer is read as a string.
    mLine[mLength] = '\0';
    line = mLine;
    eraseline();
    acpString* newest = mHistory[0];
    // A line equal to the newest entry is not stored twice; past mHistoryLimit, the oldest entry
    // is deleted.
    if (newest == nullptr || strcmp(newest->text(), mLine) != 0) {
        acpString* entry = new acpString(mLine);
        mHistory.toFront(entry);
        if (mHistory.count() > mHistoryLimit) {
            delete mHistory.removeTail();
        }
    }
    mLength = 0;
    mCursor = 0;
    mLine[0] = '\0';
    mHistoryPosition = -1;
    mPromptPending = true;
    mReading = false;
}

bool acpCommandLine::nextLine(acpString& line)
{
    mReading = true;
    if (mPromptPending) {
        eraseline();
        emit(mPrompt.text(), mPrompt.length());
        mLength = 0;
        mCursor = 0;
        mPromptPending = false;
    }
    // With no more input the call returns false, and the partial line and cursor are kept for the
    // next call, because the prompt is not marked pending.
    while (mReading) {
        const unsigned int key = input();
        switch (key) {
        case kNothing:
            mReading = false;
            return false;
        case kKeyInterrupt:
            eraseline();
            emit(mPrompt.text(), mPrompt.length());
            newline();
            mPromptPending = true;
            mReading = false;
            return false;
        case kKeyBackspace:
            backspace();
            break;
        case kKeyHome:
        case kKeyEnd:
        case kKeyTab:
            break;
        case kKeyLeft:
            if (mCursor > 0) {
                moveCursor(-1);
                --mCursor;
            } else {
                bell();
            }
            break;
        case kKeyRight:
            if (static_cast<uint32_t>(mCursor) < mLength) {
                moveCursor(1);
                ++mCursor;
            } else {
                bell();
            }
            break;
        case kKeyUp:
            // Up moves toward older entries at higher indices and rings the bell at the oldest;
            // Down at index 0 shows an empty line rather than restoring the typed text.
            if (mHistoryPosition + 1 < static_cast<int32_t>(mHistory.count())) {
                ++mHistoryPosition;
                setLine(*mHistory[static_cast<unsigned int>(mHistoryPosition)]);
            } else {
                bell();
            }
            break;
        case kKeyDown:
            if (mHistoryPosition == -1) {
                bell();
            } else {
                --mHistoryPosition;
                if (mHistoryPosition >= 0) {
                    setLine(*mHistory[static_cast<unsigned int>(mHistoryPosition)]);
                } else {
                    setLine(acpString());
                }
            }
            break;
        case kKeyReturn:
            finishLine(line);
            return true;
        default:
            insertKey(static_cast<char>(key & 0xFF));
            break;
        }
    }
    return false;
}

void acpCommandLine::setPrompt(const char* prompt)
{
    const size_t oldLength = mPrompt.length();
    mPrompt = prompt != nullptr ? prompt : "";
    const size_t newLength = mPrompt.length();
    // Steps back over the old prompt and the cursor's offset, then redraws. For example, an old
    // prompt of 4, a new prompt of 2, a line of 5 and a cursor of 3 move back 7, write 2 + 5
    // characters and 2 blanks, then move back 4.
    moveCursor(-static_cast<int>(oldLength + static_cast<size_t>(mCursor)));
    emit(mPrompt.text(), newLength);
    if (newLength != oldLength) {
        emit(mLine, mLength);
        size_t blanks = 0;
        if (newLength < oldLength) {
            blanks = oldLength - newLength;
            emitSpaces(blanks);
        }
        moveCursor(-static_cast<int>(mLength - static_cast<uint32_t>(mCursor) + blanks));
    } else {
        moveCursor(mCursor);
    }
}

void acpCommandLine::setLine(const acpString& line)
{
    const size_t wanted = line.length();
    // Copied first: the text may be the history entry that a later step changes.
    acpString copy(line);
    if (mCapacity < wanted) {
        // Grown in the same steps as typing would, all at once.
        uint32_t capacity = mCapacity;
        // For example, capacity 4 with 9 wanted grows to 10; an equal capacity suffices because
        // the terminator has its own byte.
        while (capacity < wanted) {
            capacity += 2;
        }
        mLine = sRegrown(mLine, mLength, capacity);
        mCapacity = capacity;
    }
    moveCursor(-mCursor);
    const uint32_t oldLength = mLength;
    memcpy(mLine, copy.text(), wanted);
    mLength = static_cast<uint32_t>(wanted);
    mLine[mLength] = '\0';
    emit(mLine, mLength);
    // A shorter replacement blanks the leftover cells and returns over them; the cursor ends at
    // the line's end.
    if (oldLength > mLength) {
        emitSpaces(oldLength - mLength);
        moveCursor(-static_cast<int>(oldLength - mLength));
    }
    mCursor = static_cast<int32_t>(mLength);
}

void acpCommandLine::displayLine(const acpString& text, eColor c)
{
    // With no colour the text is written raw and the edited line is not redrawn.
    if (c == eColorNone) {
        emit(text.text(), text.length());
        return;
    }
    // Otherwise the message takes its own coloured line, and the prompt and edited line are
    // redrawn below it with the cursor put back in place.
    eraseline();
    color(c);
    emit(text.text(), text.length());
    newline();
    color(mPromptColor);
    emit(mPrompt.text(), mPrompt.length());
    emit(mLine, mLength);
    moveCursor(-static_cast<int>(mLength - static_cast<uint32_t>(mCursor)));
}

void acpCommandLine::lockCursor() {}

void acpCommandLine::unlockCursor() {}
