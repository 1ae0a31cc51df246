// An aStream over in-memory queues, so the link layer can be driven without a
// transport. The scripted state is shared between this object and every stream it
// made, so a test keeps scripting after a link has taken (and even destroyed) the
// stream. Thread-safe: a pump may call get while another writes and the test scripts.
#ifndef TESTKIT_SCRIPTEDSTREAM_H
#define TESTKIT_SCRIPTEDSTREAM_H

#include "aStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace testkit {

class ScriptedStream {
public:
    ScriptedStream();

    // A new aStream (get, put, write, delete) over the shared state; the caller owns it.
    aStream create();

    // get returns these, in order.
    void pushBytes(const std::vector<uint8_t>& bytes);
    // get returns this once, in order with the bytes.
    void pushResult(aErr result);
    // With nothing scripted, get waits up to ms (default 1) for a push, then answers
    // aErrNotReady.
    void setIdleWait(int ms);
    // Result of later put and write calls (default aErrNone). A call that fails records
    // nothing.
    void setWriteResult(aErr result);

    // Every byte put or written so far.
    std::vector<uint8_t> written() const;
    // Each put or write call's bytes separately.
    std::vector<std::vector<uint8_t>> writes() const;
    // Waits until at least count bytes were written; false when timeoutMs passed first.
    bool waitWritten(size_t count, int timeoutMs) const;
    void clearWritten();

    // A stream's delete ran.
    bool deleted() const;
    int getCalls() const;

    struct State;  // shared by this object and its streams; defined in the source file

private:
    std::shared_ptr<State> m_state;
};

} // namespace testkit

#endif
