// Small XML documents in the reader's dialect, for tests, the benchmark and the fuzz seeds.
//
// The well-formed ones are real documents as hosts write them: a declaration, ASCII names
// (joined by "-", "." or ":"), double-quoted attributes, text of words, numbers and
// punctuation, and the five predefined entities in text. They stay inside what both the
// reader and an ordinary XML parser read alike: no comments, CDATA, DOCTYPE, single-quoted
// attributes, "#", "//", "/*", backslash, apostrophe or grave accent; no raw '"' or '>' in
// text (their entities instead); numbers without leading zeros, exponents or second dots; no
// entities, tabs or line breaks inside attribute values.
//
// The malformed ones are those documents broken in one place, each with the reports the reader
// gives for it (code, line, column, severity, detail), and every one of them is rejected by an
// ordinary XML parser too.
#ifndef TESTKIT_FW_XMLCORPUS_H
#define TESTKIT_FW_XMLCORPUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace testkit::fw {

struct XmlDocument {
    const char* name;
    std::string text;
};

struct XmlReport {
    uint32_t code;
    uint32_t line;
    uint32_t column;
    uint32_t severity;
    const char* detail;  // "" for none
};

struct MalformedXmlDocument {
    const char* name;
    std::string text;
    std::vector<XmlReport> reports;  // in order
    // Names of the elements read before the problem, in document order, each prefixed by one
    // space per level of nesting (" a", "  b").
    std::vector<std::string> elements;
};

const std::vector<XmlDocument>& wellFormedXmlDocuments();
const std::vector<MalformedXmlDocument>& malformedXmlDocuments();

// A generated document of about `bytes` bytes in the dialect: records of a device inventory,
// each with attributes, nested elements and text. Indented over many lines, or all on one
// line when minified.
std::string generatedXmlDocument(size_t bytes, bool minified);

}  // namespace testkit::fw

#endif
