// A stream of the framework library whose back end plays a script: get delivers scripted
// bytes and codes (aErrNotReady, aErrEOF, any other) in order, then answers the end code; put
// and write record what they are given, or fail at a chosen call. Any of the operations may
// be left out, to show how a reader or writer copes with a stream that lacks it.
#ifndef TESTKIT_FW_SCRIPTEDFWSTREAM_H
#define TESTKIT_FW_SCRIPTEDFWSTREAM_H

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "aErr.h"
#include "aStream.h"

namespace testkit::fw {

class ScriptedFwStream {
public:
    // Which operations the stream has.
    enum Ops : unsigned { kGet = 1, kPut = 2, kWrite = 4, kDelete = 8, kAll = 15 };

    // Makes the stream with ref; throws std::runtime_error when that fails.
    explicit ScriptedFwStream(void* ref, unsigned ops = kAll);
    // Destroys the stream unless a test did (see destroyed()).
    ~ScriptedFwStream();
    ScriptedFwStream(const ScriptedFwStream&) = delete;
    ScriptedFwStream& operator=(const ScriptedFwStream&) = delete;

    aStream stream() const { return m_stream; }
    operator aStream() const { return m_stream; }

    // Script for get: bytes, each delivered by one call, and codes, each answered by one call.
    ScriptedFwStream& bytes(std::string_view text);
    ScriptedFwStream& code(aErr code);
    // What get answers once the script has run out (aErrEOF unless set).
    ScriptedFwStream& endWith(aErr code);
    // Once the script has run out, get delivers this byte on every call: a peer that never
    // stops talking.
    ScriptedFwStream& endWithByte(unsigned char byte);
    // What the delete operation answers (it still marks the stream destroyed).
    ScriptedFwStream& failDelete(aErr code);

    // The n-th call (from 1) of put or write answers code instead of taking its bytes.
    ScriptedFwStream& failPutAt(unsigned n, aErr code);
    ScriptedFwStream& failWriteAt(unsigned n, aErr code);

    // Everything put and written, in order, as one text.
    const std::string& received() const { return m_received; }
    // Bytes taken by put, and each block taken by write.
    const std::string& putBytes() const { return m_put; }
    const std::vector<std::string>& writes() const { return m_writes; }
    unsigned getCalls() const { return m_getCalls; }
    unsigned putCalls() const { return m_putCalls; }
    unsigned writeCalls() const { return m_writeCalls; }
    // Script steps not yet played.
    size_t left() const { return m_script.size(); }

    // The test destroyed the stream itself (through aStream_Destroy): the delete operation
    // ran, and the destructor leaves it alone. Without a delete operation, a test that
    // destroys the stream must call forget().
    bool destroyed() const { return m_deleted; }
    void forget() { m_stream = nullptr; }

private:
    struct Step {
        aErr code;
        unsigned char byte;
    };

    static aErr sGet(unsigned char* byte, void* context);
    static aErr sPut(const unsigned char* byte, void* context);
    static aErr sWrite(const unsigned char* data, size_t length, void* context);
    static aErr sDelete(void* context);

    void* m_ref;
    aStream m_stream = nullptr;
    std::deque<Step> m_script;
    aErr m_end = aErrEOF;
    bool m_endlessByte = false;
    unsigned char m_endByte = 0;
    aErr m_deleteCode = aErrNone;
    unsigned m_failPutAt = 0;
    aErr m_failPutCode = aErrNone;
    unsigned m_failWriteAt = 0;
    aErr m_failWriteCode = aErrNone;
    std::string m_received;
    std::string m_put;
    std::vector<std::string> m_writes;
    unsigned m_getCalls = 0;
    unsigned m_putCalls = 0;
    unsigned m_writeCalls = 0;
    bool m_deleted = false;
};

}  // namespace testkit::fw

#endif
