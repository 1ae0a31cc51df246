// The XML reader: real documents read alike by the reader and libxml2, malformed ones reported
// with their codes and positions, attributes, look-ups, hostile input (deep nesting, long
// sibling chains, failing streams, failing allocations).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ErrName.h"
#include "ErrorRecorder.h"
#include "FailAllocations.h"
#include "LibRef.h"
#include "LibXmlChecker.h"
#include "ScriptedFwStream.h"
#include "TraversalRecorder.h"
#include "XmlCorpus.h"
#include "aStreamMemory.h"
#include "aXML.h"

namespace {

using testkit::fw::ErrorRecorder;
using testkit::fw::FailAllocations;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;
using testkit::fw::XmlElementEntry;

// A document read from a memory stream, destroyed at the end of the test.
struct Doc {
    Doc(void* ref, std::string text, ErrorRecorder* errors) : ref(ref), text(std::move(text))
    {
        aStream stream = nullptr;
        if (aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(this->text.data()), this->text.size(),
                                 &stream, nullptr)) {
            ADD_FAILURE() << "aStream_CreateMemory failed";
            return;
        }
        aXML_Create(ref, stream, errors != nullptr ? errors->proc() : nullptr,
                    errors != nullptr ? errors->context() : nullptr, &xml, &code);
    }
    ~Doc()
    {
        if (xml != nullptr) {
            EXPECT_FALSE(aXML_Destroy(ref, xml, nullptr));
        }
    }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    aXMLNode* root() const { return xml->root; }
    // The first element of that name, depth first.
    aXMLNode* find(const char* name) const
    {
        aXMLNode* node = root()->firstChild;
        while (node != nullptr) {
            if (std::strcmp(node->name.text(), name) == 0) {
                return node;
            }
            if (node->firstChild != nullptr) {
                node = node->firstChild;
                continue;
            }
            while (node != nullptr && node->next == nullptr) {
                node = node->parent;
            }
            node = node != nullptr ? node->next : nullptr;
        }
        return nullptr;
    }
    std::vector<std::string> names() const { return testkit::fw::listXmlNames(ref, xml); }

    void* ref;
    std::string text;
    aXML xml = nullptr;
    aErr code = aErrUnknown;
};

ErrorRecorder::Report report(uint32_t code, uint32_t line, uint32_t column, uint32_t severity, const char* detail)
{
    return ErrorRecorder::Report{code, line, column, severity, "XML Data", detail};
}

std::vector<ErrorRecorder::Report> reports(const std::vector<testkit::fw::XmlReport>& expected)
{
    std::vector<ErrorRecorder::Report> out;
    for (const auto& r : expected) {
        out.push_back(report(r.code, r.line, r.column, r.severity, r.detail));
    }
    return out;
}

// Runs work on a thread with a 64 KiB stack, where a walk that recursed along a long chain of
// siblings overflows for certain.
void onSmallStack(const std::function<void()>& work)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(aXML, RealDocumentsGiveLibXmlsTreeElementByElement)
{
    LibRef ref;
    std::vector<testkit::fw::XmlDocument> documents = testkit::fw::wellFormedXmlDocuments();
    documents.push_back({"generated", testkit::fw::generatedXmlDocument(8 * 1024, false)});
    documents.push_back({"generated, minified", testkit::fw::generatedXmlDocument(8 * 1024, true)});
    for (const auto& document : documents) {
        SCOPED_TRACE(document.name);
        std::vector<XmlElementEntry> expected;
        std::string error;
        ASSERT_TRUE(testkit::fw::listWithLibXml(document.text, expected, error)) << error;
        ErrorRecorder errors;
        Doc doc(ref, document.text, &errors);
        ASSERT_EQ(doc.code, aErrNone);
        EXPECT_EQ(errors.reports(), std::vector<ErrorRecorder::Report>{});
        EXPECT_EQ(testkit::fw::listXmlTree(ref, doc.xml), expected);
    }
}

TEST(aXML, MalformedDocumentsAreReportedWithCodeAndPositionAndKeepWhatCameBefore)
{
    LibRef ref;
    for (const auto& document : testkit::fw::malformedXmlDocuments()) {
        SCOPED_TRACE(document.name);
        std::vector<XmlElementEntry> ignored;
        std::string error;
        EXPECT_FALSE(testkit::fw::listWithLibXml(document.text, ignored, error));
        ErrorRecorder errors;
        Doc doc(ref, document.text, &errors);
        ASSERT_EQ(doc.code, aErrNone);
        EXPECT_EQ(errors.reports(), reports(document.reports));
        EXPECT_EQ(doc.names(), document.elements);
        // Without an error procedure the reader builds the same tree, silently.
        Doc quiet(ref, document.text, nullptr);
        ASSERT_EQ(quiet.code, aErrNone);
        if (document.reports.empty() || document.reports.front().code != aXML_ERR_ATTRIBUTE) {
            EXPECT_EQ(quiet.names(), document.elements);
        }
    }
}

// A name is identifiers joined by "-", "." or ":" with no blank on either side; anything else
// ends the name before the joiner, which the tag then cannot take (an ordinary XML parser
// would read "a-1" as one name: this dialect's names are the tokenizer's identifiers).
// The tokenizer reads a line whole before the reader sees its first token: whatever the
// tokenizer finds wrong further along the line is reported before the reader's problems with
// tokens ahead of it.
TEST(aXML, TheTokenizersReportsOnALineComeBeforeTheReadersOnes)
{
    LibRef ref;
    struct Case {
        const char* text;
        std::vector<ErrorRecorder::Report> reports;
    };
    const Case cases[] = {
        {"<r></x> \"a\\qb\"", {report(10, 1, 9, 2, "q"), report(0, 1, 6, 1, "")}},
        {"<r></x> #bogus", {report(11, 1, 9, 2, "bogus"), report(0, 1, 6, 1, "")}},
        {"<r></x> /* open", {report(1, 1, 1, 1, ""), report(0, 1, 6, 1, "")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ErrorRecorder errors;
        Doc doc(ref, c.text, &errors);
        ASSERT_EQ(doc.code, aErrNone);
        EXPECT_EQ(errors.reports(), c.reports) << errors.text();
    }
}

TEST(aXML, NamesJoinIdentifiersOnlyWithoutBlanks)
{
    LibRef ref;
    struct Case {
        const char* text;
        std::vector<ErrorRecorder::Report> reports;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"<a.b:c-d_1 x-y.z=\"1\"/>", {}, {" a.b:c-d_1"}},
        {"<a-1/>", {report(50, 1, 3, 1, "")}, {}},
        {"<a -b/>", {report(50, 1, 4, 1, "")}, {}},
        {"<a- b/>", {report(50, 1, 3, 1, "")}, {}},
        {"<a:/>", {report(50, 1, 3, 1, "")}, {}},
        {"<r><a x-=\"1\"/><b/></r>", {report(51, 1, 8, 2, "expected \"=\" equal token"), report(50, 1, 8, 1, "")},
         {" r"}},
        {"<r>\n  <a-1>x</a-1>\n</r>", {report(50, 2, 5, 1, ""), report(0, 2, 11, 1, "")}, {" r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ErrorRecorder errors;
        Doc doc(ref, c.text, &errors);
        ASSERT_EQ(doc.code, aErrNone);
        EXPECT_EQ(errors.reports(), c.reports);
        EXPECT_EQ(doc.names(), c.names);
    }
    const char* value = nullptr;
    Doc doc(ref, "<a.b:c-d_1 x-y.z=\"1\"/>", nullptr);
    EXPECT_FALSE(aXMLNode_GetAttribute(ref, doc.root()->firstChild, "x-y.z", &value, nullptr));
    EXPECT_STREQ(value, "1");
}

TEST(aXML, AttributesAreReadByNameAndRefusedForBadArguments)
{
    LibRef ref;
    ErrorRecorder errors;
    Doc doc(ref,
            "<?xml version=\"1.0\"?>\n"
            "<device name=\"bench\" model=\"PS-3005\">on line 2</device>\n",
            &errors);
    ASSERT_EQ(doc.code, aErrNone);
    aXMLNode* device = doc.root()->firstChild;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->next, nullptr);
    struct Case {
        aXMLNode* node;
        const char* name;
        aErr code;
        const char* value;
    };
    const Case cases[] = {
        {device, "name", aErrNone, "bench"},
        {device, "model", aErrNone, "PS-3005"},
        {device, "serial", aErrNotFound, nullptr},
        {doc.root(), "name", aErrNotFound, nullptr},  // an element without attributes
        {nullptr, "name", aErrParam, nullptr},
        {device, nullptr, aErrParam, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        const char* value = "stale";
        aErr code = aErrUnknown;
        EXPECT_EQ(aXMLNode_GetAttribute(ref, c.node, c.name, &value, &code), c.code != aErrNone);
        EXPECT_EQ(code, c.code);
        if (c.code != aErrParam) {
            EXPECT_STREQ(value, c.value);
        }
    }
    aErr code = aErrUnknown;
    EXPECT_TRUE(aXMLNode_GetAttribute(ref, device, "name", nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    const char* value = nullptr;
    EXPECT_TRUE(aXMLNode_GetAttribute(nullptr, device, "name", &value, &code));
    EXPECT_EQ(code, aErrParam);
    // A node whose record lost its check word is refused.
    doc.xml->check = 0;
    EXPECT_TRUE(aXMLNode_GetAttribute(ref, device, "name", &value, &code));
    EXPECT_EQ(code, aErrParam);
    doc.xml->check = aXML_CHECK;
}

TEST(aXML, AHundredThousandAttributesInOrderAreReadQuickly)
{
    // Each attribute is looked up (duplicates are refused) and added: with the names in
    // order, each went to the end of one long chain, and this element took over a minute.
    constexpr int kAttributes = 100000;
    std::string text = "<e";
    char attribute[32];
    for (int i = 0; i < kAttributes; i++) {
        std::snprintf(attribute, sizeof attribute, " a%06d=\"%d\"", i, i);
        text += attribute;
    }
    text += " a000500=\"again\"/>\n";
    LibRef ref;
    ErrorRecorder errors;
    const auto start = std::chrono::steady_clock::now();
    Doc doc(ref, text, &errors);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(doc.code, aErrNone);
    aXMLNode* element = doc.root()->firstChild;
    ASSERT_NE(element, nullptr);
    // The repeated name is the one problem; everything before it is kept.
    EXPECT_EQ(errors.reports().size(), 1u);
    char name[16];
    for (int i = 0; i < kAttributes; i += 997) {
        std::snprintf(name, sizeof name, "a%06d", i);
        const char* value = nullptr;
        EXPECT_FALSE(aXMLNode_GetAttribute(ref, element, name, &value, nullptr)) << name;
        EXPECT_STREQ(value, std::to_string(i).c_str());
    }
    // A small part of a second here; the bound leaves room for a loaded machine and sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(aXML, NamesAndValuesOfEverySizeKeepTheirTextsBesideEachOther)
{
    // The tree keeps its names and attribute texts packed together, large ones on their own:
    // each must read back whole, and none may run into its neighbours.
    const size_t sizes[] = {0, 1, 31, 32, 4000, 16369, 16385, 65536, 200000};
    std::string text = "<list>\n";
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        std::string name = "e" + std::to_string(i);
        // A joined name grows with the value, up to one of about 20,000 characters.
        for (size_t part = 0; part < sizes[i] / 10000; part++) {
            name += "-p" + std::to_string(part);
        }
        std::string value(sizes[i], static_cast<char>('a' + i));
        text += "<" + name + " first=\"" + value + "\" second=\"" + std::to_string(i) + "\"/>\n";
        names.push_back(name);
        values.push_back(value);
    }
    text += "</list>\n";
    LibRef ref;
    ErrorRecorder errors;
    Doc doc(ref, text, &errors);
    ASSERT_EQ(doc.code, aErrNone);
    EXPECT_EQ(errors.reports(), std::vector<ErrorRecorder::Report>{});
    ASSERT_NE(doc.root()->firstChild, nullptr);
    EXPECT_STREQ(doc.root()->name.text(), "root");
    aXMLNode* element = doc.root()->firstChild->firstChild;
    for (size_t i = 0; i < names.size(); i++, element = element->next) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->name.text(), names[i]);
        EXPECT_EQ(element->name.length(), names[i].size());
        const char* value = nullptr;
        EXPECT_FALSE(aXMLNode_GetAttribute(ref, element, "first", &value, nullptr));
        EXPECT_EQ(std::string(value != nullptr ? value : "(none)"), values[i]);
        EXPECT_FALSE(aXMLNode_GetAttribute(ref, element, "second", &value, nullptr));
        EXPECT_STREQ(value, std::to_string(i).c_str());
    }
    EXPECT_EQ(element, nullptr);
}

TEST(aXML, AnEmptyTagHasNoChildrenAndNoText)
{
    LibRef ref;
    Doc doc(ref, "<list><item/>after</list>", nullptr);
    ASSERT_EQ(doc.code, aErrNone);
    aXMLNode* item = doc.find("item");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->firstChild, nullptr);
    EXPECT_EQ(item->text, nullptr);
    EXPECT_EQ(item->attributes, nullptr);
    EXPECT_NE(doc.find("list")->text, nullptr);
}

// Attribute errors: with an error procedure each is reported and ends the parse once the
// tag is complete; without one the attribute list just ends there and parsing goes on.
TEST(aXML, AttributeErrorsEndTheParseOnlyWhenReported)
{
    LibRef ref;
    struct Case {
        const char* text;
        ErrorRecorder::Report reported;
        std::vector<std::string> reportedTree;
        std::vector<std::string> quietTree;
        const char* kept;  // the value of x on a, when kept
    };
    const Case cases[] = {
        {"<r><a x/><b/></r>", report(51, 1, 8, 2, "expected \"=\" equal token"), {" r", "  a"}, {" r", "  a", "  b"},
         nullptr},
        {"<r><a x=/><b/></r>", report(51, 1, 9, 2, "attribute string expected"), {" r", "  a"},
         {" r", "  a", "  b"}, nullptr},
        {"<r><a x=\"1\" x=\"2\"/><b/></r>", report(51, 1, 13, 2, "attribute already specified"), {" r", "  a"},
         {" r", "  a", "  b"}, "1"},
        {"<r><a x=\"1\" y/><b/></r>", report(51, 1, 14, 2, "expected \"=\" equal token"), {" r", "  a"},
         {" r", "  a", "  b"}, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ErrorRecorder errors;
        Doc reported(ref, c.text, &errors);
        ASSERT_EQ(reported.code, aErrNone);
        EXPECT_EQ(errors.reports(), std::vector<ErrorRecorder::Report>{c.reported});
        EXPECT_EQ(reported.names(), c.reportedTree);
        EXPECT_EQ(reported.xml->attributeErrors, 1u);

        Doc quiet(ref, c.text, nullptr);
        ASSERT_EQ(quiet.code, aErrNone);
        EXPECT_EQ(quiet.names(), c.quietTree);
        EXPECT_EQ(quiet.xml->attributeErrors, 0u);
        for (const Doc* doc : {&reported, &quiet}) {
            const char* value = nullptr;
            aErr code = aErrUnknown;
            aXMLNode_GetAttribute(ref, doc->find("a"), "x", &value, &code);
            if (c.kept != nullptr) {
                EXPECT_EQ(code, aErrNone);
                EXPECT_STREQ(value, c.kept);
            } else {
                EXPECT_EQ(code, aErrNotFound);
            }
        }
    }
}

std::string nested(unsigned depth, const char* after)
{
    std::string text;
    for (unsigned i = 0; i < depth; i++) {
        text += "<e>";
    }
    for (unsigned i = 0; i < depth; i++) {
        text += "</e>";
    }
    return "<top>" + text + "</top>" + after;
}

TEST(aXML, NestingDeeperThan256ElementsEndsTheWholeParse)
{
    LibRef ref;
    // top and 255 e: 256 levels, all read.
    {
        ErrorRecorder errors;
        Doc doc(ref, nested(255, ""), &errors);
        ASSERT_EQ(doc.code, aErrNone);
        EXPECT_EQ(errors.reports(), std::vector<ErrorRecorder::Report>{});
        EXPECT_EQ(doc.names().size(), 256u);
    }
    // One level more: reported at the 257th name (after "<top>" and 255 times "<e>"), and
    // nothing after it is read, neither its content nor the rest of the document.
    for (bool withProc : {true, false}) {
        SCOPED_TRACE(withProc ? "with an error procedure" : "without");
        ErrorRecorder errors;
        Doc doc(ref, nested(256, "<next/>"), withProc ? &errors : nullptr);
        ASSERT_EQ(doc.code, aErrNone);
        if (withProc) {
            EXPECT_EQ(errors.reports(), std::vector<ErrorRecorder::Report>{report(0, 1, 5 + 255 * 3 + 2, 1, "")});
        }
        const std::vector<std::string> names = doc.names();
        EXPECT_EQ(names.size(), 256u);
        EXPECT_EQ(doc.root()->firstChild->next, nullptr);
    }
}

TEST(aXML, ALongSiblingChainIsReadWalkedLookedUpAndFreedWithoutRecursion)
{
    LibRef ref;
    constexpr unsigned kSiblings = 100000;
    std::string text = "<list>";
    for (unsigned i = 0; i < kSiblings; i++) {
        text += "<item>" + std::to_string(i) + "</item>";
    }
    text += "</list>";
    onSmallStack([&] {
        aStream stream = nullptr;
        ASSERT_FALSE(aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream,
                                          nullptr));
        aXML xml = nullptr;
        ASSERT_FALSE(aXML_Create(ref, stream, nullptr, nullptr, &xml, nullptr));
        struct Count {
            unsigned starts = 0;
            unsigned ends = 0;
            unsigned data = 0;
            uint32_t sum = 0;
        } count;
        const aXMLHandlers handlers{
            [](aXMLNode*, const char*, void* user, aXML) {
                static_cast<Count*>(user)->starts++;
                return aErrNone;
            },
            [](aXMLNode*, const char*, aToken* token, void* user) {
                static_cast<Count*>(user)->data++;
                static_cast<Count*>(user)->sum += token->v.integer;
                return aErrNone;
            },
            [](aXMLNode*, aXMLNode*, const char*, void* user) {
                static_cast<Count*>(user)->ends++;
                return aErrNone;
            },
            nullptr, &count};
        EXPECT_FALSE(aXML_Traverse(ref, xml, &handlers, nullptr));
        EXPECT_EQ(count.starts, kSiblings + 1);
        EXPECT_EQ(count.ends, kSiblings + 1);
        EXPECT_EQ(count.data, kSiblings);
        count = Count{};
        EXPECT_FALSE(aXMLNode_FindKey(ref, xml->root, "list/item", handlers.data, &count, nullptr));
        EXPECT_EQ(count.data, kSiblings);
        EXPECT_EQ(count.sum, static_cast<uint32_t>(uint64_t{kSiblings} * (kSiblings - 1) / 2));
        EXPECT_FALSE(aXML_Destroy(ref, xml, nullptr));
    });
}

// Collects the text that FindKey hands out, as "element:token".
struct Found {
    std::vector<std::string> items;
    static aErr collect(aXMLNode*, const char* name, aToken* token, void* user)
    {
        static_cast<Found*>(user)->items.push_back(std::string(name) + ":" +
                                                   testkit::fw::TraversalRecorder::describe(token));
        return aErrNone;
    }
};

TEST(aXML, FindKeyHandsOutTheTextOfEveryElementAtThePath)
{
    LibRef ref;
    Doc doc(ref,
            "<cfg>"
            // Names that begin with a path's part are other names.
            "<aa><b>7</b></aa>"
            "<a><bb>8</bb><b>1</b><c>x</c><b>2 3</b></a>"
            "<a><b>9</b></a>"
            "<d><e><f>deep</f></e></d>"
            "</cfg>",
            nullptr);
    ASSERT_EQ(doc.code, aErrNone);
    aXMLNode* cfg = doc.root()->firstChild;
    struct Case {
        aXMLNode* from;
        const char* path;
        aErr code;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        // Every b of the first a; the second a is never looked at.
        {cfg, "a/b", aErrNone,
         {"b:integer 1 flags 0", "b:integer 2 flags 0", "b:integer 3 flags 1"}},
        {doc.root(), "cfg/d/e/f", aErrNone, {"f:identifier deep flags 0"}},
        {cfg, "a/none", aErrNone, {}},
        {cfg, "c", aErrNone, {}},
        // A part that is not there: nothing is handed out, not even from later parts that
        // happen to match below the node reached so far.
        {cfg, "x/b", aErrNotFound, {}},
        {cfg, "a/x/b", aErrNotFound, {}},
        {cfg, "x/a/b", aErrNotFound, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Found found;
        aErr code = aErrUnknown;
        EXPECT_EQ(aXMLNode_FindKey(ref, c.from, c.path, Found::collect, &found, &code), c.code != aErrNone);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(found.items, c.items);
    }
    Found found;
    aErr code = aErrUnknown;
    EXPECT_TRUE(aXMLNode_FindKey(ref, cfg, "a/b", nullptr, &found, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aXMLNode_FindKey(ref, cfg, nullptr, Found::collect, &found, &code));
    EXPECT_EQ(code, aErrParam);
    EXPECT_TRUE(aXMLNode_FindKey(ref, nullptr, "a", Found::collect, &found, &code));
    EXPECT_EQ(code, aErrParam);
}

TEST(aXML, CreateRefusesBadArgumentsAndOwnsTheStreamOnceTheyPass)
{
    LibRef ref;
    aXML xml = nullptr;
    aErr code = aErrUnknown;
    {
        ScriptedFwStream stream(ref);
        EXPECT_TRUE(aXML_Create(ref, nullptr, nullptr, nullptr, &xml, &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_TRUE(aXML_Create(ref, stream, nullptr, nullptr, nullptr, &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_TRUE(aXML_Create(nullptr, stream, nullptr, nullptr, &xml, &code));
        EXPECT_EQ(code, aErrParam);
        EXPECT_FALSE(stream.destroyed());
    }
    EXPECT_TRUE(aXML_Destroy(ref, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    const aXMLHandlers none{};
    EXPECT_TRUE(aXML_Traverse(ref, nullptr, &none, &code));
    EXPECT_EQ(code, aErrParam);
}

// Every allocation of a creation fails in turn: the result is aErrMemory, the stream is
// destroyed with everything else (the sanitizer build sees any leak), and once no allocation
// is left to fail the document reads whole.
TEST(aXML, EachFailingAllocationOfCreateGivesMemoryAndReleasesEverything)
{
    LibRef ref;
    const std::string text =
        "<?xml version=\"1.0\"?>\n<cfg a=\"1\" b=\"a value longer than thirty-two characters\">"
        "<x-y.z>1 2.5 word &amp;</x-y.z><e/>"
        // Text tokens with storage of their own: a long string and a documentation comment.
        "\"a string in the text longer than thirty-two characters\" /*! note on e */</cfg>";
    for (unsigned long skip = 0;; skip++) {
        SCOPED_TRACE(skip);
        ScriptedFwStream stream(ref);
        stream.bytes(text);
        aXML xml = nullptr;
        aErr code = aErrUnknown;
        bool failed = false;
        {
            FailAllocations fail(skip, 1);
            failed = aXML_Create(ref, stream, nullptr, nullptr, &xml, &code);
        }
        if (failed) {
            EXPECT_EQ(code, aErrMemory);
            EXPECT_TRUE(stream.destroyed());
            ASSERT_LT(skip, 1000u);
            continue;
        }
        EXPECT_EQ(testkit::fw::listXmlNames(ref, xml), (std::vector<std::string>{" cfg", "  x-y.z", "  e"}));
        EXPECT_FALSE(aXML_Destroy(ref, xml, nullptr));
        EXPECT_TRUE(stream.destroyed());
        break;
    }
}

// A stream that fails (or has nothing yet) ends the document there: what was read stays, the
// open elements are reported, and the creation neither fails nor waits.
TEST(aXML, AFailingStreamEndsTheDocumentWhereItFails)
{
    LibRef ref;
    for (aErr failure : {aErrIO, aErrNotReady, aErrRead}) {
        SCOPED_TRACE(testkit::fw::errName(failure));
        ScriptedFwStream stream(ref);
        stream.bytes("<a>\n<b>text</b>\n<c>more").code(failure).endWith(failure);
        ErrorRecorder errors;
        aXML xml = nullptr;
        aErr code = aErrUnknown;
        ASSERT_FALSE(aXML_Create(ref, stream, errors.proc(), errors.context(), &xml, &code));
        EXPECT_EQ(testkit::fw::listXmlNames(ref, xml), (std::vector<std::string>{" a", "  b", "  c"}));
        EXPECT_EQ(errors.reports(), (std::vector<ErrorRecorder::Report>{report(0, 3, 2, 1, ""), report(0, 1, 2, 1, "")}));
        EXPECT_LT(stream.getCalls(), 40u);
        EXPECT_FALSE(aXML_Destroy(ref, xml, nullptr));
    }
}

// What a child process made of a document: aXML_Create's result, the codes reported, the text
// tokens of its first element (and whether each was the identifier the pattern wants there)
// and the child's peak resident memory.
struct ChildRead {
    int32_t created;
    uint32_t codeCount;
    uint32_t codes[8];
    uint64_t tokens;
    uint32_t allAsWanted;
    int64_t peakKiB;
};

// Reads text in a child process, whose memory the test watches: past killAtKiB resident (or
// after 120 s) it is killed and the read fails. Text tokens must be the one-letter
// identifiers of pattern in turn.
bool readInChild(const std::string& text, const char* pattern, long killAtKiB, ChildRead* out, std::string* why)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        *why = "fork failed";
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        ChildRead r{};
        LibRef ref;
        std::string copy = text;
        aStream stream = nullptr;
        aErr code = aErrUnknown;
        struct Seen {
            ChildRead* r;
            const char* pattern;
            size_t length;
        } seen{&r, pattern, std::strlen(pattern)};
        r.allAsWanted = 1;
        aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(copy.data()), copy.size(), &stream, &code);
        aXML xml = nullptr;
        aXML_Create(
            ref, stream,
            [](uint32_t reported, uint32_t, uint32_t, uint32_t, const char* const*, void* context) {
                ChildRead* into = static_cast<ChildRead*>(context);
                if (into->codeCount < 8) {
                    into->codes[into->codeCount++] = reported;
                }
                return aErrNone;
            },
            &r, &xml, &code);
        r.created = code;
        if (code == aErrNone && xml->root->firstChild != nullptr) {
            aXMLNode_FindKey(
                ref, xml->root, xml->root->firstChild->name.text(),
                [](aXMLNode*, const char*, aToken* token, void* user) {
                    Seen* s = static_cast<Seen*>(user);
                    const char wanted = s->pattern[s->r->tokens++ % s->length];
                    if (token->kind != aTOKEN_IDENTIFIER || token->v.identifier[0] != wanted ||
                        token->v.identifier[1] != '\0') {
                        s->r->allAsWanted = 0;
                    }
                    return aErrNone;
                },
                &seen, nullptr);
            aXML_Destroy(ref, xml, nullptr);
        }
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        r.peakKiB = usage.ru_maxrss;
        const ssize_t written = write(fds[1], &r, sizeof(r));
        _exit(written == static_cast<ssize_t>(sizeof(r)) ? 0 : 1);
    }
    close(fds[1]);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        long residentKiB = 0;
        if (FILE* statm = std::fopen(("/proc/" + std::to_string(child) + "/statm").c_str(), "r")) {
            long size = 0;
            long resident = 0;
            if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2) {
                residentKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
            }
            std::fclose(statm);
        }
        if (residentKiB > killAtKiB || std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            close(fds[0]);
            *why = residentKiB > killAtKiB ? "the child passed " + std::to_string(killAtKiB) + " KiB resident"
                                           : "the child took over 120 s";
            return false;
        }
        usleep(5000);
    }
    const ssize_t got = read(fds[0], out, sizeof(*out));
    close(fds[0]);
    if (got != static_cast<ssize_t>(sizeof(*out)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "the child ended without its result";
        return false;
    }
    return true;
}

// Macros cannot make a small document take the host's memory: a document of a few hundred
// bytes whose macros multiply (8 tokens, each next level 8 uses of the one before, the top
// level used 32 times, 67 million tokens unbounded) is cut where its expansions pass 4,194,304
// tokens. The problem is reported, aXML_Create finishes with the text read before it, and the
// reader's peak memory stays far below what the whole would take. Documents within the bound
// keep every token.
TEST(aXML, MacrosCannotMakeASmallDocumentTakeTheHostsMemory)
{
    std::string levels = "#define A0 x x x x x x x x\n";
    for (int k = 1; k <= 6; ++k) {
        const std::string below = " A" + std::to_string(k - 1);
        levels += "#define A" + std::to_string(k) + below + below + below + below + below + below + below + below + "\n";
    }
    std::string multiplying = levels + "<doc>";
    for (int i = 0; i < 32; ++i) {
        multiplying += " A6";
    }
    multiplying += "</doc>\n";
    std::string large = "#define T a b c d e f g h i j\n<doc>\n";
    for (int i = 0; i < 100000; ++i) {
        large += i % 20 == 19 ? "T\n" : "T ";
    }
    large += "</doc>\n";
    struct Case {
        const char* name;
        std::string text;
        const char* pattern;
        uint64_t tokens;
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {"32 uses of a 2M-token macro", multiplying, "x", 2097152, {aTOKENIZER_ERR_EXPANSIONBOUND, aXML_ERR_STRUCTURE}},
        {"one use of a 2M-token macro", levels + "<doc>A6</doc>\n", "x", 2097152, {}},
        {"100,000 uses of a 10-token macro", large, "abcdefghij", 1000000, {}},
    };
    // 2,097,152 tokens kept and as many made for the refused use take a few hundred MiB; the
    // whole document would take over 8 GiB.
    constexpr long kPeakKiB = 1024 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRead r{};
        std::string why;
        ASSERT_TRUE(readInChild(c.text, c.pattern, 2 * kPeakKiB, &r, &why)) << why;
        EXPECT_EQ(r.created, aErrNone);
        EXPECT_EQ(std::vector<uint32_t>(r.codes, r.codes + r.codeCount), c.codes);
        EXPECT_EQ(r.tokens, c.tokens);
        EXPECT_TRUE(r.allAsWanted);
        EXPECT_LT(r.peakKiB, kPeakKiB);
    }
}

// --- the tree's storage at the size of its chunks ------------------------------------------

// Collects what aXMLNode_FindKey hands out, one description a token.
aErr collectText(aXMLNode*, const char*, aToken* token, void* userRef)
{
    static_cast<std::vector<std::string>*>(userRef)->push_back(testkit::fw::TraversalRecorder::describe(token));
    return aErrNone;
}

// A name of exactly length characters of letter: identifiers (at most 47 characters each)
// joined by '-'.
std::string joinedName(size_t length, char letter)
{
    std::string name;
    while (length - name.size() > 40) {
        name += std::string(39, letter) + "-";
    }
    return name + std::string(length - name.size(), letter);
}

// The tree keeps names and attribute texts in storage of 64 KiB chunks, a larger block in a
// chunk of its own sized to fit: names, attribute names and values and texts of a chunk's
// size, give or take two characters, each beside small ones that leave the current chunk part
// used, come back whole, and none is written past its block (which AddressSanitizer sees).
// Attribute names of 1 to 16 characters give each value's block every length the 16-byte
// rounding can meet, among them the one that leaves no byte to spare.
TEST(aXML, NamesValuesAndTextsAroundTheStorageChunkStayInTheirBlocks)
{
    constexpr size_t kChunk = 64 * 1024;
    std::vector<size_t> sizes;
    for (size_t size = kChunk - 2; size <= kChunk + 2; ++size) {
        sizes.push_back(size);
    }
    struct Element {
        std::string name;
        std::string key;
        std::string value;
        std::string text;
    };
    std::vector<Element> elements;
    for (size_t size : sizes) {
        // A name, an attribute name and a text (a string) of the size.
        elements.push_back({joinedName(size, 'n'), joinedName(size, 'k'), "v", std::string(size, 't')});
        for (size_t keyLength = 1; keyLength <= 16; ++keyLength) {
            // A value of the size, under attribute names of every length.
            elements.push_back({"e" + std::to_string(elements.size()), std::string(keyLength, 'a'),
                                std::string(size, static_cast<char>('b' + keyLength)), "x"});
        }
    }
    std::string text = "<list>\n";
    for (const Element& e : elements) {
        text += "<small s=\"1\"/><" + e.name + " " + e.key + "=\"" + e.value + "\">\"" + e.text + "\"</" + e.name + ">\n";
    }
    text += "</list>\n";
    LibRef ref;
    ErrorRecorder errors;
    Doc doc(ref, text, &errors);
    ASSERT_EQ(doc.code, aErrNone);
    EXPECT_EQ(errors.reports(), std::vector<ErrorRecorder::Report>{});
    ASSERT_NE(doc.root()->firstChild, nullptr);
    aXMLNode* element = doc.root()->firstChild->firstChild;
    for (size_t i = 0; i < elements.size(); i++) {
        const Element& e = elements[i];
        SCOPED_TRACE(testing::Message() << "element " << i << ": name " << e.name.size() << ", attribute "
                                        << e.key.size() << ", value " << e.value.size());
        ASSERT_NE(element, nullptr);
        EXPECT_STREQ(element->name.text(), "small");
        element = element->next;
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->name.length(), e.name.size());
        EXPECT_TRUE(element->name.text() == e.name);
        const char* value = nullptr;
        EXPECT_FALSE(aXMLNode_GetAttribute(ref, element, e.key.c_str(), &value, nullptr));
        EXPECT_TRUE(std::string(value != nullptr ? value : "(none)") == e.value);
        std::vector<std::string> texts;
        aXMLNode_FindKey(ref, element->parent, e.name.c_str(), collectText, &texts, nullptr);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("string " + e.text + " flags ", 0), 0u) << texts[0].substr(0, 40);
        element = element->next;
    }
    EXPECT_EQ(element, nullptr);
}

}  // namespace
