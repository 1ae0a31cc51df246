// fuzz_http_reply: the HTTP client reading one reply (status line, headers, a counted,
// chunked or connection-delimited body, trailers) from a memory stream of arbitrary bytes,
// into a reused header table and body or into none. The first byte picks the variant.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FwFuzzCheck.h"
#include "FwFuzzInput.h"
#include "aIO.h"
#include "aStream.h"
#include "aStreamMemory.h"
#include "acpException.h"
#include "acpHTTPRequest.h"
#include "acpHTTPRequestInternal.h"

namespace {

constexpr fwfuzz::NamedCheck check{"fuzz_http_reply"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FwFuzzInput input {data, size};
    const uint8_t variant = input.byte();
    void* ref = nullptr;
    if (aIO_GetLibRef(&ref, nullptr)) {
        return 0;
    }
    std::vector<unsigned char> bytes(input.data, input.data + input.size);
    aStream stream = nullptr;
    unsigned char none = 0;
    if (!aStream_CreateMemory(ref, bytes.empty() ? &none : bytes.data(), bytes.size(), &stream, nullptr)) {
        acpHTTPRequest request;
        acpHash table;
        acpTypedData body;
        // A body left from before must not show through.
        body.setData("stale", 5, acpString("old/type"));
        acpHash* headers = (variant & 1) != 0 ? &table : nullptr;
        acpTypedData* response = (variant & 2) != 0 ? &body : nullptr;
        int status = -1;
        bool close = false;
        try {
            // Two replies in a row on the same stream, as on a kept connection.
            for (int round = 0; round < ((variant & 4) != 0 ? 2 : 1); ++round) {
                const aErr code = aHTTPInternal_ReadReply(request, stream, response, headers, &status, &close);
                if (response != nullptr) {
                    void* got = nullptr;
                    size_t length = 0;
                    body.getData(&got, &length);
                    check(length <= bytes.size(), "body longer than the input");
                    check(got == nullptr || static_cast<const char*>(got)[length] == 0, "body without its NUL");
                }
                if (code != aErrNone) {
                    check(close, "failed reply kept the connection");
                    break;
                }
            }
        } catch (const acpException&) {
            // Only an allocation can throw, and the fuzzer's allocator does not fail.
            check(false, "exception");
        }
        aStream_Destroy(ref, stream, nullptr);
    }
    aIO_ReleaseLibRef(ref, nullptr);
    return 0;
}
