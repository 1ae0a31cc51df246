#include "aStreamZLib.h"

#include <cstdint>
#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamInternal.h"

namespace {

constexpr uint32_t kZLibCheck = 0xCDEF;
constexpr size_t kWorkSize = 16384;
constexpr uint32_t kReading = 0;
constexpr uint32_t kWriting = 1;
// Kept in the status field once the inner stream failed (or the compressor broke); zlib
// itself never answers it.
constexpr int32_t kFailed = -1;

struct ZLibContext {
    void* reference;
    z_stream zs;
    int32_t status;  // zlib's last answer, or kFailed
    unsigned char* buffer;  // reader: compressed input; writer: compressed output
    aStream inner;
    uint32_t direction;
    uint32_t check;
    // The reader decompresses ahead into this block and hands the bytes out one per get: one
    // inflate call per byte would cost more than the decompression itself. next == end when
    // none is left.
    unsigned char* output;
    const unsigned char* outputNext;
    const unsigned char* outputEnd;
};

// zlib's own allocations go through the library's, like every other, so a test can make
// them fail.
voidpf zAlloc(voidpf, uInt items, uInt size)
{
    if (size != 0 && items > SIZE_MAX / size) {
        return nullptr;
    }
    return aMemInternal_Alloc(static_cast<size_t>(items) * size);
}

void zFree(voidpf, voidpf block)
{
    aMemInternal_Free(block);
}

ZLibContext* contextOf(void* context)
{
    auto* z = static_cast<ZLibContext*>(context);
    return z != nullptr && z->check == kZLibCheck ? z : nullptr;
}

// A reader that met anything but progress, a pause for input or the end can never go on:
// corrupt data, a preset dictionary it does not have, no memory, a broken state, or an inner
// stream that failed.
bool readerFailed(int32_t status)
{
    return status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END;
}

// Gathers compressed bytes from the inner stream's get into the empty work buffer, one at a
// time, until it is full or the inner stream answers anything but success. aErrNotReady is
// passed on at once; the bytes gathered so far stay as the next input either way.
aErr gatherInput(ZLibContext* z)
{
    const aStreamGetProc get = z->inner->get;
    void* const innerContext = z->inner->context;
    size_t gathered = 0;
    aErr code = aErrNone;
    while (gathered < kWorkSize) {
        code = get(&z->buffer[gathered], innerContext);
        if (code != aErrNone) {
            break;
        }
        gathered++;
    }
    z->zs.next_in = z->buffer;
    z->zs.avail_in = static_cast<uInt>(gathered);
    if (code != aErrNone && code != aErrEOF && code != aErrNotReady) {
        z->status = kFailed;
    }
    return code;
}

// The get path once the decompressed bytes in hand are gone. Kept out of line so that the
// path of every other byte stays a leaf that saves no registers.
[[gnu::noinline]] aErr readerRefill(ZLibContext* z, unsigned char* byte)
{
    if (z->direction != kReading) {
        return aErrMode;
    }
    if (readerFailed(z->status)) {
        return aErrIO;
    }
    if (z->status == Z_STREAM_END) {
        return aErrEOF;
    }
    for (;;) {
        if (z->zs.avail_in == 0 && gatherInput(z) == aErrNotReady) {
            return aErrNotReady;
        }
        z->zs.next_out = z->output;
        z->zs.avail_out = static_cast<uInt>(kWorkSize);
        const int status = inflate(&z->zs, Z_NO_FLUSH);
        if (z->status != kFailed) {
            z->status = status;
        }
        z->outputNext = z->output;
        z->outputEnd = z->output + (kWorkSize - z->zs.avail_out);
        if (z->outputNext != z->outputEnd) {
            // Whatever came before an end or a failure is delivered first; the following gets
            // find the status.
            *byte = *z->outputNext++;
            return aErrNone;
        }
        if (z->status != Z_OK) {
            break;
        }
    }
    if (z->status == Z_STREAM_END) {
        return aErrEOF;
    }
    // Corrupt data, a failed inner stream, or an inner stream that ended before the compressed
    // stream did (zlib can go no further without input): a cut stream is no complete one, and
    // stays failed.
    z->status = kFailed;
    return aErrIO;
}

// Every byte read comes through here: the bytes in hand go out with as little as possible
// in the way; the checks are made once the hand is empty.
aErr zGet(unsigned char* byte, void* context)
{
    auto* z = static_cast<ZLibContext*>(context);
    if (z != nullptr && byte != nullptr && z->outputNext != z->outputEnd) [[likely]] {
        *byte = *z->outputNext++;
        return aErrNone;
    }
    z = contextOf(context);
    if (z == nullptr || byte == nullptr) {
        return aErrParam;
    }
    return readerRefill(z, byte);
}

// Hands the compressed bytes in the work buffer to the inner stream and starts the buffer
// again. A failure marks the writer failed for good: the compressed stream has a hole.
aErr flushOutput(ZLibContext* z)
{
    const size_t have = kWorkSize - z->zs.avail_out;
    if (have > 0) {
        aErr code = aErrNone;
        aStream_Write(z->reference, z->inner, z->buffer, have, &code);
        if (code != aErrNone) {
            z->status = kFailed;
            return code;
        }
    }
    z->zs.next_out = z->buffer;
    z->zs.avail_out = static_cast<uInt>(kWorkSize);
    return aErrNone;
}

aErr zWrite(const unsigned char* data, size_t length, void* context)
{
    ZLibContext* z = contextOf(context);
    if (z == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    if (z->direction != kWriting) {
        return aErrMode;
    }
    if (z->status == kFailed) {
        return aErrIO;
    }
    while (length > 0) {
        // zlib counts in uInt; a larger block goes in pieces.
        const uInt piece = length > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(length);
        z->zs.next_in = data;
        z->zs.avail_in = piece;
        while (z->zs.avail_in > 0) {
            if (z->zs.avail_out == 0) {
                const aErr code = flushOutput(z);
                if (code != aErrNone) {
                    z->zs.avail_in = 0;
                    return code;
                }
            }
            const int status = deflate(&z->zs, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_BUF_ERROR) {
                z->status = kFailed;
                z->zs.avail_in = 0;
                return aErrIO;
            }
        }
        data += piece;
        length -= piece;
    }
    return aErrNone;
}

aErr zPut(const unsigned char* byte, void* context)
{
    return zWrite(byte, 1, context);
}

// Writes out what the buffer holds and the rest of the compressed stream with its trailer.
aErr finishCompression(ZLibContext* z)
{
    if (z->status == kFailed) {
        // The inner stream already lost a block: what is there can never be a whole stream.
        return aErrIO;
    }
    bool finished = false;
    for (;;) {
        const aErr code = flushOutput(z);
        if (code != aErrNone) {
            return code;
        }
        if (finished) {
            return aErrNone;
        }
        const int status = deflate(&z->zs, Z_FINISH);
        if (status == Z_STREAM_END) {
            finished = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return aErrIO;
        }
    }
}

void freeContext(ZLibContext* z)
{
    z->check = 0;
    aMemInternal_Free(z->output);
    aMemInternal_Free(z->buffer);
    aMemInternal_Free(z);
}

aErr zDelete(void* context)
{
    ZLibContext* z = contextOf(context);
    if (z == nullptr) {
        return aErrParam;
    }
    aErr result = aErrNone;
    if (z->direction == kWriting) {
        result = finishCompression(z);
        // Ends the compressor whatever happened, so its memory goes too.
        deflateEnd(&z->zs);
    } else {
        inflateEnd(&z->zs);
    }
    freeContext(z);
    return result;
}

}  // namespace

bool aStream_CreateZLibFilter(void* ref, aStream inner, unsigned int direction, aStream* filter, aErr* err)
{
    if (ref == nullptr || filter == nullptr || direction > kWriting || !aStreamInternal_IsValid(inner)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if ((direction == kReading && inner->get == nullptr) || (direction == kWriting && inner->put == nullptr)) {
        return aIOInternal_Report(err, aErrMode);
    }
    auto* z = static_cast<ZLibContext*>(aMemInternal_Alloc(sizeof(ZLibContext)));
    if (z == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(z, 0, sizeof(ZLibContext));
    z->reference = ref;
    z->inner = inner;
    z->direction = direction;
    z->check = kZLibCheck;
    z->buffer = static_cast<unsigned char*>(aMemInternal_Alloc(kWorkSize));
    if (direction == kReading) {
        z->output = static_cast<unsigned char*>(aMemInternal_Alloc(kWorkSize));
    }
    if (z->buffer == nullptr || (direction == kReading && z->output == nullptr)) {
        freeContext(z);
        return aIOInternal_Report(err, aErrMemory);
    }
    z->zs.zalloc = zAlloc;
    z->zs.zfree = zFree;
    z->zs.opaque = nullptr;
    int status = Z_OK;
    if (direction == kReading) {
        z->zs.next_in = z->buffer;
        z->zs.avail_in = 0;
        status = inflateInit2(&z->zs, 15);
    } else {
        status = deflateInit2(&z->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        z->zs.next_out = z->buffer;
        z->zs.avail_out = static_cast<uInt>(kWorkSize);
    }
    if (status != Z_OK) {
        freeContext(z);
        return aIOInternal_Report(err, aErrIO);
    }
    z->status = Z_OK;
    aStream made = nullptr;
    aErr code = aErrNone;
    if (direction == kReading) {
        aStream_Create(ref, zGet, nullptr, zWrite, zDelete, z, &made, &code);
    } else {
        aStream_Create(ref, nullptr, zPut, zWrite, zDelete, z, &made, &code);
    }
    if (code != aErrNone) {
        if (direction == kReading) {
            inflateEnd(&z->zs);
        } else {
            deflateEnd(&z->zs);
        }
        freeContext(z);
        return aIOInternal_Report(err, code);
    }
    *filter = made;
    return aIOInternal_Report(err, aErrNone);
}
