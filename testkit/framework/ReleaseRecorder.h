// A release procedure for symbol-table values that only records: every call in order, with
// what it answered. It can be told to fail for one chosen value with a chosen code, to show
// how a table copes with an owner that cannot let a value go. Values are not touched, so any
// distinct pointers (tags) will do.
#ifndef TESTKIT_FW_RELEASERECORDER_H
#define TESTKIT_FW_RELEASERECORDER_H

#include <cstddef>
#include <vector>

#include "aErr.h"
#include "aSymbolTable.h"

namespace testkit::fw {

class ReleaseRecorder {
public:
    struct Call {
        void* value;
        void* context;
        aErr answered;
    };

    // The procedure and the context to give a table with each value.
    aSymbolReleaseProc proc() const { return &ReleaseRecorder::release; }
    void* context() { return this; }

    // Calls for value answer code (not aErrNone) from now on; failNone() ends that.
    void failOn(void* value, aErr code);
    void failNone();

    const std::vector<Call>& calls() const { return m_calls; }
    // The values of the calls that succeeded, in order.
    std::vector<void*> released() const;
    // How often value was released successfully.
    std::size_t releasedCount(void* value) const;

    static aErr release(void* value, void* context);

private:
    std::vector<Call> m_calls;
    void* m_failValue = nullptr;
    aErr m_failCode = aErrNone;
};

// A distinct pointer for the tag n (never dereferenced).
inline void* tag(unsigned long n)
{
    return reinterpret_cast<void*>(0x1000 + n * 16);
}

}  // namespace testkit::fw

#endif
