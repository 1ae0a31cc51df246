/*
 * Adapts an emulator to aStream callbacks. A heap Context holding a shared emulator pointer and
 * the read wait is passed as every callback's context, and streamDelete frees it, dropping that
 * share, when the stream is destroyed.
 */
#include "EmulatorStream.h"

#include <new>
#include <utility>

namespace testkit {

namespace {

struct Context {
    std::shared_ptr<Emulator> emulator;
    int readWaitMs;
};

aErr streamGet(char* byte, void* context)
{
    if (byte == nullptr || context == nullptr)
        return aErrParam;
    auto* c = static_cast<Context*>(context);
    uint8_t b = 0;
    // No byte within readWaitMs is reported as aErrNotReady so the caller can poll again.
    if (c->emulator->hostRead(&b, 1, c->readWaitMs) == 0)
        return aErrNotReady;
    *byte = static_cast<char>(b);
    return aErrNone;
}

aErr streamWrite(const char* data, size_t length, void* context)
{
    if (data == nullptr || context == nullptr)
        return aErrParam;
    static_cast<Context*>(context)->emulator->hostWrote(reinterpret_cast<const uint8_t*>(data), length);
    return aErrNone;
}

aErr streamPut(const char* byte, void* context)
{
    return streamWrite(byte, 1, context);
}

aErr streamDelete(void* context)
{
    delete static_cast<Context*>(context);
    return aErrNone;
}

} // namespace

aStream createEmulatorStream(std::shared_ptr<Emulator> emulator, int readWaitMs)
{
    if (!emulator)
        return nullptr;
    auto* context = new (std::nothrow) Context{std::move(emulator), readWaitMs};
    if (context == nullptr)
        return nullptr;
    aStream stream = aStream_Create(streamGet, streamPut, streamWrite, streamDelete, context);
    // A stream that was never made does not own the context, so it is freed here.
    if (stream == nullptr)
        delete context;
    return stream;
}

} // namespace testkit
