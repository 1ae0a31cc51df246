// A small XML-like document read from a stream into a tree of elements. The text goes through
// the tokenizer (aTokenizer.h), so element text arrives as tokens (numbers, identifiers,
// special characters, strings), "/*" and "//" comments vanish and "#" starts a directive.
// There are no markup comments, CDATA sections or character entities: "&amp;" is the special
// "&", the identifier amp and the special ";". Attribute values are double-quoted strings.
//
// After aXML_Create the tree is read-only: walk it with aXML_Traverse, look elements up with
// aXMLNode_FindKey, read attributes and report problems at an element's position. The names,
// attribute tables and their texts live in storage the record owns as a whole: a host that
// assigned to them, added to or deleted them would corrupt that storage. Hosts read
// the root (named "root", holding the document's top-level elements) from the record.
//
// A document's directives can read files of the host: "#include" takes any regular file it
// can name, relative to the area aUser (../aUser beside the working directory), and ".." in
// the name climbs out of it; angle brackets look in aSystem and aInclude. Read untrusted XML
// only from a working directory whose areas the host chose, holding nothing it may not see.
//
// Memory needs no such care: the tree keeps every token of the document, and macros make at
// most the larger of 4,194,304 tokens and 64 tokens per byte read (aTokenizer.h). A use past
// that is reported (aTOKENIZER_ERR_EXPANSIONBOUND) and ends the source; the tree holds what
// was read before it, and aXML_Create succeeds.
//
// The calling convention is the function layer's (aIO.h). A record is used by one thread at
// a time.
#ifndef aMORVELLAN2_AXML_H
#define aMORVELLAN2_AXML_H

#include <stdint.h>

#include "aErr.h"
#include "aMemPool.h"
#include "aMorvellan2Export.h"
#include "aStream.h"
#include "aTokenizer.h"
#include "acpHash.h"
#include "acpString.h"

// Codes the reader adds to the tokenizer's (all go to the error procedure of aXML_Create).
#define aXML_ERR_STRUCTURE 0  // severity 1: a name or end tag that does not fit, input ending
                              // inside an element, nesting deeper than aXML_MAXDEPTH
#define aXML_ERR_MALFORMED 50 // severity 1: a malformed tag or processing instruction
#define aXML_ERR_ATTRIBUTE 51 // severity 2: "expected \"=\" equal token",
                              // "attribute string expected", "attribute already specified"

// Elements nested deeper than this end the whole parse (reported, code 0): no document of this
// dialect needs more, and a hostile one cannot make the tree arbitrarily deep.
#define aXML_MAXDEPTH 256

// Check word of a live XML record.
#define aXML_CHECK 0x4444u

struct aXMLRecord;
struct aXMLStorage;
typedef aXMLRecord* aXML;
struct aXMLNode;

// An element's text tokens in document order; the library's own list, read through
// aXML_Traverse and aXMLNode_FindKey.
struct aTokenList;

// Traversal handlers. start and end end the walk with a non-zero result, which aXML_Traverse
// then returns; data's result is ignored; error's result becomes aXMLNode_ReportError's.
typedef aErr (*aXMLStartProc)(aXMLNode* node, const char* name, void* userRef, aXML xml);
typedef aErr (*aXMLDataProc)(aXMLNode* node, const char* name, aToken* token, void* userRef);
typedef aErr (*aXMLEndProc)(aXMLNode* node, aXMLNode* parent, const char* name, void* userRef);
typedef aErr (*aXMLErrorProc)(const char* message, void* userRef);

struct aXMLHandlers {
    aXMLStartProc start;
    aXMLDataProc data;
    aXMLEndProc end;
    aXMLErrorProc error;
    void* userRef;
};

struct aXMLNode {
    aXMLRecord* xml;
    acpString name;
    aToken* startToken;     // first token of the element's name; null for the root
    aTokenList* text;       // null until the element has text
    aXMLNode* parent;       // null for the root
    aXMLNode* next;         // next sibling
    aXMLNode* firstChild;
    acpHash* attributes;    // name to value text; null until the element has an attribute
    uint32_t flags;         // flags of the "<" of the element's latest child, until text uses them
    // Where a new child goes, so appending stays constant-time on long sibling chains.
    aXMLNode* lastChild;
};

struct aXMLRecord {
    void* ref;
    aMemPool* nodePool;
    aTokenizer tokenizer;
    aXMLNode* root;
    aStream stream;         // owned by the tokenizer, which destroys it with itself
    aTokenizerErrProc errProc;
    void* errContext;
    aXMLHandlers handlers;  // all null outside aXML_Traverse
    uint32_t attributeErrors;
    uint32_t check;         // aXML_CHECK while the record lives
    // Text tokens holding storage of their own (long strings, documentation records). While
    // there are none, aXML_Destroy leaves the tokens to the tokenizer's pool, which goes as a
    // whole, instead of handing back millions of them one by one.
    uint32_t textTokensOwningStorage;
    // The elements' attribute tables come from here, not one allocation each.
    aMemPool* hashPool;
    // So do the elements' text lists.
    aMemPool* textPool;
    // The element names, the attribute nodes and their texts, bump-allocated and freed as a
    // whole with the record.
    aXMLStorage* storage;
};

// Reads the whole stream. From the moment the arguments pass, the record owns stream, also
// when the creation fails. Malformed input does not fail: it is reported through errProc (may
// be null) and the tree holds what was read before the problem. A problem ends the content of
// the element it is found in (at the top level, the parse); an attribute error reported to
// errProc ends the whole parse once its tag is read, while without errProc it only ends the
// tag's attribute list. aErrParam for a bad reference, a null stream or a null out;
// aErrMemory.
aMV2_API bool aXML_Create(void* ref, aStream stream, aTokenizerErrProc errProc, void* errContext, aXML* xml,
                          aErr* err);
// Frees the tree, the tokenizer with the stream, and the record.
aMV2_API bool aXML_Destroy(void* ref, aXML xml, aErr* err);
// Walks every element below the root in document order: start, its children, data for each
// of its text tokens, end. A handlers record of its own for each call, so a handler may start
// a walk of its own. aErrParam for a bad reference, record or a null handlers record.
aMV2_API bool aXML_Traverse(void* ref, aXML xml, const aXMLHandlers* handlers, aErr* err);
// Follows the "/"-separated path from node (every part but the last: the first child of that
// name) and hands each text token of every child named by the last part to data. aErrNotFound
// when a part before the last has no such child (then data is never called); aErrParam for a
// null node, path or data handler.
aMV2_API bool aXMLNode_FindKey(void* ref, aXMLNode* node, const char* path, aXMLDataProc data, void* userRef,
                               aErr* err);
// The value of the node's attribute name; *value is cleared first. aErrNotFound.
aMV2_API bool aXMLNode_GetAttribute(void* ref, aXMLNode* node, const char* name, const char** value,
                                    aErr* err);
// During a traversal with an error handler: "ERROR in file %s on line %d, column %d: %s" with
// the position of the node's name (the root: "XML Data", line 0, column 0) goes to the
// handler, whose result is the result. Otherwise nothing happens and the result is 0.
aMV2_API bool aXMLNode_ReportError(void* ref, aXMLNode* node, const char* message, aErr* err);

#endif
