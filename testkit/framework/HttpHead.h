// Reading the raw HTTP heads that the test peers and clients of the framework's HTTP code
// exchange.
#ifndef TESTKIT_FW_HTTPHEAD_H
#define TESTKIT_FW_HTTPHEAD_H

#include <strings.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace testkit::fw {

// The value of Content-Length in a head (its last line ending in "\r\n"), 0 without one.
// The name matches in any case; the first line of the head is never a header.
inline size_t contentLength(const std::string& head)
{
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static const char kName[] = "content-length:";
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0) {
            return std::strtoul(head.c_str() + at + sizeof kName - 1, nullptr, 10);
        }
    }
    return 0;
}

}  // namespace testkit::fw

#endif
