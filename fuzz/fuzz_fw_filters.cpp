// The framework's zlib, base64 and URL filters. Readers take the input as it is (corrupt
// compressed data, stray characters, broken escapes) over an inner get that pauses with
// aErrNotReady at chosen places, and must deliver exactly what the same reader delivers
// without the pauses, ending with the same code: a pause never loses, repeats or reorders a
// byte. Writers take the input in chosen pieces into a buffer stream, and a reader over that
// buffer must give the input back.
//
// Input: byte 0 picks the filter (its value modulo 3: zlib, base64, URL) and, with bit 2, a
// round trip instead of a reader; byte 1 the size of the read requests (1 to 64); bytes 2 to 5, used in turn over
// and over, the gaps between the pauses (0 to 255 bytes) or the sizes of the written pieces
// (1 to 256 bytes). The rest is the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aIO.h"
#include "aStream.h"
#include "aStreamBase64.h"
#include "aStreamBuffer.h"
#include "aStreamURL.h"
#include "aStreamZLib.h"

namespace {

using Maker = bool (*)(void*, aStream, unsigned int, aStream*, aErr*);
constexpr Maker kMakers[3] = {aStream_CreateZLibFilter, aStream_CreateBase64Filter, aStream_CreateURLFilter};

// The data, given out one byte per get, with one aErrNotReady before byte gaps[0] and then
// before every (gap + 1)-th byte after the last pause, the gaps taken in turn; aErrEOF after
// the last byte.
struct Paused {
    const unsigned char* data;
    size_t size;
    size_t at;
    const unsigned char* gaps;  // null: no pauses
    size_t gapIndex;
    size_t nextPause;
    bool paused;
};

aErr pausedGet(unsigned char* byte, void* context)
{
    auto* p = static_cast<Paused*>(context);
    if (p->at == p->size) {
        return aErrEOF;
    }
    if (p->gaps != nullptr && p->at == p->nextPause && !p->paused) {
        p->paused = true;
        return aErrNotReady;
    }
    if (p->paused) {
        p->paused = false;
        p->nextPause = p->at + 1 + p->gaps[p->gapIndex++ % 4];
    }
    *byte = p->data[p->at++];
    return aErrNone;
}

struct Outcome {
    std::string bytes;
    aErr end = aErrNone;
};

// Decompressed output beyond this is not compared (a few KiB of input can make megabytes):
// the fuzzer's time goes to inputs rather than to copying.
constexpr size_t kOutputLimit = 1u << 20;


aStream makeReader(void* ref, int kind, aStream source)
{
    aStream reader = nullptr;
    if (kMakers[kind](ref, source, 0, &reader, nullptr)) {
        abort();
    }
    return reader;
}

// What a reader of kind delivers over data without pauses, a byte per read, and its end;
// false when it delivers more than kOutputLimit.
bool plainRead(void* ref, int kind, const unsigned char* data, size_t size, Outcome& out)
{
    Paused inner{data, size, 0, nullptr, 1, 0, false};
    aStream source = nullptr;
    if (aStream_Create(ref, pausedGet, nullptr, nullptr, nullptr, &inner, &source, nullptr)) {
        abort();
    }
    aStream reader = makeReader(ref, kind, source);
    unsigned char byte = 0;
    bool whole = true;
    while (!aStream_Read(ref, reader, &byte, 1, &out.end)) {
        out.bytes += static_cast<char>(byte);
        if (out.bytes.size() > kOutputLimit) {
            whole = false;
            break;
        }
    }
    aStream_Destroy(ref, reader, nullptr);
    aStream_Destroy(ref, source, nullptr);
    return whole;
}

// The same reader over the same data with pauses, in requests of the given size, must give
// the same bytes and the same end: a request cut by a pause is given back and asked again, and
// one cut by the end keeps its bytes in the caller's block.
void pausedRead(void* ref, int kind, const unsigned char* data, size_t size, const unsigned char* gaps,
                size_t request, const Outcome& expected)
{
    Paused inner{data, size, 0, gaps, 1, gaps[0], false};
    aStream source = nullptr;
    if (aStream_Create(ref, pausedGet, nullptr, nullptr, nullptr, &inner, &source, nullptr)) {
        abort();
    }
    aStream reader = makeReader(ref, kind, source);
    std::string got;
    std::vector<unsigned char> block(request);
    aErr err = aErrNone;
    // A read delivers its request or meets a pause, one per input byte at most: a filter that
    // answers aErrNotReady for ever is caught here.
    const size_t callLimit = expected.bytes.size() + size + 16;
    for (size_t calls = 0;; calls++) {
        if (calls > callLimit) {
            abort();
        }
        if (!aStream_Read(ref, reader, block.data(), request, &err)) {
            got.append(reinterpret_cast<char*>(block.data()), request);
            if (got.size() > expected.bytes.size()) {
                abort();
            }
        } else if (err != aErrNotReady) {
            break;
        }
    }
    const size_t rest = expected.bytes.size() - got.size();
    if (err != expected.end || rest >= request || expected.bytes.compare(0, got.size(), got) != 0 ||
        std::memcmp(block.data(), expected.bytes.data() + got.size(), rest) != 0) {
        abort();
    }
    aStream_Destroy(ref, reader, nullptr);
    aStream_Destroy(ref, source, nullptr);
}

// Writes data through a writer of kind into a buffer in pieces of the gaps' sizes (a gap of 0
// is a piece of one byte, through put), then reads the buffer back through a reader.
void roundTrip(void* ref, int kind, const unsigned char* data, size_t size, const unsigned char* gaps)
{
    aStream buffer = nullptr;
    aStream writer = nullptr;
    if (aStreamBuffer_Create(ref, 256, &buffer, nullptr) || kMakers[kind](ref, buffer, 1, &writer, nullptr)) {
        abort();
    }
    size_t at = 0;
    for (size_t piece = 0; at < size; piece++) {
        const size_t n = std::min<size_t>(gaps[piece % 4] + 1u, size - at);
        if (aStream_Write(ref, writer, data + at, n, nullptr)) {
            abort();
        }
        at += n;
    }
    if (aStream_Destroy(ref, writer, nullptr)) {
        abort();
    }
    aStream reader = makeReader(ref, kind, buffer);
    std::string got;
    unsigned char byte = 0;
    aErr err = aErrNone;
    while (!aStream_Read(ref, reader, &byte, 1, &err)) {
        got += static_cast<char>(byte);
        if (got.size() > size) {
            abort();
        }
    }
    if (err != aErrEOF || got.size() != size || (size > 0 && std::memcmp(got.data(), data, size) != 0)) {
        abort();
    }
    aStream_Destroy(ref, reader, nullptr);
    aStream_Destroy(ref, buffer, nullptr);
}

void* libraryRef()
{
    static void* ref = [] {
        void* made = nullptr;
        if (aIO_GetLibRef(&made, nullptr)) {
            abort();
        }
        return made;
    }();
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 6) {
        return 0;
    }
    const int kind = input[0] % 3;
    const bool trip = (input[0] & 4) != 0;
    const size_t request = input[1] % 64 + 1;
    const unsigned char* gaps = input + 2;
    const unsigned char* data = input + 6;
    size_t length = size - 6;
    void* ref = libraryRef();
    if (trip) {
        roundTrip(ref, kind, data, length, gaps);
        return 0;
    }
    Outcome expected;
    if (plainRead(ref, kind, data, length, expected)) {
        pausedRead(ref, kind, data, length, gaps, request, expected);
    }
    return 0;
}
