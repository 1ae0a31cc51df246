// The tokenizer's records and the token lists shared with the XML reader (not for hosts).
#ifndef aMORVELLAN2_ATOKENIZERINTERNAL_H
#define aMORVELLAN2_ATOKENIZERINTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "aErr.h"
#include "aMemPool.h"
#include "aParseFrame.h"
#include "aStream.h"
#include "aSymbolTable.h"
#include "aTokenizer.h"

// Marks inside macro bodies only; never on a token handed out.
#define aTOKEN_PARAMETER 10          // reference to the parameter whose index is v.integer
#define aTOKEN_FUNCTIONLIKE 0x80u    // on the kind of a function-like macro's first body token
#define aTOKEN_KINDMASK 0x7Fu

// Tokens in order, all from one pool; released together with the lists chained behind.
struct aTokenList {
    void* ref;
    aToken* first;
    aToken* last;
    aMemPool* pool;
    aTokenList* next;
};

// An empty list for tokens of the tokenizer's pool. aErrParam, aErrMemory.
aErr aTokenList_Create(aTokenizer tokenizer, aTokenList** list);
// Appends / puts in front a token of the list's pool (it must be on no other list).
aErr aTokenList_Add(aTokenList* list, aToken* token);
aErr aTokenList_AddFirst(aTokenList* list, aToken* token);
// Appends a copy of token with the given line and column (its own string buffer or
// documentation record, the same frame and flags); *copy (when not null) receives it.
aErr aTokenList_AddCopy(aTokenList* list, const aToken* token, uint32_t line, uint32_t column, aToken** copy);
// Appends a copy of every token of source, each with its own line and column.
aErr aTokenList_AddListCopy(aTokenList* list, const aTokenList* source);
// Takes the first token off the list; aErrNotFound when the list is empty.
aErr aTokenList_GetFirst(aTokenList* list, aToken** token);
// Releases every token of the list; the list stays, empty.
aErr aTokenList_Empty(aTokenList* list);
// Releases the list, the lists chained behind it, and all their tokens.
aErr aTokenList_Destroy(aTokenList* list);

// A token from pool, zeroed. aErrMemory.
aErr aTokenInternal_Alloc(aMemPool* pool, aToken** token);
// Frees what the token holds (string buffer, documentation record) and returns it to pool.
void aTokenInternal_Release(void* ref, aMemPool* pool, aToken* token);
// Fills copy (a fresh token) as a copy of token: a string's text or a documentation
// record is copied into storage of its own. aErrMemory (copy then holds nothing to free).
aErr aTokenInternal_CopyInto(void* ref, const aToken* token, aToken* copy);
// The token's string text (inline or in its buffer).
const char* aTokenInternal_String(const aToken* token);

// Writes "error(<line>:<column>):" and the message as two lines to stream.
aErr aTokenizerInternal_OutputError(aStream stream, uint32_t line, uint32_t column, const char* message);

// ---- The tokenizer itself ----------------------------------------------------------------


// Expansions nest at most this deep, and one use of a macro in the text makes at most this
// many tokens, its arguments' included: an exponential macro ends with a report, not a hang.
#define aTOKENIZER_MAXEXPANSIONDEPTH 64u
#define aTOKENIZER_MAXEXPANSIONTOKENS 4194304u
// All expansions of one tokenizer together (its included sources' too) make at most the
// larger of aTOKENIZER_EXPANSIONFLOOR tokens and aTOKENIZER_EXPANSIONPERBYTE per byte read so
// far (aTokenizer.h): a few hundred bytes of macros multiplying each other cannot fill the
// host's memory through uses that each fit the budget above.

// Included sources open at once, below the first.
#define aTOKENIZER_MAXINCLUDEDEPTH 32u
// Longest include path, in characters.
#define aTOKENIZER_MAXPATH 126u
// Longest line, in bytes (lines joined by a final backslash count as one): a longer one is
// reported (aTOKENIZER_ERR_LINETOOLONG) and ends its source, so a source without line ends
// cannot make the line buffer grow without bound.
#define aTOKENIZER_MAXLINE (4u * 1024u * 1024u)

// Characters the reader makes of the line's bytes besides the bytes themselves.
#define aTOKENIZER_CHAR_END (-1)              // the line has no more characters
#define aTOKENIZER_CHAR_PAIR (0x100 | '\\')   // a backslash written twice

// Scanner-only flag: a copy of an expanded macro argument, never expanded again.
#define aTOKEN_FLAG_NOEXPAND 0x80000000u

struct aTokenizerCondition {
    char name[aTOKEN_NAMESIZE];
    uint32_t raised; // this conditional raised the skip depth
    aTokenizerCondition* below;
};

// Identity of an included file open in the chain of including sources.
struct aTokenizerOpenFile {
    dev_t device;
    ino_t inode;
};

struct aTokenizerRecord {
    void* ref;
    const unsigned char* classes;
    aParseFrame* current;
    aParseFrame* first;
    aMemPool* tokenPool;
    aTokenList* ready;
    aSymbolTable macros;
    aMemPool* conditionPool;
    int32_t skipDepth;
    aTokenizerCondition* conditions;
    uint32_t endStatus;
    uint32_t blanks;
    char* number; // scratch for numbers, strings and comment text
    size_t numberSize;
    uint32_t dotSplit;
    char* line;
    size_t linePos;
    size_t lineCapacity;
    uint32_t endOfInput;
    aTokenizerErrProc errProc;
    void* errContext;

    size_t lineLength;
    size_t literalPos;     // a backslash here is itself (second of a pair); else SIZE_MAX
    uint32_t lineStart;    // no token scanned yet on this line
    uint32_t includeDepth; // included sources open below the first
    uint64_t expanded;     // tokens made so far by the expansion of the current use
    aErr failure;          // an allocation failure met where no code can be returned
    aTokenizerOpenFile open[aTOKENIZER_MAXINCLUDEDEPTH + 1];
    uint32_t macroCount;   // macros defined so far
    uint32_t lazyLine;     // the rest of the line is scanned token by token as it is asked for
    size_t dotRunEnd;      // while dotSplit is set: where the dotted run ends in the line
    aToken* pending;       // tokens of the line scanned and not yet expanded, in order
    aToken* heldDirective; // a directive met after pending tokens: acted on once they are out
    uint32_t lineOpen;     // the rest of the current line is still to be scanned
    size_t lineMade;       // tokens the current line's expansions have made so far
    uint64_t expandedAll;  // tokens made by every expansion so far, refused uses' included
    uint64_t bytesRead;    // bytes read from the first source and every included one
};

// Character classes.
enum {
    aTOKENIZER_CLASS_INVALID = 0,
    aTOKENIZER_CLASS_BLANK = 1,
    aTOKENIZER_CLASS_LINEEND = 2,
    aTOKENIZER_CLASS_SPECIAL = 3,
    aTOKENIZER_CLASS_LETTER = 4,
    aTOKENIZER_CLASS_DIGIT = 5,
    aTOKENIZER_CLASS_HIGH = 6
};
extern const unsigned char gCCMap[256];

// Reads the next line into the line buffer: appended to what is there when append is set
// (a line joined by a final backslash), else replacing it. aErrEOF at the end of input;
// aErrMemory.
aErr aTokenizerInternal_ReadLine(aTokenizerRecord* t, bool append);
// The character at pos, *next set past it; aTOKENIZER_CHAR_END at the end of the line.
int aTokenizerInternal_CharSlow(aTokenizerRecord* t, size_t pos, size_t* next);
inline int aTokenizerInternal_Char(aTokenizerRecord* t, size_t pos, size_t* next)
{
    if (pos < t->lineLength) {
        const unsigned char c = static_cast<unsigned char>(t->line[pos]);
        if (c != '\\') {
            *next = pos + 1;
            return c;
        }
    }
    return aTokenizerInternal_CharSlow(t, pos, next);
}
// True when pos lies inside the dotted run being split (as 1.2.3 is): its digit groups and
// dots come one by one. The run ends with its first character that is neither.
inline bool aTokenizerInternal_InDotRun(const aTokenizerRecord* t, size_t pos)
{
    return t->dotSplit != 0 && pos < t->dotRunEnd;
}
// Room for size bytes in the scratch buffer.
aErr aTokenizerInternal_Scratch(aTokenizerRecord* t, size_t size);

// Ends the source being read: an included one gives way to the source that included it
// (true), the first one ends the input (false).
bool aTokenizerInternal_EndSource(aTokenizerRecord* t);

// Scans the next token of the line: *token is the token, or null for none; *lineEnd is set
// when the line is done. aErrMemory.
aErr aTokenizerInternal_Scan(aTokenizerRecord* t, aToken** token, bool* lineEnd);
// The next token of the line, skipping places that give none; null at the line's end.
aErr aTokenizerInternal_ScanRaw(aTokenizerRecord* t, aToken** token);
// Number and string scanners: c (at pos, next after it) starts the token, which they fill.
// *made false: no token (the scan resumes at t->linePos).
aErr aTokenizerInternal_ScanNumber(aTokenizerRecord* t, int c, size_t pos, size_t next, aToken* token, bool* made);
aErr aTokenizerInternal_ScanString(aTokenizerRecord* t, size_t next, aToken* token, bool* made);

// Tokens a line's expansions make at once: a line that makes fewer is expanded whole as it is
// read; past that its remaining uses are expanded in order as the ready queue empties, so a
// line of many large expansions never holds them all at once.
#define aTOKENIZER_READYROOM 1048576u

// Takes the reading one step on, in this order: expands pending tokens into the ready queue
// (uses in order, until it has taken room tokens more or nothing is pending); acts on a held
// directive; scans on in the open line; reads and scans the next line. aErrEOF at the end of
// input.
//
// A line is scanned whole, each directive acting where it is met once the ordinary tokens
// before it are expanded (a line's room allowing; else the directive is held until they are
// out, and the scan goes on after it). A line whose scan can neither report, read on nor act,
// while no macro is defined, is left to be scanned a token at a time (lazyLine). Either way
// its tokens and reports are the same, and a macro the host defines meanwhile applies from
// the next line (aTokenizer_Define finishes the current line first).
aErr aTokenizerInternal_Step(aTokenizerRecord* t, size_t room);
// Finishes what is left of the current line (pending tokens, a held directive, the rest of
// its scan) into the ready queue.
aErr aTokenizerInternal_FinishLine(aTokenizerRecord* t);
// Acts on a directive token (released here).
aErr aTokenizerInternal_Directive(aTokenizerRecord* t, aToken* directive);
// "#define" after its directive token.
aErr aTokenizerInternal_Define(aTokenizerRecord* t);
// Expands tokens from the front of *chain (taken over as they go) into out, until out has
// taken room tokens more or the chain is empty; a use's tokens go out whole. *made grows by
// the tokens put out. aErrEOF when a use passed the bound on all expansions together: the
// use is reported and refused, the rest of the chain released, the line dropped and the
// source being read ended (the caller drops what it still holds of the line).
aErr aTokenizerInternal_ExpandSome(aTokenizerRecord* t, aToken** chain, aTokenList* out, size_t room, size_t* made);
// Stores a macro body (taken over; null for an empty body). aErrDuplicate when defined.
aErr aTokenizerInternal_StoreMacro(aTokenizerRecord* t, const char* name, aTokenList* body);

// Hands a report to the error procedure, when there is one.
void aTokenizerInternal_Report(aTokenizerRecord* t, uint32_t code, uint32_t line, uint32_t column,
                               uint32_t severity, const char* detail);
// A token of the pool, placed at the current line and column with no kind yet.
aErr aTokenizerInternal_NewToken(aTokenizerRecord* t, aToken** token);
void aTokenizerInternal_Release(aTokenizerRecord* t, aToken* token);
void aTokenizerInternal_ReleaseChain(aTokenizerRecord* t, aToken* chain);

#endif
