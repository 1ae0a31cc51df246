// Lines, directives, conditionals and included files.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "aMemoryInternal.h"
#include "aStreamFileInternal.h"
#include "acpException.h"
#include "aTokenizerInternal.h"

namespace {

bool sIsSpecial(const aToken* token, char c)
{
    return token != nullptr && token->kind == aTOKEN_SPECIAL && token->v.special == c;
}

void sDropLine(aTokenizerRecord* t)
{
    t->linePos = t->lineLength;
}

bool sDefined(aTokenizerRecord* t, const char* name)
{
    void* value = nullptr;
    return !aSymbolTable_Find(t->ref, t->macros, name, &value, nullptr);
}

aErr sConditional(aTokenizerRecord* t, bool wantDefined)
{
    aToken* name = nullptr;
    aErr code = aTokenizerInternal_ScanRaw(t, &name);
    if (code != aErrNone) {
        return code;
    }
    if (name == nullptr || name->kind != aTOKEN_IDENTIFIER) {
        aTokenizerInternal_Release(t, name);
        sDropLine(t);
        return aErrNone;
    }
    void* item = nullptr;
    if (aMemPool_Alloc(t->ref, t->conditionPool, &item, &code)) {
        aTokenizerInternal_Release(t, name);
        return code;
    }
    auto* entry = static_cast<aTokenizerCondition*>(item);
    std::memcpy(entry->name, name->v.identifier, sizeof(entry->name));
    entry->raised = sDefined(t, name->v.identifier) != wantDefined ? 1 : 0;
    entry->below = t->conditions;
    t->conditions = entry;
    t->skipDepth += static_cast<int32_t>(entry->raised);
    aTokenizerInternal_Release(t, name);
    return aErrNone;
}

void sEndConditional(aTokenizerRecord* t)
{
    aTokenizerCondition* entry = t->conditions;
    if (entry == nullptr) {
        sDropLine(t);
        return;
    }
    t->conditions = entry->below;
    t->skipDepth -= static_cast<int32_t>(entry->raised);
    aMemPool_Free(t->ref, t->conditionPool, entry, nullptr);
}

// Opens name in area as the new current source. aErrNotFound (nothing opened) when it cannot
// be opened, is no regular file, is already open in the chain of including sources, or would
// go too deep. The open never waits: a FIFO or a device would hold the reader for ever or feed
// it without end. The path is built by the string class, whose exceptions end here: a line's
// pending tokens must not be left behind.
aErr sOpenInclude(aTokenizerRecord* t, const char* name, aFileArea area)
{
    if (t->includeDepth >= aTOKENIZER_MAXINCLUDEDEPTH) {
        return aErrNotFound;
    }
    aStream stream = nullptr;
    struct stat info {};
    aErr code = aErrNone;
    try {
        if (aStreamFileInternal_CreateRegularInput(t->ref, name, area, &stream, &info, &code)) {
            return code == aErrMemory ? aErrMemory : aErrNotFound;
        }
    } catch (const acpException& e) {
        return e.code == aErrMemory ? aErrMemory : aErrNotFound;
    }
    const aTokenizerOpenFile identity{info.st_dev, info.st_ino};
    for (uint32_t depth = 1; depth <= t->includeDepth; ++depth) {
        if (t->open[depth].device == identity.device && t->open[depth].inode == identity.inode) {
            aStream_Destroy(t->ref, stream, nullptr);
            return aErrNotFound;
        }
    }
    aParseFrame* frame = nullptr;
    code = aParseFrame_Create(name, area, stream, &frame);
    if (code != aErrNone) {
        aStream_Destroy(t->ref, stream, nullptr);
        return code;
    }
    aParseFrame_AddChild(t->current, frame);
    t->current = frame;
    ++t->includeDepth;
    t->open[t->includeDepth] = identity;
    return aErrNone;
}

aErr sInclude(aTokenizerRecord* t)
{
    aToken* token = nullptr;
    aErr code = aTokenizerInternal_ScanRaw(t, &token);
    if (code != aErrNone || token == nullptr) {
        return code;
    }
    char name[aFILE_MAXNAME + 1];
    const uint32_t line = token->line;
    const uint32_t column = token->column;
    bool system = false;
    if (token->kind == aTOKEN_STRING) {
        const char* text = aTokenInternal_String(token);
        const size_t length = std::strlen(text);
        // A name beside the including source: the part of its name up to the last "/".
        const char* source = t->current->name;
        const char* slash = std::strrchr(source, '/');
        const size_t prefix = slash != nullptr ? static_cast<size_t>(slash - source) + 1 : 0;
        if (prefix + length > aTOKENIZER_MAXPATH) {
            char* path = static_cast<char*>(aMemInternal_Alloc(prefix + length + 1));
            if (path == nullptr) {
                aTokenizerInternal_Release(t, token);
                return aErrMemory;
            }
            std::memcpy(path, source, prefix);
            std::memcpy(path + prefix, text, length + 1);
            aTokenizerInternal_Report(t, 9, line, column, 2, path);
            aMemInternal_Free(path);
            aTokenizerInternal_Release(t, token);
            sDropLine(t);
            return aErrNone;
        }
        std::memcpy(name, source, prefix);
        std::memcpy(name + prefix, text, length + 1);
        aTokenizerInternal_Release(t, token);
    } else if (token->kind == aTOKEN_SPECIAL && token->v.special == '<') {
        aTokenizerInternal_Release(t, token);
        system = true;
        size_t length = 0;
        for (;;) {
            code = aTokenizerInternal_ScanRaw(t, &token);
            if (code != aErrNone) {
                return code;
            }
            const char* part = nullptr;
            char one[2] = {0, 0};
            if (token != nullptr && token->kind == aTOKEN_IDENTIFIER) {
                part = token->v.identifier;
            } else if (sIsSpecial(token, '.')) {
                one[0] = '.';
                part = one;
            } else if (sIsSpecial(token, '>')) {
                aTokenizerInternal_Release(t, token);
                break;
            }
            const size_t add = part != nullptr ? std::strlen(part) : 0;
            if (part == nullptr || length + add > aTOKENIZER_MAXPATH) {
                aTokenizerInternal_Release(t, token);
                sDropLine(t);
                return aErrNone;
            }
            std::memcpy(name + length, part, add);
            length += add;
            aTokenizerInternal_Release(t, token);
        }
        name[length] = '\0';
    } else {
        aTokenizerInternal_Release(t, token);
        sDropLine(t);
        return aErrNone;
    }
    // The rest of the include line goes; the included source takes over the line buffer.
    sDropLine(t);
    aParseFrame* including = t->current;
    code = sOpenInclude(t, name, system ? aFileAreaSystem : t->current->area);
    if (code == aErrNotFound && system) {
        code = sOpenInclude(t, name, aFileAreaInclude);
    }
    if (code == aErrNotFound) {
        aParseFrame* keep = t->current;
        t->current = including;
        aTokenizerInternal_Report(t, 2, line, column, 2, name);
        t->current = keep;
        return aErrNone;
    }
    return code;
}

}  // namespace

aErr aTokenizerInternal_Directive(aTokenizerRecord* t, aToken* directive)
{
    char name[aTOKEN_NAMESIZE];
    std::memcpy(name, directive->v.identifier, sizeof(name));
    const uint32_t line = directive->line;
    const uint32_t column = directive->column;
    aTokenizerInternal_Release(t, directive);
    const bool skipping = t->skipDepth > 0;
    if (std::strcmp(name, "pragma") == 0) {
        sDropLine(t);
        return aErrNone;
    }
    if (std::strcmp(name, "define") == 0) {
        if (skipping) {
            sDropLine(t);
            return aErrNone;
        }
        return aTokenizerInternal_Define(t);
    }
    if (std::strcmp(name, "include") == 0) {
        if (skipping) {
            sDropLine(t);
            return aErrNone;
        }
        return sInclude(t);
    }
    if (std::strcmp(name, "ifdef") == 0) {
        return sConditional(t, true);
    }
    if (std::strcmp(name, "ifndef") == 0) {
        return sConditional(t, false);
    }
    if (std::strcmp(name, "endif") == 0) {
        sEndConditional(t);
        return aErrNone;
    }
    aTokenizerInternal_Report(t, 11, line, column, 2, name);
    sDropLine(t);
    return aErrNone;
}

namespace {

// True when scanning the line can give no report, read no further line and meet no
// directive: it holds no backslash (escapes, joined lines), no "#" and no "/*".
bool sQuietLine(const aTokenizerRecord* t)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(t->line);
    const unsigned char* const end = at + t->lineLength;
    for (; at < end; ++at) {
        const unsigned char c = *at;
        if (c == '\\' || c == '#' || (c == '/' && at + 1 < end && at[1] == '*')) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// Expands the ordinary tokens gathered on the line as far as the line's room allows; what is
// left stays in *chain.
aErr sExpandGathered(aTokenizerRecord* t, aToken** chain)
{
    const size_t room = t->lineMade < aTOKENIZER_READYROOM ? aTOKENIZER_READYROOM - t->lineMade : 0;
    return aTokenizerInternal_ExpandSome(t, chain, t->ready, room, &t->lineMade);
}

// Scans on in the open line to its end. The ordinary tokens before a directive are expanded
// before it acts; when the line's room is used up they are left pending, and the directive is
// held until they are out (the scan then goes on after it).
aErr sScanLine(aTokenizerRecord* t)
{
    aToken* first = nullptr;
    aToken* last = nullptr;
    aErr code = aErrNone;
    for (;;) {
        aToken* token = nullptr;
        bool lineEnd = false;
        code = aTokenizerInternal_Scan(t, &token, &lineEnd);
        if (code != aErrNone) {
            break;
        }
        if (token == nullptr) {
            if (lineEnd) {
                break;
            }
            continue;
        }
        if (token->kind == aTOKEN_DIRECTIVE) {
            if (first != nullptr) {
                code = sExpandGathered(t, &first);
                if (code != aErrNone) {
                    aTokenizerInternal_Release(t, token);
                    break;
                }
                if (first != nullptr) {
                    t->pending = first;
                    t->heldDirective = token;
                    return aErrNone;
                }
                last = nullptr;
            }
            code = aTokenizerInternal_Directive(t, token);
            if (code != aErrNone) {
                break;
            }
            continue;
        }
        if (t->skipDepth > 0) {
            aTokenizerInternal_Release(t, token);
            continue;
        }
        if (last == nullptr) {
            first = token;
        } else {
            last->next = token;
        }
        last = token;
    }
    t->lineOpen = 0;
    if (code == aErrNone && first != nullptr) {
        code = sExpandGathered(t, &first);
    }
    if (code != aErrNone) {
        aTokenizerInternal_ReleaseChain(t, first);
        return code;
    }
    t->pending = first;
    return aErrNone;
}

aErr sReadLine(aTokenizerRecord* t)
{
    aErr code = aTokenizerInternal_ReadLine(t, false);
    if (code != aErrNone) {
        return code;
    }
    // Without macros a quiet line's tokens are its scanned tokens as they are, in order: they
    // need not all be made (a one-line document would hold millions at once) before the first
    // is handed out.
    if (t->macroCount == 0 && t->skipDepth == 0 && sQuietLine(t)) {
        t->lazyLine = 1;
        return aErrNone;
    }
    t->lineOpen = 1;
    t->lineMade = 0;
    return sScanLine(t);
}

}  // namespace

aErr aTokenizerInternal_Step(aTokenizerRecord* t, size_t room)
{
    if (t->pending != nullptr) {
        const aErr code = aTokenizerInternal_ExpandSome(t, &t->pending, t->ready, room, &t->lineMade);
        if (code != aErrNone) {
            // The line ends with the failure, its held directive and rest unread.
            aTokenizerInternal_Release(t, t->heldDirective);
            t->heldDirective = nullptr;
            t->lineOpen = 0;
        }
        return code;
    }
    if (t->heldDirective != nullptr) {
        aToken* directive = t->heldDirective;
        t->heldDirective = nullptr;
        const aErr code = aTokenizerInternal_Directive(t, directive);
        if (code != aErrNone) {
            t->lineOpen = 0;
            return code;
        }
        return sScanLine(t);
    }
    if (t->lineOpen) {
        return sScanLine(t);
    }
    return sReadLine(t);
}

aErr aTokenizerInternal_FinishLine(aTokenizerRecord* t)
{
    while (t->pending != nullptr || t->heldDirective != nullptr || t->lineOpen) {
        const aErr code = aTokenizerInternal_Step(t, SIZE_MAX);
        // aErrEOF: an expansion past the bound ended the line with its source.
        if (code != aErrNone && code != aErrEOF) {
            return code;
        }
    }
    return aErrNone;
}
