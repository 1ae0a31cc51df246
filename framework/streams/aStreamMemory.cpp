/*
 * Presents a caller's block of bytes as a stream that reads and overwrites it in place, from its
 * start. Gets and puts move one shared position, so a put lands just after the last byte read, and
 * either answers aErrEOF once the position reaches the size. The stream owns only the small
 * context, which memoryDelete frees; the block stays the caller's. Unread and Skip let readers
 * inside the library take bytes straight from the position, but only while the stream's ring of
 * given-back bytes is empty, since those would come first.
 */
#include "aStreamMemory.h"

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamInternal.h"
#include "aStreamMemoryInternal.h"

namespace {

struct MemoryContext {
    unsigned char* block;
    size_t size;
    size_t position;  // shared by reads and writes
};

aErr memoryGet(unsigned char* byte, void* context)
{
    auto* c = static_cast<MemoryContext*>(context);
    if (c == nullptr) {
        return aErrParam;
    }
    if (c->position >= c->size) {
        return aErrEOF;
    }
    *byte = c->block[c->position++];
    return aErrNone;
}

aErr memoryPut(const unsigned char* byte, void* context)
{
    auto* c = static_cast<MemoryContext*>(context);
    if (c == nullptr) {
        return aErrParam;
    }
    // A put never grows the block: with a size of 0 the first byte is already refused.
    if (c->position >= c->size) {
        return aErrEOF;
    }
    c->block[c->position++] = *byte;
    return aErrNone;
}

aErr memoryDelete(void* context)
{
    if (context == nullptr) {
        return aErrParam;
    }
    aMemInternal_Free(context);
    return aErrNone;
}

}  // namespace

bool aStream_CreateMemory(void* ref, unsigned char* block, size_t size, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || block == nullptr || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    auto* c = static_cast<MemoryContext*>(aMemInternal_Alloc(sizeof(MemoryContext)));
    if (c == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    c->block = block;
    c->size = size;
    c->position = 0;
    aStream made = nullptr;
    aErr code = aErrNone;
    // No block write: aStream_Write puts byte by byte and stops at the block's end.
    if (aStream_Create(ref, memoryGet, memoryPut, nullptr, memoryDelete, c, &made, &code)) {
        aMemInternal_Free(c);
        return aIOInternal_Report(err, code);
    }
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aStreamMemoryInternal_Unread(aStream stream, const unsigned char** data, size_t* count)
{
    if (!aStreamInternal_IsValid(stream) || stream->get != memoryGet || stream->pushCount != 0 ||
        stream->context == nullptr) {
        return false;
    }
    const auto* c = static_cast<const MemoryContext*>(stream->context);
    // Clamped so the count cannot wrap: a position of 12 in a 10-byte block shows 0 bytes at the
    // block's end.
    const size_t position = c->position < c->size ? c->position : c->size;
    *data = c->block + position;
    *count = c->size - position;
    return true;
}

void aStreamMemoryInternal_Skip(aStream stream, size_t count)
{
    auto* c = static_cast<MemoryContext*>(stream->context);
    c->position += count;
}
