// The HTTP server's request parser fed the same bytes whole and in pieces the input chooses:
// both must give the same URI, MIME type, parameters, flags, result and bytes taken. The
// input's first byte picks how many piece sizes follow (one byte each, 0 read as 1); the rest
// is the request. A request left incomplete or refused must still agree.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FwFuzzInput.h"
#include "aHTTPRequest.h"
#include "aHTTPRequestInternal.h"

namespace {

struct Seen {
    std::string uri;
    int mime = -1;
    std::vector<std::string> params;
    int handled = 0;
    uint32_t flags = 0;
    aHTTPRequest* record = nullptr;
    int result = 0;
    uint32_t consumed = 0;

    bool operator==(const Seen& other) const
    {
        return uri == other.uri && mime == other.mime && params == other.params && handled == other.handled &&
               flags == other.flags && result == other.result && consumed == other.consumed;
    }
};

const aHTTPRequestCallbacks kCallbacks = {
    [](const char* uri, void* ref) { static_cast<Seen*>(ref)->uri = uri; },
    [](uint8_t id, void* ref) { static_cast<Seen*>(ref)->mime = id; },
    [](const char* name, const char* value, void* ref) {
        Seen* seen = static_cast<Seen*>(ref);
        if (strlen(name) > 63 || strlen(value) > 511 || seen->params.size() >= 512) {
            __builtin_trap();
        }
        seen->params.push_back(std::string(name) + "=" + value);
    },
    [](void* ref) {
        Seen* seen = static_cast<Seen*>(ref);
        seen->handled++;
        seen->flags = seen->record->flags;
    },
};

Seen parse(const uint8_t* data, size_t size, const std::vector<size_t>& pieces)
{
    aHTTPRequest record;
    Seen seen;
    seen.record = &record;
    aHTTPRequest_Initialize(&record, &kCallbacks, &seen);
    size_t offset = 0;
    size_t piece = 0;
    seen.result = aHTTPRequestInternal_kMore;
    while (offset < size && seen.result == aHTTPRequestInternal_kMore) {
        size_t length = pieces.empty() ? size : pieces[piece % pieces.size()];
        length = length < size - offset ? length : size - offset;
        uint32_t consumed = 0;
        seen.result = aHTTPRequestInternal_Feed(&record, data + offset, static_cast<uint32_t>(length), &consumed);
        if (consumed > length) {
            __builtin_trap();
        }
        seen.consumed += consumed;
        offset += length;
        ++piece;
    }
    if (seen.handled == 0) {
        seen.flags = record.flags;
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FwFuzzInput in {data, size};
    const size_t count = in.byte() % 16;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < count; ++i) {
        const size_t piece = in.byte();
        pieces.push_back(piece == 0 ? 1 : piece);
    }
    const Seen whole = parse(in.data, in.size, {});
    const Seen split = parse(in.data, in.size, pieces.empty() ? std::vector<size_t> {1} : pieces);
    if (!(whole == split)) {
        __builtin_trap();
    }
    return 0;
}
