// "#define" and macro expansion.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aMemoryInternal.h"
#include "aTokenizerInternal.h"

namespace {

// Checks for null first, because callers pass *rest and the parameter scan's tokens, and either
// may be null at the end of the line.
bool sIsSpecial(const aToken* token, char c)
{
    return token != nullptr && token->kind == aTOKEN_SPECIAL && token->v.special == c;
}

// Parameter names of a function-like macro being defined, grown as needed.
struct Parameters {
    // One fixed-size name record per parameter, in declaration order; the array is owned here and
    // freed by the destructor.
    char (*names)[aTOKEN_NAMESIZE] = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    ~Parameters() { aMemInternal_Free(names); }

    // Capacity starts at 8 and doubles, so a 9th name moves 8 records into room for 16. On a
    // failed allocation the list is unchanged and aErrMemory is returned. A repeated name is
    // stored again.
    aErr add(const char* name)
    {
        if (count == capacity) {
            const uint32_t grown = capacity == 0 ? 8 : capacity * 2;
            auto* more = static_cast<char(*)[aTOKEN_NAMESIZE]>(aMemInternal_Alloc(grown * sizeof(*names)));
            if (more == nullptr) {
                return aErrMemory;
            }
            if (count > 0) {
                std::memcpy(more, names, count * sizeof(*names));
            }
            aMemInternal_Free(names);
            names = more;
            capacity = grown;
        }
        // Copies aTOKEN_NAMESIZE bytes whole, so the caller's name must have at least that many
        // bytes.
        std::memcpy(names[count++], name, aTOKEN_NAMESIZE);
        return aErrNone;
    }

    // The index of name, or -1.
    int64_t find(const char* name) const
    {
        // A linear search where the first match wins, so a repeated parameter name always maps to
        // its earlier index.
        for (uint32_t i = 0; i < count; ++i) {
            if (std::strcmp(names[i], name) == 0) {
                return i;
            }
        }
        return -1;
    }
};

// kNone is only the starting value. kGood means closed by ")", kBad means an unexpected token
// came, and kUnclosed means the line ended first.
enum class ParameterList { kNone, kGood, kBad, kUnclosed };

// The parameter list after "(": identifiers separated by ",", up to ")".
aErr sParameters(aTokenizerRecord* t, Parameters& parameters, ParameterList* result)
{
    // wantName and first track the grammar. For "(a, b)", a is added, "," sets wantName, b is
    // added and ")" closes the list. For "()", the ")" is accepted only because first is still
    // set. In "(a,)", the ")" comes while a name is wanted, so the list is kBad.
    bool wantName = true;
    bool first = true;
    for (;;) {
        aToken* token = nullptr;
        aErr code = aTokenizerInternal_ScanRaw(t, &token);
        if (code != aErrNone) {
            return code;
        }
        if (token == nullptr) {
            *result = ParameterList::kUnclosed;
            return aErrNone;
        }
        bool good = false;
        bool done = false;
        if (sIsSpecial(token, ')') && (!wantName || first)) {
            good = true;
            done = true;
        } else if (wantName && token->kind == aTOKEN_IDENTIFIER) {
            code = parameters.add(token->v.identifier);
            good = true;
            wantName = false;
        } else if (!wantName && sIsSpecial(token, ',')) {
            good = true;
            wantName = true;
        }
        first = false;
        // The token is released before the add's result is checked, so a failed add leaks nothing.
        aTokenizerInternal_Release(t, token);
        if (code != aErrNone) {
            return code;
        }
        if (!good) {
            *result = ParameterList::kBad;
            return aErrNone;
        }
        if (done) {
            *result = ParameterList::kGood;
            return aErrNone;
        }
    }
}

void sStore(aTokenizerRecord* t, const char* name, aTokenList* body, uint32_t line, uint32_t column)
{
    // Only a duplicate is reported here, as code 4 at severity 2 with the name as detail. Any
    // other result of StoreMacro is not looked at.
    if (aTokenizerInternal_StoreMacro(t, name, body) == aErrDuplicate) {
        aTokenizerInternal_Report(t, 4, line, column, 2, name);
    }
}

}  // namespace

aErr aTokenizerInternal_Define(aTokenizerRecord* t)
{
    // The name and body are scanned raw, so nothing on a "#define" line is itself expanded.
    aToken* nameToken = nullptr;
    aErr code = aTokenizerInternal_ScanRaw(t, &nameToken);
    if (code != aErrNone) {
        return code;
    }
    // If no identifier follows, the rest of the line is dropped without a report, by moving
    // linePos to its end.
    if (nameToken == nullptr || nameToken->kind != aTOKEN_IDENTIFIER) {
        aTokenizerInternal_Release(t, nameToken);
        t->linePos = t->lineLength;
        return aErrNone;
    }
    char name[aTOKEN_NAMESIZE];
    // The name is copied out before its token goes back to the pool.
    std::memcpy(name, nameToken->v.identifier, sizeof(name));
    const uint32_t line = nameToken->line;
    const uint32_t column = nameToken->column;
    aTokenizerInternal_Release(t, nameToken);

    Parameters parameters;
    bool functionLike = false;
    size_t next = t->linePos;
    // Tests the character right at linePos, where scanning resumes. So only a "(" touching the
    // name makes the macro function-like. "F (x)" defines an object-like F whose body is "(x)".
    if (aTokenizerInternal_Char(t, t->linePos, &next) == '(') {
        functionLike = true;
        t->linePos = next;
        ParameterList result = ParameterList::kNone;
        code = sParameters(t, parameters, &result);
        if (code != aErrNone) {
            return code;
        }
        // A kBad list gets an extra severity-1 report. Both kBad and kUnclosed then report code 5
        // with the name, drop the rest of the line and store the macro with a null body. Its uses
        // then expand to nothing, and their argument lists are left in the text.
        if (result != ParameterList::kGood) {
            if (result == ParameterList::kBad) {
                aTokenizerInternal_Report(t, 5, line, column, 1, nullptr);
            }
            aTokenizerInternal_Report(t, 5, line, column, 2, name);
            t->linePos = t->lineLength;
            sStore(t, name, nullptr, line, column);
            return aErrNone;
        }
    }

    aTokenList* body = nullptr;
    code = aTokenList_Create(t, &body);
    if (code != aErrNone) {
        return code;
    }
    for (;;) {
        aToken* token = nullptr;
        code = aTokenizerInternal_ScanRaw(t, &token);
        if (code != aErrNone) {
            aTokenList_Destroy(body);
            return code;
        }
        if (token == nullptr) {
            break;
        }
        // Inside a function-like body, a parameter name becomes aTOKEN_PARAMETER, with its index
        // in v.integer. v is zeroed first, so no name bytes remain. In "F(a,b) b+a" the body
        // becomes param 1, "+", param 0.
        if (token->kind == aTOKEN_IDENTIFIER && functionLike) {
            const int64_t index = parameters.find(token->v.identifier);
            if (index >= 0) {
                token->kind = aTOKEN_PARAMETER;
                std::memset(&token->v, 0, sizeof(token->v));
                token->v.integer = static_cast<uint32_t>(index);
            }
        }
        aTokenList_Add(body, token);
    }
    // An empty body is stored as null, and sExpandUse treats null as "expands to nothing".
    if (body->first == nullptr) {
        aTokenList_Destroy(body);
        body = nullptr;
    } else {
        // The function-like mark is kept in the first body token's kind bits. sExpandUse tests for
        // it there, and sCopy masks it off every copy.
        body->first->flags &= ~aTOKEN_FLAG_BLANKBEFORE;
        if (functionLike) {
            body->first->kind |= aTOKEN_FUNCTIONLIKE;
        }
    }
    sStore(t, name, body, line, column);
    return aErrNone;
}

namespace {

struct Expansion {
    // The names of the macros whose results are being rescanned, innermost last. Each entry points
    // into the name array of a live sExpandUse frame. A name found here is put out as is, which
    // stops a macro from expanding inside its own result.
    const char* active[aTOKENIZER_MAXEXPANSIONDEPTH + 1];
    uint32_t activeCount = 0;
    // Once failed is set, sExpandChain and sExpandUse release what remains instead of expanding
    // it. sExpandTopUse then reports and drops the whole use and clears failed. It does not clear
    // bounded, which aTokenizerInternal_ExpandSome reads afterwards.
    bool failed = false;
    bool bounded = false; // the failure is the bound on all expansions together
};

aErr sExpandChain(aTokenizerRecord* t, Expansion& x, aToken* chain, aTokenList* out, uint32_t depth);

bool sActive(const Expansion& x, const char* name)
{
    for (uint32_t i = 0; i < x.activeCount; ++i) {
        if (std::strcmp(x.active[i], name) == 0) {
            return true;
        }
    }
    return false;
}

// The most tokens all expansions together may have made, given the bytes read so far.
uint64_t sAllowedInAll(const aTokenizerRecord* t)
{
    // Bytes times the per-byte allowance, held at UINT64_MAX rather than wrapping, and never below
    // the floor.
    const uint64_t perByte = t->bytesRead > UINT64_MAX / aTOKENIZER_EXPANSIONPERBYTE
                                 ? UINT64_MAX
                                 : t->bytesRead * aTOKENIZER_EXPANSIONPERBYTE;
    return perByte > aTOKENIZER_EXPANSIONFLOOR ? perByte : aTOKENIZER_EXPANSIONFLOOR;
}

// One more token made by an expansion; false (and the expansion failed) past the use's
// budget or the bound on all expansions together. Tokens of a use that fails count as well:
// making them cost as much as keeping them would have.
bool sCount(aTokenizerRecord* t, Expansion& x)
{
    // The per-use budget is checked first. A use that exhausts it fails without bounded, so it is
    // reported as code 5 rather than as the global bound.
    if (t->expanded >= aTOKENIZER_MAXEXPANSIONTOKENS) {
        x.failed = true;
        return false;
    }
    // Below the floor the global bound cannot bite, so the multiply in sAllowedInAll is skipped.
    // Both counters grow only when the token is allowed.
    if (t->expandedAll >= aTOKENIZER_EXPANSIONFLOOR && t->expandedAll >= sAllowedInAll(t)) {
        x.failed = true;
        x.bounded = true;
        return false;
    }
    ++t->expanded;
    ++t->expandedAll;
    return true;
}

void sReportBound(aTokenizerRecord* t, const char* name, uint32_t line, uint32_t column)
{
    // The name plus room for the fixed text. snprintf truncates anything longer rather than
    // overrunning the buffer.
    char detail[aTOKEN_NAMESIZE + 192];
    std::snprintf(detail, sizeof(detail),
                  "%s: expansion refused, macros made %" PRIu64 " tokens in all, the most for %" PRIu64
                  " bytes read (%u, or %u a byte when more)",
                  name, t->expandedAll, t->bytesRead, aTOKENIZER_EXPANSIONFLOOR, aTOKENIZER_EXPANSIONPERBYTE);
    aTokenizerInternal_Report(t, aTOKENIZER_ERR_EXPANSIONBOUND, line, column, 2, detail);
}

// A copy of source standing where the use stood.
aErr sCopy(aTokenizerRecord* t, const aToken* source, const aToken* use, bool first, uint32_t extraFlags,
           aToken** copy)
{
    aToken* made = nullptr;
    aErr code = aTokenInternal_Alloc(t->tokenPool, &made);
    if (code != aErrNone) {
        return code;
    }
    // The header says a failed copy holds nothing to free, so the token goes straight back to the
    // pool.
    code = aTokenInternal_CopyInto(t->ref, source, made);
    if (code != aErrNone) {
        aMemPool_Free(t->ref, t->tokenPool, made, nullptr);
        return code;
    }
    // Each copy takes the use's line, column and frame, so later reports point at the use. Only
    // the first copy keeps the use's blank-before flag. The source token's own flags are replaced.
    made->kind &= aTOKEN_KINDMASK;
    made->line = use->line;
    made->column = use->column;
    made->frame = use->frame;
    made->flags = (first ? use->flags : use->flags & ~aTOKEN_FLAG_BLANKBEFORE) | extraFlags;
    *copy = made;
    return aErrNone;
}

struct Chain {
    aToken* first = nullptr;
    aToken* last = nullptr;
    // Clearing next first means a token taken off another chain brings none of its successors.
    void add(aToken* token)
    {
        token->next = nullptr;
        if (last == nullptr) {
            first = token;
        } else {
            last->next = token;
        }
        last = token;
    }
};

// Expands the use of a defined macro; *rest is the input after it, from which a
// function-like macro takes its arguments.
aErr sExpandUse(aTokenizerRecord* t, Expansion& x, aToken* use, const aTokenList* body, aToken** rest,
                aTokenList* out, uint32_t depth)
{
    // The name is copied because the use is released before the body is rescanned, and active[]
    // must still point at the text.
    char name[aTOKEN_NAMESIZE];
    std::memcpy(name, use->v.identifier, sizeof(name));
    // Past the depth cap the use is only marked failed. The report comes from sExpandTopUse.
    if (depth >= aTOKENIZER_MAXEXPANSIONDEPTH) {
        x.failed = true;
        aTokenizerInternal_Release(t, use);
        return aErrNone;
    }
    // An empty body removes the use. A function-like use with a null body leaves its argument
    // tokens in *rest.
    if (body == nullptr) {
        aTokenizerInternal_Release(t, use);
        return aErrNone;
    }
    aErr code = aErrNone;
    // Arguments, each a chain of tokens, expanded before they are put in.
    aTokenList* arguments = nullptr;
    aTokenList* lastArgument = nullptr;
    uint32_t argumentCount = 0;
    bool abandon = false;
    if ((body->first->kind & aTOKEN_FUNCTIONLIKE) != 0) {
        // Without a "(", a severity-1 report is made and the body is copied with no arguments. Its
        // first parameter then reports again and stops the copy, and the copies made so far are
        // still expanded.
        if (!sIsSpecial(*rest, '(')) {
            aTokenizerInternal_Report(t, 5, use->line, use->column, 1, nullptr);
        } else {
            aToken* open = *rest;
            *rest = open->next;
            aTokenizerInternal_Release(t, open);
            Chain current;
            bool any = false;
            // level counts nested parentheses. Only a "," or ")" at level 1 ends an argument, so
            // "F((a,b),c)" has two arguments.
            uint32_t level = 1;
            for (;;) {
                aToken* token = *rest;
                if (token == nullptr) {
                    aTokenizerInternal_Report(t, 5, use->line, use->column, 1, nullptr);
                    abandon = true;
                    break;
                }
                *rest = token->next;
                token->next = nullptr;
                // A ";" inside the argument list abandons the use with report code 7. The tokens
                // after it stay in *rest.
                if (sIsSpecial(token, ';')) {
                    aTokenizerInternal_Report(t, 7, token->line, token->column, 1, nullptr);
                    aTokenizerInternal_Release(t, token);
                    abandon = true;
                    break;
                }
                const bool close = sIsSpecial(token, ')') && level == 1;
                const bool comma = sIsSpecial(token, ',') && level == 1;
                if (close || comma) {
                    aTokenizerInternal_Release(t, token);
                    // An argument is made at every comma, and at ")" only if something came since
                    // the last comma or the "(". So "F()" has none, and "F(a,)" has two, the
                    // second empty.
                    if (comma || any) {
                        aTokenList* argument = nullptr;
                        code = aTokenList_Create(t, &argument);
                        if (code == aErrNone) {
                            // Each argument is fully expanded at depth + 1 before substitution.
                            // This macro's name is not yet active while that happens.
                            code = sExpandChain(t, x, current.first, argument, depth + 1);
                        } else {
                            aTokenizerInternal_ReleaseChain(t, current.first);
                        }
                        current = Chain();
                        // An argument list is chained even when its expansion failed, so it is
                        // destroyed with the others.
                        if (argument != nullptr) {
                            if (lastArgument == nullptr) {
                                arguments = argument;
                            } else {
                                lastArgument->next = argument;
                            }
                            lastArgument = argument;
                            ++argumentCount;
                        }
                        if (code != aErrNone) {
                            break;
                        }
                    }
                    any = comma;
                    if (close) {
                        break;
                    }
                    continue;
                }
                if (sIsSpecial(token, '(')) {
                    ++level;
                } else if (sIsSpecial(token, ')')) {
                    --level;
                }
                any = true;
                current.add(token);
            }
            // Releases a partly gathered argument left when the loop ended through abandon or an
            // error.
            aTokenizerInternal_ReleaseChain(t, current.first);
        }
    }
    // On abandon, failure or error, nothing goes out. Abandon returns aErrNone, so the caller
    // carries on with the rest of the chain.
    if (abandon || code != aErrNone || x.failed) {
        if (arguments != nullptr) {
            aTokenList_Destroy(arguments);
        }
        aTokenizerInternal_Release(t, use);
        return code;
    }

    // Copies of the body where the use stood; argument copies are not expanded again.
    Chain copies;
    bool first = true;
    for (const aToken* b = body->first; b != nullptr && code == aErrNone && !x.failed; b = b->next) {
        if ((b->kind & aTOKEN_KINDMASK) == aTOKEN_PARAMETER) {
            const aTokenList* argument = arguments;
            // The parameter index walks the argument chain. An index past the last argument means
            // the use gave too few arguments.
            for (uint32_t i = 0; argument != nullptr && i < b->v.integer; ++i) {
                argument = argument->next;
            }
            if (argument == nullptr) {
                aTokenizerInternal_Report(t, 5, use->line, use->column, 1, nullptr);
                break;
            }
            // Argument tokens are copied with aTOKEN_FLAG_NOEXPAND, so the rescan puts them out as
            // they are. Each one still counts against the budgets.
            for (const aToken* a = argument->first; a != nullptr; a = a->next) {
                if (!sCount(t, x)) {
                    break;
                }
                aToken* copy = nullptr;
                code = sCopy(t, a, use, first, aTOKEN_FLAG_NOEXPAND, &copy);
                if (code != aErrNone) {
                    break;
                }
                first = false;
                copies.add(copy);
            }
            continue;
        }
        if (!sCount(t, x)) {
            break;
        }
        aToken* copy = nullptr;
        code = sCopy(t, b, use, first, 0, &copy);
        if (code != aErrNone) {
            break;
        }
        first = false;
        copies.add(copy);
    }
    // The arguments are no longer needed once the body has been copied.
    if (arguments != nullptr) {
        aTokenList_Destroy(arguments);
    }
    aTokenizerInternal_Release(t, use);
    if (code != aErrNone || x.failed) {
        aTokenizerInternal_ReleaseChain(t, copies.first);
        return code;
    }
    // The name is active only while its own copies are rescanned, and it is popped before the
    // frame that holds the array returns.
    x.active[x.activeCount++] = name;
    code = sExpandChain(t, x, copies.first, out, depth + 1);
    --x.activeCount;
    return code;
}

// A use in the text itself: its tokens go out only when the whole expansion worked. Its
// budget is its own, so a long text of ordinary uses never runs out of it. *made counts the
// tokens it put out.
aErr sExpandTopUse(aTokenizerRecord* t, Expansion& x, aToken* token, const aTokenList* body, aToken** chain,
                   aTokenList* out, size_t* made)
{
    // Each use in the text starts a fresh per-use budget. The global count in expandedAll carries
    // on.
    t->expanded = 0;
    char name[aTOKEN_NAMESIZE];
    std::memcpy(name, token->v.identifier, sizeof(name));
    const uint32_t line = token->line;
    const uint32_t column = token->column;
    aTokenList* result = nullptr;
    aErr code = aTokenList_Create(t, &result);
    if (code != aErrNone) {
        aTokenizerInternal_Release(t, token);
        return code;
    }
    // Results collect in a list of their own, so a failed use can be dropped whole, with none of
    // its tokens reaching out.
    code = sExpandUse(t, x, token, body, chain, result, 0);
    if (x.failed) {
        if (x.bounded) {
            sReportBound(t, name, line, column);
        } else {
            aTokenizerInternal_Report(t, 5, line, column, 2, name);
        }
        x.failed = false;
        aTokenList_Empty(result);
    }
    if (result->first != nullptr) {
        // *made counts by walking the result, because out's own length is not tracked.
        for (const aToken* at = result->first; at != nullptr; at = at->next) {
            ++*made;
        }
        if (out->last == nullptr) {
            out->first = result->first;
        } else {
            out->last->next = result->first;
        }
        out->last = result->last;
        // The list is unlinked before Destroy, so the spliced tokens are not released with it.
        result->first = result->last = nullptr;
    }
    aTokenList_Destroy(result);
    return code;
}

aErr sExpandChain(aTokenizerRecord* t, Expansion& x, aToken* chain, aTokenList* out, uint32_t depth)
{
    aErr code = aErrNone;
    while (chain != nullptr) {
        aToken* token = chain;
        chain = chain->next;
        token->next = nullptr;
        // After a failure or error, the rest of the chain is still walked so that each token is
        // released rather than leaked.
        if (x.failed || code != aErrNone) {
            aTokenizerInternal_Release(t, token);
            continue;
        }
        if ((token->flags & aTOKEN_FLAG_NOEXPAND) != 0) {
            token->flags &= ~aTOKEN_FLAG_NOEXPAND;
            aTokenList_Add(out, token);
            continue;
        }
        void* body = nullptr;
        // A nonzero result from aSymbolTable_Find is taken as "no macro of that name". &chain lets
        // a function-like use take its arguments from the tokens after it.
        if (token->kind != aTOKEN_IDENTIFIER ||
            aSymbolTable_Find(t->ref, t->macros, token->v.identifier, &body, nullptr) ||
            sActive(x, token->v.identifier)) {
            aTokenList_Add(out, token);
            continue;
        }
        code = sExpandUse(t, x, token, static_cast<aTokenList*>(body), &chain, out, depth);
    }
    return code;
}

}  // namespace

aErr aTokenizerInternal_ExpandSome(aTokenizerRecord* t, aToken** chain, aTokenList* out, size_t room, size_t* made)
{
    // With no macros defined, the whole chain is spliced on regardless of room, and *made is not
    // increased.
    if (t->macroCount == 0) {
        // Nothing to expand: the scanned tokens (never marked) go out as they are.
        aToken* first = *chain;
        aToken* last = first;
        while (last != nullptr && last->next != nullptr) {
            last = last->next;
        }
        if (last != nullptr) {
            if (out->last == nullptr) {
                out->first = first;
            } else {
                out->last->next = first;
            }
            out->last = last;
        }
        *chain = nullptr;
        return aErrNone;
    }
    Expansion x;
    const size_t before = *made;
    aErr code = aErrNone;
    // Room is checked only before each token, so a use that starts under the limit goes out whole.
    // With room 10 and 9 made, a use making 100 leaves *made at 109, and the loop stops.
    while (*chain != nullptr && *made - before < room) {
        aToken* token = *chain;
        *chain = token->next;
        token->next = nullptr;
        void* body = nullptr;
        // sActive is not checked at this level, because no expansion is under way between uses.
        if (token->kind != aTOKEN_IDENTIFIER ||
            aSymbolTable_Find(t->ref, t->macros, token->v.identifier, &body, nullptr)) {
            aTokenList_Add(out, token);
            ++*made;
            continue;
        }
        code = sExpandTopUse(t, x, token, static_cast<aTokenList*>(body), chain, out, made);
        // Past the global bound, the source being read ends and aErrEOF is returned. The
        // unexpanded rest of the chain is released, and the tokens already put out stay.
        if (code == aErrNone && x.bounded) {
            // As a line too long: the source ends here, the rest of its bytes unread. What
            // was expanded before stays.
            t->linePos = t->lineLength;
            aTokenizerInternal_EndSource(t);
            code = aErrEOF;
        }
        if (code != aErrNone) {
            aTokenizerInternal_ReleaseChain(t, *chain);
            *chain = nullptr;
            break;
        }
    }
    return code;
}
