// Walking a read document: handler order, stopping, errors reported at an element's position
// (also the root's, and inside included files), and walks started from inside a walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AreaTree.h"
#include "ErrName.h"
#include "ErrorRecorder.h"
#include "LibRef.h"
#include "TraversalRecorder.h"
#include "aStreamMemory.h"
#include "aXML.h"

namespace {

using testkit::fw::AreaTree;
using testkit::fw::ErrorRecorder;
using testkit::fw::LibRef;
using testkit::fw::TraversalRecorder;
using Events = std::vector<std::string>;

struct Doc {
    Doc(void* ref, std::string text) : ref(ref), text(std::move(text))
    {
        aStream stream = nullptr;
        // Members are declared in the order the constructor needs: text is moved in and errors
        // constructed before the body hands both to the reader. The stream points into this->text,
        // not the moved-from parameter, so text has to live as long as xml. If either call fails,
        // the test is marked failed but keeps running.
        if (aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(this->text.data()), this->text.size(),
                                 &stream, nullptr) ||
            aXML_Create(ref, stream, errors.proc(), errors.context(), &xml, nullptr)) {
            ADD_FAILURE() << "the document could not be read";
        }
    }
    // Destroys only a document that was actually made, and expects the destroy call to report no
    // failure.
    ~Doc()
    {
        if (xml != nullptr) {
            EXPECT_FALSE(aXML_Destroy(ref, xml, nullptr));
        }
    }
    // A copy would destroy the same xml a second time, so copying is ruled out.
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    aErr traverse(const aXMLHandlers& handlers)
    {
        // Starting from aErrUnknown means a call that never writes the code cannot pass for
        // success; the check below also ties the boolean result to the code, in both directions.
        aErr code = aErrUnknown;
        const bool failed = aXML_Traverse(ref, xml, &handlers, &code);
        EXPECT_EQ(failed, code != aErrNone);
        return code;
    }
    aErr traverse(TraversalRecorder& recorder) { return traverse(recorder.handlers()); }

    void* ref;
    std::string text;
    ErrorRecorder errors;
    aXML xml = nullptr;
};

constexpr const char* kDocument =
    "<?xml version=\"1.0\"?>\n"
    "<a k=\"v\" n=\"2\">x <b>1.5</b> y <c/>\n"
    "z</a>\n";

TEST(aXMLTraverse, VisitsElementsInDocumentOrderWithTheirTextAfterTheirChildren)
{
    LibRef ref;
    Doc doc(ref, kDocument);
    TraversalRecorder recorder(ref);
    // Each element's text is delivered after all its children's events, just before its end, and
    // the end handler is given the parent's name.
    EXPECT_EQ(doc.traverse(recorder), aErrNone);
    const Events expected = {
        "start a",
        "start b",
        "data b float 1.5 flags 0",
        "end b parent a",
        "start c",
        "end c parent a",
        // y and z keep their blanks; the first text token never has one.
        "data a identifier x flags 0",
        "data a identifier y flags 1",
        "data a identifier z flags 1",
        "end a parent root",
    };
    EXPECT_EQ(recorder.events(), expected);
    // A well-formed document gives the reader's own error procedure nothing to report.
    EXPECT_EQ(doc.errors.reports(), std::vector<ErrorRecorder::Report>{});
    // The handlers are gone again once the walk is over.
    EXPECT_EQ(doc.xml->handlers.start, nullptr);
    EXPECT_EQ(doc.xml->handlers.error, nullptr);
}

TEST(aXMLTraverse, CommentsAndDirectivesAreTheTokenizersAndTextAfterAChildKeepsTheBlankBeforeIt)
{
    LibRef ref;
    struct Case {
        const char* text;
        Events events;
    };
    // In the second case the macro turns LIMIT into the integer 250, and #ifdef drops the unset
    // branch along with its <b/>, so b never appears.
    const Case cases[] = {
        {"<a>x /* gone\n still gone */ y // gone\n z</a>",
         {"start a", "data a identifier x flags 0", "data a identifier y flags 1", "data a identifier z flags 1",
          "end a parent root"}},
        {"<a>\n#define LIMIT 250\nLIMIT\n#ifdef UNSET\n<b/>\n#endif\n</a>",
         {"start a", "data a integer 250 flags 0", "end a parent root"}},
        // A blank before the child's "<" counts for the text after the child...
        {"<a>x <b/>y</a>",
         {"start a", "start b", "end b parent a", "data a identifier x flags 0", "data a identifier y flags 1",
          "end a parent root"}},
        // ...and only for the first token after it; without one the words run together.
        {"<a>x<b/>y z<c/>w</a>",
         {"start a", "start b", "end b parent a", "start c", "end c parent a", "data a identifier x flags 0",
          "data a identifier y flags 0", "data a identifier z flags 1", "data a identifier w flags 0",
          "end a parent root"}},
        // The blank is the latest child's: an end tag's "<" does not count.
        {"<a>x <b>q </b>y</a>",
         {"start a", "start b", "data b identifier q flags 0", "end b parent a", "data a identifier x flags 0",
          "data a identifier y flags 1", "end a parent root"}},
    };
    // Each case gets a fresh document and recorder; SCOPED_TRACE names the text in any failure
    // message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Doc doc(ref, c.text);
        TraversalRecorder recorder(ref);
        EXPECT_EQ(doc.traverse(recorder), aErrNone);
        EXPECT_EQ(recorder.events(), c.events);
    }
}

TEST(aXMLTraverse, ANonZeroStartOrEndEndsTheWalkWithThatResult)
{
    LibRef ref;
    // One document serves every case: each walk starts over from the root, and nothing from a
    // stopped walk carries into the next.
    Doc doc(ref, kDocument);
    struct Case {
        TraversalRecorder::Call call;
        const char* name;
        Events events;
    };
    // Stopping at "end b" still shows b's data first, so data comes before end even when the walk
    // is cut short.
    const Case cases[] = {
        {TraversalRecorder::kStart, "a", {"start a"}},
        {TraversalRecorder::kStart, "b", {"start a", "start b"}},
        {TraversalRecorder::kEnd, "b", {"start a", "start b", "data b float 1.5 flags 0", "end b parent a"}},
        {TraversalRecorder::kStart, "c",
         {"start a", "start b", "data b float 1.5 flags 0", "end b parent a", "start c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call == TraversalRecorder::kStart ? "start " : "end ") + c.name);
        TraversalRecorder recorder(ref);
        recorder.stopAt(c.call, c.name, aErrCancel);
        EXPECT_EQ(doc.traverse(recorder), aErrCancel);
        EXPECT_EQ(recorder.events(), c.events);
        // A walk cut short by a handler still clears the handlers it installed.
        EXPECT_EQ(doc.xml->handlers.start, nullptr);
    }
}

TEST(aXMLTraverse, LeftOutHandlersAreSkippedAndBadArgumentsRefused)
{
    LibRef ref;
    Doc doc(ref, kDocument);
    struct Case {
        bool start, data, end;
        Events events;
    };
    const Case cases[] = {
        {true, false, false, {"start a", "start b", "start c"}},
        {false, false, true, {"end b parent a", "end c parent a", "end a parent root"}},
        {false, true, false,
         {"data b float 1.5 flags 0", "data a identifier x flags 0", "data a identifier y flags 1",
          "data a identifier z flags 1"}},
        {false, false, false, {}},
    };
    for (const Case& c : cases) {
        TraversalRecorder recorder(ref);
        EXPECT_EQ(doc.traverse(recorder.handlers(c.start, c.data, c.end)), aErrNone);
        EXPECT_EQ(recorder.events(), c.events);
    }
    aErr code = aErrUnknown;
    EXPECT_TRUE(aXML_Traverse(ref, doc.xml, nullptr, &code));
    EXPECT_EQ(code, aErrParam);
    TraversalRecorder recorder(ref);
    const aXMLHandlers handlers = recorder.handlers();
    EXPECT_TRUE(aXML_Traverse(nullptr, doc.xml, &handlers, &code));
    EXPECT_EQ(code, aErrParam);
    // Clearing the check word makes the document fail its validity check; it is restored before
    // the destructor needs it.
    doc.xml->check = 0;
    EXPECT_TRUE(aXML_Traverse(ref, doc.xml, &handlers, &code));
    EXPECT_EQ(code, aErrParam);
    doc.xml->check = aXML_CHECK;
    // None of the refused calls reached a handler.
    EXPECT_EQ(recorder.events(), Events{});
}

TEST(aXMLTraverse, ReportErrorGivesTheElementsPositionAndTheRootsAsTheDocuments)
{
    LibRef ref;
    Doc doc(ref, kDocument);
    TraversalRecorder recorder(ref);
    recorder.reportAt(TraversalRecorder::kStart, "a", TraversalRecorder::kNode, "bad a")
        .reportAt(TraversalRecorder::kStart, "a", TraversalRecorder::kParent, "bad document")
        .reportAt(TraversalRecorder::kData, "b", TraversalRecorder::kNode, "bad number")
        .reportAt(TraversalRecorder::kEnd, "c", TraversalRecorder::kNode, "bad c")
        .reportAt(TraversalRecorder::kEnd, "a", TraversalRecorder::kParent, "after all")
        .errorAnswer(aErrRange);
    // Reports reach the error handler without ending the walk, even though the handler answers
    // aErrRange.
    EXPECT_EQ(doc.traverse(recorder), aErrNone);
    EXPECT_EQ(recorder.errors(), (Events{
                                     "ERROR in file XML Data on line 2, column 2: bad a",
                                     "ERROR in file XML Data on line 0, column 0: bad document",
                                     "ERROR in file XML Data on line 2, column 19: bad number",
                                     "ERROR in file XML Data on line 2, column 32: bad c",
                                     "ERROR in file XML Data on line 0, column 0: after all",
                                 }));
    // The error handler's answer is the report's result.
    const std::string range = "-> " + std::to_string(aErrRange);
    for (const std::string& event : recorder.events()) {
        // Only events that begin with "report" carry the "-> code" result of the report call.
        if (event.rfind("report", 0) == 0) {
            EXPECT_NE(event.find(range), std::string::npos) << event;
        }
    }
}

TEST(aXMLTraverse, ReportErrorDoesNothingOutsideAWalkOrWithoutAnErrorHandler)
{
    LibRef ref;
    Doc doc(ref, kDocument);
    // The root's first child is element a of kDocument.
    aXMLNode* a = doc.xml->root->firstChild;
    aErr code = aErrUnknown;
    // Outside a walk there is no handler to call, so the report is accepted and nothing happens.
    EXPECT_FALSE(aXMLNode_ReportError(ref, a, "outside", &code));
    EXPECT_EQ(code, aErrNone);

    TraversalRecorder recorder(ref);
    recorder.reportAt(TraversalRecorder::kStart, "a", TraversalRecorder::kNode, "unheard").errorAnswer(aErrRange);
    // The fourth flag leaves out the error handler; the report still succeeds and returns 0.
    EXPECT_EQ(doc.traverse(recorder.handlers(true, true, true, false)), aErrNone);
    EXPECT_EQ(recorder.errors(), Events{});
    // Event 0 is "start a"; the report made in that same handler follows at index 1.
    EXPECT_EQ(recorder.events().at(1), "report a -> 0");

    struct Case {
        void* ref;
        aXMLNode* node;
        const char* message;
    };
    // Each case nulls one argument in turn: ref, node, then message.
    const Case bad[] = {{nullptr, a, "m"}, {ref, nullptr, "m"}, {ref, a, nullptr}};
    for (const Case& c : bad) {
        EXPECT_TRUE(aXMLNode_ReportError(c.ref, c.node, c.message, &code));
        EXPECT_EQ(code, aErrParam);
    }
    // Restored the same way as in the traverse test, so the destructor can still destroy the
    // document.
    doc.xml->check = 0;
    EXPECT_TRUE(aXMLNode_ReportError(ref, a, "m", &code));
    EXPECT_EQ(code, aErrParam);
    doc.xml->check = aXML_CHECK;
}

// A walk started from a handler uses its own handlers, and the outer walk's come back when it
// ends: a report made afterwards still reaches the outer error handler.
TEST(aXMLTraverse, AWalkStartedFromAHandlerGivesTheOuterHandlersBack)
{
    LibRef ref;
    Doc doc(ref, kDocument);
    TraversalRecorder outer(ref);
    TraversalRecorder inner(ref);
    inner.reportAt(TraversalRecorder::kStart, "c", TraversalRecorder::kNode, "inner c");
    outer
        .runAt(TraversalRecorder::kStart, "b",
               [&](aXMLNode*) {
                   // The inner walk gets start and error handlers only and starts from the
                   // document's root, so it sees a, b and c again while the outer walk is still
                   // inside b's start. Passing nullptr as the code is accepted.
                   const aXMLHandlers handlers = inner.handlers(true, false, false, true);
                   EXPECT_FALSE(aXML_Traverse(ref, doc.xml, &handlers, nullptr));
               })
        .reportAt(TraversalRecorder::kEnd, "b", TraversalRecorder::kNode, "outer b");
    EXPECT_EQ(doc.traverse(outer), aErrNone);
    EXPECT_EQ(inner.events(), (Events{"start a", "start b", "start c",
                                      "error ERROR in file XML Data on line 2, column 32: inner c",
                                      "report c -> 0"}));
    // The report at b's end comes after the inner walk has returned, and it reaches the outer
    // error handler: the outer handlers were put back.
    EXPECT_EQ(outer.errors(), Events{"ERROR in file XML Data on line 2, column 19: outer b"});
    // The outer walk went on where it was.
    EXPECT_EQ(outer.events().back(), "end a parent root");
    // Once the outer walk ends, no handlers are left installed.
    EXPECT_EQ(doc.xml->handlers.error, nullptr);
}

// Text read from an included file carries that file's name and lines.
TEST(aXMLTraverse, ElementsFromAnIncludedFileReportTheirOwnFileAndLine)
{
    LibRef ref;
    AreaTree tree;
    // The #include below reads part.xml's text from what tree holds, as the reports naming that
    // file show.
    tree.write(0, "part.xml", "<p>from the part</p>\n<q/>\n");
    Doc doc(ref, "<r>\n#include \"part.xml\"\n<s/>\n</r>\n");
    TraversalRecorder recorder(ref);
    for (const char* name : {"p", "q", "s"}) {
        recorder.reportAt(TraversalRecorder::kStart, name, TraversalRecorder::kNode, name);
    }
    EXPECT_EQ(doc.traverse(recorder), aErrNone);
    // Lines are counted within each file: q is on the second line of part.xml, and s on the third
    // line of the main text, where the include line is counted as one line.
    EXPECT_EQ(recorder.errors(), (Events{"ERROR in file part.xml on line 1, column 2: p",
                                         "ERROR in file part.xml on line 2, column 2: q",
                                         "ERROR in file XML Data on line 3, column 2: s"}));
    // The include is resolved without any report from the reader.
    EXPECT_EQ(doc.errors.reports(), std::vector<ErrorRecorder::Report>{});
}

}  // namespace
