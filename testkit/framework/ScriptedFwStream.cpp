/*
 * The constructor registers the static s-procedures with aStream_Create and passes this as their
 * context, so each callback reaches its object through that pointer. get takes steps from the
 * front of m_script, and once it is empty it falls back to the endless byte or to m_end. put and
 * write append to m_received and to their own logs unless their call count reaches the chosen
 * failing call. delete only marks m_deleted, which the destructor checks so that the stream is not
 * destroyed twice.
 */
#include "ScriptedFwStream.h"

#include <stdexcept>

namespace testkit::fw {

ScriptedFwStream::ScriptedFwStream(void* ref, unsigned ops) : m_ref(ref)
{
    // Each operation left out of ops is passed as nullptr, so the stream is made without it.
    if (aStream_Create(ref, (ops & kGet) ? sGet : nullptr, (ops & kPut) ? sPut : nullptr,
                       (ops & kWrite) ? sWrite : nullptr, (ops & kDelete) ? sDelete : nullptr, this,
                       &m_stream, nullptr)) {
        throw std::runtime_error("ScriptedFwStream: aStream_Create failed");
    }
}

ScriptedFwStream::~ScriptedFwStream()
{
    // m_stream is null after forget(), and m_deleted is set once sDelete has run; either way the
    // test has already destroyed the stream.
    if (m_stream != nullptr && !m_deleted) {
        aStream_Destroy(m_ref, m_stream, nullptr);
    }
}

ScriptedFwStream& ScriptedFwStream::bytes(std::string_view text)
{
    for (char c : text) {
        m_script.push_back({aErrNone, static_cast<unsigned char>(c)});
    }
    return *this;
}

ScriptedFwStream& ScriptedFwStream::code(aErr code)
{
    m_script.push_back({code, 0});
    return *this;
}

ScriptedFwStream& ScriptedFwStream::endWith(aErr code)
{
    m_end = code;
    return *this;
}

ScriptedFwStream& ScriptedFwStream::endWithByte(unsigned char byte)
{
    m_endlessByte = true;
    m_endByte = byte;
    return *this;
}

ScriptedFwStream& ScriptedFwStream::failDelete(aErr code)
{
    m_deleteCode = code;
    return *this;
}

ScriptedFwStream& ScriptedFwStream::failPutAt(unsigned n, aErr code)
{
    m_failPutAt = n;
    m_failPutCode = code;
    return *this;
}

ScriptedFwStream& ScriptedFwStream::failWriteAt(unsigned n, aErr code)
{
    m_failWriteAt = n;
    m_failWriteCode = code;
    return *this;
}

aErr ScriptedFwStream::sGet(unsigned char* byte, void* context)
{
    auto* self = static_cast<ScriptedFwStream*>(context);
    self->m_getCalls++;
    if (self->m_script.empty()) {
        if (self->m_endlessByte) {
            *byte = self->m_endByte;
            return aErrNone;
        }
        return self->m_end;
    }
    const Step step = self->m_script.front();
    self->m_script.pop_front();
    // A step holding a code leaves *byte untouched, so the caller sees only the code.
    if (step.code == aErrNone) {
        *byte = step.byte;
    }
    return step.code;
}

aErr ScriptedFwStream::sPut(const unsigned char* byte, void* context)
{
    auto* self = static_cast<ScriptedFwStream*>(context);
    self->m_putCalls++;
    // The count rises before the check, so n counts from 1 and the default of 0 never matches; the
    // failing call still counts but records no byte.
    if (self->m_putCalls == self->m_failPutAt) {
        return self->m_failPutCode;
    }
    self->m_put += static_cast<char>(*byte);
    self->m_received += static_cast<char>(*byte);
    return aErrNone;
}

aErr ScriptedFwStream::sWrite(const unsigned char* data, size_t length, void* context)
{
    auto* self = static_cast<ScriptedFwStream*>(context);
    self->m_writeCalls++;
    if (self->m_writeCalls == self->m_failWriteAt) {
        return self->m_failWriteCode;
    }
    std::string block(reinterpret_cast<const char*>(data), length);
    self->m_received += block;
    self->m_writes.push_back(std::move(block));
    return aErrNone;
}

aErr ScriptedFwStream::sDelete(void* context)
{
    auto* self = static_cast<ScriptedFwStream*>(context);
    self->m_deleted = true;
    return self->m_deleteCode;
}

}  // namespace testkit::fw
