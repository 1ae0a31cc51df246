// A URL-encoded body made by the form-data class, posted through the HTTP server's request
// parser, gives back each part. The input chooses the fields within what the parser promises
// to carry: distinct names of 1 to 63 characters the encoder leaves as they are (letters,
// digits and ! ' ( ) , - . _), values of 1 to 511 printable characters, at most 256 fields;
// and the pieces the request arrives in.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FwFuzzInput.h"
#include "aHTTPRequest.h"
#include "aHTTPRequestInternal.h"
#include "acpFormData.h"
#include "acpTypedData.h"

namespace {

const char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!'(),-._";

struct Seen {
    std::map<std::string, std::string> params;
    int duplicates = 0;
    int handled = 0;
};

const aHTTPRequestCallbacks kCallbacks = {
    nullptr,
    nullptr,
    [](const char* name, const char* value, void* ref) {
        Seen* seen = static_cast<Seen*>(ref);
        if (!seen->params.emplace(name, value).second) {
            seen->duplicates++;
        }
    },
    [](void* ref) { static_cast<Seen*>(ref)->handled++; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FwFuzzInput in {data, size};
    std::map<std::string, std::string> fields;
    std::set<std::string> names;
    const size_t count = in.byte() % 32 + 1;
    acpFormData form;
    for (size_t i = 0; i < count && in.size > 0; ++i) {
        std::string name;
        const size_t nameLength = in.byte() % 63 + 1;
        for (size_t k = 0; k < nameLength; ++k) {
            name += kNameCharacters[in.byte() % (sizeof kNameCharacters - 1)];
        }
        std::string value;
        const size_t valueLength = (static_cast<size_t>(in.byte()) << 1 | (in.byte() & 1)) % 511 + 1;
        for (size_t k = 0; k < valueLength; ++k) {
            value += static_cast<char>(32 + in.byte() % 95);
        }
        if (!names.insert(name).second) {
            continue;
        }
        fields[name] = value;
        form.addPart(name.c_str(), value.c_str());
    }
    const size_t piece = in.byte() % 64 + 1;
    if (fields.empty()) {
        return 0;
    }

    acpTypedData* typed = form.getTypedDataAsURLEncoded();
    void* bytes = nullptr;
    size_t length = 0;
    typed->getData(&bytes, &length);
    const std::string body(static_cast<const char*>(bytes), length);
    delete typed;
    const std::string request =
        "POST /form HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    aHTTPRequest record;
    Seen seen;
    aHTTPRequest_Initialize(&record, &kCallbacks, &seen);
    int result = aHTTPRequestInternal_kMore;
    uint32_t taken = 0;
    for (size_t offset = 0; offset < request.size() && result == aHTTPRequestInternal_kMore; offset += piece) {
        const size_t n = piece < request.size() - offset ? piece : request.size() - offset;
        uint32_t consumed = 0;
        result = aHTTPRequestInternal_Feed(&record, reinterpret_cast<const uint8_t*>(request.data()) + offset,
                                           static_cast<uint32_t>(n), &consumed);
        taken += consumed;
    }
    if (result != aHTTPRequestInternal_kComplete || taken != request.size() || seen.handled != 1 ||
        seen.duplicates != 0 || seen.params != fields) {
        __builtin_trap();
    }
    return 0;
}
