#include "aStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamInternal.h"

namespace {

constexpr uint32_t kRingStep = 128;

// Makes sure one more byte fits in the ring of given-back bytes. The ring is grown while one
// slot is still free, so first == last always means empty.
aErr ringRoom(aStream stream)
{
    if (stream->pushData == nullptr) {
        auto* data = static_cast<unsigned char*>(aMemInternal_Alloc(kRingStep));
        if (data == nullptr) {
            return aErrMemory;
        }
        stream->pushData = data;
        stream->pushCount = 0;
        stream->pushCapacity = kRingStep;
        stream->pushFirst = 0;
        stream->pushLast = 0;
        return aErrNone;
    }
    if (stream->pushCount < stream->pushCapacity - 1) {
        return aErrNone;
    }
    if (stream->pushCapacity > UINT32_MAX - kRingStep) {
        return aErrMemory;
    }
    // At least doubled: giving back a long read byte by byte would otherwise copy the ring
    // over and over, a cost that grows with the square of its length.
    const uint32_t capacity = stream->pushCapacity <= UINT32_MAX / 2
                                  ? std::max(stream->pushCapacity + kRingStep, stream->pushCapacity * 2)
                                  : stream->pushCapacity + kRingStep;
    auto* data = static_cast<unsigned char*>(aMemInternal_Alloc(capacity));
    if (data == nullptr) {
        return aErrMemory;
    }
    // The held bytes go to the new block's start in order: from first to the old block's
    // end, then from its start when the content wraps.
    const uint32_t head = stream->pushCapacity - stream->pushFirst;
    if (stream->pushCount <= head) {
        std::memcpy(data, stream->pushData + stream->pushFirst, stream->pushCount);
    } else {
        std::memcpy(data, stream->pushData + stream->pushFirst, head);
        std::memcpy(data + head, stream->pushData, stream->pushCount - head);
    }
    aMemInternal_Free(stream->pushData);
    stream->pushData = data;
    stream->pushCapacity = capacity;
    stream->pushFirst = 0;
    stream->pushLast = stream->pushCount;
    return aErrNone;
}

// The next byte: the oldest given-back one, else the back end's get.
aErr nextByte(aStream stream, unsigned char* byte)
{
    if (stream->pushCount > 0) {
        *byte = stream->pushData[stream->pushFirst];
        stream->pushFirst = (stream->pushFirst + 1) % stream->pushCapacity;
        stream->pushCount--;
        return aErrNone;
    }
    return stream->get(byte, stream->context);
}

// Gives back n bytes in order (the ring is empty whenever a reader calls this: the bytes
// were read before the back end was asked). Stops early only when the ring cannot grow.
void giveBack(aStream stream, const unsigned char* bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (aStreamBufferChar(stream, bytes[i]) != aErrNone) {
            return;
        }
    }
}

}  // namespace

aErr aStreamBufferChar(aStream stream, unsigned char byte)
{
    if (!aStreamInternal_IsValid(stream)) {
        return aErrParam;
    }
    const aErr room = ringRoom(stream);
    if (room != aErrNone) {
        return room;
    }
    stream->pushData[stream->pushLast] = byte;
    stream->pushLast = (stream->pushLast + 1) % stream->pushCapacity;
    stream->pushCount++;
    return aErrNone;
}

aErr aStreamInternal_Unread(aStream stream, unsigned char byte)
{
    if (!aStreamInternal_IsValid(stream)) {
        return aErrParam;
    }
    const aErr room = ringRoom(stream);
    if (room != aErrNone) {
        return room;
    }
    stream->pushFirst = (stream->pushFirst + stream->pushCapacity - 1) % stream->pushCapacity;
    stream->pushData[stream->pushFirst] = byte;
    stream->pushCount++;
    return aErrNone;
}

bool aStream_Create(void* ref, aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                    aStreamDeleteProc del, void* context, aStream* stream, aErr* err)
{
    if (stream == nullptr || !aIOInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    *stream = nullptr;
    auto* made = static_cast<aStreamRecord*>(aMemInternal_Alloc(sizeof(aStreamRecord)));
    if (made == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(made, 0, sizeof(aStreamRecord));
    made->reference = ref;
    made->get = get;
    made->put = put;
    made->write = write;
    made->del = del;
    made->context = context;
    made->check = aStreamInternal_kCheck;
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aStream_Read(void* ref, aStream stream, unsigned char* buffer, size_t count, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !aStreamInternal_IsValid(stream) || buffer == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (stream->get == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    if (count == 1 && stream->pushCount == 0) {
        // Byte-at-a-time readers (line and token readers) come through here for every byte:
        // nothing to give back when the one read fails.
        return aIOInternal_Report(err, stream->get(buffer, stream->context));
    }
    size_t got = 0;
    while (got < count && stream->pushCount > 0) {
        (void)nextByte(stream, &buffer[got]);
        got++;
    }
    // The ring is empty now and the back end's get does not fill it: the rest comes straight
    // from get, without going back to the record for every byte.
    const aStreamGetProc get = stream->get;
    void* const context = stream->context;
    aErr code = aErrNone;
    while (got < count) {
        code = get(&buffer[got], context);
        if (code != aErrNone) {
            break;
        }
        got++;
    }
    if (code == aErrNotReady && got > 0) {
        // The caller will ask again: the bytes of this call must come first then.
        giveBack(stream, buffer, got);
    }
    return aIOInternal_Report(err, code);
}

bool aStream_Write(void* ref, aStream stream, const unsigned char* data, size_t count, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !aStreamInternal_IsValid(stream) || data == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (count == 0) {
        return aIOInternal_Report(err, aErrNone);
    }
    if (stream->write != nullptr && count > 1) {
        return aIOInternal_Report(err, stream->write(data, count, stream->context));
    }
    if (stream->put == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    for (size_t i = 0; i < count; i++) {
        const aErr code = stream->put(&data[i], stream->context);
        if (code != aErrNone) {
            return aIOInternal_Report(err, code);
        }
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aStream_ReadLine(void* ref, aStream stream, char* buffer, size_t size, aErr* err)
{
    if (ref == nullptr || !aStreamInternal_IsValid(stream) || buffer == nullptr || size == 0) {
        return aIOInternal_Report(err, aErrParam);
    }
    buffer[0] = '\0';
    if (stream->get == nullptr) {
        return aIOInternal_Report(err, aErrMode);
    }
    // Most bytes come straight from get: it and its context are read from the record once
    // (the back end's get never fills the ring or changes them).
    const aStreamGetProc get = stream->get;
    void* const context = stream->context;
    size_t stored = 0;
    for (;;) {
        unsigned char byte = 0;
        aErr code = stream->pushCount > 0 ? nextByte(stream, &byte) : get(&byte, context);
        if (code == aErrEOF) {
            buffer[stored] = '\0';
            return aIOInternal_Report(err, stored > 0 ? aErrNone : aErrEOF);
        }
        if (code == aErrNotReady) {
            giveBack(stream, reinterpret_cast<unsigned char*>(buffer), stored);
            buffer[0] = '\0';
            return aIOInternal_Report(err, aErrNotReady);
        }
        if (code != aErrNone) {
            buffer[stored] = '\0';
            return aIOInternal_Report(err, code);
        }
        if (byte == '\n') {
            break;
        }
        if (byte == '\r') {
            unsigned char after = 0;
            code = nextByte(stream, &after);
            if (code == aErrNotReady) {
                // Whether the CR ends the line alone or with an LF is not known yet: give
                // the line and its CR back and let the next call decide.
                giveBack(stream, reinterpret_cast<unsigned char*>(buffer), stored);
                giveBack(stream, &byte, 1);
                buffer[0] = '\0';
                return aIOInternal_Report(err, aErrNotReady);
            }
            if (code != aErrNone && code != aErrEOF) {
                buffer[stored] = '\0';
                return aIOInternal_Report(err, code);
            }
            if (code == aErrNone && after != '\n') {
                // The look-ahead byte may have come out of the ring with others behind it: it
                // goes back in front of them, so nothing is reordered.
                (void)aStreamInternal_Unread(stream, after);
            }
            break;
        }
        if (stored == size - 1) {
            // The byte beyond the buffer is dropped; the rest of the line comes next call.
            break;
        }
        buffer[stored++] = static_cast<char>(byte);
    }
    buffer[stored] = '\0';
    return aIOInternal_Report(err, aErrNone);
}

bool aStream_WriteLine(void* ref, aStream stream, const char* text, aErr* err)
{
    if (ref == nullptr || !aStreamInternal_IsValid(stream) || text == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    aErr code = aErrNone;
    if (aStream_Write(ref, stream, reinterpret_cast<const unsigned char*>(text), std::strlen(text), &code)) {
        return aIOInternal_Report(err, code);
    }
    static const unsigned char kNewline = '\n';
    aStream_Write(ref, stream, &kNewline, 1, &code);
    return aIOInternal_Report(err, code);
}

bool aStream_Flush(void* ref, aStream source, aStream target, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || !aStreamInternal_IsValid(source)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (target != nullptr && (!aStreamInternal_IsValid(target) || target == source)) {
        // A stream flushed into itself would read back what it just wrote, forever.
        return aIOInternal_Report(err, aErrParam);
    }
    if (source->get == nullptr || (target != nullptr && target->put == nullptr)) {
        return aIOInternal_Report(err, aErrMode);
    }
    for (;;) {
        unsigned char byte = 0;
        const aErr code = source->get(&byte, source->context);
        if (code == aErrEOF) {
            return aIOInternal_Report(err, aErrNone);
        }
        if (code != aErrNone) {
            return aIOInternal_Report(err, code);
        }
        if (target != nullptr) {
            const aErr put = target->put(&byte, target->context);
            if (put != aErrNone) {
                return aIOInternal_Report(err, put);
            }
        }
    }
}

bool aStream_Destroy(void* ref, aStream stream, aErr* err)
{
    if (ref == nullptr || !aStreamInternal_IsValid(stream)) {
        return aIOInternal_Report(err, aErrParam);
    }
    const aErr code = stream->del != nullptr ? stream->del(stream->context) : aErrNone;
    aMemInternal_Free(stream->pushData);
    stream->check = 0;
    aMemInternal_Free(stream);
    return aIOInternal_Report(err, code);
}
