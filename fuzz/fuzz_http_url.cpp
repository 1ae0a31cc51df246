// fuzz_http_url: the HTTP client's URL splitting on arbitrary text, the host resolved by a
// stand-in that never asks the network. A URL taken is re-assembled from its parts and must
// split the same way again; a URL refused must leave the request's address as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FwFuzzCheck.h"
#include "acpHTTPRequest.h"
#include "acpHTTPRequestInternal.h"

namespace {

std::string gResolvedHost;

// Any name resolves, except those starting with "x" (a look-up that fails).
bool standIn(void*, unsigned int& address, const acpString& host, aErr* err)
{
    gResolvedHost = host.text();
    if (host.text()[0] == 'x') {
        if (err != nullptr) {
            *err = aErrNotFound;
        }
        return true;
    }
    address = 0x7F000001u;
    if (err != nullptr) {
        *err = aErrNone;
    }
    return false;
}

class Probe : public acpHTTPRequest {
public:
    std::string host() const { return mHost.text(); }
    std::string path() const { return mPath.text(); }
    int port() const { return mPort; }
    bool secure() const { return mSecure != 0; }
};

constexpr fwfuzz::NamedCheck check{"fuzz_http_url"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    aHTTPInternal_SetResolver(standIn);
    // The text stops at a NUL, as any acpString does.
    const std::string url(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    Probe request;
    request.parseURL(acpString("http://before:81/old"), nullptr);
    aErr code = aErrNone;
    if (request.parseURL(acpString(url.c_str()), &code)) {
        check(code != aErrNone, "failure without a code");
        check(request.host() == "before" && request.port() == 81 && request.path() == "/old" && !request.secure(),
              "a refused URL changed the address");
        return 0;
    }
    check(code == aErrNone, "success with a code");
    const std::string host = request.host();
    const std::string path = request.path();
    check(!host.empty() && host == gResolvedHost, "host not the one resolved");
    check(host.find_first_of(":/") == std::string::npos, "host holds a separator");
    check(!path.empty() && path[0] == '/', "path without its slash");
    check(request.port() >= 1 && request.port() <= 65535, "port out of range");
    for (char c : url) {
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character taken");
    }
    // The same parts, written out in full, split the same way (the path after a "/" of its
    // own: a path part that begins with "/" is taken as it is).
    const std::string again = std::string(request.secure() ? "https://" : "http://") + host + ":" +
                              std::to_string(request.port()) + "/" + path;
    Probe second;
    check(!second.parseURL(acpString(again.c_str()), nullptr), "re-assembled URL refused");
    check(second.host() == host && second.port() == request.port() && second.path() == path,
          "re-assembled URL split differently");
    return 0;
}
