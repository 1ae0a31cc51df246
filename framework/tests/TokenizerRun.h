// Runs the tokenizer over a text and describes what it gives, so tests can compare whole
// token sequences (and the reports beside them) with tables.
#ifndef FRAMEWORK_TESTS_TOKENIZERRUN_H
#define FRAMEWORK_TESTS_TOKENIZERRUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ErrName.h"
#include "ErrorRecorder.h"
#include "aStreamMemory.h"
#include "aTokenizer.h"

namespace tokenizer_test {

// A token as text: "i:31", "f:1.5", "id:x", "s:=", "str:abc", "#:define", "nl", "doc:word".
inline std::string describe(const aToken* t)
{
    char buffer[64];
    switch (t->kind) {
    case aTOKEN_INTEGER:
        return "i:" + std::to_string(t->v.integer);
    case aTOKEN_FLOAT:
        std::snprintf(buffer, sizeof(buffer), "f:%g", static_cast<double>(t->v.floatValue));
        return buffer;
    case aTOKEN_IDENTIFIER:
        return std::string("id:") + t->v.identifier;
    case aTOKEN_SPECIAL:
        return std::string("s:") + t->v.special;
    case aTOKEN_STRING:
        return std::string("str:") + (t->v.string != nullptr ? t->v.string : "(null)");
    case aTOKEN_DIRECTIVE:
        return std::string("#:") + t->v.identifier;
    case aTOKEN_NEWLINE:
        return "nl";
    case aTOKEN_DOCUMENTATION:
        return std::string("doc:") + t->v.documentation->word;
    default:
        return "kind:" + std::to_string(t->kind);
    }
}

// Position and flags of a token: "line:column/flags".
inline std::string place(const aToken* t)
{
    return std::to_string(t->line) + ":" + std::to_string(t->column) + "/" + std::to_string(t->flags);
}

// A token described once for count equal ones in a row: "id:x*3", or "id:x" alone.
inline std::string repeated(const std::string& token, size_t count)
{
    return count == 1 ? token : token + "*" + std::to_string(count);
}

struct TokenRun {
    std::vector<std::string> tokens;
    std::vector<std::string> places;
    std::vector<std::string> sources; // aToken_GetInfo's file name of each token
    testkit::fw::ErrorRecorder errors;
    aErr end = aErrNone;   // what ended the run: aErrEOF normally
    size_t taken = 0;
};

struct Options {
    std::string name = "test.c";
    aFileArea area = aFileAreaUser;
    std::vector<std::pair<std::string, std::string>> defines;
    bool withErrors = true;
    size_t limit = SIZE_MAX; // tokens taken at most
    // Equal tokens in a row are described once, as "id:x*3" (one alone as "id:x"), and their
    // places and sources are not kept: a run of millions of copies stays small.
    bool runs = false;
};

// Tokenizes an already made stream (which the tokenizer takes over).
inline void runStream(void* ref, aStream stream, const Options& options, TokenRun& run)
{
    aTokenizer tokenizer = nullptr;
    aErr code = aErrUnknown;
    if (aTokenizer_Create(ref, stream, options.name.c_str(), options.area,
                          options.withErrors ? run.errors.proc() : nullptr,
                          options.withErrors ? run.errors.context() : nullptr, &tokenizer, &code)) {
        ADD_FAILURE() << "aTokenizer_Create: " << testkit::fw::errName(code);
        run.end = code;
        return;
    }
    for (const auto& d : options.defines) {
        if (aTokenizer_Define(ref, tokenizer, d.first.c_str(), d.second.c_str(), &code)) {
            ADD_FAILURE() << "aTokenizer_Define " << d.first << ": " << testkit::fw::errName(code);
        }
    }
    std::string lastToken;
    size_t repeats = 0;
    for (;;) {
        aToken* token = nullptr;
        if (aTokenizer_Next(ref, tokenizer, &token, &code)) {
            run.end = code;
            break;
        }
        if (options.runs) {
            std::string d = describe(token);
            if (run.taken > 0 && d == lastToken) {
                ++repeats;
            } else {
                if (run.taken > 0) {
                    run.tokens.push_back(repeated(lastToken, repeats));
                }
                lastToken = std::move(d);
                repeats = 1;
            }
            aTokenizer_Dispose(ref, tokenizer, token, nullptr);
            if (++run.taken >= options.limit) {
                run.end = aErrNone;
                break;
            }
            continue;
        }
        run.tokens.push_back(describe(token));
        run.places.push_back(place(token));
        aTokenInfo info{};
        if (aToken_GetInfo(ref, token, &info, nullptr)) {
            ADD_FAILURE() << "aToken_GetInfo failed";
        } else {
            run.sources.push_back(info.sourceName);
        }
        aTokenizer_Dispose(ref, tokenizer, token, nullptr);
        if (++run.taken >= options.limit) {
            run.end = aErrNone;
            break;
        }
    }
    if (repeats > 0) {
        run.tokens.push_back(repeated(lastToken, repeats));
    }
    aTokenizer_Destroy(ref, tokenizer, nullptr);
}

// Tokenizes text over a memory stream.
inline TokenRun tokenize(void* ref, const std::string& text, const Options& options = Options())
{
    TokenRun run;
    std::string copy = text;
    aStream stream = nullptr;
    aErr code = aErrUnknown;
    // A memory stream needs a block: an empty text still gets one byte of room, of which it
    // uses none.
    copy.reserve(1);
    if (aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(copy.data()), copy.size(), &stream, &code)) {
        ADD_FAILURE() << "aStream_CreateMemory: " << testkit::fw::errName(code);
        return run;
    }
    runStream(ref, stream, options, run);
    return run;
}

inline std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts) {
        out += out.empty() ? "" : " ";
        out += p;
    }
    return out;
}

}  // namespace tokenizer_test

#endif
