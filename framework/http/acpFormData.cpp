#include "acpFormData.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "aMemoryInternal.h"
#include "acpExceptionInternal.h"

namespace {

constexpr const char* kNoMemory = "allocating CGI binary data";
constexpr const char* kBoundaryLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* kHex = "0123456789ABCDEF";

// The C library's rand() after srand(9), reproduced on a state of our own: seeding the
// process's generator would reset the host's sequence on every body. This is the additive
// feedback generator behind glibc's random_r (31 words, taps 3 and 31, the first 310 results
// dropped), whose sequence rand() hands out.
class BoundaryGenerator {
public:
    explicit BoundaryGenerator(int32_t seed)
    {
        int32_t word = seed == 0 ? 1 : seed;
        mState[0] = static_cast<uint32_t>(word);
        for (int i = 1; i < kWords; ++i) {
            // 16807 * word mod (2^31 - 1) without overflowing 32 bits (Schrage's method).
            const int32_t high = word / 127773;
            const int32_t low = word % 127773;
            word = 16807 * low - 2836 * high;
            if (word < 0) {
                word += 2147483647;
            }
            mState[i] = static_cast<uint32_t>(word);
        }
        for (int i = 0; i < kWords * 10; ++i) {
            (void)next();
        }
    }

    // 0 .. 2^31 - 1, as rand() gives them.
    uint32_t next()
    {
        mState[mFront] += mState[mRear];
        const uint32_t result = mState[mFront] >> 1;
        mFront = (mFront + 1) % kWords;
        mRear = (mRear + 1) % kWords;
        return result;
    }

private:
    static constexpr int kWords = 31;
    uint32_t mState[kWords];
    int mFront = 3;
    int mRear = 0;
};

constexpr size_t kBoundaryDashes = 27;
constexpr size_t kBoundaryDrawn = 41;

// The next boundary of the generator's sequence: 27 '-' and 41 letters and digits.
std::string sNextBoundary(BoundaryGenerator& generator)
{
    std::string boundary(kBoundaryDashes, '-');
    for (size_t i = 0; i < kBoundaryDrawn; ++i) {
        boundary += kBoundaryLetters[generator.next() % 62u];
    }
    return boundary;
}

bool sBoundaryLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The drawn halves of every text in bytes that could be a boundary: 27 '-' (the end of a run
// of them) followed by 41 letters and digits. One pass, whatever the size: a part made to hold
// many of the sequence's boundaries costs no more than any other part.
void sCollectBoundaries(const uint8_t* bytes, size_t count, std::unordered_set<std::string>& found)
{
    size_t dashes = 0;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '-') {
            ++dashes;
            continue;
        }
        if (dashes >= kBoundaryDashes && count - i >= kBoundaryDrawn) {
            size_t letters = 0;
            while (letters < kBoundaryDrawn && sBoundaryLetter(bytes[i + letters])) {
                ++letters;
            }
            if (letters == kBoundaryDrawn) {
                found.emplace(reinterpret_cast<const char*>(bytes + i), kBoundaryDrawn);
            }
        }
        dashes = 0;
    }
}

void sCollectBoundaries(const acpString& text, std::unordered_set<std::string>& found)
{
    sCollectBoundaries(reinterpret_cast<const uint8_t*>(text.text()), text.length(), found);
}

bool sUnreserved(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != 0 && strchr("!'(),-._", c) != nullptr;
}

// Collects a body in two passes over the same writing code: the first (no buffer) counts the
// bytes, the second writes them into a buffer of exactly that size. Linear in the size of the
// form, where appending to a growing text would copy it over and over.
class Sink {
public:
    explicit Sink(uint8_t* buffer) : mBuffer(buffer) {}

    void put(const void* bytes, size_t count)
    {
        if (count > SIZE_MAX - 1 - mSize) {
            aExceptionInternal_Throw(aErrMemory, kNoMemory);
        }
        if (mBuffer != nullptr && count > 0) {
            memcpy(mBuffer + mSize, bytes, count);
        }
        mSize += count;
    }
    void put(const char* text) { put(text, strlen(text)); }
    void put(const acpString& text) { put(text.text(), text.length()); }

    // The text for a quoted header value: '"', CR and LF as %22, %0D, %0A.
    void putQuotable(const acpString& text)
    {
        const char* at = text.text();
        const char* const end = at + text.length();
        while (at < end) {
            const char* run = at;
            while (at < end && *at != '"' && *at != '\r' && *at != '\n') {
                ++at;
            }
            put(run, static_cast<size_t>(at - run));
            if (at < end) {
                putEscape(static_cast<unsigned char>(*at));
                ++at;
            }
        }
    }

    void putURLEncoded(const uint8_t* bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            const unsigned char c = bytes[i];
            if (sUnreserved(c)) {
                put(&c, 1);
            } else if (c == ' ') {
                put("+", 1);
            } else {
                putEscape(c);
            }
        }
    }

    size_t size() const { return mSize; }

private:
    void putEscape(unsigned char c)
    {
        const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        put(escape, sizeof escape);
    }

    uint8_t* mBuffer;
    size_t mSize = 0;
};

// The bytes write puts, in a buffer of the library's allocator with a NUL after them: write
// runs over a counting sink, then once over a buffer of the size counted, so nothing is copied
// as it grows. Throws aErrMemory when the buffer cannot be had.
struct Written {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ~Written() { aMemInternal_Free(bytes); }
};

template <class Write>
void sWriteCounted(Write write, Written& out)
{
    Sink counting(nullptr);
    write(counting);
    out.size = counting.size();
    out.bytes = static_cast<uint8_t*>(aMemInternal_Alloc(out.size + 1));
    if (out.bytes == nullptr) {
        aExceptionInternal_Throw(aErrMemory, kNoMemory);
    }
    Sink filling(out.bytes);
    write(filling);
    out.bytes[out.size] = 0;
}

// The bytes write puts, handed to a new typed data of the given type.
template <class Write>
acpTypedData* sMakeBody(const acpString& type, Write write)
{
    Written buffer;
    sWriteCounted(write, buffer);
    std::unique_ptr<acpTypedData> body(new acpTypedData());
    body->setData(buffer.bytes, buffer.size, type);
    return body.release();
}

}  // namespace

acpFormData::Part::Part() : name(), filename(), contentType(), data(nullptr), length(0)
{
}

acpFormData::Part::~Part()
{
    aMemInternal_Free(data);
}

void* acpFormData::Part::operator new(size_t size) noexcept
{
    return aMemInternal_Alloc(size);
}

void acpFormData::Part::operator delete(void* block) noexcept
{
    aMemInternal_Free(block);
}

acpFormData::acpFormData() : mParts()
{
}

acpFormData::~acpFormData() = default;

void acpFormData::addPart(const char* name, const char* value)
{
    const char* text = value != nullptr ? value : "";
    addPart(name, nullptr, text, strlen(text), "text/plain");
}

void acpFormData::addPart(const char* name, const char* filename, const void* data, size_t length,
                          const char* contentType)
{
    if (data == nullptr) {
        length = 0;
    }
    if (length == SIZE_MAX) {
        aExceptionInternal_Throw(aErrMemory, kNoMemory);
    }
    // Freed here unless the part has taken it: making the part can throw too.
    struct Copy {
        uint8_t* bytes;
        ~Copy() { aMemInternal_Free(bytes); }
    } copy{static_cast<uint8_t*>(aMemInternal_Alloc(length + 1))};
    if (copy.bytes == nullptr) {
        aExceptionInternal_Throw(aErrMemory, kNoMemory);
    }
    if (length > 0) {
        memcpy(copy.bytes, data, length);
    }
    // Text values are read up to this NUL.
    copy.bytes[length] = 0;
    Part* part = new Part();
    if (part == nullptr) {
        aExceptionInternal_Throw(aErrMemory, kNoMemory);
    }
    std::unique_ptr<Part> owned(part);
    part->data = copy.bytes;
    copy.bytes = nullptr;
    part->length = length;
    part->name = name != nullptr ? name : "";
    part->filename = filename != nullptr ? filename : "";
    part->contentType = contentType != nullptr ? contentType : "";
    (void)mParts.toBack(part);
    (void)owned.release();
}

void acpFormData::getPartBoundary(acpString& out) const
{
    BoundaryGenerator generator(9);
    out += sNextBoundary(generator).c_str();
}

void acpFormData::formURLEncode(const char* text, acpString& out) const
{
    if (text == nullptr) {
        return;
    }
    // Counted, then written once: appending byte by byte would copy the text each time the
    // string grows.
    const size_t length = strlen(text);
    Written buffer;
    sWriteCounted([&](Sink& sink) { sink.putURLEncoded(reinterpret_cast<const uint8_t*>(text), length); }, buffer);
    out += reinterpret_cast<const char*>(buffer.bytes);
}

acpTypedData* acpFormData::getTypedDataAsMultipart() const
{
    // The first boundary of the sequence, unless a part holds it: its delimiter line inside
    // the part would end the part there. Then the next of the same sequence that none holds.
    std::unordered_set<std::string> held;
    {
        acpListIterator<Part> each(mParts);
        while (const Part* part = each.next()) {
            sCollectBoundaries(part->name, held);
            sCollectBoundaries(part->filename, held);
            sCollectBoundaries(part->contentType, held);
            sCollectBoundaries(part->data, part->length, held);
        }
    }
    BoundaryGenerator generator(9);
    std::string drawn = sNextBoundary(generator);
    while (held.count(drawn.substr(kBoundaryDashes)) != 0) {
        drawn = sNextBoundary(generator);
    }
    const acpString boundary(drawn.c_str());
    acpString type("multipart/form-data; boundary=");
    type += boundary;
    return sMakeBody(type, [&](Sink& body) {
        body.put("--");
        body.put(boundary);
        if (mParts.count() == 0) {
            // Nothing but the closing delimiter.
            body.put("--\r\n");
            return;
        }
        body.put("\r\n");
        acpListIterator<Part> each(mParts);
        const Part* part = each.next();
        while (part != nullptr) {
            body.put("Content-Disposition: form-data; name=\"");
            body.putQuotable(part->name);
            body.put("\"");
            if (part->filename.length() > 0) {
                body.put("; filename=\"");
                body.putQuotable(part->filename);
                body.put("\"");
            }
            body.put("\r\nContent-Type: ");
            body.put(part->contentType);
            body.put("\r\n\r\n");
            body.put(part->data, part->length);
            body.put("\r\n--");
            body.put(boundary);
            part = each.next();
            body.put(part != nullptr ? "\r\n" : "--\r\n");
        }
    });
}

acpTypedData* acpFormData::getTypedDataAsURLEncoded() const
{
    return sMakeBody(acpString("application/x-www-form-urlencoded"), [&](Sink& body) {
        acpListIterator<Part> each(mParts);
        bool first = true;
        while (const Part* part = each.next()) {
            if (!first) {
                body.put("&");
            }
            first = false;
            body.putURLEncoded(reinterpret_cast<const uint8_t*>(part->name.text()), part->name.length());
            body.put("=");
            const uint8_t* value = part->data != nullptr ? part->data : reinterpret_cast<const uint8_t*>("");
            body.putURLEncoded(value, strlen(reinterpret_cast<const char*>(value)));
        }
        // The body has always ended in a line end, and servers that read it as a line expect one.
        body.put("\r\n");
    });
}
