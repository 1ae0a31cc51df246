#include "acpCounterStream.h"

#include "aStreamInternal.h"

acpCounterStream::acpCounterStream(void* reference, void* inner)
    : mReference(reference), mStream(nullptr), mInner(static_cast<aStream>(inner)), mBytesRead(0), mBytesWritten(0)
{
    // A stream that cannot be made leaves mStream null; the object still counts calls made on
    // it directly.
    aStream_Create(reference, getProc, putProc, writeProc, deleteProc, this, &mStream, nullptr);
}

acpCounterStream::~acpCounterStream()
{
    // Destruction that begins here destroys the stream; the stream's delete then finds the
    // field cleared and leaves the object alone (it is being destroyed already).
    aStream stream = mStream;
    mStream = nullptr;
    if (stream != nullptr) {
        aStream_Destroy(mReference, stream, nullptr);
    }
}

aErr acpCounterStream::get(unsigned char* byte)
{
    if (mInner == nullptr) {
        mBytesRead++;
        return aErrNone;
    }
    if (mInner->get == nullptr) {
        return aErrMode;
    }
    const aErr code = mInner->get(byte, mInner->context);
    if (code == aErrNone) {
        mBytesRead++;
    }
    return code;
}

aErr acpCounterStream::getProc(unsigned char* byte, void* context)
{
    return static_cast<acpCounterStream*>(context)->get(byte);
}

aErr acpCounterStream::putProc(const unsigned char* byte, void* context)
{
    auto* self = static_cast<acpCounterStream*>(context);
    aErr code = aErrNone;
    if (self->mInner != nullptr) {
        code = self->mInner->put == nullptr ? aErrMode : self->mInner->put(byte, self->mInner->context);
    }
    if (code == aErrNone) {
        self->mBytesWritten++;
    }
    return code;
}

aErr acpCounterStream::writeProc(const unsigned char* data, size_t length, void* context)
{
    auto* self = static_cast<acpCounterStream*>(context);
    const aStream inner = self->mInner;
    if (inner == nullptr) {
        self->mBytesWritten += static_cast<uint32_t>(length);
        return aErrNone;
    }
    if (inner->write != nullptr) {
        // The block goes as a whole: a failed write is taken as nothing written.
        const aErr code = inner->write(data, length, inner->context);
        if (code == aErrNone) {
            self->mBytesWritten += static_cast<uint32_t>(length);
        }
        return code;
    }
    if (inner->put == nullptr) {
        return aErrMode;
    }
    for (size_t i = 0; i < length; i++) {
        const aErr code = inner->put(&data[i], inner->context);
        if (code != aErrNone) {
            return code;
        }
        self->mBytesWritten++;
    }
    return aErrNone;
}

aErr acpCounterStream::deleteProc(void* context)
{
    auto* self = static_cast<acpCounterStream*>(context);
    if (self->mStream == nullptr) {
        // The object's destructor is destroying the stream: the object is on its way out.
        return aErrNone;
    }
    // Destruction began at the stream: the object goes with it. The stream record is freed by
    // aStream_Destroy after this returns, so the destructor must not destroy it again.
    self->mStream = nullptr;
    delete self;
    return aErrNone;
}
