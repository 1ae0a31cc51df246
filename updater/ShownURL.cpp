#include "ShownURL.h"

#include <algorithm>

namespace {

bool isSchemeChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the authority (user information, host, port) begins: after "scheme:" and its slashes.
// libcurl takes a URL without "scheme:/" as a bare host, so then the authority starts at once;
// "user:pass@host" is such a URL, not a scheme named "user".
size_t authorityStart(std::string_view url)
{
    size_t i = 0;
    if (!url.empty() && ((url[0] >= 'A' && url[0] <= 'Z') || (url[0] >= 'a' && url[0] <= 'z'))) {
        while (i < url.size() && isSchemeChar(url[i])) {
            ++i;
        }
        i = (i + 1 < url.size() && url[i] == ':' && url[i + 1] == '/') ? i + 1 : 0;
    }
    while (i < url.size() && url[i] == '/') {
        ++i;
    }
    return i;
}

} // namespace

std::string ShownURL(std::string_view url)
{
    const size_t start = authorityStart(url);
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    // The last '@' ends the user information: a password holding a stray '@' is hidden whole,
    // and an '@' in the path or query is not part of the authority at all.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(url);
    }
    std::string shown(url.substr(0, start + colon + 1));
    shown += "***";
    shown += url.substr(start + at);
    return shown;
}
