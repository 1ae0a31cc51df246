/*
 * A growable ring of bytes behind an aStream, with every access made under the context's mutex:
 * puts and block writes append at the end, and gets take bytes from the front. Two kinds share the
 * code: a buffer whose get answers aErrEOF when empty, and a pipe that answers aErrNotReady and
 * grows by 512. When the block is full, a larger one replaces it and the held bytes are copied to
 * its start in order. makeContinuous does the same reordering in place when a caller needs the
 * bytes as one run, as Get and Flush do.
 */
#include "aStreamBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamInternal.h"
#include "acpException.h"
#include "acpOSFactory.h"

namespace {

// contextOf returns null for any context whose check word differs from this, and bufferDelete
// zeroes the word before freeing.
constexpr uint32_t kBufferCheck = 0xCDEF;
constexpr size_t kPipeGrowth = 512;

struct BufferContext {
    void* reference;
    size_t first;     // oldest buffered byte
    size_t count;     // bytes buffered
    size_t growth;    // the least added to the capacity on each growth
    size_t capacity;  // size of data
    // What get answers on an empty buffer: aErrEOF for a buffer, aErrNotReady for a pipe,
    // changeable through aStreamBufferInternal_SetEmptyCode.
    uint32_t emptyCode;
    // Null, with capacity 0, until the first put or write grows it.
    unsigned char* data;
    acpMutex* lock;
    uint32_t check;
};

// Holds the context's mutex for its scope, so each operation reads and changes first, count and
// data as one step against other threads using the same stream.
class Locked {
public:
    explicit Locked(BufferContext* context) : mMutex(context->lock) { mMutex->lock(); }
    ~Locked() { mMutex->unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    acpMutex* mMutex;
};

BufferContext* contextOf(void* context)
{
    auto* buffer = static_cast<BufferContext*>(context);
    return buffer != nullptr && buffer->check == kBufferCheck ? buffer : nullptr;
}

// The capacity a full block grows to: at least the step asks for, and at least twice the old
// one, so that bytes arriving a few at a time are moved a number of times that grows with the
// log of their count rather than with the count.
size_t sGrown(size_t capacity, size_t least)
{
    // Example with growth 512: capacity 0 asks for 512 and gets 512; capacity 512 asks for 1024
    // and gets 1024; capacity 1024 asks for 1536 and gets 2048.
    return capacity <= SIZE_MAX / 2 && capacity * 2 > least ? capacity * 2 : least;
}

// Puts the buffered bytes in order from the block's start (first becomes 0), in place: it
// cannot fail, so no caller has to undo anything.
void makeContinuous(BufferContext* buffer)
{
    if (buffer->first == 0) {
        return;
    }
    if (buffer->count > 0) {
        // Rotating the whole block puts [first, capacity) at the start and the wrapped part [0,
        // first) after it, so the count held bytes sit at 0..count-1 in order; the free slots end
        // up behind them.
        std::rotate(buffer->data, buffer->data + buffer->first, buffer->data + buffer->capacity);
    }
    buffer->first = 0;
}

aErr bufferGet(unsigned char* byte, void* context)
{
    BufferContext* buffer = contextOf(context);
    if (buffer == nullptr || byte == nullptr) {
        return aErrParam;
    }
    Locked locked(buffer);
    if (buffer->count == 0) {
        // Nothing is taken, so a pipe's reader can ask again after a writer has put more.
        return static_cast<aErr>(buffer->emptyCode);
    }
    *byte = buffer->data[buffer->first];
    buffer->first++;
    if (buffer->first == buffer->capacity) {
        buffer->first = 0;
    }
    buffer->count--;
    return aErrNone;
}

aErr bufferPut(const unsigned char* byte, void* context)
{
    BufferContext* buffer = contextOf(context);
    if (buffer == nullptr || byte == nullptr) {
        return aErrParam;
    }
    Locked locked(buffer);
    // Grows only when full; on a new buffer, capacity 0 makes the first put grow it.
    if (buffer->count + 1 > buffer->capacity) {
        if (buffer->growth > SIZE_MAX - buffer->capacity) {
            return aErrMemory;
        }
        const size_t capacity = sGrown(buffer->capacity, buffer->capacity + buffer->growth);
        auto* data = static_cast<unsigned char*>(aMemInternal_Alloc(capacity));
        if (data == nullptr) {
            return aErrMemory;
        }
        // Ordering first means the count bytes copied from the block's start are in order, and
        // first stays 0 for the new block.
        makeContinuous(buffer);
        if (buffer->count > 0) {
            std::memcpy(data, buffer->data, buffer->count);
        }
        aMemInternal_Free(buffer->data);
        buffer->data = data;
        buffer->capacity = capacity;
    }
    // The modulo handles wrap in the unchanged block; after a growth, first is 0 and this is
    // simply count.
    buffer->data[(buffer->first + buffer->count) % buffer->capacity] = *byte;
    buffer->count++;
    return aErrNone;
}

aErr bufferWrite(const unsigned char* data, size_t length, void* context)
{
    BufferContext* buffer = contextOf(context);
    if (buffer == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    if (length == 0) {
        return aErrNone;
    }
    Locked locked(buffer);
    if (buffer->count == 0) {
        // An empty buffer restarts at the block's start, so a run that fits is copied without
        // wrapping.
        buffer->first = 0;
    }
    if (length <= buffer->capacity - buffer->count) {
        // Example: capacity 8, first 6, count 1, length 4: at is 7, head is 1, and the other 3
        // bytes go to slots 0 to 2.
        size_t at = (buffer->first + buffer->count) % buffer->capacity;
        const size_t head = std::min(length, buffer->capacity - at);
        std::memcpy(buffer->data + at, data, head);
        std::memcpy(buffer->data, data + head, length - head);
        buffer->count += length;
        return aErrNone;
    }
    // capacity + length + growth, refused rather than wrapped when it does not fit a size_t.
    if (length > SIZE_MAX - buffer->capacity || buffer->growth > SIZE_MAX - buffer->capacity - length) {
        return aErrMemory;
    }
    // The new block holds the old bytes and the whole run, plus at least growth spare.
    const size_t capacity = sGrown(buffer->capacity, buffer->capacity + length + buffer->growth);
    auto* block = static_cast<unsigned char*>(aMemInternal_Alloc(capacity));
    if (block == nullptr) {
        return aErrMemory;
    }
    makeContinuous(buffer);
    if (buffer->count > 0) {
        std::memcpy(block, buffer->data, buffer->count);
    }
    std::memcpy(block + buffer->count, data, length);
    aMemInternal_Free(buffer->data);
    buffer->data = block;
    buffer->capacity = capacity;
    buffer->count += length;
    return aErrNone;
}

aErr bufferDelete(void* context)
{
    BufferContext* buffer = contextOf(context);
    if (buffer == nullptr) {
        return aErrParam;
    }
    aMemInternal_Free(buffer->data);
    delete buffer->lock;
    buffer->check = 0;
    aMemInternal_Free(buffer);
    return aErrNone;
}

// The buffer behind a stream made here, or null.
BufferContext* bufferOf(aStream stream)
{
    // Comparing the get procedure, not only the check word, keeps out other streams whose contexts
    // might carry the same check value.
    if (!aStreamInternal_IsValid(stream) || stream->get != bufferGet) {
        return nullptr;
    }
    return contextOf(stream->context);
}

aErr create(void* ref, size_t growth, aErr emptyCode, aStream* stream)
{
    auto* buffer = static_cast<BufferContext*>(aMemInternal_Alloc(sizeof(BufferContext)));
    if (buffer == nullptr) {
        return aErrMemory;
    }
    std::memset(buffer, 0, sizeof(BufferContext));
    buffer->reference = ref;
    buffer->growth = growth;
    buffer->emptyCode = emptyCode;
    try {
        buffer->lock = acpOSFactory::mutex("aStreamBuffer");
    } catch (acpException& e) {
        // The mutex could not be made: the context, not yet marked live, is freed and the
        // exception's code returned.
        aMemInternal_Free(buffer);
        return e.code;
    }
    buffer->check = kBufferCheck;
    aErr code = aErrNone;
    // A true result from aStream_Create is taken as failure: the context and its mutex are torn
    // down and the code returned.
    if (aStream_Create(ref, bufferGet, bufferPut, bufferWrite, bufferDelete, buffer, stream, &code)) {
        bufferDelete(buffer);
        return code;
    }
    return aErrNone;
}

}  // namespace

bool aStreamBuffer_Create(void* ref, size_t growth, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    // With growth 0, the first growth of an empty buffer would come out at capacity 0.
    if (growth == 0) {
        return aIOInternal_Report(err, aErrRange);
    }
    // An empty buffer reads as the end of the data; a pipe, made below, reads as not ready yet.
    return aIOInternal_Report(err, create(ref, growth, aErrEOF, stream));
}

bool aStream_CreatePipe(void* ref, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    return aIOInternal_Report(err, create(ref, kPipeGrowth, aErrNotReady, stream));
}

bool aStreamBuffer_Get(void* ref, aStream stream, size_t* count, unsigned char** data, aErr* err)
{
    BufferContext* buffer = bufferOf(stream);
    if (!aIOInternal_IsValid(ref) || buffer == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    Locked locked(buffer);
    if (count != nullptr) {
        *count = buffer->count;
    }
    if (data != nullptr) {
        // The pointer is to the live block: a later put or write that grows it frees that block.
        makeContinuous(buffer);
        *data = buffer->data;
    }
    return aIOInternal_Report(err, aErrNone);
}

bool aStreamBuffer_Flush(void* ref, aStream stream, aStream target, aErr* err)
{
    BufferContext* buffer = bufferOf(stream);
    if (!aIOInternal_IsValid(ref) || buffer == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    if (target != nullptr) {
        // Into itself, the target's own operation would wait for the lock held here.
        if (!aStreamInternal_IsValid(target) || target == stream || target->context == stream->context) {
            return aIOInternal_Report(err, aErrParam);
        }
        if (target->put == nullptr && target->write == nullptr) {
            return aIOInternal_Report(err, aErrMode);
        }
    }
    Locked locked(buffer);
    if (target != nullptr && buffer->count > 0) {
        // The bytes go out in order even when they wrap round the block's end.
        makeContinuous(buffer);
        aErr code = aErrNone;
        // One block write for two or more bytes, or when the target has no put; otherwise byte by
        // byte.
        if (target->write != nullptr && (buffer->count >= 2 || target->put == nullptr)) {
            code = target->write(buffer->data, buffer->count, target->context);
        } else {
            for (size_t i = 0; i < buffer->count && code == aErrNone; i++) {
                code = target->put(&buffer->data[i], target->context);
            }
        }
        if (code != aErrNone) {
            // Returning here leaves the buffer's bytes in place; it is emptied only once the
            // target accepted every byte.
            return aIOInternal_Report(err, code);
        }
    }
    // With a null target, the bytes are discarded.
    buffer->first = 0;
    buffer->count = 0;
    return aIOInternal_Report(err, aErrNone);
}

aErr aStreamBufferInternal_SetEmptyCode(aStream stream, aErr code)
{
    BufferContext* buffer = bufferOf(stream);
    if (buffer == nullptr) {
        return aErrParam;
    }
    Locked locked(buffer);
    buffer->emptyCode = code;
    return aErrNone;
}
