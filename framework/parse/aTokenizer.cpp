// Token lists, tokens and the tokenizer's entry points.
#include "aTokenizer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"
#include "aStreamMemory.h"
#include "aTokenizerInternal.h"

namespace {

// Passed to aMemPool_Create as the per-chunk count for the token pool; condition entries use
// kConditionsPerChunk in the same way.
constexpr size_t kTokensPerChunk = 16;
constexpr size_t kConditionsPerChunk = 8;
// Starting size of t->line, also stored as lineCapacity when the tokenizer is created.
constexpr size_t kFirstLineSize = 40;
// Growth step given to aStreamBuffer_Create for every buffer made by sTextBuffer, both long
// strings and documentation text.
constexpr size_t kStringGrowth = 48;

// Release callback handed to aSymbolTable_Insert for macro bodies; an empty definition is stored
// as nullptr, so a null value counts as success, and a body is freed together with every list
// chained on its next field.
aErr sReleaseBody(void* value, void* /*context*/)
{
    return value == nullptr ? aErrNone : aTokenList_Destroy(static_cast<aTokenList*>(value));
}

// A buffer stream holding length bytes of text and a NUL, written at once so a long text
// costs one copy; *data points at the stored text.
aErr sTextBuffer(void* ref, const char* text, size_t length, aStream* stream, char** data)
{
    aErr code = aErrNone;
    aStream made = nullptr;
    if (aStreamBuffer_Create(ref, kStringGrowth, &made, &code)) {
        return code;
    }
    // The text and its NUL in one write; the NUL comes from a second write only when the
    // text is empty (a one-byte write would go to put).
    if (length > 0) {
        aStream_Write(ref, made, reinterpret_cast<const unsigned char*>(text), length, &code);
    }
    // The NUL is written only if the text write succeeded; for "abc" (length 3) the buffer ends up
    // holding four bytes, the last being 0.
    if (code == aErrNone) {
        const unsigned char nul = 0;
        aStream_Write(ref, made, &nul, 1, &code);
    }
    unsigned char* stored = nullptr;
    if (code == aErrNone) {
        // The pointer is fetched only after the last write, so it covers the whole text and its
        // NUL.
        aStreamBuffer_Get(ref, made, nullptr, &stored, &code);
    }
    if (code != aErrNone) {
        aStream_Destroy(ref, made, nullptr);
        return code;
    }
    *stream = made;
    *data = reinterpret_cast<char*>(stored);
    return aErrNone;
}

// Tolerates a null record, which a documentation token can hold after a failed copy; the text
// stream goes first, then the record itself.
void sFreeDocumentation(void* ref, aTokenDocumentation* doc)
{
    if (doc == nullptr) {
        return;
    }
    if (doc->text != nullptr) {
        aStream_Destroy(ref, doc->text, nullptr);
    }
    aMemInternal_Free(doc);
}

}  // namespace

// ---- tokens -----------------------------------------------------------------------------

aErr aTokenInternal_Alloc(aMemPool* pool, aToken** token)
{
    void* item = nullptr;
    aErr code = aErrNone;
    if (aMemPool_Alloc(nullptr, pool, &item, &code)) {
        return code;
    }
    // Zeroing leaves next, stringBuffer and v null, which the null checks in
    // aTokenInternal_Release and aTokenInternal_String depend on.
    std::memset(item, 0, sizeof(aToken));
    *token = static_cast<aToken*>(item);
    return aErrNone;
}

void aTokenInternal_Release(void* ref, aMemPool* pool, aToken* token)
{
    if (token == nullptr) {
        return;
    }
    // The kind is masked so that flag bits stored beside it do not hide a string or documentation
    // token that owns memory.
    const uint32_t kind = token->kind & aTOKEN_KINDMASK;
    if (kind == aTOKEN_STRING && token->stringBuffer != nullptr) {
        aStream_Destroy(ref, token->stringBuffer, nullptr);
    } else if (kind == aTOKEN_DOCUMENTATION) {
        sFreeDocumentation(ref, token->v.documentation);
    }
    aMemPool_Free(ref, pool, token, nullptr);
}

// Never returns null: a string token without text reads as "".
const char* aTokenInternal_String(const aToken* token)
{
    return token->v.string != nullptr ? token->v.string : "";
}

aErr aTokenInternal_CopyInto(void* ref, const aToken* token, aToken* copy)
{
    // A shallow copy first; next and stringBuffer are cleared at once so the copy is not linked
    // into the source's list and does not share its buffer.
    std::memcpy(copy, token, sizeof(aToken));
    copy->next = nullptr;
    copy->stringBuffer = nullptr;
    const uint32_t kind = token->kind & aTOKEN_KINDMASK;
    if (kind == aTOKEN_STRING) {
        const char* text = aTokenInternal_String(token);
        const size_t length = std::strlen(text);
        // With its NUL the text fits the inline array; v.string has to be pointed at the copy's
        // own array, because the memcpy above left it pointing into the source token.
        if (length < aTOKEN_INLINESTRING) {
            std::memcpy(copy->inlineString, text, length + 1);
            copy->v.string = copy->inlineString;
            return aErrNone;
        }
        // Cleared before the buffer is made, so a failure leaves no pointer into the source and no
        // stringBuffer; the caller can then free the token without releasing anything.
        copy->v.string = nullptr;
        return sTextBuffer(ref, text, length, &copy->stringBuffer, &copy->v.string);
    }
    if (kind == aTOKEN_DOCUMENTATION) {
        // Cleared first, so a failure leaves the copy without a pointer to the source's
        // documentation record.
        copy->v.documentation = nullptr;
        const aTokenDocumentation* doc = token->v.documentation;
        auto* made = static_cast<aTokenDocumentation*>(aMemInternal_Alloc(sizeof(aTokenDocumentation)));
        if (made == nullptr) {
            return aErrMemory;
        }
        std::memcpy(made->word, doc->word, sizeof(made->word));
        made->text = nullptr;
        size_t count = 0;
        unsigned char* data = nullptr;
        aErr code = aErrNone;
        // count includes the stored NUL: text "ab" gives count 3, so length 2 is passed and
        // sTextBuffer writes the NUL again, giving three bytes once more; a count of 0 passes 0.
        aStreamBuffer_Get(ref, doc->text, &count, &data, &code);
        char* stored = nullptr;
        if (code == aErrNone) {
            // The stored text ends with its NUL, which sTextBuffer adds again.
            code = sTextBuffer(ref, reinterpret_cast<const char*>(data), count > 0 ? count - 1 : 0, &made->text,
                               &stored);
        }
        if (code != aErrNone) {
            aMemInternal_Free(made);
            return code;
        }
        copy->v.documentation = made;
    }
    return aErrNone;
}

// ---- token lists ------------------------------------------------------------------------

aErr aTokenList_Create(aTokenizer tokenizer, aTokenList** list)
{
    if (tokenizer == nullptr || list == nullptr) {
        return aErrParam;
    }
    // The list takes its ref and pool from the tokenizer; aTokenList_Empty releases tokens into
    // that pool, so tokens added must come from it.
    auto* made = static_cast<aTokenList*>(aMemInternal_Alloc(sizeof(aTokenList)));
    if (made == nullptr) {
        return aErrMemory;
    }
    made->ref = tokenizer->ref;
    made->first = nullptr;
    made->last = nullptr;
    made->pool = tokenizer->tokenPool;
    // next chains whole lists together; aTokenList_Destroy frees every list along that chain.
    made->next = nullptr;
    *list = made;
    return aErrNone;
}

aErr aTokenList_Add(aTokenList* list, aToken* token)
{
    if (list == nullptr || token == nullptr) {
        return aErrParam;
    }
    // The token's own link is cut, so adding a token that still heads a chain appends only that
    // token; last keeps the append constant-time.
    token->next = nullptr;
    if (list->last == nullptr) {
        list->first = token;
    } else {
        list->last->next = token;
    }
    list->last = token;
    return aErrNone;
}

aErr aTokenList_AddFirst(aTokenList* list, aToken* token)
{
    if (list == nullptr || token == nullptr) {
        return aErrParam;
    }
    // Used by aTokenizer_PushBack: the token becomes the next one taken, and last is set only when
    // the list was empty.
    token->next = list->first;
    list->first = token;
    if (list->last == nullptr) {
        list->last = token;
    }
    return aErrNone;
}

aErr aTokenList_AddCopy(aTokenList* list, const aToken* token, uint32_t line, uint32_t column, aToken** copy)
{
    if (list == nullptr || token == nullptr) {
        return aErrParam;
    }
    aToken* made = nullptr;
    aErr code = aTokenInternal_Alloc(list->pool, &made);
    if (code != aErrNone) {
        return code;
    }
    // Nothing is owned after a failed copy, so the bare pool free below is enough.
    code = aTokenInternal_CopyInto(list->ref, token, made);
    if (code != aErrNone) {
        aMemPool_Free(list->ref, list->pool, made, nullptr);
        return code;
    }
    // The position is always overwritten; aTokenizer_Define passes 0 and 0 for body tokens.
    made->line = line;
    made->column = column;
    aTokenList_Add(list, made);
    if (copy != nullptr) {
        *copy = made;
    }
    return aErrNone;
}

aErr aTokenList_AddListCopy(aTokenList* list, const aTokenList* source)
{
    if (list == nullptr || source == nullptr) {
        return aErrParam;
    }
    // Stops at the first failure; copies already appended stay in list.
    for (const aToken* at = source->first; at != nullptr; at = at->next) {
        const aErr code = aTokenList_AddCopy(list, at, at->line, at->column, nullptr);
        if (code != aErrNone) {
            return code;
        }
    }
    return aErrNone;
}

aErr aTokenList_GetFirst(aTokenList* list, aToken** token)
{
    if (list == nullptr || token == nullptr) {
        return aErrParam;
    }
    aToken* first = list->first;
    if (first == nullptr) {
        // An empty list is reported as aErrNotFound, which aTokenizer_Next takes as the signal to
        // scan further.
        return aErrNotFound;
    }
    list->first = first->next;
    if (list->first == nullptr) {
        list->last = nullptr;
    }
    // The token is handed out with no link back into the list.
    first->next = nullptr;
    *token = first;
    return aErrNone;
}

aErr aTokenList_Empty(aTokenList* list)
{
    if (list == nullptr) {
        return aErrParam;
    }
    // The next link is read before each release because the token's memory returns to the pool;
    // the list stays usable once emptied.
    aToken* at = list->first;
    while (at != nullptr) {
        aToken* next = at->next;
        aTokenInternal_Release(list->ref, list->pool, at);
        at = next;
    }
    list->first = nullptr;
    list->last = nullptr;
    return aErrNone;
}

aErr aTokenList_Destroy(aTokenList* list)
{
    if (list == nullptr) {
        return aErrParam;
    }
    // Frees this list and every list chained after it, each one emptied of its tokens first.
    while (list != nullptr) {
        aTokenList* next = list->next;
        aTokenList_Empty(list);
        aMemInternal_Free(list);
        list = next;
    }
    return aErrNone;
}

aErr aTokenizerInternal_OutputError(aStream stream, uint32_t line, uint32_t column, const char* message)
{
    if (!aStreamInternal_IsValid(stream)) {
        return aErrParam;
    }
    // 48 bytes is enough: "error(:):" is 9 characters plus at most 10 digits for each 32-bit
    // number, 29 characters in all.
    char head[48];
    std::snprintf(head, sizeof(head), "error(%u:%u):", static_cast<unsigned>(line), static_cast<unsigned>(column));
    aErr code = aErrNone;
    // The stream calls return true on failure, so the message line is written only after the
    // header line succeeded, giving for example "error(3:7):" followed by the message.
    if (!aStream_WriteLine(stream->reference, stream, head, &code)) {
        aStream_WriteLine(stream->reference, stream, message != nullptr ? message : "", &code);
    }
    return code;
}

// ---- helpers of the scanner -------------------------------------------------------------

void aTokenizerInternal_Report(aTokenizerRecord* t, uint32_t code, uint32_t line, uint32_t column,
                               uint32_t severity, const char* detail)
{
    // Without a callback nothing is reported; otherwise texts[0] is the current source's name and
    // texts[1] the detail, neither of them null.
    if (t->errProc == nullptr) {
        return;
    }
    const char* texts[2] = {t->current != nullptr ? t->current->name : "", detail != nullptr ? detail : ""};
    t->errProc(code, line, column, severity, texts, t->errContext);
}

void aTokenizerInternal_Release(aTokenizerRecord* t, aToken* token)
{
    aTokenInternal_Release(t->ref, t->tokenPool, token);
}

void aTokenizerInternal_ReleaseChain(aTokenizerRecord* t, aToken* chain)
{
    while (chain != nullptr) {
        aToken* next = chain->next;
        aTokenizerInternal_Release(t, chain);
        chain = next;
    }
}

// Grows t->number to at least size bytes and keeps its contents; capacity starts at 64 or the
// current size and doubles, so size 150 from an empty buffer gives 64, then 128, then 256.
aErr aTokenizerInternal_Scratch(aTokenizerRecord* t, size_t size)
{
    if (size <= t->numberSize) {
        return aErrNone;
    }
    size_t capacity = t->numberSize < 64 ? 64 : t->numberSize;
    while (capacity < size) {
        // Stops before a doubling could overflow size_t; the old buffer is left untouched on this
        // and on allocation failure.
        if (capacity > SIZE_MAX / 2) {
            return aErrMemory;
        }
        capacity *= 2;
    }
    char* grown = static_cast<char*>(aMemInternal_Alloc(capacity));
    if (grown == nullptr) {
        return aErrMemory;
    }
    if (t->numberSize > 0) {
        std::memcpy(grown, t->number, t->numberSize);
    }
    aMemInternal_Free(t->number);
    t->number = grown;
    t->numberSize = capacity;
    return aErrNone;
}

// Takes ownership of body in every case: it is destroyed when the name already exists or when
// lookup or insertion fails.
aErr aTokenizerInternal_StoreMacro(aTokenizerRecord* t, const char* name, aTokenList* body)
{
    void* found = nullptr;
    aErr code = aErrNone;
    // Find returns false when the name is found, so that case is a duplicate; any code other than
    // aErrNotFound is a lookup failure.
    if (!aSymbolTable_Find(t->ref, t->macros, name, &found, &code)) {
        if (body != nullptr) {
            aTokenList_Destroy(body);
        }
        return aErrDuplicate;
    }
    if (code != aErrNotFound) {
        if (body != nullptr) {
            aTokenList_Destroy(body);
        }
        return code;
    }
    if (aSymbolTable_Insert(t->ref, t->macros, name, body, sReleaseBody, t, &code)) {
        if (body != nullptr) {
            aTokenList_Destroy(body);
        }
        return code;
    }
    // The count is checked in sReadLine, which uses the lazy per-token path only while no macro
    // exists.
    ++t->macroCount;
    return aErrNone;
}

// ---- entry points -----------------------------------------------------------------------

namespace {

// Also serves a half-built record, since Create zeroes every field first; pending and held tokens
// and the ready list go back to tokenPool before that pool is destroyed.
void sDestroy(aTokenizerRecord* t)
{
    // Tokens of the line not yet handed on may hold strings and documentation of their own.
    aTokenizerInternal_ReleaseChain(t, t->pending);
    aTokenizerInternal_Release(t, t->heldDirective);
    if (t->first != nullptr) {
        aParseFrame_Destroy(t->first);
    }
    if (t->ready != nullptr) {
        aTokenList_Destroy(t->ready);
    }
    if (t->macros != nullptr) {
        aSymbolTable_Destroy(t->ref, t->macros, nullptr);
    }
    if (t->conditionPool != nullptr) {
        aMemPool_Destroy(t->ref, t->conditionPool, nullptr);
    }
    if (t->tokenPool != nullptr) {
        aMemPool_Destroy(t->ref, t->tokenPool, nullptr);
    }
    aMemInternal_Free(t->number);
    aMemInternal_Free(t->line);
    aMemInternal_Free(t);
}

}  // namespace

bool aTokenizer_Create(void* ref, aStream source, const char* sourceName, aFileArea area, aTokenizerErrProc errProc,
                       void* errContext, aTokenizer* tokenizer, aErr* err)
{
    // The name must be shorter than aFILE_MAXNAME; every entry point returns the result of
    // aIOInternal_Report, which is true on failure.
    if (!aIOInternal_IsValid(ref) || !aStreamInternal_IsValid(source) || sourceName == nullptr ||
        tokenizer == nullptr || strnlen(sourceName, aFILE_MAXNAME) >= aFILE_MAXNAME) {
        return aIOInternal_Report(err, aErrParam);
    }
    // From here on the stream is the tokenizer's, whatever happens.
    auto* t = static_cast<aTokenizerRecord*>(aMemInternal_Alloc(sizeof(aTokenizerRecord)));
    if (t == nullptr) {
        aStream_Destroy(source->reference, source, nullptr);
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(t, 0, sizeof(aTokenizerRecord));
    t->ref = source->reference;
    t->classes = gCCMap;
    t->literalPos = SIZE_MAX;
    aErr code = aParseFrame_Create(sourceName, area, source, &t->first);
    if (code != aErrNone) {
        // Only this path destroys the stream directly; after the frame exists, sDestroy reaches
        // the stream only through t->first.
        aStream_Destroy(source->reference, source, nullptr);
        sDestroy(t);
        return aIOInternal_Report(err, code);
    }
    t->current = t->first;
    // Each creation runs only if the one before succeeded, so code keeps the first failure; the
    // ready list is made last because aTokenList_Create reads t->tokenPool.
    if (!aMemPool_Create(t->ref, sizeof(aToken), kTokensPerChunk, &t->tokenPool, &code) &&
        !aMemPool_Create(t->ref, sizeof(aTokenizerCondition), kConditionsPerChunk, &t->conditionPool, &code) &&
        !aSymbolTable_Create(t->ref, &t->macros, &code)) {
        code = aTokenList_Create(t, &t->ready);
    }
    if (code == aErrNone) {
        t->line = static_cast<char*>(aMemInternal_Alloc(kFirstLineSize));
        t->lineCapacity = kFirstLineSize;
        if (t->line == nullptr) {
            code = aErrMemory;
        }
    }
    if (code != aErrNone) {
        sDestroy(t);
        return aIOInternal_Report(err, code);
    }
    t->errProc = errProc;
    t->errContext = errContext;
    *tokenizer = t;
    return aIOInternal_Report(err, aErrNone);
}

bool aTokenizer_Define(void* ref, aTokenizer tokenizer, const char* name, const char* value, aErr* err)
{
    // A name must be non-empty and shorter than aTOKEN_NAMESIZE; an empty value is allowed and
    // defines the name with no body.
    if (!aIOInternal_IsValid(ref) || tokenizer == nullptr || name == nullptr || name[0] == '\0' ||
        value == nullptr || strnlen(name, aTOKEN_NAMESIZE) >= aTOKEN_NAMESIZE) {
        return aIOInternal_Report(err, aErrParam);
    }
    aTokenizerRecord* t = tokenizer;
    void* found = nullptr;
    aErr code = aErrNone;
    // The duplicate check comes before FinishLine, so a rejected definition leaves the current
    // line untouched.
    if (!aSymbolTable_Find(t->ref, t->macros, name, &found, &code)) {
        return aIOInternal_Report(err, aErrDuplicate);
    }
    // A definition applies from the next line: what is left of this one is expanded first.
    code = aTokenizerInternal_FinishLine(t);
    if (code != aErrNone) {
        return aIOInternal_Report(err, code);
    }
    if (value[0] == '\0') {
        return aIOInternal_Report(err, aTokenizerInternal_StoreMacro(t, name, nullptr));
    }
    aTokenList* body = nullptr;
    code = aTokenList_Create(t, &body);
    if (code != aErrNone) {
        return aIOInternal_Report(err, code);
    }
    // The value is read by a tokenizer of its own, so its text is not expanded by the
    // macros defined so far.
    aStream text = nullptr;
    aTokenizer reader = nullptr;
    // If the memory stream or the reader cannot be made, code is set, the loop below never runs
    // and reader stays null; the reader reports to the same callback under the name "global".
    if (!aStream_CreateMemory(t->ref, reinterpret_cast<unsigned char*>(const_cast<char*>(value)), std::strlen(value),
                              &text, &code)) {
        aTokenizer_Create(ref, text, "global", aFileAreaInclude, t->errProc, t->errContext, &reader, &code);
    }
    while (code == aErrNone) {
        aToken* token = nullptr;
        // aErrEOF also returns true here, and it ends the loop as the normal way out.
        if (aTokenizer_Next(ref, reader, &token, &code)) {
            break;
        }
        aToken* copy = nullptr;
        // Copies come from t's pool through body, and each original goes back to the reader's pool
        // at once.
        code = aTokenList_AddCopy(body, token, 0, 0, &copy);
        if (code == aErrNone) {
            // The reader's frames go with it: a body token must not point at them.
            copy->frame = nullptr;
        }
        aTokenizer_Dispose(ref, reader, token, nullptr);
    }
    if (reader != nullptr) {
        aTokenizer_Destroy(ref, reader, nullptr);
    }
    // Only aErrEOF means the whole value was read; any other code discards the body.
    if (code != aErrEOF) {
        aTokenList_Destroy(body);
        return aIOInternal_Report(err, code);
    }
    // A value of nothing but blanks is stored like an empty one; otherwise the first body token
    // loses its blank-before flag taken from the value's leading space.
    if (body->first == nullptr) {
        aTokenList_Destroy(body);
        body = nullptr;
    } else {
        body->first->flags &= ~aTOKEN_FLAG_BLANKBEFORE;
    }
    return aIOInternal_Report(err, aTokenizerInternal_StoreMacro(t, name, body));
}

// Each pass tries the ready list first, then a lazily scanned line one token at a time, then one
// step of line processing, until a token appears or input and every open line are finished.
bool aTokenizer_Next(void* ref, aTokenizer tokenizer, aToken** token, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || tokenizer == nullptr || token == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    aTokenizerRecord* t = tokenizer;
    for (;;) {
        if (aTokenList_GetFirst(t->ready, token) == aErrNone) {
            return aIOInternal_Report(err, aErrNone);
        }
        if (t->lazyLine) {
            bool lineEnd = false;
            // A null token with no line end means the scan made nothing yet, so the loop scans
            // again.
            const aErr code = aTokenizerInternal_Scan(t, token, &lineEnd);
            if (code != aErrNone) {
                // As a failure inside an eagerly scanned line, it ends the line.
                t->lazyLine = 0;
                return aIOInternal_Report(err, code);
            }
            if (*token != nullptr) {
                return aIOInternal_Report(err, aErrNone);
            }
            if (lineEnd) {
                t->lazyLine = 0;
            }
            continue;
        }
        // Input counts as finished only when no pending tokens, held directive or open line
        // remain.
        const bool lineLeft = t->pending != nullptr || t->heldDirective != nullptr || t->lineOpen;
        if (!lineLeft && t->endOfInput) {
            return aIOInternal_Report(err, aErrEOF);
        }
        const aErr code = aTokenizerInternal_Step(t, aTOKENIZER_READYROOM);
        // aErrEOF from a step is not passed on; the loop checks again whether tokens or lines are
        // left.
        if (code != aErrNone && code != aErrEOF) {
            return aIOInternal_Report(err, code);
        }
    }
}

bool aTokenizer_PushBack(void* ref, aTokenizer tokenizer, aToken* token, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || tokenizer == nullptr || token == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // The token goes to the front of the ready list, so the next aTokenizer_Next returns it before
    // anything scanned.
    return aIOInternal_Report(err, aTokenList_AddFirst(tokenizer->ready, token));
}

bool aTokenizer_Dispose(void* ref, aTokenizer tokenizer, aToken* token, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || tokenizer == nullptr || token == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // Frees whatever the token owns and returns it to this tokenizer's token pool.
    aTokenizerInternal_Release(tokenizer, token);
    return aIOInternal_Report(err, aErrNone);
}

bool aTokenizer_Destroy(void* ref, aTokenizer tokenizer, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || tokenizer == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    sDestroy(tokenizer);
    return aIOInternal_Report(err, aErrNone);
}

bool aToken_GetInfo(void* ref, const aToken* token, aTokenInfo* info, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || token == nullptr || info == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    const char* name = "invalid";
    // The whole kind is compared, and any value not listed is named "invalid".
    switch (token->kind) {
    case aTOKEN_INTEGER: name = "integer"; break;
    case aTOKEN_FLOAT: name = "float"; break;
    case aTOKEN_IDENTIFIER: name = "identifier"; break;
    case aTOKEN_SPECIAL: name = "special character"; break;
    case aTOKEN_STRING: name = "string"; break;
    case aTOKEN_DIRECTIVE: name = "pre-processor directive"; break;
    case aTOKEN_NEWLINE: name = "newline"; break;
    case aTOKEN_DOCUMENTATION: name = "reference documentation info"; break;
    default: break;
    }
    info->line = token->line;
    info->column = token->column;
    // Tokens without a frame, such as the macro body tokens made by aTokenizer_Define, report an
    // empty source name.
    info->sourceName = token->frame != nullptr ? token->frame->name : "";
    info->reserved = nullptr;
    info->kindName = name;
    return aIOInternal_Report(err, aErrNone);
}
