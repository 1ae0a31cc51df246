// The XML reader on arbitrary document bytes, then everything a host does with the tree: a
// walk whose handlers report errors on each element and its parent (and once start a walk of
// their own), look-ups of paths made of the names seen, and every attribute read back by
// name. Beyond "no crash": reports carry a known code and severity, the walk sees each element
// once with balanced start and end calls, the error texts have the reader's form, a look-up
// that fails hands out nothing, and every attribute the table holds is found with its value.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FwFuzzCheck.h"
#include "aIO.h"
#include "aStreamMemory.h"
#include "aXML.h"

namespace {

using fwfuzz::check;

aErr onError(uint32_t code, uint32_t, uint32_t, uint32_t severity, const char* const* texts, void*)
{
    check(severity == 1 || severity == 2);
    check(texts != nullptr && texts[0] != nullptr && texts[1] != nullptr);
    // The reader's own codes and the tokenizer's.
    check(code == 0 || code == 50 || code == 51 || (code >= 1 && code <= 12) || code == aTOKENIZER_ERR_LINETOOLONG ||
          code == aTOKENIZER_ERR_EXPANSIONBOUND);
    return aErrNone;
}

struct Walk {
    void* ref;
    aXML xml;
    std::vector<std::string> names;
    unsigned open = 0;
    unsigned starts = 0;
    unsigned errors = 0;
    bool nested = false;
};

aErr onErrorText(const char* message, void* user)
{
    check(std::strncmp(message, "ERROR in file ", 14) == 0);
    static_cast<Walk*>(user)->errors++;
    return aErrNone;
}

aErr onStart(aXMLNode* node, const char* name, void* user, aXML xml)
{
    auto* walk = static_cast<Walk*>(user);
    check(xml == walk->xml && node->parent != nullptr && std::strcmp(name, node->name.text()) == 0);
    walk->open++;
    walk->starts++;
    if (walk->names.size() < 64) {
        walk->names.push_back(name);
    }
    const unsigned before = walk->errors;
    check(!aXMLNode_ReportError(walk->ref, node, "start", nullptr));
    check(!aXMLNode_ReportError(walk->ref, node->parent, "parent", nullptr));
    check(walk->errors == before + 2);
    if (!walk->nested) {
        // A walk of its own from inside this one; the reports afterwards still reach us.
        walk->nested = true;
        Walk inner{walk->ref, walk->xml, {}, 0, 0, 0, true};
        const aXMLHandlers handlers{nullptr, nullptr, nullptr, onErrorText, &inner};
        check(!aXML_Traverse(walk->ref, walk->xml, &handlers, nullptr));
        check(!aXMLNode_ReportError(walk->ref, node, "after", nullptr));
        check(walk->errors == before + 3);
    }
    return aErrNone;
}

aErr onData(aXMLNode* node, const char*, aToken* token, void*)
{
    check(node != nullptr && token != nullptr && token->kind >= 1 && token->kind <= 8);
    return aErrNone;
}

aErr onEnd(aXMLNode* node, aXMLNode* parent, const char*, void* user)
{
    auto* walk = static_cast<Walk*>(user);
    check(node->parent == parent && walk->open > 0);
    walk->open--;
    check(!aXMLNode_ReportError(walk->ref, parent, "end", nullptr));
    return aErrNone;
}

aErr countToken(aXMLNode*, const char*, aToken*, void* user)
{
    ++*static_cast<unsigned*>(user);
    return aErrNone;
}

// An included file could be anything on this machine (a device that never ends, a pipe that
// never answers): a "#" whose directive spells "inc" (across blanks and line joins) is
// turned into a blank.
std::string withoutIncludes(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '#') {
            continue;
        }
        std::string word;
        for (size_t j = i + 1; j < text.size() && word.size() < 3; j++) {
            const char c = text[j];
            if (c == '\\' || c == '\r' || c == '\n' || c == ' ' || c == '\t') {
                continue;
            }
            word += c;
        }
        if (word == "inc") {
            text[i] = ' ';
        }
    }
    return text;
}

}  // namespace

// The resident memory measured is one input's, not the largest of every input before it
// held in the allocator's caches: freed memory goes back to the system within 100 ms, and
// the quarantine of freed blocks (still long enough to catch a use after free) is smaller.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=64:allocator_release_to_os_interval_ms=100";
}

// A document keeps every token its macros make, and macros that multiply each other reach
// any number from a few hundred bytes: only the tokenizer's bound on all expansions together
// keeps one input's tree well under a GiB, sanitizers included. This target runs below limits
// of its own that hold only with that bound, placed first so that limits given on the command
// line win.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static char rssLimit[] = "-rss_limit_mb=1536";
    static char mallocLimit[] = "-malloc_limit_mb=128";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, {rssLimit, mallocLimit});
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static void* ref = [] {
        void* made = nullptr;
        check(!aIO_GetLibRef(&made, nullptr));
        return made;
    }();
    std::string text = withoutIncludes(data, size);
    aStream stream = nullptr;
    check(!aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr));
    aXML xml = nullptr;
    check(!aXML_Create(ref, stream, onError, nullptr, &xml, nullptr));

    Walk walk{ref, xml, {}, 0, 0, 0, false};
    const aXMLHandlers handlers{onStart, onData, onEnd, onErrorText, &walk};
    check(!aXML_Traverse(ref, xml, &handlers, nullptr));
    check(walk.open == 0);
    check(xml->handlers.error == nullptr);

    // Paths of the names seen, one to three parts long, from the root.
    for (size_t i = 0; i < walk.names.size(); i++) {
        std::string path = walk.names[i];
        for (size_t parts = 0; parts < 3; parts++) {
            unsigned tokens = 0;
            aErr code = aErrUnknown;
            aXMLNode_FindKey(ref, xml->root, path.c_str(), countToken, &tokens, &code);
            check(code == aErrNone || code == aErrNotFound);
            check(code == aErrNone || tokens == 0);
            path += "/" + walk.names[(i * 7 + parts + 1) % walk.names.size()];
        }
    }

    // Every attribute of every element, read back by name.
    aXMLNode* node = xml->root->firstChild;
    while (node != nullptr) {
        if (node->attributes != nullptr) {
            struct Probe {
                void* ref;
                aXMLNode* node;
            } probe{ref, node};
            node->attributes->traverse(
                [](const char* key, const char* value, void* user) {
                    auto* p = static_cast<Probe*>(user);
                    const char* found = nullptr;
                    check(!aXMLNode_GetAttribute(p->ref, p->node, key, &found, nullptr));
                    check(found != nullptr && std::strcmp(found, value) == 0);
                    return true;
                },
                &probe);
        }
        const char* none = "x";
        aErr code = aErrUnknown;
        aXMLNode_GetAttribute(ref, node, "no attribute has this name", &none, &code);
        check(code == aErrNotFound && none == nullptr);
        if (node->firstChild != nullptr) {
            node = node->firstChild;
            continue;
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
        }
        node = node != nullptr ? node->next : nullptr;
    }
    check(!aXML_Destroy(ref, xml, nullptr));
    return 0;
}
