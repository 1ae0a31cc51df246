// Command-line option parser of the Updater program.
//
// Walks argv[1..argc) one option word per Next(). Words not starting with '-' are data: they are
// moved, in their original order, behind the options so the caller only ever sees option words.
// Lookup is case-sensitive and accepts unique abbreviations of the table's texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>

// One row of an option table; a table ends with SO_END_OF_OPTIONS.
struct SOption {
    int nId;             // handed back by OptionId() when the row matches
    const char* pszArg;  // the option text, hyphens included
    int nArgType;        // ESOArgType
};

enum ESOArgType {
    SO_NONE = 0,     // takes no argument
    SO_REQ_SEP = 1,  // takes one: inline after '=' or else the next word
};

enum ESOError {
    SO_SUCCESS = 0,
    SO_OPT_INVALID = -1,       // no row matches the word
    SO_OPT_MULTIPLE = -2,      // the word abbreviates several rows
    SO_ARG_INVALID = -3,       // an inline argument given to a row that takes none
    SO_ARG_MISSING = -5,       // the row needs an argument and no word is left
    SO_ARG_INVALID_DATA = -6,  // the word meant as argument starts with '-'
};

#define SO_END_OF_OPTIONS { -1, nullptr, SO_NONE }

template <class SOCHAR>
class CSimpleOptTempl {
    // The table holds narrow text, so only narrow command lines can be matched against it.
    static_assert(std::is_same_v<SOCHAR, char>, "option tables hold char text");

public:
    using SOption = ::SOption;

    // Only the default behaviour exists; flags is accepted for callers that pass 0 explicitly.
    CSimpleOptTempl(int argc, SOCHAR* argv[], const SOption* options, int /*flags*/ = 0)
        : m_argv(argv), m_rgOptions(options) {
        // Without a usable argv there is nothing to read; argv[0] is never read at all.
        m_nArgc = (argv != nullptr && argc > 1) ? argc : 1;
        m_nNext = 1;
        m_nLast = m_nArgc;
        if (m_nArgc > kFixedWords) m_pHeapWork.reset(new SOCHAR*[static_cast<std::size_t>(m_nArgc)]);
    }

    CSimpleOptTempl(const CSimpleOptTempl&) = delete;
    CSimpleOptTempl& operator=(const CSimpleOptTempl&) = delete;

    // Reads the next option word. True when a word was consumed, even if it produced an error
    // (see LastError()); false once no option words remain.
    bool Next() {
        m_nError = SO_SUCCESS;
        m_nOptionId = -1;
        m_pszOptionText = nullptr;
        m_pszOptionArg = nullptr;

        MoveDataBehind();
        if (m_nNext >= m_nLast) return false;

        SOCHAR* word = m_argv[m_nNext++];
        std::size_t len = 0;
        while (word[len] != '\0' && word[len] != '=') ++len;
        SOCHAR* inlineArg = (word[len] == '=') ? word + len + 1 : nullptr;

        const SOption* row = nullptr;
        ESOError err = Lookup(word, len, row);
        if (err == SO_SUCCESS) {
            if (row->nArgType == SO_REQ_SEP) {
                if (inlineArg != nullptr) {
                    m_pszOptionArg = inlineArg;
                } else if (m_nNext >= m_nLast || m_argv[m_nNext] == nullptr) {
                    err = SO_ARG_MISSING;  // a null word is never handed out as an argument
                } else if (m_argv[m_nNext][0] == '-') {
                    err = SO_ARG_INVALID_DATA;  // left in place: it is read as the next option
                } else {
                    m_pszOptionArg = m_argv[m_nNext++];
                }
            } else if (inlineArg != nullptr) {
                err = SO_ARG_INVALID;
            }
        }

        if (err != SO_SUCCESS) {
            m_nError = err;
            m_pszOptionText = word;
            m_pszOptionArg = nullptr;
            return true;
        }
        m_nOptionId = row->nId;
        m_pszOptionText = row->pszArg;
        return true;
    }

    ESOError LastError() const { return m_nError; }
    int OptionId() const { return m_nOptionId; }
    // The matched row's own text (so an abbreviation reads as the full option); the word as
    // typed after an error.
    const SOCHAR* OptionText() const { return m_pszOptionText; }
    SOCHAR* OptionArg() const { return m_pszOptionArg; }

    // The data words met so far, in command-line order, at the tail of argv; null when none.
    int FileCount() const { return m_nArgc - m_nLast; }
    SOCHAR** Files() { return FileCount() > 0 ? m_argv + m_nLast : nullptr; }

private:
    // Command lines up to this many words (program path included) reorder without allocating.
    static constexpr int kFixedWords = 50;

    static bool IsOptionWord(const SOCHAR* word) { return word != nullptr && word[0] == '-'; }

    static std::size_t LeadingHyphens(const char* text) {
        std::size_t n = 0;
        while (text[n] == '-') ++n;
        return n;
    }

    // Finds the row for word[0..len): an exact text wins outright; otherwise the word must be a
    // prefix of exactly one row with the same number of leading hyphens.
    ESOError Lookup(const SOCHAR* word, std::size_t len, const SOption*& found) const {
        found = nullptr;
        if (m_rgOptions == nullptr) return SO_OPT_INVALID;

        std::size_t wordHyphens = 0;
        while (wordHyphens < len && word[wordHyphens] == '-') ++wordHyphens;

        int candidates = 0;
        for (const SOption* row = m_rgOptions; row->nId != -1 && row->pszArg != nullptr; ++row) {
            const char* text = row->pszArg;
            std::size_t i = 0;
            while (i < len && text[i] != '\0' && static_cast<SOCHAR>(text[i]) == word[i]) ++i;
            if (i < len) continue;  // differs, or the word runs past the row's text
            if (text[len] == '\0') {
                found = row;
                return SO_SUCCESS;
            }
            if (LeadingHyphens(text) != wordHyphens) continue;
            if (candidates++ == 0) found = row;
        }
        if (candidates == 1) return SO_SUCCESS;
        found = nullptr;
        return candidates == 0 ? SO_OPT_INVALID : SO_OPT_MULTIPLE;
    }

    // Moves the run of data words starting at m_nNext to the end of argv, behind the data words
    // moved earlier, so that m_nNext is left on an option word or at the end of the options.
    void MoveDataBehind() {
        int end = m_nNext;
        while (end < m_nLast && !IsOptionWord(m_argv[end])) ++end;
        const int run = end - m_nNext;
        if (run == 0) return;

        SOCHAR** work = m_pHeapWork ? m_pHeapWork.get() : m_rgFixedWork;
        std::copy(m_argv + m_nNext, m_argv + end, work);
        std::copy(m_argv + end, m_argv + m_nArgc, m_argv + m_nNext);
        std::copy(work, work + run, m_argv + m_nArgc - run);
        m_nLast -= run;
    }

    SOCHAR** m_argv;
    const SOption* m_rgOptions;
    int m_nArgc;
    int m_nNext;  // next word to read
    int m_nLast;  // words from here on are data already moved behind the options

    ESOError m_nError = SO_SUCCESS;
    int m_nOptionId = -1;
    const SOCHAR* m_pszOptionText = nullptr;
    SOCHAR* m_pszOptionArg = nullptr;

    SOCHAR* m_rgFixedWork[kFixedWords] = {};
    std::unique_ptr<SOCHAR*[]> m_pHeapWork;
};

using CSimpleOpt = CSimpleOptTempl<char>;
