#include "aStreamBase64.h"

#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamInternal.h"

namespace {

constexpr uint32_t kBase64Check = 0xCDEF;
constexpr uint32_t kReading = 0;
constexpr uint32_t kWriting = 1;
constexpr uint32_t kLineLength = 76;
constexpr unsigned char kOutside = 255;

// The alphabet, and its inverse for the 128 ASCII codes (kOutside for every character that
// is not in the alphabet, "=" among them).
constexpr char g64IN[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr struct Inverse {
    unsigned char value[128];
    constexpr Inverse() : value()
    {
        for (unsigned char& v : value) {
            v = kOutside;
        }
        for (unsigned i = 0; i < 64; i++) {
            value[static_cast<unsigned char>(g64IN[i])] = static_cast<unsigned char>(i);
        }
    }
} g64OUT;

struct Base64Context {
    aStream inner;
    void* reference;
    uint32_t direction;
    unsigned char group[3];
    // Writing: bytes collected. Reading: valid bytes of the decoded group (3 at the start).
    uint32_t groupCount;
    // Writing: characters written over the whole stream. Reading: bytes of the group still to
    // deliver.
    uint32_t second;
    uint32_t check;
    // Reading: the characters of the next group read so far (their 6-bit values) and how many
    // of them were "=": kept here, not on the stack, so that an inner aErrNotReady in the
    // middle of a group loses none of them.
    unsigned char held[4];
    uint32_t heldCount;
    uint32_t heldPadding;
};

Base64Context* contextOf(void* context)
{
    auto* b = static_cast<Base64Context*>(context);
    return b != nullptr && b->check == kBase64Check ? b : nullptr;
}

// The held characters decoded into the group (missing ones count as zero); the first byte
// goes out, the rest wait in the group.
void decodeHeld(Base64Context* b, uint32_t bytes, unsigned char* byte)
{
    while (b->heldCount < 4) {
        b->held[b->heldCount++] = 0;
    }
    const uint32_t bits = (uint32_t{b->held[0]} << 18) | (uint32_t{b->held[1]} << 12) |
                          (uint32_t{b->held[2]} << 6) | b->held[3];
    b->group[0] = static_cast<unsigned char>(bits >> 16);
    b->group[1] = static_cast<unsigned char>(bits >> 8);
    b->group[2] = static_cast<unsigned char>(bits);
    b->groupCount = bytes;
    b->heldCount = 0;
    b->heldPadding = 0;
    *byte = b->group[0];
    b->second = b->groupCount - 1;
}

aErr b64Get(unsigned char* byte, void* context)
{
    Base64Context* b = contextOf(context);
    if (b == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (b->direction != kReading) {
        return aErrMode;
    }
    if (b->second > 0) {
        *byte = b->group[b->groupCount - b->second];
        b->second--;
        return aErrNone;
    }
    if (b->groupCount < 3) {
        // The last group was short: padding ends the data.
        return aErrEOF;
    }
    const aStreamGetProc get = b->inner->get;
    void* const innerContext = b->inner->context;
    while (b->heldCount < 4) {
        unsigned char c = 0;
        const aErr code = get(&c, innerContext);
        if (code == aErrEOF && b->heldCount > 0) {
            // The data ends inside a group: its 2 or 3 characters still carry 1 or 2 bytes
            // (padding is often left off). One character carries less than a byte.
            const uint32_t characters = b->heldCount - b->heldPadding;
            if (characters < 2) {
                return aErrIO;
            }
            decodeHeld(b, characters - 1, byte);
            return aErrNone;
        }
        if (code != aErrNone) {
            return code;
        }
        if (c == '=' && b->heldCount >= 2) {
            b->held[b->heldCount++] = 0;
            b->heldPadding++;
            continue;
        }
        if (c == '=' && b->heldCount == 1) {
            // Padding after one character: no group is that short. The group is dropped.
            b->heldCount = 0;
            return aErrIO;
        }
        if (c >= 128 || g64OUT.value[c] == kOutside) {
            continue;
        }
        if (b->heldPadding > 0) {
            // Padding ends its group: a character after it would decode into bits that were
            // never encoded. The group is dropped.
            b->heldCount = 0;
            b->heldPadding = 0;
            return aErrIO;
        }
        b->held[b->heldCount++] = g64OUT.value[c];
    }
    decodeHeld(b, 3 - b->heldPadding, byte);
    return aErrNone;
}

// One character into the inner stream, and CR LF after every 76th of the stream unless this
// is the very end of the output.
aErr emitChar(Base64Context* b, char c, bool last)
{
    const auto put = b->inner->put;
    void* const innerContext = b->inner->context;
    const auto byte = static_cast<unsigned char>(c);
    aErr code = put(&byte, innerContext);
    if (code != aErrNone) {
        return code;
    }
    b->second++;
    if (b->second % kLineLength == 0 && !last) {
        static const unsigned char cr = '\r';
        static const unsigned char lf = '\n';
        code = put(&cr, innerContext);
        if (code == aErrNone) {
            code = put(&lf, innerContext);
        }
    }
    return code;
}

// The collected group as 4 characters, "=" standing for the missing bytes of a short one.
aErr emitGroup(Base64Context* b, bool last)
{
    const uint32_t n = b->groupCount;
    b->groupCount = 0;
    const unsigned in[3] = {b->group[0], n > 1 ? b->group[1] : 0u, n > 2 ? b->group[2] : 0u};
    const char out[4] = {
        g64IN[in[0] >> 2],
        g64IN[((in[0] & 0x03) << 4) | (in[1] >> 4)],
        n > 1 ? g64IN[((in[1] & 0x0F) << 2) | (in[2] >> 6)] : '=',
        n > 2 ? g64IN[in[2] & 0x3F] : '=',
    };
    for (unsigned i = 0; i < 4; i++) {
        const aErr code = emitChar(b, out[i], last && i == 3);
        if (code != aErrNone) {
            return code;
        }
    }
    return aErrNone;
}

aErr b64Put(const unsigned char* byte, void* context)
{
    Base64Context* b = contextOf(context);
    if (b == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (b->direction != kWriting) {
        return aErrMode;
    }
    b->group[b->groupCount++] = *byte;
    if (b->groupCount < 3) {
        return aErrNone;
    }
    return emitGroup(b, false);
}

aErr b64Delete(void* context)
{
    Base64Context* b = contextOf(context);
    if (b == nullptr) {
        return aErrParam;
    }
    aErr code = aErrNone;
    if (b->direction == kWriting && b->groupCount > 0) {
        code = emitGroup(b, true);
    }
    b->check = 0;
    aMemInternal_Free(b);
    return code;
}

}  // namespace

bool aStream_CreateBase64Filter(void* ref, aStream inner, unsigned int direction, aStream* filter, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || filter == nullptr || direction > kWriting || !aStreamInternal_IsValid(inner)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if ((direction == kReading && inner->get == nullptr) || (direction == kWriting && inner->put == nullptr)) {
        return aIOInternal_Report(err, aErrMode);
    }
    auto* b = static_cast<Base64Context*>(aMemInternal_Alloc(sizeof(Base64Context)));
    if (b == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(b, 0, sizeof(Base64Context));
    b->inner = inner;
    b->reference = ref;
    b->direction = direction;
    b->groupCount = direction == kReading ? 3 : 0;
    b->check = kBase64Check;
    aStream made = nullptr;
    aErr code = aErrNone;
    if (direction == kReading) {
        aStream_Create(ref, b64Get, nullptr, nullptr, b64Delete, b, &made, &code);
    } else {
        aStream_Create(ref, nullptr, b64Put, nullptr, b64Delete, b, &made, &code);
    }
    if (code != aErrNone) {
        aMemInternal_Free(b);
        return aIOInternal_Report(err, code);
    }
    *filter = made;
    return aIOInternal_Report(err, aErrNone);
}
