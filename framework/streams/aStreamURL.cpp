#include "aStreamURL.h"

#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamInternal.h"
#include "aURLEscapeInternal.h"

namespace {

constexpr uint32_t kURLCheck = 0xB00F;
constexpr uint32_t kReading = 0;
constexpr uint32_t kWriting = 1;

// Where a reader is inside an escape.
enum EscapeState : uint32_t {
    kOutside = 0,   // no escape begun
    kAfterPercent,  // "%" read
    kAfterFirst,    // "%" and its first character read (held in first)
};

struct URLContext {
    aStream inner;
    void* reference;
    uint32_t direction;
    uint32_t check;
    // Reading: how far the current escape has come. Kept here so that an inner aErrNotReady
    // in the middle of an escape loses none of it.
    uint32_t escape;
    unsigned char first;
};

URLContext* contextOf(void* context)
{
    auto* u = static_cast<URLContext*>(context);
    return u != nullptr && u->check == kURLCheck ? u : nullptr;
}

// The character an escape "%2<c>" stands for, or 0 for an escape this filter does not make.
unsigned char unescaped(unsigned char first, unsigned char second)
{
    if (first != '2') {
        return 0;
    }
    switch (second) {
    case '0':
        return ' ';
    case '2':
        return '"';
    case '5':
        return '%';
    case 'B':
        return '+';
    case 'F':
        return '/';
    default:
        return 0;
    }
}

aErr urlGet(unsigned char* byte, void* context)
{
    URLContext* u = contextOf(context);
    if (u == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (u->direction != kReading) {
        return aErrMode;
    }
    const aStreamGetProc get = u->inner->get;
    void* const innerContext = u->inner->context;
    for (;;) {
        unsigned char c = 0;
        const aErr code = get(&c, innerContext);
        if (code != aErrNone) {
            // An escape cut off by the end of the data is malformed, not an end.
            return code == aErrEOF && u->escape != kOutside ? aErrIO : code;
        }
        switch (u->escape) {
        case kOutside:
            if (c != '%') {
                *byte = c;
                return aErrNone;
            }
            u->escape = kAfterPercent;
            break;
        case kAfterPercent:
            u->first = c;
            u->escape = kAfterFirst;
            break;
        default: {
            u->escape = kOutside;
            const unsigned char plain = unescaped(u->first, c);
            if (plain == 0) {
                return aErrIO;
            }
            *byte = plain;
            return aErrNone;
        }
        }
    }
}


aErr urlPut(const unsigned char* byte, void* context)
{
    URLContext* u = contextOf(context);
    if (u == nullptr || byte == nullptr) {
        return aErrParam;
    }
    if (u->direction != kWriting) {
        return aErrMode;
    }
    const auto put = u->inner->put;
    void* const innerContext = u->inner->context;
    // '%' starts every escape: passed as it is, a reader would take it and what follows for
    // one. The string formatter's URL conversion shares the other four, not this one.
    const char* escape = *byte == '%' ? "%25" : aURLEscapeInternal_Of(*byte);
    if (escape == nullptr) {
        return put(byte, innerContext);
    }
    for (unsigned i = 0; i < 3; i++) {
        const auto c = static_cast<unsigned char>(escape[i]);
        const aErr code = put(&c, innerContext);
        if (code != aErrNone) {
            return code;
        }
    }
    return aErrNone;
}

aErr urlDelete(void* context)
{
    URLContext* u = contextOf(context);
    if (u == nullptr) {
        return aErrParam;
    }
    u->check = 0;
    aMemInternal_Free(u);
    return aErrNone;
}

}  // namespace

bool aStream_CreateURLFilter(void* ref, aStream inner, unsigned int direction, aStream* filter, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || filter == nullptr || direction > kWriting || !aStreamInternal_IsValid(inner)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if ((direction == kReading && inner->get == nullptr) || (direction == kWriting && inner->put == nullptr)) {
        return aIOInternal_Report(err, aErrMode);
    }
    auto* u = static_cast<URLContext*>(aMemInternal_Alloc(sizeof(URLContext)));
    if (u == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(u, 0, sizeof(URLContext));
    u->inner = inner;
    u->reference = ref;
    u->direction = direction;
    u->check = kURLCheck;
    u->escape = kOutside;
    aStream made = nullptr;
    aErr code = aErrNone;
    if (direction == kReading) {
        aStream_Create(ref, urlGet, nullptr, nullptr, urlDelete, u, &made, &code);
    } else {
        aStream_Create(ref, nullptr, urlPut, nullptr, urlDelete, u, &made, &code);
    }
    if (code != aErrNone) {
        aMemInternal_Free(u);
        return aIOInternal_Report(err, code);
    }
    *filter = made;
    return aIOInternal_Report(err, aErrNone);
}
