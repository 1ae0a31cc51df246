// Tokens of C-like text read from a byte stream, with a small preprocessor in front: "#define"
// (object-like and with parameters), "#include", "#ifdef", "#ifndef", "#endif" and "#pragma".
// The text is read one line at a time; each line is scanned and macro-expanded into a queue
// of ready tokens that aTokenizer_Next hands out one by one.
//
// Scanning problems never come back as a result: they go to the caller's error procedure
// (when there is one) and the offending token or line is dropped. Results are aErrParam,
// aErrMemory and aErrEOF. The calling convention is the function layer's (aIO.h).
//
// "#include" reads files of the host: a quoted name is looked for in the area the tokenizer
// was made for, beside the including source, and may climb out of it with ".."; a name in
// angle brackets is looked for in aSystem, then aInclude. Only regular files are read, opened
// without waiting. Text from an untrusted party is only as safe as the files its directives
// can reach: tokenize it where the host chose what those areas hold.
//
// Macros cannot make a short text take the host's memory. One use in the text expands to at
// most 4,194,304 tokens (more is reported, code 5, and the use yields nothing). All
// expansions of one tokenizer together, its included sources' too, make at most the larger
// of 4,194,304 tokens and 64 tokens per byte read so far (aTOKENIZER_EXPANSIONFLOOR,
// aTOKENIZER_EXPANSIONPERBYTE); the use that would pass that is refused and ends its source
// (aTOKENIZER_ERR_EXPANSIONBOUND). A text that expands to no more than either reads whole.
#ifndef aMORVELLAN2_ATOKENIZER_H
#define aMORVELLAN2_ATOKENIZER_H

#include <stdint.h>

#include "aErr.h"
#include "aFileArea.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// Token kinds (aToken::kind).
#define aTOKEN_INTEGER 1
#define aTOKEN_FLOAT 2
#define aTOKEN_IDENTIFIER 3
#define aTOKEN_SPECIAL 4
#define aTOKEN_STRING 5
#define aTOKEN_DIRECTIVE 6
#define aTOKEN_NEWLINE 7
#define aTOKEN_DOCUMENTATION 8

// Token flags (aToken::flags).
#define aTOKEN_FLAG_BLANKBEFORE 0x1u // blanks came before the token (or it begins a line)
#define aTOKEN_FLAG_NOFRACTION 0x2u  // a float written without fraction digits ("3.")
#define aTOKEN_FLAG_HEX 0x4u         // an integer written in hexadecimal

// Room for an identifier or directive name, NUL included: at most 47 characters.
#define aTOKEN_NAMESIZE 48
// Strings shorter than this are kept in the token itself.
#define aTOKEN_INLINESTRING 32

// A documentation comment ("/*!" to "*/"): its first word and the whole text, NUL-terminated,
// in a buffer stream (aStreamBuffer_Get reads it).
struct aTokenDocumentation {
    char word[aTOKEN_NAMESIZE];
    aStream text;
};

// The source a token came from; internal to the library.
struct aParseFrame;

struct aToken {
    uint32_t kind;
    union {
        uint32_t integer;                   // aTOKEN_INTEGER
        float floatValue;                   // aTOKEN_FLOAT
        char identifier[aTOKEN_NAMESIZE];   // aTOKEN_IDENTIFIER, aTOKEN_DIRECTIVE
        char special;                       // aTOKEN_SPECIAL
        char* string;                       // aTOKEN_STRING: the NUL-terminated text
        aTokenDocumentation* documentation; // aTOKEN_DOCUMENTATION
    } v;
    aStream stringBuffer;                   // holds a string of 32 characters or more; else null
    char inlineString[aTOKEN_INLINESTRING]; // holds a shorter string
    uint32_t line;
    uint32_t column;
    uint32_t flags;
    aParseFrame* frame; // null for tokens made by aTokenizer_Define
    aToken* next;
};

// What aToken_GetInfo tells about a token. The texts belong to the tokenizer: the file name
// stays valid while the tokenizer lives, the kind name always.
struct aTokenInfo {
    uint32_t line;
    uint32_t column;
    const char* sourceName; // "" for a token without a source
    void* reserved;         // always null
    const char* kindName;   // "integer", "float", ..., "invalid"
};

// A line longer than 4 MiB (joined lines count as one) is reported with this code (severity
// 2, no detail) and ends its source: reading goes on in the including source, or ends.
#define aTOKENIZER_ERR_LINETOOLONG 13

// The bound on all expansions of one tokenizer together: a use of a macro that would take
// them past the larger of these two is reported with this code (severity 2; the detail names
// the macro, the tokens made and the bytes read), yields nothing and ends its source as a
// line too long does. The tokens before it stay.
#define aTOKENIZER_ERR_EXPANSIONBOUND 14
#define aTOKENIZER_EXPANSIONFLOOR 4194304u // tokens, however little was read
#define aTOKENIZER_EXPANSIONPERBYTE 64u    // tokens for each byte read so far

// Receives a scanning problem: its code, position and severity (1 or 2), texts[0] the
// source's file name and texts[1] the detail text ("" where the code has none). The result
// is ignored.
typedef aErr (*aTokenizerErrProc)(uint32_t code, uint32_t line, uint32_t column, uint32_t severity,
                                  const char* const* texts, void* context);

struct aTokenizerRecord;
typedef aTokenizerRecord* aTokenizer;

// A tokenizer over source, named sourceName (shorter than 127 characters) in area, which is
// where included files are looked for. Once the arguments pass, the tokenizer owns source,
// also when the creation fails. aErrParam for a bad reference, null stream, name or out, or a
// name too long; aErrMemory.
aMV2_API bool aTokenizer_Create(void* ref, aStream source, const char* sourceName, aFileArea area,
                                aTokenizerErrProc errProc, void* errContext, aTokenizer* tokenizer,
                                aErr* err);

// Defines an object-like macro whose body is value tokenized (an empty value: an empty
// macro). aErrParam for an empty name or a null value; aErrDuplicate for a name already
// defined.
aMV2_API bool aTokenizer_Define(void* ref, aTokenizer tokenizer, const char* name, const char* value,
                                aErr* err);

// The next token, the caller's until it is disposed of or pushed back; aErrEOF after the last.
aMV2_API bool aTokenizer_Next(void* ref, aTokenizer tokenizer, aToken** token, aErr* err);

// Gives a token back: it is the next one returned.
aMV2_API bool aTokenizer_PushBack(void* ref, aTokenizer tokenizer, aToken* token, aErr* err);

// Releases a token handed out by aTokenizer_Next.
aMV2_API bool aTokenizer_Dispose(void* ref, aTokenizer tokenizer, aToken* token, aErr* err);

// Releases the tokenizer with its sources, macros and every token it still owns. Tokens handed
// out and not given back must not be used afterwards.
aMV2_API bool aTokenizer_Destroy(void* ref, aTokenizer tokenizer, aErr* err);

// Line, column, source file name and kind name of a token.
aMV2_API bool aToken_GetInfo(void* ref, const aToken* token, aTokenInfo* info, aErr* err);

#endif
