/*
 * Builds two element listings in one form so a test can compare them. listWithLibXml walks
 * libxml2's tree without recursion, and listXmlTree collects the reader's elements through
 * aXML_Traverse callbacks that share a Walk. On the libxml2 side, text goes through sEscape and
 * lexDialectText; on the reader side, each token goes through lexemeOf. Both give XmlLexeme
 * values, whose equality allows small float differences. lexDialectText throws for any text it
 * cannot cut, and the PrintTo overloads render both types for failure messages.
 */
#include "LibXmlChecker.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace testkit::fw {

namespace {

bool sBlank(char c)
{
    // Only space, tab, line feed and carriage return count as blanks.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool sLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool sDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string sEscape(const char* text)
{
    std::string out;
    // All five predefined entities are written back, so "a<b" becomes "a&lt;b", and the text is
    // lexed in that form.
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p; break;
        }
    }
    return out;
}

// The lexemes of one element from libxml2's children of it.
std::vector<XmlLexeme> sElementText(xmlNode* element)
{
    std::vector<XmlLexeme> lexemes;
    bool blankBeforeChild = false;  // the reader's flag word: the blank before the latest child's "<"
    bool previousEndsBlank = false;
    // Only text nodes give lexemes. Node kinds other than elements, processing instructions and
    // text are skipped and leave both flags as they were.
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE || child->type == XML_PI_NODE) {
            // Every "<" clears the word; a child element's sets it again.
            blankBeforeChild = child->type == XML_ELEMENT_NODE && previousEndsBlank;
            previousEndsBlank = false;
            continue;
        }
        if (child->type != XML_TEXT_NODE || child->content == nullptr) {
            continue;
        }
        const std::string text = sEscape(reinterpret_cast<const char*>(child->content));
        for (XmlLexeme& lexeme : lexDialectText(text)) {
            if (lexemes.empty()) {
                // The first lexeme of an element never counts as blank, whatever comes before it.
                lexeme.blank = false;
            } else {
                lexeme.blank = lexeme.blank || blankBeforeChild;
            }
            // The blank before a child affects only the first lexeme after that child.
            blankBeforeChild = false;
            lexemes.push_back(lexeme);
        }
        // An empty text counts as ending in a blank.
        previousEndsBlank = text.empty() || sBlank(text.back());
    }
    return lexemes;
}

// Shared by the three callbacks through userRef: entries holds the elements in start order, and
// open is a stack of indexes into entries.
struct Walk {
    std::vector<XmlElementEntry> entries;
    std::vector<size_t> open;  // entries of the elements being walked
};

aErr sStart(aXMLNode* node, const char* name, void* userRef, aXML)
{
    auto* walk = static_cast<Walk*>(userRef);
    // Depth is the number of open elements plus one, so the document element gets 1.
    XmlElementEntry entry{static_cast<int>(walk->open.size()) + 1, name, {}, {}};
    if (node->attributes != nullptr) {
        node->attributes->traverse(
            [](const char* key, const char* value, void* ref) {
                // Each attribute is appended in the order traverse hands it over.
                static_cast<XmlElementEntry*>(ref)->attributes.emplace_back(key, value);
                return true;
            },
            &entry);
    }
    walk->open.push_back(walk->entries.size());
    walk->entries.push_back(std::move(entry));
    return aErrNone;
}

aErr sData(aXMLNode*, const char*, aToken* token, void* userRef)
{
    auto* walk = static_cast<Walk*>(userRef);
    // Text goes to the innermost open element, so this handler relies on being called between that
    // element's start and end.
    walk->entries[walk->open.back()].text.push_back(lexemeOf(token));
    return aErrNone;
}

aErr sEnd(aXMLNode*, aXMLNode*, const char*, void* userRef)
{
    // Popping the stack makes the parent the target of any text that follows.
    static_cast<Walk*>(userRef)->open.pop_back();
    return aErrNone;
}

}  // namespace

bool XmlLexeme::operator==(const XmlLexeme& other) const
{
    // Kind and blank flag must match first; then floats compare by number and every other kind by
    // text.
    if (kind != other.kind || blank != other.blank) {
        return false;
    }
    if (kind == kFloat) {
        // The tolerance is 1e-5 scaled by other's magnitude, and never less than 1e-5: 3.14159
        // equals 3.14160 because their difference of 1e-5 is below 3.1416e-5.
        return std::fabs(number - other.number) <= 1e-5 * std::max(1.0, std::fabs(other.number));
    }
    return text == other.text;
}

bool XmlElementEntry::operator==(const XmlElementEntry& other) const
{
    return depth == other.depth && name == other.name && attributes == other.attributes && text == other.text;
}

std::vector<XmlLexeme> lexDialectText(const std::string& text)
{
    std::vector<XmlLexeme> out;
    size_t i = 0;
    bool blank = false;
    // i is captured by reference, so the message gives the position where cutting stopped.
    auto refuse = [&](const char* what) {
        throw std::invalid_argument(std::string("text outside the dialect (") + what + ") at " + std::to_string(i) +
                                    ": " + text);
    };
    while (i < text.size()) {
        const char c = text[i];
        // A run of blanks only sets the flag that the next lexeme carries.
        if (sBlank(c)) {
            blank = true;
            ++i;
            continue;
        }
        XmlLexeme lexeme{XmlLexeme::kSpecial, std::string(1, c), 0, blank};
        blank = false;
        if (sLetter(c)) {
            size_t end = i;
            while (end < text.size() && (sLetter(text[end]) || sDigit(text[end]))) {
                ++end;
            }
            // Identifiers of 1 to 47 characters are accepted; a digit or underscore may follow the
            // first letter.
            if (end - i > 47) {
                refuse("identifier of 48 characters or more");
            }
            lexeme.kind = XmlLexeme::kIdentifier;
            lexeme.text = text.substr(i, end - i);
            i = end;
        } else if (sDigit(c) || (c == '.' && i + 1 < text.size() && sDigit(text[i + 1]))) {
            size_t end = i;
            // "007" is cut into the integers 0, 0 and 7, while "0.5" and a final "0" go to the
            // loop below.
            if (c == '0' && i + 1 < text.size() && text[i + 1] != '.') {
                if (text[i + 1] == 'x' || text[i + 1] == 'b') {
                    refuse("hexadecimal or binary number");
                }
                end = i + 1;  // a leading 0 is a number of its own
            } else {
                while (end < text.size() && (sDigit(text[end]) || text[end] == '.')) {
                    ++end;
                }
            }
            const std::string number = text.substr(i, end - i);
            const size_t dots = static_cast<size_t>(std::count(number.begin(), number.end(), '.'));
            if (dots > 1) {
                refuse("a number with a second dot");
            }
            // An exponent is refused only after a float; "12e3" becomes the integer 12 followed by
            // the identifier e3.
            if (dots == 1 && end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
                refuse("an exponent");
            }
            lexeme.kind = dots == 0 ? XmlLexeme::kInteger : XmlLexeme::kFloat;
            lexeme.number = std::strtod(number.c_str(), nullptr);
            // Integer text is the value printed in decimal, the same form lexemeOf gives. Floats
            // keep no text and compare by number alone.
            lexeme.text = dots == 0 ? std::to_string(std::strtoul(number.c_str(), nullptr, 10)) : std::string();
            i = end;
        } else if (c == '"' || c == '\'' || c == '#' || c == '\\' || c == '`' ||
                   (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) ||
                   static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127) {
            refuse("a character the tokenizer treats apart");
        } else {
            // Any other character becomes a one-character special.
            ++i;
        }
        out.push_back(lexeme);
    }
    return out;
}

XmlLexeme lexemeOf(const aToken* token)
{
    // For every kind, the blank flag comes from the token's blank-before bit.
    XmlLexeme lexeme{XmlLexeme::kOther, std::string(), 0, (token->flags & aTOKEN_FLAG_BLANKBEFORE) != 0};
    switch (token->kind) {
    case aTOKEN_INTEGER:
        lexeme.kind = XmlLexeme::kInteger;
        lexeme.number = token->v.integer;
        // This is the same decimal text lexDialectText gives integers, so matching integers
        // compare equal.
        lexeme.text = std::to_string(token->v.integer);
        break;
    case aTOKEN_FLOAT:
        lexeme.kind = XmlLexeme::kFloat;
        lexeme.number = token->v.floatValue;
        break;
    case aTOKEN_IDENTIFIER:
        lexeme.kind = XmlLexeme::kIdentifier;
        lexeme.text = token->v.identifier;
        break;
    case aTOKEN_SPECIAL:
        lexeme.kind = XmlLexeme::kSpecial;
        lexeme.text = std::string(1, token->v.special);
        break;
    case aTOKEN_STRING:
        lexeme.kind = XmlLexeme::kString;
        // A null string is listed as empty.
        lexeme.text = token->v.string != nullptr ? token->v.string : "";
        break;
    default:
        // Any other kind keeps its number in the text, so a mismatch shows which kind came.
        lexeme.text = "kind " + std::to_string(token->kind);
        break;
    }
    return lexeme;
}

bool listWithLibXml(const std::string& document, std::vector<XmlElementEntry>& entries, std::string& error)
{
    entries.clear();
    error.clear();
    // The error state is reset so that a message from an earlier parse is not reported for this
    // one.
    xmlResetLastError();
    // NONET keeps libxml2 off the network, and NOERROR and NOWARNING keep it from printing; the
    // message is read back below instead.
    xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "document.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        const xmlError* last = xmlGetLastError();
        error = last != nullptr && last->message != nullptr ? last->message : "rejected";
        // Trailing blanks, such as a final line break, are trimmed from the message.
        while (!error.empty() && sBlank(error.back())) {
            error.pop_back();
        }
        return false;
    }
    // Pre-order without recursion: libxml2 accepts nesting far deeper than a test's stack.
    xmlNode* node = xmlDocGetRootElement(doc);
    int depth = 1;
    // Depth rises on each descent into children and falls on each climb, so it stays the element's
    // nesting level; text and other nodes are passed over by the same moves.
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) {
            XmlElementEntry entry{depth, reinterpret_cast<const char*>(node->name), {}, sElementText(node)};
            if (node->ns != nullptr && node->ns->prefix != nullptr) {
                // libxml2 keeps the prefix apart from the local name; it is joined back in the
                // form the document wrote it.
                entry.name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + entry.name;
            }
            for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
                std::string name = reinterpret_cast<const char*>(attribute->name);
                if (attribute->ns != nullptr && attribute->ns->prefix != nullptr) {
                    name = std::string(reinterpret_cast<const char*>(attribute->ns->prefix)) + ":" + name;
                }
                // With inLine set to 1, the value comes back with entity references replaced, as
                // one string that has to be freed.
                xmlChar* value = xmlNodeListGetString(doc, attribute->children, 1);
                entry.attributes.emplace_back(name, value != nullptr ? reinterpret_cast<const char*>(value) : "");
                xmlFree(value);
            }
            // Sorting by name, then by value, makes the order of attributes in the document
            // irrelevant.
            std::sort(entry.attributes.begin(), entry.attributes.end());
            entries.push_back(std::move(entry));
            if (node->children != nullptr) {
                node = node->children;
                ++depth;
                continue;
            }
        }
        // With no next sibling, the walk climbs until an ancestor has one; reaching the document
        // node ends the walk.
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            --depth;
            if (node == nullptr || node->type == XML_DOCUMENT_NODE) {
                node = nullptr;
            }
        }
        if (node != nullptr) {
            node = node->next;
        }
    }
    xmlFreeDoc(doc);
    return true;
}

std::vector<XmlElementEntry> listXmlTree(void* ref, aXML xml)
{
    Walk walk;
    const aXMLHandlers handlers{sStart, sData, sEnd, nullptr, &walk};
    aErr code = aErrNone;
    // A nonzero return is a failure, and code then holds the reader's error.
    if (aXML_Traverse(ref, xml, &handlers, &code)) {
        throw std::runtime_error("aXML_Traverse failed with code " + std::to_string(code));
    }
    return walk.entries;
}

std::vector<std::string> listXmlNames(void* ref, aXML xml)
{
    std::vector<std::string> names;
    for (const XmlElementEntry& entry : listXmlTree(ref, xml)) {
        // Depth 2 and the name item give "  item".
        names.push_back(std::string(static_cast<size_t>(entry.depth), ' ') + entry.name);
    }
    return names;
}

void PrintTo(const XmlLexeme& lexeme, std::ostream* os)
{
    // Indexed by Kind, so the order of these names must follow the enum's.
    static const char* const kinds[] = {"int", "float", "id", "special", "string", "other"};
    *os << (lexeme.blank ? "_" : "") << kinds[lexeme.kind] << ":";
    if (lexeme.kind == XmlLexeme::kFloat) {
        *os << lexeme.number;
    } else {
        *os << lexeme.text;
    }
}

void PrintTo(const XmlElementEntry& entry, std::ostream* os)
{
    *os << std::string(static_cast<size_t>(entry.depth), ' ') << "<" << entry.name;
    for (const auto& [name, value] : entry.attributes) {
        *os << " " << name << "=\"" << value << "\"";
    }
    *os << ">";
    for (const XmlLexeme& lexeme : entry.text) {
        *os << " ";
        PrintTo(lexeme, os);
    }
}

}  // namespace testkit::fw
