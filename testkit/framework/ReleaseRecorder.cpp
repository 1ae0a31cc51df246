/*
 * Records each call to the static release procedure in m_calls with the answer it gave; released
 * and releasedCount count only the calls that answered aErrNone.
 */
#include "ReleaseRecorder.h"

namespace testkit::fw {

void ReleaseRecorder::failOn(void* value, aErr code)
{
    m_failValue = value;
    m_failCode = code;
}

void ReleaseRecorder::failNone()
{
    m_failValue = nullptr;
    m_failCode = aErrNone;
}

std::vector<void*> ReleaseRecorder::released() const
{
    std::vector<void*> values;
    for (const Call& call : m_calls) {
        if (call.answered == aErrNone) {
            values.push_back(call.value);
        }
    }
    return values;
}

std::size_t ReleaseRecorder::releasedCount(void* value) const
{
    std::size_t n = 0;
    for (const Call& call : m_calls) {
        n += call.value == value && call.answered == aErrNone ? 1 : 0;
    }
    return n;
}

aErr ReleaseRecorder::release(void* value, void* context)
{
    auto* self = static_cast<ReleaseRecorder*>(context);
    // A failure needs both a set code and a matching value, so after failNone, or after failOn
    // with aErrNone, every call succeeds.
    const aErr answer = self->m_failCode != aErrNone && value == self->m_failValue ? self->m_failCode : aErrNone;
    self->m_calls.push_back({value, context, answer});
    return answer;
}

}  // namespace testkit::fw
