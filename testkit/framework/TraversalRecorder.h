// Handlers for aXML_Traverse that record every call in order ("start a", "data a integer 5
// flags 1", "end a parent root", "error <message>"), and at chosen calls stop the walk, call
// aXMLNode_ReportError on the node or its parent, or start a walk of their own.
#ifndef TESTKIT_FW_TRAVERSALRECORDER_H
#define TESTKIT_FW_TRAVERSALRECORDER_H

#include <functional>
#include <string>
#include <vector>

#include "aXML.h"

namespace testkit::fw {

class TraversalRecorder {
public:
    enum Call { kStart, kData, kEnd };
    enum Target { kNode, kParent };

    explicit TraversalRecorder(void* ref) : m_ref(ref) {}
    TraversalRecorder(const TraversalRecorder&) = delete;
    TraversalRecorder& operator=(const TraversalRecorder&) = delete;

    // All four handlers, with this recorder as the user reference; any can be left out.
    aXMLHandlers handlers(bool start = true, bool data = true, bool end = true, bool error = true);

    // At the start or end call of the element named name, answer code (non-zero ends the walk).
    TraversalRecorder& stopAt(Call call, const std::string& name, aErr code);
    // At that call (the first data call of the element for kData) report message on the node
    // or its parent; the result is recorded as "report <name> -> <code>".
    TraversalRecorder& reportAt(Call call, const std::string& name, Target target, const std::string& message);
    // At that call run work (say, a walk of another recorder).
    TraversalRecorder& runAt(Call call, const std::string& name, std::function<void(aXMLNode*)> work);
    // What the error handler answers.
    TraversalRecorder& errorAnswer(aErr code)
    {
        m_errorAnswer = code;
        return *this;
    }

    const std::vector<std::string>& events() const { return m_events; }
    // The messages the error handler received.
    std::vector<std::string> errors() const;
    void clear() { m_events.clear(); }

    // "integer 5", "float 2.5", "identifier abc", "special &", "string text", then " flags N".
    static std::string describe(const aToken* token);

private:
    struct Action {
        Call call;
        std::string name;
        enum { kStop, kReport, kRun } what;
        aErr code;
        Target target;
        std::string message;
        std::function<void(aXMLNode*)> work;
    };

    static aErr sStart(aXMLNode* node, const char* name, void* userRef, aXML xml);
    static aErr sData(aXMLNode* node, const char* name, aToken* token, void* userRef);
    static aErr sEnd(aXMLNode* node, aXMLNode* parent, const char* name, void* userRef);
    static aErr sError(const char* message, void* userRef);
    // Runs the actions for this call; the stop code, if any.
    aErr act(Call call, const char* name, aXMLNode* node, aXMLNode* parent);

    void* m_ref;
    std::vector<Action> m_actions;
    std::vector<std::string> m_events;
    aErr m_errorAnswer = aErrNone;
    aXMLNode* m_lastDataNode = nullptr;
};

}  // namespace testkit::fw

#endif
