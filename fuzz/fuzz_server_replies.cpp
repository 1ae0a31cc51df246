// The update-server reply parsers on arbitrary bytes: whatever a server sends must never crash
// them, and a reply they accept must begin with "ok".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "UpdateServerRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    using USR = UpdateServerRequest;

    const std::vector<std::string_view> lines = USR::ReplyLines(body);
    for (const std::string_view line : lines) {
        if (line.empty() || line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
            std::abort(); // lines are never empty and hold no line feed or NUL
        }
    }

    const bool ok = USR::ParsePing(body);
    if (ok != (!lines.empty() && lines.front().substr(0, 2) == "ok")) {
        std::abort();
    }

    std::string build, firmware, bird;
    USR::BuildMap builds;
    uint32_t serial = 0, number = 0;
    const bool agreed[] = {
        USR::ParseQueryBuild(body, build, firmware),
        USR::ParseGetBuild(body, bird),
        USR::ParseBuildList(body, builds),
    };
    for (const bool a : agreed) {
        if (a != ok) {
            std::abort(); // every parser agrees on the same replies
        }
    }
    // The recovery lookup also refuses an "ok" reply whose serial or build line holds no
    // number that fits 32 bits, but never takes a reply the others refuse.
    if (USR::ParseRecoveryInfo(body, serial, number) && !ok) {
        std::abort();
    }
    for (const auto& [key, version] : builds) {
        if (key.empty() || key.find_first_of(";\r\n") != std::string::npos ||
            version.find_first_of(";\r\n") != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
