#include "aStreamFile.h"

#include <cstring>

#include "aFile.h"
#include "aFileAreaInternal.h"
#include "aFileInternal.h"
#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamFileInternal.h"
#include "aStreamInternal.h"

namespace {

// Bytes an input stream reads ahead with one aFile_Read. Readers take a file one get at a
// time; a file-layer call per byte would cost more than the bytes themselves.
constexpr size_t kAhead = 16 * 1024;
// Bytes an output stream gathers before it hands them to aFile_Write. The file layer splits
// every block larger than its own small buffer into two system calls (its buffer's worth,
// then the rest), and a file system charges for each call: gathered, the calls are few.
constexpr size_t kGather = 256 * 1024;

struct FileContext {
    void* reference;
    aFileRef file;
    // Input: bytes read ahead and not yet delivered are buffer[at] .. buffer[count - 1].
    // Output: buffer[0] .. buffer[count - 1] are gathered and not yet written.
    size_t count;
    size_t at;
    unsigned char* buffer;  // right behind the context, in the same allocation
    // Input: bytes one read ahead asks for. A source that cannot seek (a pipe, a terminal)
    // is read a byte at a time as it comes: a larger read would wait for bytes not yet sent.
    size_t aheadSize;
};

// The read-ahead is empty: one aFile_Read fills it. Its code is the get's (aErrEOF at the
// end), just as for a read of the single byte, so readers cannot tell the two apart.
[[gnu::noinline]] aErr refill(FileContext* c, unsigned char* byte)
{
    size_t got = 0;
    aErr code = aErrNone;
    if (aFile_Read(c->reference, c->file, c->buffer, c->aheadSize, &got, &code)) {
        return code;
    }
    if (got == 0) {
        return aErrEOF;
    }
    c->count = got;
    c->at = 1;
    *byte = c->buffer[0];
    return aErrNone;
}

aErr inputGet(unsigned char* byte, void* context)
{
    auto* c = static_cast<FileContext*>(context);
    if (c == nullptr) {
        return aErrIO;
    }
    if (c->at < c->count) {
        *byte = c->buffer[c->at++];
        return aErrNone;
    }
    return refill(c, byte);
}

aErr writeThrough(FileContext* c, const unsigned char* data, size_t length)
{
    size_t written = 0;
    aErr code = aErrNone;
    if (aFile_Write(c->reference, c->file, data, length, &written, &code)) {
        return code;
    }
    // The file layer counts a short write as a success; the caller would never learn that
    // the end of its bytes was lost (a full disk).
    return written == length ? aErrNone : aErrWrite;
}

// Writes what was gathered. The bytes are given up whether or not they got through: they
// are not offered to the file a second time.
aErr drain(FileContext* c)
{
    if (c->count == 0) {
        return aErrNone;
    }
    const size_t length = c->count;
    c->count = 0;
    return writeThrough(c, c->buffer, length);
}

aErr outputWrite(const unsigned char* data, size_t length, void* context)
{
    auto* c = static_cast<FileContext*>(context);
    if (c == nullptr) {
        return aErrIO;
    }
    if (length <= kGather - c->count) {
        std::memcpy(c->buffer + c->count, data, length);
        c->count += length;
        return aErrNone;
    }
    const aErr code = drain(c);
    if (code != aErrNone) {
        return code;
    }
    if (length < kGather) {
        std::memcpy(c->buffer, data, length);
        c->count = length;
        return aErrNone;
    }
    return writeThrough(c, data, length);
}

aErr outputPut(const unsigned char* byte, void* context)
{
    return outputWrite(byte, 1, context);
}

aErr inputDelete(void* context)
{
    auto* c = static_cast<FileContext*>(context);
    if (c == nullptr) {
        return aErrIO;
    }
    aErr code = aErrNone;
    aFile_Close(c->reference, c->file, &code);
    aMemInternal_Free(c);
    return code;
}

aErr outputDelete(void* context)
{
    auto* c = static_cast<FileContext*>(context);
    if (c == nullptr) {
        return aErrIO;
    }
    // The last gathered bytes go out before the close; the first failure is the answer.
    const aErr written = drain(c);
    aErr closed = aErrNone;
    aFile_Close(c->reference, c->file, &closed);
    aMemInternal_Free(c);
    return written != aErrNone ? written : closed;
}

// regular (input only): the file must be a regular one, opened without waiting; its status
// goes there.
bool create(void* ref, const char* name, aFileArea area, bool input, aStream* stream, aErr* err,
            struct stat* regular = nullptr)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    aFileRef file = nullptr;
    aErr code = aErrNone;
    if (regular != nullptr ? aFileInternal_OpenRegular(ref, name, area, &file, regular, &code)
                           : aFile_Open(ref, name, input ? aFileModeReadOnly : aFileModeWriteOnly, area, &file, &code)) {
        return aIOInternal_Report(err, code);
    }
    auto* c = static_cast<FileContext*>(aMemInternal_Alloc(sizeof(FileContext) + (input ? kAhead : kGather)));
    if (c == nullptr) {
        aFile_Close(ref, file, nullptr);
        return aIOInternal_Report(err, aErrMemory);
    }
    c->reference = ref;
    c->file = file;
    c->count = 0;
    c->at = 0;
    c->buffer = reinterpret_cast<unsigned char*>(c + 1);
    size_t size = 0;
    // Only a file with a size (one that can seek) is sure to hand over what it has at once.
    c->aheadSize = input && !aFile_GetSize(ref, file, &size, nullptr) ? kAhead : 1;
    aStream made = nullptr;
    const bool failed = input ? aStream_Create(ref, inputGet, nullptr, nullptr, inputDelete, c, &made, &code)
                              : aStream_Create(ref, nullptr, outputPut, outputWrite, outputDelete, c, &made, &code);
    if (failed) {
        // Nothing gathered yet: this only closes the file and frees the context.
        inputDelete(c);
        return aIOInternal_Report(err, code);
    }
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}

}  // namespace

bool aStream_CreateFileInput(void* ref, const char* name, aFileArea area, aStream* stream, aErr* err)
{
    return create(ref, name, area, true, stream, err);
}

bool aStream_CreateFileOutput(void* ref, const char* name, aFileArea area, aStream* stream, aErr* err)
{
    return create(ref, name, area, false, stream, err);
}

bool aStreamFileInternal_CreateRegularInput(void* ref, const char* name, aFileArea area, aStream* stream,
                                            struct stat* info, aErr* err)
{
    if (info == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    return create(ref, name, area, true, stream, err, info);
}

aErr aStreamFileInternal_Flush(aStream stream)
{
    if (!aStreamInternal_IsValid(stream) || stream->put != outputPut || stream->context == nullptr) {
        return aErrParam;
    }
    auto* c = static_cast<FileContext*>(stream->context);
    const aErr written = drain(c);
    const aErr flushed = aFileInternal_Flush(c->file);
    return written != aErrNone ? written : flushed;
}

bool aStreamFileInternal_Ahead(aStream stream, const unsigned char** bytes, size_t* count)
{
    if (!aStreamInternal_IsValid(stream) || stream->get != inputGet || stream->context == nullptr) {
        return false;
    }
    const auto* c = static_cast<const FileContext*>(stream->context);
    *bytes = c->buffer + c->at;
    *count = c->count - c->at;
    return true;
}

void aStreamFileInternal_Skip(aStream stream, size_t n)
{
    auto* c = static_cast<FileContext*>(stream->context);
    c->at += n;
}
