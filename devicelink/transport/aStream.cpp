#include "aStream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

// The push-back ring and the byte readers are used by the one thread that reads the
// stream (a link's inbound pump); the operations themselves are the transport's.

namespace {

struct sFree {
    void operator()(void* block) const { std::free(block); }
};
using sBlock = std::unique_ptr<char, sFree>;

// malloc rather than new[]: a size no allocator can meet must give null, not throw.
sBlock sAllocate(size_t n)
{
    return sBlock(static_cast<char*>(std::malloc(n == 0 ? 1 : n)));
}

// Makes room for one more byte. The ring never fills completely: it grows once
// capacity - 1 bytes are waiting. The waiting bytes move in ring order, head first,
// whether or not they wrap round the end.
aErr sEnsureRoom(aStream stream)
{
    if (stream->pushBack == nullptr) {
        stream->pushBack = static_cast<char*>(std::malloc(aSTREAM_PUSHBACK_STEP));
        if (stream->pushBack == nullptr) {
            return aErrMemory;
        }
        stream->capacity = aSTREAM_PUSHBACK_STEP;
        stream->count = 0;
        stream->head = 0;
        stream->tail = 0;
    }
    if (stream->count == std::numeric_limits<uint32_t>::max()) {
        return aErrMemory;
    }
    if (stream->count + 1 < stream->capacity) {
        return aErrNone;
    }
    const size_t capacity = stream->capacity + aSTREAM_PUSHBACK_STEP;
    char* ring = static_cast<char*>(std::malloc(capacity));
    if (ring == nullptr) {
        return aErrMemory;
    }
    for (size_t i = 0; i < stream->count; ++i) {
        ring[i] = stream->pushBack[(stream->head + i) % stream->capacity];
    }
    std::free(stream->pushBack);
    stream->pushBack = ring;
    stream->capacity = capacity;
    stream->head = 0;
    stream->tail = stream->count;
    return aErrNone;
}

// Puts bytes in front of those already waiting, so they are read next, in order.
aErr sUnread(aStream stream, const char* bytes, size_t n)
{
    for (size_t i = n; i > 0; --i) {
        const aErr err = sEnsureRoom(stream);
        if (err != aErrNone) {
            return err;
        }
        stream->head = (stream->head + stream->capacity - 1) % stream->capacity;
        stream->pushBack[stream->head] = bytes[i - 1];
        ++stream->count;
    }
    return aErrNone;
}

aErr sPushBack(aStream stream, const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const aErr err = aStreamBufferChar(stream, bytes[i]);
        if (err != aErrNone) {
            return err;
        }
    }
    return aErrNone;
}

// One byte: pushed-back bytes first, then the transport.
aErr sNextByte(aStream stream, char* byte)
{
    if (stream->count > 0) {
        *byte = stream->pushBack[stream->head];
        stream->head = (stream->head + 1) % stream->capacity;
        --stream->count;
        return aErrNone;
    }
    return stream->get(byte, stream->context);
}

// Longest proper prefix of terminator[0..i] that is also its suffix, for each i, so a
// failed partial match falls back to the next candidate instead of losing bytes.
void sBorders(const char* terminator, size_t length, size_t* border)
{
    border[0] = 0;
    size_t k = 0;
    for (size_t i = 1; i < length; ++i) {
        while (k > 0 && terminator[i] != terminator[k]) {
            k = border[k - 1];
        }
        if (terminator[i] == terminator[k]) {
            ++k;
        }
        border[i] = k;
    }
}

}  // namespace

aStream aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                       void* context)
{
    aStream stream = static_cast<aStream>(std::malloc(sizeof(aStreamRecord)));
    if (stream == nullptr) {
        return nullptr;
    }
    stream->get = get;
    stream->put = put;
    stream->write = write;
    stream->del = del;
    stream->context = context;
    stream->pushBack = nullptr;
    stream->count = 0;
    stream->capacity = 0;
    stream->head = 0;
    stream->tail = 0;
    stream->check = aSTREAM_CHECK;
    return stream;
}

namespace {

// The transports that offer a bounded read, by their get: a handful at most, each offered
// once and for good, so readers look without a lock.
struct sWithinOffer {
    std::atomic<aStreamGetProc> get{nullptr};
    std::atomic<aStreamReadWithinProc> within{nullptr};
};
sWithinOffer sWithin[8];
std::mutex sWithinLock;

aStreamReadWithinProc sWithinOf(const aStream stream)
{
    if (!aVALIDSTREAM(stream) || stream->get == nullptr) {
        return nullptr;
    }
    for (const sWithinOffer& offer : sWithin) {
        if (offer.get.load(std::memory_order_acquire) == stream->get) {
            return offer.within.load(std::memory_order_acquire);
        }
    }
    return nullptr;
}

} // namespace

void aStream_OfferReadWithin(aStreamGetProc get, aStreamReadWithinProc within)
{
    if (get == nullptr || within == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(sWithinLock);
    for (sWithinOffer& offer : sWithin) {
        const aStreamGetProc held = offer.get.load(std::memory_order_relaxed);
        if (held == get) {
            return;
        }
        if (held == nullptr) {
            // The read first: a reader that finds the get finds its read too.
            offer.within.store(within, std::memory_order_release);
            offer.get.store(get, std::memory_order_release);
            return;
        }
    }
}

bool aStream_CanReadWithin(aStream stream)
{
    return sWithinOf(stream) != nullptr;
}

aErr aStream_ReadWithin(aStream stream, char* byte, int ms)
{
    if (!aVALIDSTREAM(stream) || byte == nullptr || ms < 0) {
        return aErrParam;
    }
    const aStreamReadWithinProc within = sWithinOf(stream);
    if (within == nullptr) {
        return aErrUnimplemented;
    }
    if (stream->count != 0) {
        // Bytes pushed back come first, and are there at once.
        return aStream_Read(stream, byte, 1);
    }
    return within(byte, ms, stream->context);
}

aErr aStream_Read(aStream stream, char* buf, size_t n)
{
    if (!aVALIDSTREAM(stream) || buf == nullptr) {
        return aErrParam;
    }
    if (n == 0) {
        return aErrNone;
    }
    if (stream->get == nullptr) {
        return aErrMode;
    }
    sBlock taken = sAllocate(n);
    if (!taken) {
        return aErrResource;
    }
    size_t got = 0;
    aErr err = aErrNone;
    while (got < n) {
        err = sNextByte(stream, taken.get() + got);
        if (err != aErrNone) {
            break;
        }
        ++got;
    }
    if (err == aErrNotReady) {
        // The transport is only asked once the ring is empty, so appending keeps the order.
        const aErr kept = sPushBack(stream, taken.get(), got);
        return kept == aErrNone ? aErrNotReady : kept;
    }
    if (err == aErrNone || err == aErrEOF) {
        std::memcpy(buf, taken.get(), got);
    }
    return err;
}

aErr aStream_Write(aStream stream, const char* data, size_t n)
{
    if (!aVALIDSTREAM(stream) || data == nullptr) {
        return aErrParam;
    }
    if (n == 0) {
        return aErrNone;
    }
    if (stream->write != nullptr && n > 1) {
        return stream->write(data, n, stream->context);
    }
    if (stream->put == nullptr) {
        return aErrMode;
    }
    for (size_t i = 0; i < n; ++i) {
        const aErr err = stream->put(data + i, stream->context);
        if (err != aErrNone) {
            return err;
        }
    }
    return aErrNone;
}

aErr aStreamBufferChar(aStream stream, char byte)
{
    if (!aVALIDSTREAM(stream)) {
        return aErrParam;
    }
    const aErr err = sEnsureRoom(stream);
    if (err != aErrNone) {
        return err;
    }
    stream->pushBack[stream->tail] = byte;
    stream->tail = (stream->tail + 1) % stream->capacity;
    ++stream->count;
    return aErrNone;
}

// Bytes that begin a terminator are held back until the terminator is complete or the
// match fails; on failure the bytes that can no longer start it are data and are
// stored, and matching goes on with the rest. A record full before everything taken is
// placed is ended there, and what is left over is put back to be read first next time.
aErr aStream_ReadRecord(aStream stream, char* buf, size_t* count, size_t maxLength, const char* terminator,
                        size_t terminatorLength)
{
    if (count != nullptr) {
        *count = 0;
    }
    if (!aVALIDSTREAM(stream) || buf == nullptr || terminator == nullptr || terminatorLength == 0 ||
        maxLength == 0) {
        return aErrParam;
    }
    if (stream->get == nullptr) {
        return aErrMode;
    }
    if (terminatorLength > std::numeric_limits<size_t>::max() / sizeof(size_t)) {
        return aErrResource;
    }
    sBlock stored = sAllocate(maxLength);
    sBlock borderBlock = sAllocate(terminatorLength * sizeof(size_t));
    if (!stored || !borderBlock) {
        return aErrResource;
    }
    size_t* border = reinterpret_cast<size_t*>(borderBlock.get());
    sBorders(terminator, terminatorLength, border);

    size_t length = 0;
    size_t matched = 0;  // terminator[0..matched) has been read and held back
    aErr err = aErrNone;
    bool done = false;
    while (!done) {
        char byte = 0;
        err = sNextByte(stream, &byte);
        if (err != aErrNone) {
            break;
        }
        while (matched > 0 && byte != terminator[matched]) {
            // terminator[0..matched - fallback) can no longer begin the terminator.
            const size_t fallback = border[matched - 1];
            const size_t release = matched - fallback;
            size_t i = 0;
            while (i < release && length < maxLength) {
                stored.get()[length++] = terminator[i++];
            }
            if (length == maxLength) {
                // Full: the rest of what was held, and this byte, are read again next time.
                err = sUnread(stream, &byte, 1);
                if (err == aErrNone) {
                    err = sUnread(stream, terminator + i, matched - i);
                }
                if (err != aErrNone) {
                    return err;
                }
                matched = 0;
                done = true;
                break;
            }
            matched = fallback;
        }
        if (done) {
            break;
        }
        if (byte == terminator[matched]) {
            if (++matched == terminatorLength) {
                matched = 0;
                done = true;
            }
        } else {
            stored.get()[length++] = byte;
            done = length == maxLength;
        }
    }
    if (err == aErrNotReady) {
        if (length > 0 || matched > 0) {
            const aErr kept = sPushBack(stream, stored.get(), length);
            const aErr keptHeld = kept == aErrNone ? sPushBack(stream, terminator, matched) : kept;
            if (keptHeld != aErrNone) {
                return keptHeld;
            }
        }
        return aErrNotReady;
    }
    if (err == aErrEOF) {
        // The source ended inside a partial terminator: those bytes were data.
        size_t i = 0;
        while (i < matched && length < maxLength) {
            stored.get()[length++] = terminator[i++];
        }
        if (i < matched) {
            const aErr kept = sUnread(stream, terminator + i, matched - i);
            if (kept != aErrNone) {
                return kept;
            }
        }
        if (length == 0) {
            return aErrEOF;
        }
        err = aErrNone;
    }
    if (err != aErrNone) {
        return err;
    }
    std::memcpy(buf, stored.get(), length);
    if (count != nullptr) {
        *count = length;
    }
    return aErrNone;
}

aErr aStream_WriteRecord(aStream stream, const char* data, size_t length, const char* terminator,
                         size_t terminatorLength)
{
    if (!aVALIDSTREAM(stream) || data == nullptr || terminator == nullptr || terminatorLength == 0) {
        return aErrParam;
    }
    const aErr err = aStream_Write(stream, data, length);
    if (err != aErrNone) {
        return err;
    }
    return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCString(aStream stream, char* buf, size_t size)
{
    if (size == 0) {
        return aErrParam;
    }
    size_t length = 0;
    const char terminator = '\0';
    const aErr err = aStream_ReadRecord(stream, buf, &length, size - 1, &terminator, 1);
    if (err == aErrNone) {
        buf[length] = '\0';
    }
    return err;
}

aErr aStream_WriteCString(aStream stream, const char* text)
{
    if (text == nullptr) {
        return aErrParam;
    }
    // Text and terminator in one write, so they leave in one transport write.
    return aStream_Write(stream, text, std::strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream stream, char* buf, size_t size, const char* terminatorText)
{
    if (size == 0 || terminatorText == nullptr) {
        return aErrParam;
    }
    size_t length = 0;
    const aErr err = aStream_ReadRecord(stream, buf, &length, size - 1, terminatorText, std::strlen(terminatorText));
    if (err == aErrNone) {
        buf[length] = '\0';
    }
    return err;
}

aErr aStream_WriteCStringRecord(aStream stream, const char* text, const char* terminatorText)
{
    if (text == nullptr || terminatorText == nullptr) {
        return aErrParam;
    }
    return aStream_WriteRecord(stream, text, std::strlen(text), terminatorText, std::strlen(terminatorText) + 1);
}

aErr aStream_Flush(aStream source, aStream destination)
{
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) {
        return aErrParam;
    }
    if (source->get == nullptr || destination->put == nullptr) {
        return aErrMode;
    }
    for (;;) {
        char byte = 0;
        aErr err = source->get(&byte, source->context);
        if (err == aErrEOF) {
            return aErrNone;
        }
        if (err != aErrNone) {
            return err;
        }
        err = destination->put(&byte, destination->context);
        if (err != aErrNone) {
            return err;
        }
    }
}

aErr aStream_Destroy(aStream* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    aStream record = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(record)) {
        return aErrParam;
    }
    const aErr err = record->del != nullptr ? record->del(record->context) : aErrNone;
    std::free(record->pushBack);
    record->check = 0;
    std::free(record);
    return err;
}
