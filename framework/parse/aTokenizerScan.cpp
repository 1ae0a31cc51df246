// Reading lines and characters, and scanning one token.
#include <cstdint>
#include <cstring>

#include "aMemoryInternal.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"
#include "aStreamMemoryInternal.h"
#include "aTokenizerInternal.h"

namespace {

// Non-printing control bytes, DEL and '`' (96) fall through to INVALID, and so do vertical tab and
// form feed, which are not blanks here; '_' counts as a letter.
constexpr unsigned char sClassOf(unsigned c)
{
    if (c == '\t' || c == ' ') {
        return aTOKENIZER_CLASS_BLANK;
    }
    if (c == '\n' || c == '\r') {
        return aTOKENIZER_CLASS_LINEEND;
    }
    if (c >= 128) {
        return aTOKENIZER_CLASS_HIGH;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
        return aTOKENIZER_CLASS_LETTER;
    }
    if (c >= '0' && c <= '9') {
        return aTOKENIZER_CLASS_DIGIT;
    }
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || (c >= 123 && c <= 126)) {
        return aTOKENIZER_CLASS_SPECIAL;
    }
    return aTOKENIZER_CLASS_INVALID;
}

// Filled at compile time by running sClassOf over every byte value.
struct ClassTable {
    unsigned char classes[256];
    constexpr ClassTable() : classes()
    {
        for (unsigned c = 0; c < 256; ++c) {
            classes[c] = sClassOf(c);
        }
    }
};

constexpr ClassTable kTable;

// One byte of the current source: straight from its back end while nothing was given back.
inline aErr sGetByte(aStream stream, unsigned char* byte)
{
    // Bytes given back to the stream must come before its back end's bytes, so the direct get
    // callback is used only when none are waiting.
    if (stream->pushCount == 0 && stream->get != nullptr) {
        return stream->get(byte, stream->context);
    }
    aErr code = aErrNone;
    aStream_Read(stream->reference, stream, byte, 1, &code);
    return code;
}

aErr sAppend(aTokenizerRecord* t, unsigned char byte)
{
    if (t->lineLength == t->lineCapacity) {
        // Refused before doubling, so the capacity can never wrap to a small number.
        if (t->lineCapacity > SIZE_MAX / 2) {
            return aErrMemory;
        }
        // Doubling keeps a line of n bytes at O(n) copying.
        const size_t capacity = t->lineCapacity * 2;
        char* grown = static_cast<char*>(aMemInternal_Alloc(capacity));
        if (grown == nullptr) {
            return aErrMemory;
        }
        std::memcpy(grown, t->line, t->lineLength);
        aMemInternal_Free(t->line);
        t->line = grown;
        t->lineCapacity = capacity;
    }
    t->line[t->lineLength++] = static_cast<char>(byte);
    return aErrNone;
}

// Appends count bytes to the line buffer at once.
aErr sAppendBlock(aTokenizerRecord* t, const unsigned char* bytes, size_t count)
{
    // The capacity doubles until the block fits: with capacity 64, length 60 and count 100, it
    // grows 64, 128, 256, and the old contents are copied once.
    if (count > t->lineCapacity - t->lineLength) {
        size_t capacity = t->lineCapacity;
        while (count > capacity - t->lineLength) {
            if (capacity > SIZE_MAX / 2) {
                return aErrMemory;
            }
            capacity *= 2;
        }
        char* grown = static_cast<char*>(aMemInternal_Alloc(capacity));
        if (grown == nullptr) {
            return aErrMemory;
        }
        std::memcpy(grown, t->line, t->lineLength);
        aMemInternal_Free(t->line);
        t->line = grown;
        t->lineCapacity = capacity;
    }
    std::memcpy(t->line + t->lineLength, bytes, count);
    t->lineLength += count;
    return aErrNone;
}

// Where in bytes the first line end ("\n" or "\r") stands; count when there is none.
size_t sLineEnd(const unsigned char* bytes, size_t count)
{
    for (size_t at = 0; at < count; ++at) {
        if (bytes[at] == '\n' || bytes[at] == '\r') {
            return at;
        }
    }
    return count;
}

// The current source is done: an included one goes back to the source that included it.
// False when it was the first source.
bool sEndSource(aTokenizerRecord* t)
{
    aParseFrame* frame = t->current;
    if (frame->parent == nullptr) {
        t->endOfInput = 1;
        t->endStatus = aErrEOF;
        return false;
    }
    if (frame->stream != nullptr) {
        aStream_Destroy(frame->stream->reference, frame->stream, nullptr);
        frame->stream = nullptr;
    }
    t->current = frame->parent;
    // Kept at zero if it is already zero, so an unbalanced count cannot wrap.
    if (t->includeDepth > 0) {
        --t->includeDepth;
    }
    return true;
}

// The line being read passes the longest a line may be: reported, and its source ends there,
// the rest of its bytes unread. The line keeps what it held before this source's part of it.
// False when that was the first source.
bool sLineTooLong(aTokenizerRecord* t, size_t keep)
{
    aParseFrame* frame = t->current;
    // Reported one line past frame->line, because that counter only grows once a line is complete.
    aTokenizerInternal_Report(t, aTOKENIZER_ERR_LINETOOLONG, frame->line + 1, 1, 2, nullptr);
    t->lineLength = keep;
    // A byte held back after a '\r' belongs to the abandoned source and is dropped with it.
    frame->carried = 0;
    return sEndSource(t);
}

}  // namespace

bool aTokenizerInternal_EndSource(aTokenizerRecord* t)
{
    // The byte held back after a '\r' would otherwise be read as the start of a line from the
    // source that is ended here.
    t->current->carried = 0;
    return sEndSource(t);
}

// A copy of kTable's 256 classes, eight bytes per row.
const unsigned char gCCMap[256] = {
#define aROW(n) kTable.classes[n], kTable.classes[n + 1], kTable.classes[n + 2], kTable.classes[n + 3], \
                kTable.classes[n + 4], kTable.classes[n + 5], kTable.classes[n + 6], kTable.classes[n + 7]
    aROW(0),   aROW(8),   aROW(16),  aROW(24),  aROW(32),  aROW(40),  aROW(48),  aROW(56),
    aROW(64),  aROW(72),  aROW(80),  aROW(88),  aROW(96),  aROW(104), aROW(112), aROW(120),
    aROW(128), aROW(136), aROW(144), aROW(152), aROW(160), aROW(168), aROW(176), aROW(184),
    aROW(192), aROW(200), aROW(208), aROW(216), aROW(224), aROW(232), aROW(240), aROW(248),
#undef aROW
};

// With append false the line starts empty; with append true (a backslash joining lines) the new
// bytes are added to what the line holds. Line-end bytes are never stored in the line.
aErr aTokenizerInternal_ReadLine(aTokenizerRecord* t, bool append)
{
    if (!append) {
        t->lineLength = 0;
        t->linePos = 0;
        t->lineStart = 1;
        t->dotSplit = 0;
    }
    // Reset on every read, so no position of the new line is taken literally.
    t->literalPos = SIZE_MAX;
    const size_t before = t->lineLength;
    for (;;) {
        if (t->endOfInput) {
            return aErrEOF;
        }
        aParseFrame* frame = t->current;
        bool any = false;
        bool tooLong = false;
        for (;;) {
            // The bytes of a memory source up to the line end go in at once; the line end
            // itself (and what follows it) is read as from any other source.
            const unsigned char* bytes = nullptr;
            size_t count = 0;
            // Skipped while a byte is held back, because that byte must come first.
            if (!frame->carried && aStreamMemoryInternal_Unread(frame->stream, &bytes, &count)) {
                const size_t length = sLineEnd(bytes, count);
                // The whole block must fit under aTOKENIZER_MAXLINE; if it does not, the source
                // ends at once rather than taking part of it.
                if (length > aTOKENIZER_MAXLINE - t->lineLength) {
                    tooLong = true;
                    break;
                }
                // Length is zero when the next unread byte is a line end or nothing is left; the
                // byte read below then deals with it.
                if (length > 0) {
                    const aErr code = sAppendBlock(t, bytes, length);
                    if (code != aErrNone) {
                        return code;
                    }
                    aStreamMemoryInternal_Skip(frame->stream, length);
                    t->bytesRead += length;
                    any = true;
                }
            }
            unsigned char byte = 0;
            if (frame->carried) {
                frame->carried = 0;
                byte = frame->carriedByte;
            } else {
                const aErr code = sGetByte(frame->stream, &byte);
                if (code != aErrNone) {
                    // A failure before the line's first byte ends the source as its end
                    // does: a stream that keeps failing cannot keep the reader going round.
                    if (!any) {
                        break;
                    }
                    // A source whose last line has no line end still gives that line, counted like
                    // any other.
                    ++frame->line;
                    return aErrNone;
                }
                ++t->bytesRead;
            }
            any = true;
            if (byte == '\n') {
                ++frame->line;
                return aErrNone;
            }
            if (byte == '\r') {
                unsigned char after = 0;
                // "\r\n" counts as one line end; any other byte after '\r' is held back to start
                // the next line, so "a\rb" gives "a", then a line starting with 'b'.
                if (sGetByte(frame->stream, &after) == aErrNone) {
                    ++t->bytesRead;
                    if (after != '\n') {
                        frame->carried = 1;
                        frame->carriedByte = after;
                    }
                }
                ++frame->line;
                return aErrNone;
            }
            // Checked before storing, so a line holds at most aTOKENIZER_MAXLINE bytes.
            if (t->lineLength == aTOKENIZER_MAXLINE) {
                tooLong = true;
                break;
            }
            const aErr code = sAppend(t, byte);
            if (code != aErrNone) {
                return code;
            }
        }
        // When the source was included, reading goes on in the source that included it, adding to
        // the same line.
        if (tooLong ? !sLineTooLong(t, before) : !sEndSource(t)) {
            return aErrEOF;
        }
    }
}

// Returns the character at pos and sets *next past it. A backslash followed by t or n gives a tab
// or a newline character, a pair of backslashes gives the pair code, and any other backslash is
// returned alone with *next just after it.
int aTokenizerInternal_CharSlow(aTokenizerRecord* t, size_t pos, size_t* next)
{
    for (;;) {
        if (pos >= t->lineLength) {
            return aTOKENIZER_CHAR_END;
        }
        const unsigned char c = static_cast<unsigned char>(t->line[pos]);
        // The position set in literalPos makes that one backslash count as a plain character.
        if (c != '\\' || pos == t->literalPos) {
            *next = pos + 1;
            return c;
        }
        if (pos + 1 == t->lineLength) {
            // A backslash ending the line joins the next line to it.
            t->lineLength = pos;
            const aErr code = aTokenizerInternal_ReadLine(t, true);
            if (code == aErrMemory) {
                // Only a memory failure is kept, for the caller to check after the call; the end
                // of the input just ends the line.
                t->failure = aErrMemory;
            }
            continue;
        }
        const char after = t->line[pos + 1];
        *next = pos + 2;
        if (after == 't') {
            return '\t';
        }
        if (after == 'n') {
            return '\n';
        }
        if (after == '\\') {
            return aTOKENIZER_CHAR_PAIR;
        }
        *next = pos + 1;
        return '\\';
    }
}

aErr aTokenizerInternal_NewToken(aTokenizerRecord* t, aToken** token)
{
    aErr code = aTokenInternal_Alloc(t->tokenPool, token);
    if (code != aErrNone) {
        return code;
    }
    (*token)->frame = t->current;
    (*token)->line = t->current->line;
    return aErrNone;
}

namespace {

// After "/*" at pos: the comment up to "*/", across lines. A documentation comment gives
// its token in *token.
aErr sComment(aTokenizerRecord* t, size_t pos, uint32_t column, aToken** token, bool* lineEnd)
{
    const uint32_t startLine = t->current->line;
    aParseFrame* frame = t->current;
    const bool doc = pos < t->lineLength && t->line[pos] == '!';
    if (doc) {
        ++pos;
    }
    size_t length = 0;
    for (;;) {
        const char* from = t->line + pos;
        const char* end = t->line + t->lineLength;
        const char* close = nullptr;
        for (const char* p = from; p + 1 < end; ++p) {
            if (p[0] == '*' && p[1] == '/') {
                close = p;
                break;
            }
        }
        const size_t take = static_cast<size_t>((close != nullptr ? close : end) - from);
        if (doc) {
            // The two extra bytes cover the '\n' that may follow; the NUL goes into the stream,
            // not into t->number.
            aErr code = aTokenizerInternal_Scratch(t, length + take + 2);
            if (code != aErrNone) {
                return code;
            }
            std::memcpy(t->number + length, from, take);
            length += take;
            if (close == nullptr) {
                t->number[length++] = '\n';
            }
        }
        if (close != nullptr) {
            t->linePos = static_cast<size_t>(close + 2 - t->line);
            break;
        }
        // Reading the next line resets the line buffer and sets lineStart, so the first token
        // after a comment spanning lines counts as starting a line.
        const aErr code = aTokenizerInternal_ReadLine(t, false);
        if (code == aErrMemory) {
            return code;
        }
        if (code == aErrEOF) {
            // An unfinished comment at the end of the input is reported and ends the line with no
            // token.
            aTokenizerInternal_Report(t, 1, t->current->line, 1, 1, nullptr);
            *lineEnd = true;
            return aErrNone;
        }
        pos = 0;
    }
    if (!doc) {
        return aErrNone;
    }
    // The first word: the first run of up to 47 characters without blanks or line breaks.
    uint32_t breaks = 0;
    size_t at = 0;
    while (at < length && (t->number[at] == ' ' || t->number[at] == '\t' || t->number[at] == '\n')) {
        breaks += t->number[at] == '\n' ? 1 : 0;
        ++at;
    }
    if (at == length) {
        // A documentation comment holding only blanks is reported and gives no token.
        aTokenizerInternal_Report(t, 12, startLine, column, 1, nullptr);
        return aErrNone;
    }
    aToken* made = nullptr;
    aErr code = aTokenInternal_Alloc(t->tokenPool, &made);
    if (code != aErrNone) {
        return code;
    }
    auto* record = static_cast<aTokenDocumentation*>(aMemInternal_Alloc(sizeof(aTokenDocumentation)));
    if (record == nullptr) {
        aTokenizerInternal_Release(t, made);
        return aErrMemory;
    }
    std::memset(record, 0, sizeof(aTokenDocumentation));
    made->kind = aTOKEN_DOCUMENTATION;
    made->v.documentation = record;
    // The record was zeroed, so the word stays NUL-terminated; a longer word is cut at
    // aTOKEN_NAMESIZE - 1 characters.
    size_t word = 0;
    while (at < length && word < aTOKEN_NAMESIZE - 1 && t->number[at] != ' ' && t->number[at] != '\t' &&
           t->number[at] != '\n') {
        record->word[word++] = t->number[at++];
    }
    // The buffer gets the whole collected text, leading blanks and the word included, then a NUL;
    // Create returns false on success.
    if (!aStreamBuffer_Create(t->ref, 48, &record->text, &code)) {
        if (length > 0) {
            aStream_Write(t->ref, record->text, reinterpret_cast<const unsigned char*>(t->number), length, &code);
        }
        if (code == aErrNone) {
            const unsigned char nul = 0;
            aStream_Write(t->ref, record->text, &nul, 1, &code);
        }
    }
    if (code != aErrNone) {
        aTokenizerInternal_Release(t, made);
        return code;
    }
    // Taken from the frame saved at the start, because reading further lines can end an included
    // source and change t->current.
    made->frame = frame;
    made->line = startLine - 1 + breaks;
    made->column = column;
    *token = made;
    return aErrNone;
}

// An identifier from c on; false when it runs past 47 characters (the line then ends).
bool sIdentifier(aTokenizerRecord* t, int c, size_t next, char* name)
{
    size_t length = 0;
    for (;;) {
        // Exactly aTOKEN_NAMESIZE - 1 characters still pass when no further letter or digit
        // follows, since the loop breaks before coming back here.
        if (length == aTOKEN_NAMESIZE - 1) {
            return false;
        }
        name[length++] = static_cast<char>(c);
        size_t after = next;
        const int d = aTokenizerInternal_Char(t, next, &after);
        // Codes outside 0 to 255 end the identifier before they could index gCCMap.
        if (d < 0 || d > 255 ||
            (gCCMap[d] != aTOKENIZER_CLASS_LETTER && gCCMap[d] != aTOKENIZER_CLASS_DIGIT)) {
            break;
        }
        c = d;
        next = after;
    }
    name[length] = '\0';
    t->linePos = next;
    return true;
}

}  // namespace

// Skips blanks and comments, then makes at most one token. *token stays null with *lineEnd true at
// the end of the line, and stays null without it when the character could not start a token;
// aTokenizerInternal_ScanRaw then tries again.
aErr aTokenizerInternal_Scan(aTokenizerRecord* t, aToken** token, bool* lineEnd)
{
    *token = nullptr;
    *lineEnd = false;
    size_t pos = t->linePos;
    size_t next = pos;
    bool blanks = false;
    int c = 0;
    for (;;) {
        c = aTokenizerInternal_Char(t, pos, &next);
        // Checked after every read, because joining a line can fail for memory inside
        // aTokenizerInternal_Char.
        if (t->failure != aErrNone) {
            const aErr code = t->failure;
            t->failure = aErrNone;
            return code;
        }
        if (c == aTOKENIZER_CHAR_END) {
            t->linePos = t->lineLength;
            *lineEnd = true;
            return aErrNone;
        }
        if (c == ' ' || c == '\t') {
            blanks = true;
            pos = next;
            continue;
        }
        // "//" ends the line; a lone '/' stops the loop and becomes a special token.
        if (c == '/') {
            size_t after = next;
            const int d = aTokenizerInternal_Char(t, next, &after);
            if (d == '/') {
                t->linePos = t->lineLength;
                *lineEnd = true;
                return aErrNone;
            }
            if (d == '*') {
                aToken* doc = nullptr;
                // Columns are 1-based, so the comment at pos 0 is column 1.
                const aErr code = sComment(t, after, static_cast<uint32_t>(pos + 1), &doc, lineEnd);
                if (code != aErrNone || *lineEnd) {
                    return code;
                }
                if (doc != nullptr) {
                    // A blank is counted before the token when blanks came first or when the token
                    // starts a line other than its source's first.
                    if (blanks || (t->lineStart && t->current->line > 1)) {
                        doc->flags |= aTOKEN_FLAG_BLANKBEFORE;
                    }
                    t->lineStart = 0;
                    *token = doc;
                    return aErrNone;
                }
                pos = t->linePos;
                continue;
            }
        }
        break;
    }

    aToken* made = nullptr;
    aErr code = aTokenizerInternal_NewToken(t, &made);
    if (code != aErrNone) {
        return code;
    }
    made->column = static_cast<uint32_t>(pos + 1);
    if (blanks || (t->lineStart && t->current->line > 1)) {
        made->flags = aTOKEN_FLAG_BLANKBEFORE;
    }
    t->lineStart = 0;
    t->linePos = next;
    bool ok = true;
    // A pair from "\\\\" at pos 0 gives a '\\' token, and literalPos 1 makes the next scan return
    // the second backslash as itself, so a second '\\' token follows.
    if (c == aTOKENIZER_CHAR_PAIR) {
        // The pair passes as two backslashes: the second is read as itself next.
        made->kind = aTOKEN_SPECIAL;
        made->v.special = '\\';
        t->linePos = pos + 1;
        t->literalPos = pos + 1;
        *token = made;
        return aErrNone;
    }
    // A '\n' here comes only from the escape "\n", because real line ends are never stored in the
    // line; it gives a newline token.
    switch (gCCMap[c]) {
    case aTOKENIZER_CLASS_LINEEND:
        made->kind = aTOKEN_NEWLINE;
        break;
    // Drops the rest of the line without a token.
    case aTOKENIZER_CLASS_INVALID:
        ok = false;
        t->linePos = t->lineLength;
        *lineEnd = true;
        break;
    case aTOKENIZER_CLASS_LETTER:
        made->kind = aTOKEN_IDENTIFIER;
        if (!sIdentifier(t, c, next, made->v.identifier)) {
            ok = false;
            t->linePos = t->lineLength;
            *lineEnd = true;
        }
        break;
    case aTOKENIZER_CLASS_DIGIT:
        code = aTokenizerInternal_ScanNumber(t, c, pos, next, made, &ok);
        break;
    default: {
        size_t after = next;
        const int d = aTokenizerInternal_Char(t, next, &after);
        // ".5" becomes the float 0.5; a dot inside a split run stays a special token.
        if (c == '.' && d >= '0' && d <= '9' && !aTokenizerInternal_InDotRun(t, pos)) {
            code = aTokenizerInternal_ScanNumber(t, c, pos, next, made, &ok);
        } else if (c == '"') {
            code = aTokenizerInternal_ScanString(t, next, made, &ok);
        } else if (c == '\'') {
            size_t end = after;
            const int e = d == aTOKENIZER_CHAR_END ? aTOKENIZER_CHAR_END : aTokenizerInternal_Char(t, after, &end);
            // A quote near the line's end drops the rest of the line.
            if (d == aTOKENIZER_CHAR_END || e == aTOKENIZER_CHAR_END) {
                ok = false;
                t->linePos = t->lineLength;
                *lineEnd = true;
            } else if (e == '\'') {
                made->kind = aTOKEN_INTEGER;
                made->v.integer = static_cast<uint32_t>(d & 0xFF);
                t->linePos = end;
            } else {
                made->kind = aTOKEN_SPECIAL;
                made->v.special = '\'';
            }
        } else if (c == '#') {
            if (d >= 0 && d <= 255 && gCCMap[d] == aTOKENIZER_CLASS_LETTER) {
                made->kind = aTOKEN_DIRECTIVE;
                if (!sIdentifier(t, d, after, made->v.identifier)) {
                    ok = false;
                    t->linePos = t->lineLength;
                    *lineEnd = true;
                }
            } else {
                // A '#' not followed by a letter gives no token; scanning resumes right after it.
                ok = false;
            }
        } else {
            made->kind = aTOKEN_SPECIAL;
            made->v.special = static_cast<char>(c);
        }
        break;
    }
    }
    // A failure recorded while a scanner read characters takes over only when the scanner returned
    // no code of its own.
    if (t->failure != aErrNone && code == aErrNone) {
        code = t->failure;
        t->failure = aErrNone;
    }
    // A declined or failed token goes back to the tokenizer before returning.
    if (!ok || code != aErrNone) {
        aTokenizerInternal_Release(t, made);
        return code;
    }
    *token = made;
    return aErrNone;
}

aErr aTokenizerInternal_ScanRaw(aTokenizerRecord* t, aToken** token)
{
    for (;;) {
        bool lineEnd = false;
        const aErr code = aTokenizerInternal_Scan(t, token, &lineEnd);
        // Loops only while Scan declines a character without ending the line, so each pass moves
        // on through the line.
        if (code != aErrNone || *token != nullptr || lineEnd) {
            return code;
        }
    }
}
