// The reference reading of a document: libxml2 lists its elements in document order with
// their nesting depth, attributes and text, and the same listing is made of the XML reader's
// tree, so a test compares the two element by element.
//
// Text is compared as the reader sees it, as tokens: libxml2's text (entities decoded) is
// written back with the five entities, cut into words, numbers and punctuation the way the
// tokenizer cuts the corpus dialect, and each piece carries whether a blank came before it,
// counting a blank before a child element for the text after that child.
#ifndef TESTKIT_FW_LIBXMLCHECKER_H
#define TESTKIT_FW_LIBXMLCHECKER_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "aXML.h"

namespace testkit::fw {

struct XmlLexeme {
    enum Kind { kInteger, kFloat, kIdentifier, kSpecial, kString, kOther };
    Kind kind;
    std::string text;  // the identifier, the character, the string; the integer in decimal
    double number;     // integers and floats
    bool blank;        // a blank (or a line break) came before it

    // Floats compare within single precision: the tokenizer adds fraction digits in float.
    bool operator==(const XmlLexeme& other) const;
};

struct XmlElementEntry {
    int depth;  // 1 for the document element
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // sorted by name
    std::vector<XmlLexeme> text;

    bool operator==(const XmlElementEntry& other) const;
};

// libxml2's reading of document. False when libxml2 rejects it; error then holds its message.
bool listWithLibXml(const std::string& document, std::vector<XmlElementEntry>& entries, std::string& error);

// The reader's tree in the same form, through aXML_Traverse (its text as the data handler
// hands it out). Element names only, indented one space per level, for malformed documents.
std::vector<XmlElementEntry> listXmlTree(void* ref, aXML xml);
std::vector<std::string> listXmlNames(void* ref, aXML xml);

// Cuts text of the corpus dialect (entities written out) into lexemes; throws
// std::invalid_argument for text outside it (a second dot, an exponent, "0x", a quote...).
std::vector<XmlLexeme> lexDialectText(const std::string& text);
XmlLexeme lexemeOf(const aToken* token);

void PrintTo(const XmlLexeme& lexeme, std::ostream* os);
void PrintTo(const XmlElementEntry& entry, std::ostream* os);

}  // namespace testkit::fw

#endif
