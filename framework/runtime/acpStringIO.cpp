#include "acpStringIO.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "aIOTimeInternal.h"
#include "aOSSleep.h"
#include "aStream.h"
#include "aStreamBuffer.h"
#include "aStreamInternal.h"
#include "aTokenizer.h"
#include "acpExceptionInternal.h"

namespace {

constexpr const char* kFromStream = "creating string from stream";
constexpr unsigned char kXON = 0x11;
constexpr unsigned char kXOFF = 0x13;

// Destroys the collecting buffer on every way out of the constructor; the constructor
// destroys it itself on success, to report a failure of that too.
class BufferGuard {
public:
    BufferGuard(void* ref, aStream buffer) : mRef(ref), mBuffer(buffer) {}
    ~BufferGuard()
    {
        if (mBuffer != nullptr) {
            aStream_Destroy(mRef, mBuffer, nullptr);
        }
    }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

    aErr destroy()
    {
        aErr code = aErrNone;
        aStream_Destroy(mRef, mBuffer, &code);
        mBuffer = nullptr;
        return code;
    }

private:
    void* mRef;
    aStream mBuffer;
};

}  // namespace

acpStringIO::acpStringIO(void* stream) : acpString(), mReadPosition(0)
{
    auto* source = static_cast<aStream>(stream);
    if (!aStreamInternal_IsValid(source)) {
        aExceptionInternal_Throw(aErrParam, kFromStream);
    }
    void* ref = source->reference;
    aStream collected = nullptr;
    aErr code = aErrNone;
    if (aStreamBuffer_Create(ref, 32, &collected, &code)) {
        aExceptionInternal_Throw(code, kFromStream);
    }
    BufferGuard guard(ref, collected);
    for (;;) {
        unsigned char byte = 0;
        if (aStream_Read(ref, source, &byte, 1, &code)) {
            if (code == aErrEOF) {
                break;
            }
            aExceptionInternal_Throw(code, kFromStream);
        }
        if (byte == 0) {
            break;
        }
        if (aStream_Write(ref, collected, &byte, 1, &code)) {
            aExceptionInternal_Throw(code, kFromStream);
        }
    }
    size_t count = 0;
    unsigned char* data = nullptr;
    if (aStreamBuffer_Get(ref, collected, &count, &data, &code)) {
        aExceptionInternal_Throw(code, kFromStream);
    }
    ensure(count);
    if (count > 0) {
        std::memcpy(mBuffer, data, count);
    }
    mLength = count;
    mBuffer[count] = '\0';
    code = guard.destroy();
    if (code != aErrNone) {
        aExceptionInternal_Throw(code, kFromStream);
    }
}

acpStringIO::~acpStringIO() = default;

aErr acpStringIO::writeToStream(void* stream) const
{
    auto* target = static_cast<aStream>(stream);
    if (!aStreamInternal_IsValid(target)) {
        return aErrParam;
    }
    aErr code = aErrNone;
    aStream_Write(target->reference, target, reinterpret_cast<const unsigned char*>(text()), length() + 1, &code);
    return code;
}

aErr acpStringIO::readLine(void* stream, unsigned long timeoutMS)
{
    auto* source = static_cast<aStream>(stream);
    acpString::operator=("");
    if (!aStreamInternal_IsValid(source)) {
        return aErrParam;
    }
    void* ref = source->reference;
    // Elapsed time on the monotonic clock: the tick count restarts every 10,000 s, and a
    // deadline on it could pass at once or never come.
    const uint64_t start = aIOInternal_MonotonicMS();
    if (timeoutMS != 0 && timeoutMS > UINT64_MAX - start) {
        return aErrTimeout;
    }
    const uint64_t deadline = start + timeoutMS;
    for (;;) {
        unsigned char byte = 0;
        aErr code = aErrNone;
        if (aStream_Read(ref, source, &byte, 1, &code)) {
            if (code != aErrNotReady) {
                return code;
            }
            aOSInternal_MSSleep(1);
        } else if (byte == '\n') {
            return aErrNone;
        } else if (byte == '\r') {
            // The line ends here; only whether an LF follows is still open. A byte that is
            // not ready yet is waited for: reading on without it would drop the CR and join
            // this line to the next.
            for (;;) {
                unsigned char after = 0;
                if (!aStream_Read(ref, source, &after, 1, &code)) {
                    // The look-ahead byte may have come from the stream's ring of given-back
                    // bytes with others behind it: it goes back in front of them.
                    return after == '\n' ? aErrNone : aStreamInternal_Unread(source, after);
                }
                if (code != aErrNotReady || (timeoutMS != 0 && aIOInternal_MonotonicMS() >= deadline)) {
                    return aErrNone;
                }
                aOSInternal_MSSleep(1);
            }
        } else if (byte != kXON && byte != kXOFF) {
            *this += static_cast<char>(byte);
        }
        if (timeoutMS != 0 && aIOInternal_MonotonicMS() >= deadline) {
            return aErrTimeout;
        }
    }
}

void* acpStringIO::getStream(void* ref)
{
    mReadPosition = 0;
    aStream made = nullptr;
    if (aStream_Create(ref, sStreamGet, nullptr, nullptr, nullptr, this, &made, nullptr)) {
        aExceptionInternal_Throw(aErrIO, "creating string stream");
    }
    return made;
}

aErr acpStringIO::sStreamGet(unsigned char* byte, void* context)
{
    auto* self = static_cast<acpStringIO*>(context);
    if (byte == nullptr || self == nullptr) {
        return aErrParam;
    }
    if (self->mReadPosition >= self->length()) {
        return aErrEOF;
    }
    *byte = static_cast<unsigned char>(self->text()[self->mReadPosition++]);
    return aErrNone;
}

const char* acpStringIO::concatToken(const aToken* token)
{
    if (token == nullptr) {
        return text();
    }
    if (length() > 0 && (token->flags & aTOKEN_FLAG_BLANKBEFORE) != 0) {
        *this += ' ';
    }
    char scratch[64];
    switch (token->kind) {
    case aTOKEN_INTEGER:
        if ((token->flags & aTOKEN_FLAG_HEX) != 0) {
            std::snprintf(scratch, sizeof(scratch), "0x%X", static_cast<unsigned>(token->v.integer));
        } else {
            std::snprintf(scratch, sizeof(scratch), "%d", static_cast<int>(token->v.integer));
        }
        *this += scratch;
        break;
    case aTOKEN_FLOAT:
        if ((token->flags & aTOKEN_FLAG_NOFRACTION) != 0) {
            // The integer part, as the number was written with a trailing point; "%.0f" of
            // the truncated value also serves values no 32-bit integer holds.
            std::snprintf(scratch, sizeof(scratch), "%.0f.", std::trunc(static_cast<double>(token->v.floatValue)));
            *this += scratch;
        } else {
            *this += token->v.floatValue;
        }
        break;
    case aTOKEN_IDENTIFIER:
        *this += token->v.identifier;
        break;
    case aTOKEN_SPECIAL:
        *this += token->v.special;
        break;
    case aTOKEN_STRING:
        *this += '"';
        *this += token->v.string != nullptr ? token->v.string : "";
        *this += '"';
        break;
    default:
        break;
    }
    return text();
}
