#include "aXML.h"

#include <cstring>
#include <new>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aTokenizerInternal.h"
#include "acpException.h"
#include "acpHashInternal.h"
#include "acpStringInternal.h"

namespace {

constexpr size_t kNodesPerChunk = 32;
constexpr const char* kSourceName = "XML Data";

constexpr const char* kExpectedEqual = "expected \"=\" equal token";
constexpr const char* kExpectedString = "attribute string expected";
constexpr const char* kDuplicate = "attribute already specified";

bool sIsSpecial(const aToken* token, char c)
{
    return token != nullptr && token->kind == aTOKEN_SPECIAL && token->v.special == c;
}

bool sIsJoiner(const aToken* token)
{
    return token->kind == aTOKEN_SPECIAL &&
           (token->v.special == '-' || token->v.special == '.' || token->v.special == ':');
}

}  // namespace

// The tree's storage: chunks linked through their first 16 bytes (so what follows stays
// 16-byte aligned), the newest first; the free part of the current one runs from next to end.
// The tree only ever grows until the record goes, so nothing is handed back one by one.
struct aXMLStorage {
    char* chunks;
    char* next;
    char* end;
};

namespace {

constexpr size_t kChunkLink = 16;
constexpr size_t kStorageChunk = 64 * 1024;

// size bytes, 16-byte aligned, of the record's storage; null when no memory is left.
void* sStore(aXMLStorage* storage, size_t size)
{
    if (size > SIZE_MAX - kChunkLink - 15) {
        return nullptr;
    }
    size = (size + 15) & ~static_cast<size_t>(15);
    if (size <= static_cast<size_t>(storage->end - storage->next)) {
        void* block = storage->next;
        storage->next += size;
        return block;
    }
    // A large block gets a chunk of its own, so the free part of the current one stays in use.
    const bool own = size > kStorageChunk / 4;
    char* chunk = static_cast<char*>(aMemInternal_Alloc(own ? kChunkLink + size : kStorageChunk));
    if (chunk == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<char**>(chunk) = storage->chunks;
    storage->chunks = chunk;
    char* block = chunk + kChunkLink;
    if (!own) {
        storage->next = block + size;
        storage->end = chunk + kStorageChunk;
    }
    return block;
}

void sFreeStorage(aXMLStorage* storage)
{
    char* chunk = storage->chunks;
    while (chunk != nullptr) {
        char* next = *reinterpret_cast<char**>(chunk);
        aMemInternal_Free(chunk);
        chunk = next;
    }
    aMemInternal_Free(storage);
}

// Copies length characters of text and a NUL to at, and makes a string over the copy at place.
void sLendText(void* place, char* at, const char* text, size_t length)
{
    std::memcpy(at, text, length);
    at[length] = '\0';
    acpStringInternal::lend(place, at, length);
}

// A node from the pool named by length characters of name; null when memory runs out.
aXMLNode* sNewNode(aXMLRecord* xml, const char* name, size_t length)
{
    char* text = static_cast<char*>(sStore(xml->storage, length + 1));
    void* item = nullptr;
    if (text == nullptr || aMemPool_Alloc(xml->ref, xml->nodePool, &item, nullptr)) {
        return nullptr;
    }
    // Built member by member: a node's name lives in the record's storage, so the node never
    // runs a constructor or destructor of its own.
    std::memset(item, 0, sizeof(aXMLNode));
    auto* node = static_cast<aXMLNode*>(item);
    sLendText(&node->name, text, name, length);
    node->xml = xml;
    return node;
}

// An attribute node holding copies of key and value, all in one block of the storage; null
// when memory runs out.
acpHashNode* sNewAttribute(aXMLRecord* xml, const acpString& key, const char* value)
{
    const size_t keyLength = key.length();
    const size_t valueLength = std::strlen(value);
    if (keyLength > SIZE_MAX / 4 || valueLength > SIZE_MAX / 4) {
        return nullptr;
    }
    void* block = sStore(xml->storage, sizeof(acpHashNode) + keyLength + valueLength + 2);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0, sizeof(acpHashNode));
    auto* node = static_cast<acpHashNode*>(block);
    char* texts = static_cast<char*>(block) + sizeof(acpHashNode);
    sLendText(&node->key, texts, key.text(), keyLength);
    sLendText(&node->value, texts + keyLength + 1, value, valueLength);
    return node;
}

// The table's nodes and texts stay in the storage; only the table's own slot goes back.
void sDropHash(aXMLRecord* xml, acpHash* hash)
{
    if (hash != nullptr) {
        aMemPool_Free(xml->ref, xml->hashPool, hash, nullptr);
    }
}

// Releases what the text tokens of the tree below and including top hold of their own,
// children before their parent, without recursion along either children or siblings: a
// document may be a chain of 100,000 siblings. The nodes, text lists, attribute tables and
// tokens stay in their pools and storage, which go whole right after.
aErr sFreeTree(aXMLNode* top)
{
    aErr result = aErrNone;
    aXMLNode* node = top;
    while (node != nullptr) {
        while (node->firstChild != nullptr) {
            node = node->firstChild;
        }
        aXMLNode* parent = node->parent;
        aXMLNode* next = node->next;
        const bool last = node == top;
        if (parent != nullptr) {
            parent->firstChild = next;
        }
        const aErr code = node->text != nullptr ? aTokenList_Empty(node->text) : aErrNone;
        if (result == aErrNone) {
            result = code;
        }
        if (last) {
            break;
        }
        node = next != nullptr ? next : parent;
    }
    return result;
}

// The position of a problem: the token's, or that of the last token read when the input
// ended first.
struct Position {
    uint32_t line = 0;
    uint32_t column = 0;
    const char* file = kSourceName;
};

class Parser {
public:
    explicit Parser(aXMLRecord* xml) : m_xml(xml), m_ref(xml->ref) {}
    ~Parser()
    {
        // Whatever an exception left in flight goes back to the tokenizer.
        release(m_pending);
        release(m_startToken);
        sDropHash(m_xml, m_attributes);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Parses the whole document into the root: aErrEOF when the input ended at the top level,
    // 0 when a problem ended the parse early, any other code when the tokenizer failed.
    aErr run();

private:
    // The next token into *token, or null at the end (result aErrNone then too).
    aErr next(aToken** token);
    aErr giveBack(aToken* token);
    void release(aToken*& token);
    Position where(const aToken* token) const;
    void report(uint32_t code, uint32_t severity, const Position& at, const char* detail) const;
    aErr appendText(aXMLNode* element, aToken* token);
    // Reads a name (identifiers joined by "-", "." or ":" without blanks) into name; its first
    // token goes to *first. Without a name, *first stays null and the token is given back.
    aErr readName(acpString& name, aToken** first);
    aErr skipInstruction(bool* ok);
    // Reads an end tag after its "</"; the element's content ends whatever it holds.
    aErr endTag(aXMLNode* element);
    // A tag whose name is missing: reported at the token that stands there, which is given
    // back for the caller to read.
    aErr missingName();
    // Reads a start tag after its "<"; *made is the new element, null for a problem.
    aErr startTag(aXMLNode* parent, uint32_t ltFlags, bool* empty, aXMLNode** made);
    aErr attributeError(const aToken* at, const char* detail);

    aXMLRecord* m_xml;
    void* m_ref;
    // Where the last token read stood (kind, line, column and source only), for problems
    // found at the end of the input.
    aToken m_last{};
    // Tokens and tables held while a tag is read, released by the destructor if an exception
    // interrupts the parse.
    aToken* m_pending = nullptr;
    aToken* m_startToken = nullptr;
    acpHash* m_attributes = nullptr;
    // Names are built here, in buffers that only grow, rather than in a new string per tag.
    acpString m_tagName;
    acpString m_attributeName;
    acpString m_endName;
};

aErr Parser::next(aToken** token)
{
    *token = nullptr;
    aErr code = aErrNone;
    if (aTokenizer_Next(m_ref, m_xml->tokenizer, token, &code)) {
        *token = nullptr;
        return code == aErrEOF ? aErrNone : code;
    }
    m_last.kind = (*token)->kind;
    m_last.line = (*token)->line;
    m_last.column = (*token)->column;
    m_last.frame = (*token)->frame;
    return aErrNone;
}

aErr Parser::giveBack(aToken* token)
{
    aErr code = aErrNone;
    if (token != nullptr) {
        aTokenizer_PushBack(m_ref, m_xml->tokenizer, token, &code);
    }
    return code;
}

void Parser::release(aToken*& token)
{
    if (token != nullptr) {
        aTokenizer_Dispose(m_ref, m_xml->tokenizer, token, nullptr);
        token = nullptr;
    }
}

Position Parser::where(const aToken* token) const
{
    if (token == nullptr) {
        token = &m_last;
    }
    Position at;
    aTokenInfo info;
    if (!aToken_GetInfo(m_ref, token, &info, nullptr)) {
        at.line = info.line;
        at.column = info.column;
        at.file = info.sourceName;
    }
    return at;
}

void Parser::report(uint32_t code, uint32_t severity, const Position& at, const char* detail) const
{
    if (m_xml->errProc != nullptr) {
        const char* texts[2] = {at.file, detail != nullptr ? detail : ""};
        m_xml->errProc(code, at.line, at.column, severity, texts, m_xml->errContext);
    }
}

aErr Parser::appendText(aXMLNode* element, aToken* token)
{
    if (element->text == nullptr) {
        void* block = nullptr;
        aErr code = aErrNone;
        if (aMemPool_Alloc(m_ref, m_xml->textPool, &block, &code)) {
            aTokenizer_Dispose(m_ref, m_xml->tokenizer, token, nullptr);
            return code;
        }
        // A list of the tokenizer's pool like one aTokenList_Create makes, but from the
        // record's own pool: a document has an empty list for every element with text.
        auto* list = static_cast<aTokenList*>(block);
        list->ref = m_xml->tokenizer->ref;
        list->first = nullptr;
        list->last = nullptr;
        list->pool = m_xml->tokenizer->tokenPool;
        list->next = nullptr;
        element->text = list;
        // The first text token of an element never counts a blank before it.
        token->flags &= ~aTOKEN_FLAG_BLANKBEFORE;
    } else {
        // Text resuming after a child keeps the blank that stood before the child's "<",
        // so joining the tokens back gives the words their spacing.
        token->flags |= element->flags & aTOKEN_FLAG_BLANKBEFORE;
    }
    element->flags = 0;
    if ((token->kind == aTOKEN_STRING && token->stringBuffer != nullptr) || token->kind == aTOKEN_DOCUMENTATION) {
        m_xml->textTokensOwningStorage++;
    }
    return aTokenList_Add(element->text, token);
}

aErr Parser::readName(acpString& name, aToken** first)
{
    *first = nullptr;
    aToken* token = nullptr;
    aErr code = next(&token);
    if (code != aErrNone) {
        return code;
    }
    if (token == nullptr || token->kind != aTOKEN_IDENTIFIER) {
        return giveBack(token);
    }
    m_pending = token;
    name = token->v.identifier;
    m_pending = nullptr;
    *first = token;
    for (;;) {
        aToken* joiner = nullptr;
        code = next(&joiner);
        if (code != aErrNone || joiner == nullptr) {
            return code;
        }
        if (!sIsJoiner(joiner) || (joiner->flags & aTOKEN_FLAG_BLANKBEFORE) != 0) {
            return giveBack(joiner);
        }
        aToken* part = nullptr;
        m_pending = joiner;
        code = next(&part);
        m_pending = nullptr;
        if (code != aErrNone) {
            release(joiner);
            return code;
        }
        if (part == nullptr || part->kind != aTOKEN_IDENTIFIER ||
            (part->flags & aTOKEN_FLAG_BLANKBEFORE) != 0) {
            // The name ends before the joiner, which is then the tag's problem.
            code = giveBack(part);
            const aErr back = giveBack(joiner);
            return code != aErrNone ? code : back;
        }
        m_pending = part;
        aToken* held = joiner;
        try {
            name += joiner->v.special;
            name += part->v.identifier;
        } catch (acpException&) {
            release(held);
            throw;
        }
        release(held);
        release(m_pending);
    }
}

aErr Parser::skipInstruction(bool* ok)
{
    *ok = false;
    for (;;) {
        aToken* token = nullptr;
        aErr code = next(&token);
        if (code != aErrNone) {
            return code;
        }
        if (token == nullptr) {
            // Input that ends inside an instruction would otherwise pass unnoticed.
            report(aXML_ERR_MALFORMED, 1, where(nullptr), nullptr);
            return aErrNone;
        }
        const bool question = sIsSpecial(token, '?');
        release(token);
        if (!question) {
            continue;
        }
        code = next(&token);
        if (code != aErrNone) {
            return code;
        }
        if (sIsSpecial(token, '>')) {
            release(token);
            *ok = true;
            return aErrNone;
        }
        report(aXML_ERR_MALFORMED, 1, where(token), nullptr);
        return giveBack(token);
    }
}

aErr Parser::missingName()
{
    aToken* token = nullptr;
    const aErr code = next(&token);
    if (code != aErrNone) {
        return code;
    }
    report(aXML_ERR_STRUCTURE, 1, where(token), nullptr);
    return giveBack(token);
}

aErr Parser::endTag(aXMLNode* element)
{
    acpString& name = m_endName;
    aToken* first = nullptr;
    aErr code = readName(name, &first);
    if (code != aErrNone) {
        return code;
    }
    if (first == nullptr) {
        return missingName();
    }
    // The root has no tag of its own: no end tag fits it.
    const bool fits = element->startToken != nullptr && std::strcmp(name.text(), element->name.text()) == 0;
    if (!fits) {
        report(aXML_ERR_STRUCTURE, 1, where(first), nullptr);
    }
    release(first);
    aToken* token = nullptr;
    code = next(&token);
    if (code != aErrNone) {
        return code;
    }
    if (sIsSpecial(token, '>')) {
        release(token);
        return aErrNone;
    }
    if (fits) {
        report(aXML_ERR_MALFORMED, 1, where(token), nullptr);
    }
    return giveBack(token);
}

aErr Parser::attributeError(const aToken* at, const char* detail)
{
    // Without an error procedure nobody learns of the problem, and the tag simply ends its
    // attribute list here; with one, the count stops the parse.
    if (m_xml->errProc != nullptr) {
        report(aXML_ERR_ATTRIBUTE, 2, where(at), detail);
        m_xml->attributeErrors++;
    }
    return aErrNone;
}

aErr Parser::startTag(aXMLNode* parent, uint32_t ltFlags, bool* empty, aXMLNode** made)
{
    *made = nullptr;
    *empty = false;
    acpString& name = m_tagName;
    aErr code = readName(name, &m_startToken);
    if (code != aErrNone) {
        return code;
    }
    if (m_startToken == nullptr) {
        return missingName();
    }

    // Attributes: name "=" string, for as long as a name follows.
    for (;;) {
        acpString& attribute = m_attributeName;
        aToken* attributeName = nullptr;
        code = readName(attribute, &attributeName);
        if (code != aErrNone) {
            return code;
        }
        if (attributeName == nullptr) {
            break;
        }
        m_pending = attributeName;
        aToken* token = nullptr;
        code = next(&token);
        if (code != aErrNone) {
            return code;
        }
        if (!sIsSpecial(token, '=')) {
            code = attributeError(token != nullptr ? token : attributeName, kExpectedEqual);
            release(m_pending);
            if (code == aErrNone) {
                code = giveBack(token);
            }
            if (code != aErrNone) {
                return code;
            }
            break;
        }
        release(token);
        code = next(&token);
        if (code != aErrNone) {
            return code;
        }
        if (token == nullptr || token->kind != aTOKEN_STRING) {
            code = attributeError(token != nullptr ? token : attributeName, kExpectedString);
            release(m_pending);
            if (code == aErrNone) {
                code = giveBack(token);
            }
            if (code != aErrNone) {
                return code;
            }
            break;
        }
        aToken* value = token;
        if (m_attributes == nullptr) {
            void* block = nullptr;
            if (aMemPool_Alloc(m_ref, m_xml->hashPool, &block, &code)) {
                release(value);
                return code;
            }
            m_attributes = new (block) acpHash();
        }
        acpHashNode* pair = sNewAttribute(m_xml, attribute, aTokenInternal_String(value));
        release(value);
        if (pair == nullptr) {
            return aErrMemory;
        }
        // A duplicate's node stays unused in the storage until the record goes.
        if (acpHashInternal_Insert(m_attributes, pair) != nullptr) {
            code = attributeError(m_pending, kDuplicate);
            release(m_pending);
            if (code != aErrNone) {
                return code;
            }
            break;
        }
        release(m_pending);
    }

    aToken* token = nullptr;
    code = next(&token);
    if (code != aErrNone) {
        return code;
    }
    if (sIsSpecial(token, '/')) {
        *empty = true;
        release(token);
        code = next(&token);
        if (code != aErrNone) {
            return code;
        }
    }
    if (!sIsSpecial(token, '>')) {
        report(aXML_ERR_MALFORMED, 1, where(token), nullptr);
        sDropHash(m_xml, m_attributes);
        m_attributes = nullptr;
        release(m_startToken);
        return giveBack(token);
    }
    release(token);

    aXMLNode* node = sNewNode(m_xml, name.text(), name.length());
    if (node == nullptr) {
        return aErrMemory;
    }
    parent->flags = ltFlags;
    node->startToken = m_startToken;
    m_startToken = nullptr;
    node->attributes = m_attributes;
    m_attributes = nullptr;
    node->parent = parent;
    if (parent->lastChild == nullptr) {
        parent->firstChild = node;
    } else {
        parent->lastChild->next = node;
    }
    parent->lastChild = node;
    *made = node;
    return aErrNone;
}

aErr Parser::run()
{
    aXMLNode* const root = m_xml->root;
    aXMLNode* element = root;
    unsigned depth = 0;
    // A problem reported inside an element ends that element's content; at the top level
    // it ends the parse.
    auto endContent = [&]() {
        if (element == root) {
            return false;
        }
        element = element->parent;
        depth--;
        return true;
    };
    for (;;) {
        if (m_xml->attributeErrors != 0) {
            return aErrNone;
        }
        aToken* token = nullptr;
        aErr code = next(&token);
        if (code != aErrNone) {
            return code;
        }
        if (token == nullptr) {
            if (element == root) {
                return aErrEOF;
            }
            report(aXML_ERR_STRUCTURE, 1, where(element->startToken), nullptr);
            endContent();
            continue;
        }
        if (!sIsSpecial(token, '<')) {
            code = appendText(element, token);
            if (code != aErrNone) {
                return code;
            }
            continue;
        }
        const uint32_t ltFlags = token->flags;
        release(token);
        element->flags = 0;
        code = next(&token);
        if (code != aErrNone) {
            return code;
        }
        bool ok = false;
        if (sIsSpecial(token, '?')) {
            release(token);
            code = skipInstruction(&ok);
            if (code != aErrNone) {
                return code;
            }
            if (!ok && !endContent()) {
                return aErrNone;
            }
            continue;
        }
        if (sIsSpecial(token, '/')) {
            release(token);
            code = endTag(element);
            if (code != aErrNone) {
                return code;
            }
            if (!endContent()) {
                return aErrNone;
            }
            continue;
        }
        code = giveBack(token);
        if (code != aErrNone) {
            return code;
        }
        bool empty = false;
        aXMLNode* made = nullptr;
        if (depth >= aXML_MAXDEPTH) {
            // Checked before the tag is read so the report points at its name.
            aToken* first = nullptr;
            code = readName(m_endName, &first);
            if (code != aErrNone) {
                return code;
            }
            report(aXML_ERR_STRUCTURE, 1, where(first), nullptr);
            release(first);
            return aErrNone;
        }
        code = startTag(element, ltFlags, &empty, &made);
        if (code != aErrNone) {
            return code;
        }
        if (made == nullptr) {
            if (!endContent()) {
                return aErrNone;
            }
            continue;
        }
        if (!empty) {
            element = made;
            depth++;
        }
    }
}

bool sLiveRecord(const aXMLRecord* xml)
{
    return xml != nullptr && xml->check == aXML_CHECK;
}

bool sLiveNode(const aXMLNode* node)
{
    return node != nullptr && sLiveRecord(node->xml);
}

// Walks the tree below the root with the given handlers, in document order, without
// recursion.
aErr sWalk(aXMLRecord* xml, const aXMLHandlers& handlers)
{
    aXMLNode* const root = xml->root;
    aXMLNode* node = root->firstChild;
    while (node != nullptr) {
        if (handlers.start != nullptr) {
            const aErr code = handlers.start(node, node->name.text(), handlers.userRef, xml);
            if (code != aErrNone) {
                return code;
            }
        }
        if (node->firstChild != nullptr) {
            node = node->firstChild;
            continue;
        }
        for (;;) {
            if (handlers.data != nullptr && node->text != nullptr) {
                for (aToken* token = node->text->first; token != nullptr; token = token->next) {
                    handlers.data(node, node->name.text(), token, handlers.userRef);
                }
            }
            if (handlers.end != nullptr) {
                const aErr code = handlers.end(node, node->parent, node->name.text(), handlers.userRef);
                if (code != aErrNone) {
                    return code;
                }
            }
            if (node->next != nullptr) {
                node = node->next;
                break;
            }
            node = node->parent;
            if (node == root) {
                return aErrNone;
            }
        }
    }
    return aErrNone;
}

// Releases what Create made, in the order Destroy does; the record goes last.
aErr sDestroy(aXMLRecord* xml)
{
    // Only text tokens can hold storage of their own; everything else of the tree goes with
    // the pools and the storage.
    if (xml->root != nullptr && xml->textTokensOwningStorage != 0) {
        const aErr code = sFreeTree(xml->root);
        if (code != aErrNone) {
            return code;
        }
        xml->root = nullptr;
    }
    aErr result = aErrNone;
    if (xml->tokenizer != nullptr) {
        aTokenizer_Destroy(xml->ref, xml->tokenizer, &result);
    } else if (xml->stream != nullptr) {
        aStream_Destroy(xml->ref, xml->stream, &result);
    }
    if (xml->nodePool != nullptr) {
        aMemPool_Destroy(xml->ref, xml->nodePool, nullptr);
    }
    if (xml->hashPool != nullptr) {
        aMemPool_Destroy(xml->ref, xml->hashPool, nullptr);
    }
    if (xml->textPool != nullptr) {
        aMemPool_Destroy(xml->ref, xml->textPool, nullptr);
    }
    if (xml->storage != nullptr) {
        sFreeStorage(xml->storage);
    }
    xml->check = 0;
    aMemInternal_Free(xml);
    return result;
}

}  // namespace

bool aXML_Create(void* ref, aStream stream, aTokenizerErrProc errProc, void* errContext, aXML* xml, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr || xml == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    auto* made = static_cast<aXMLRecord*>(aMemInternal_Alloc(sizeof(aXMLRecord)));
    if (made == nullptr) {
        aStream_Destroy(ref, stream, nullptr);
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(static_cast<void*>(made), 0, sizeof(aXMLRecord));
    made->ref = ref;
    made->stream = stream;
    made->errProc = errProc;
    made->errContext = errContext;
    made->check = aXML_CHECK;
    made->storage = static_cast<aXMLStorage*>(aMemInternal_Alloc(sizeof(aXMLStorage)));
    if (made->storage == nullptr) {
        aStream_Destroy(ref, stream, nullptr);
        aMemInternal_Free(made);
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(made->storage, 0, sizeof(aXMLStorage));

    aErr code = aErrNone;
    if (aMemPool_Create(ref, sizeof(aXMLNode), kNodesPerChunk, &made->nodePool, &code) ||
        aMemPool_Create(ref, sizeof(acpHash), kNodesPerChunk, &made->hashPool, &code) ||
        aMemPool_Create(ref, sizeof(aTokenList), kNodesPerChunk, &made->textPool, &code)) {
        sDestroy(made);
        return aIOInternal_Report(err, code);
    }
    // From here on the tokenizer owns the stream, also when it fails.
    if (aTokenizer_Create(ref, stream, kSourceName, aFileAreaUser, errProc, errContext, &made->tokenizer, &code)) {
        made->stream = nullptr;
        made->tokenizer = nullptr;
        sDestroy(made);
        return aIOInternal_Report(err, code);
    }
    made->root = sNewNode(made, "root", 4);
    if (made->root == nullptr) {
        sDestroy(made);
        return aIOInternal_Report(err, aErrMemory);
    }
    try {
        Parser parser(made);
        code = parser.run();
    } catch (acpException& e) {
        code = e.code;
    }
    if (code != aErrNone && code != aErrEOF) {
        sDestroy(made);
        return aIOInternal_Report(err, code);
    }
    *xml = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aXML_Destroy(void* ref, aXML xml, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !sLiveRecord(xml)) {
        return aIOInternal_Report(err, aErrParam);
    }
    return aIOInternal_Report(err, sDestroy(xml));
}

bool aXML_Traverse(void* ref, aXML xml, const aXMLHandlers* handlers, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !sLiveRecord(xml) || handlers == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // A handler may walk the tree again with handlers of its own: the outer walk gets its
    // handlers (and its error handler for aXMLNode_ReportError) back when that walk ends.
    const aXMLHandlers outer = xml->handlers;
    const aXMLHandlers mine = *handlers;
    xml->handlers = mine;
    const aErr code = sWalk(xml, mine);
    xml->handlers = outer;
    return aIOInternal_Report(err, code);
}

bool aXMLNode_FindKey(void* ref, aXMLNode* node, const char* path, aXMLDataProc data, void* userRef, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !sLiveNode(node) || path == nullptr || data == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    auto named = [](const aXMLNode* child, const char* part, size_t length) {
        return child->name.length() == length && std::memcmp(child->name.text(), part, length) == 0;
    };
    aXMLNode* reached = node;
    const char* part = path;
    for (;;) {
        const char* slash = std::strchr(part, '/');
        if (slash == nullptr) {
            break;
        }
        const size_t length = static_cast<size_t>(slash - part);
        aXMLNode* child = reached->firstChild;
        while (child != nullptr && !named(child, part, length)) {
            child = child->next;
        }
        if (child == nullptr) {
            // Handing out the text of elements found below the wrong place would be worse
            // than handing out nothing.
            return aIOInternal_Report(err, aErrNotFound);
        }
        reached = child;
        part = slash + 1;
    }
    const size_t length = std::strlen(part);
    for (aXMLNode* child = reached->firstChild; child != nullptr; child = child->next) {
        if (!named(child, part, length) || child->text == nullptr) {
            continue;
        }
        for (aToken* token = child->text->first; token != nullptr; token = token->next) {
            data(child, child->name.text(), token, userRef);
        }
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aXMLNode_GetAttribute(void* ref, aXMLNode* node, const char* name, const char** value, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !sLiveNode(node) || name == nullptr || value == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    *value = nullptr;
    const char* found = node->attributes != nullptr ? node->attributes->find(name) : nullptr;
    if (found == nullptr) {
        return aIOInternal_Report(err, aErrNotFound);
    }
    *value = found;
    return aIOInternal_Report(err, aErrNone);
}

bool aXMLNode_ReportError(void* ref, aXMLNode* node, const char* message, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !sLiveNode(node) || message == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    const aXMLHandlers& handlers = node->xml->handlers;
    if (handlers.error == nullptr) {
        return aIOInternal_Report(err, aErrNone);
    }
    // The root (and so an end handler's parent at the top level) has no name token: its
    // problems belong to the document as a whole.
    const char* file = kSourceName;
    int line = 0;
    int column = 0;
    aTokenInfo info;
    if (node->startToken != nullptr && !aToken_GetInfo(ref, node->startToken, &info, nullptr)) {
        file = info.sourceName;
        line = static_cast<int>(info.line);
        column = static_cast<int>(info.column);
    }
    aErr code = aErrNone;
    try {
        acpString text;
        text.format("ERROR in file %s on line %d, column %d: %s", file, line, column, message);
        code = handlers.error(text.text(), handlers.userRef);
    } catch (acpException& e) {
        code = e.code;
    }
    return aIOInternal_Report(err, code);
}
