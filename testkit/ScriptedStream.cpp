/*
 * Implements a scripted aStream: get pops a queue of bytes and results that the test fills, while
 * put and write append to a record the test reads. All of it lives in one State behind a mutex and
 * condition variable. Each stream made by create() holds its own shared_ptr to that State through
 * a Holder passed as the stream's context, so the test's view survives the stream's deletion.
 * Every push and every write notifies the condition variable, waking a waiting get or waitWritten.
 */
#include "ScriptedStream.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace testkit {

struct ScriptedStream::State {
    struct Item {
        bool isByte;
        uint8_t byte;
        aErr result;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Item> script;
    int idleWaitMs = 1;
    aErr writeResult = aErrNone;
    std::vector<uint8_t> written;
    std::vector<std::vector<uint8_t>> writes;
    bool deleted = false;
    int getCalls = 0;
};

namespace {

using State = ScriptedStream::State;

// The stream's context: one more owner of the shared state.
struct Holder {
    // Deleted by sDelete, which drops only this share of the state.
    std::shared_ptr<State> state;
};

State& sState(void* context)
{
    return *static_cast<Holder*>(context)->state;
}

aErr sGet(char* byte, void* context)
{
    State& state = sState(context);
    std::unique_lock<std::mutex> hold(state.mutex);
    // Counts every call, including those that end in aErrNotReady.
    ++state.getCalls;
    if (state.script.empty()) {
        // With idleWaitMs 0 this returns at once, so an empty script answers aErrNotReady without
        // waiting; the predicate guards against spurious wake-ups.
        state.changed.wait_for(hold, std::chrono::milliseconds(state.idleWaitMs),
                               [&] { return !state.script.empty(); });
        if (state.script.empty()) {
            return aErrNotReady;
        }
    }
    const State::Item item = state.script.front();
    state.script.pop_front();
    if (!item.isByte) {
        // A scripted result leaves *byte untouched and is returned once.
        return item.result;
    }
    *byte = static_cast<char>(item.byte);
    return aErrNone;
}

aErr sWrite(const char* data, size_t length, void* context)
{
    State& state = sState(context);
    std::lock_guard<std::mutex> hold(state.mutex);
    if (state.writeResult != aErrNone) {
        return state.writeResult;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    state.written.insert(state.written.end(), bytes, bytes + length);
    state.writes.emplace_back(bytes, bytes + length);
    state.changed.notify_all();
    return aErrNone;
}

aErr sPut(const char* byte, void* context)
{
    // A put shows up in writes() as a one-byte entry.
    return sWrite(byte, 1, context);
}

aErr sDelete(void* context)
{
    Holder* holder = static_cast<Holder*>(context);
    {
        std::lock_guard<std::mutex> hold(holder->state->mutex);
        // Set under the lock before the holder goes, so deleted() sees it while the state lives on
        // through the test's own share.
        holder->state->deleted = true;
        holder->state->changed.notify_all();
    }
    delete holder;
    return aErrNone;
}

}  // namespace

ScriptedStream::ScriptedStream() : m_state(std::make_shared<State>()) {}

aStream ScriptedStream::create()
{
    Holder* holder = new Holder{m_state};
    aStream stream = aStream_Create(sGet, sPut, sWrite, sDelete, holder);
    // With no stream made, no delete callback will ever free the holder, so it is freed here.
    if (stream == nullptr) {
        delete holder;
    }
    return stream;
}

void ScriptedStream::pushBytes(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    for (uint8_t byte : bytes) {
        m_state->script.push_back({true, byte, aErrNone});
    }
    m_state->changed.notify_all();
}

void ScriptedStream::pushResult(aErr result)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->script.push_back({false, 0, result});
    m_state->changed.notify_all();
}

void ScriptedStream::setIdleWait(int ms)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->idleWaitMs = ms < 0 ? 0 : ms;
}

void ScriptedStream::setWriteResult(aErr result)
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->writeResult = result;
}

std::vector<uint8_t> ScriptedStream::written() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->written;
}

std::vector<std::vector<uint8_t>> ScriptedStream::writes() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->writes;
}

bool ScriptedStream::waitWritten(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> hold(m_state->mutex);
    // The predicate is checked first: a count already reached returns true at once, even with
    // timeoutMs 0; counts run from the last clearWritten().
    return m_state->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                     [&] { return m_state->written.size() >= count; });
}

void ScriptedStream::clearWritten()
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    m_state->written.clear();
    m_state->writes.clear();
}

bool ScriptedStream::deleted() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->deleted;
}

int ScriptedStream::getCalls() const
{
    std::lock_guard<std::mutex> hold(m_state->mutex);
    return m_state->getCalls;
}

} // namespace testkit
