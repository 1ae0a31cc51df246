/*
 * Serves as the XML traversal handlers: handlers() returns an aXMLHandlers with this as the user
 * reference. The start, data and end handlers log one line in m_events and then pass control to
 * act. act runs each Action registered for that call and name, in the order registered.
 */
#include "TraversalRecorder.h"

#include <cstdio>

namespace testkit::fw {

aXMLHandlers TraversalRecorder::handlers(bool start, bool data, bool end, bool error)
{
    // A handler asked for as false is left null, so the traversal runs without it.
    return aXMLHandlers{start ? sStart : nullptr, data ? sData : nullptr, end ? sEnd : nullptr,
                        error ? sError : nullptr, this};
}

TraversalRecorder& TraversalRecorder::stopAt(Call call, const std::string& name, aErr code)
{
    m_actions.push_back(Action{call, name, Action::kStop, code, kNode, {}, {}});
    return *this;
}

TraversalRecorder& TraversalRecorder::reportAt(Call call, const std::string& name, Target target,
                                               const std::string& message)
{
    m_actions.push_back(Action{call, name, Action::kReport, aErrNone, target, message, {}});
    return *this;
}

TraversalRecorder& TraversalRecorder::runAt(Call call, const std::string& name, std::function<void(aXMLNode*)> work)
{
    m_actions.push_back(Action{call, name, Action::kRun, aErrNone, kNode, {}, std::move(work)});
    return *this;
}

std::vector<std::string> TraversalRecorder::errors() const
{
    std::vector<std::string> out;
    for (const std::string& event : m_events) {
        // rfind from position 0 matches only at the start, so this keeps the events that begin
        // with "error "; substr(6) drops that six-character prefix, and "report" lines are
        // skipped.
        if (event.rfind("error ", 0) == 0) {
            out.push_back(event.substr(6));
        }
    }
    return out;
}

std::string TraversalRecorder::describe(const aToken* token)
{
    char value[64];
    std::string out;
    switch (token->kind) {
    case aTOKEN_INTEGER: out = "integer " + std::to_string(token->v.integer); break;
    case aTOKEN_FLOAT:
        std::snprintf(value, sizeof value, "%g", static_cast<double>(token->v.floatValue));
        out = std::string("float ") + value;
        break;
    case aTOKEN_IDENTIFIER: out = std::string("identifier ") + token->v.identifier; break;
    case aTOKEN_SPECIAL: out = std::string("special ") + token->v.special; break;
    case aTOKEN_STRING: out = std::string("string ") + (token->v.string != nullptr ? token->v.string : ""); break;
    default: out = "kind " + std::to_string(token->kind); break;
    }
    // Example: an integer token 7 with flags 0 reads "integer 7 flags 0", and a float goes through
    // %g, so 2.5 reads "float 2.5 flags 0".
    return out + " flags " + std::to_string(token->flags);
}

aErr TraversalRecorder::act(Call call, const char* name, aXMLNode* node, aXMLNode* parent)
{
    aErr stop = aErrNone;
    for (Action& action : m_actions) {
        if (action.call != call || action.name != name) {
            continue;
        }
        switch (action.what) {
        // When several stops match, the last one registered sets the answer, and every matching
        // action still runs.
        case Action::kStop: stop = action.code; break;
        case Action::kReport: {
            aErr code = aErrUnknown;
            // Any target other than kNode reports on the parent; the start and data handlers take
            // that from node->parent.
            aXMLNode_ReportError(m_ref, action.target == kNode ? node : parent, action.message.c_str(), &code);
            m_events.push_back("report " + std::string(name) + " -> " + std::to_string(code));
            break;
        }
        case Action::kRun: action.work(node); break;
        }
    }
    return stop;
}

aErr TraversalRecorder::sStart(aXMLNode* node, const char* name, void* userRef, aXML)
{
    auto* self = static_cast<TraversalRecorder*>(userRef);
    self->m_events.push_back(std::string("start ") + name);
    return self->act(kStart, name, node, node->parent);
}

aErr TraversalRecorder::sData(aXMLNode* node, const char* name, aToken* token, void* userRef)
{
    auto* self = static_cast<TraversalRecorder*>(userRef);
    self->m_events.push_back(std::string("data ") + name + " " + describe(token));
    // Only the first data call for a node runs actions, and later calls for the same node are only
    // logged until an end handler clears m_lastDataNode. This handler always answers aErrNone, so
    // a stop registered for data sets no answer.
    if (self->m_lastDataNode != node) {
        self->m_lastDataNode = node;
        self->act(kData, name, node, node->parent);
    }
    return aErrNone;
}

aErr TraversalRecorder::sEnd(aXMLNode* node, aXMLNode* parent, const char* name, void* userRef)
{
    auto* self = static_cast<TraversalRecorder*>(userRef);
    self->m_events.push_back(std::string("end ") + name + " parent " + (parent != nullptr ? parent->name.text() : "(null)"));
    self->m_lastDataNode = nullptr;
    return self->act(kEnd, name, node, parent);
}

aErr TraversalRecorder::sError(const char* message, void* userRef)
{
    auto* self = static_cast<TraversalRecorder*>(userRef);
    self->m_events.push_back(std::string("error ") + message);
    // Every message gets the same answer, m_errorAnswer, and no actions run for errors.
    return self->m_errorAnswer;
}

}  // namespace testkit::fw
