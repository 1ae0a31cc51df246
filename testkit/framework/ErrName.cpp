/*
 * Maps each error code to its enumerator name for test messages, and gives gtest a printer that
 * shows both name and number, e.g. "aErrParam (2)".
 */
#include "ErrName.h"

#include <cstdint>
#include <iterator>

namespace testkit::fw {

const char* errName(aErr code)
{
    static const char* const names[] = {
        "aErrNone", "aErrMemory", "aErrParam", "aErrNotFound", "aErrFileNameLength", "aErrBusy",
        "aErrIO", "aErrMode", "aErrWrite", "aErrRead", "aErrEOF", "aErrNotReady",
        "aErrPermission", "aErrRange", "aErrSize", "aErrOverrun", "aErrParse",
        "aErrConfiguration", "aErrTimeout", "aErrInitialization", "aErrVersion",
        "aErrUnimplemented", "aErrDuplicate", "aErrCancel", "aErrPacket", "aErrConnection",
        "aErrIndexRange", "aErrShortCommand", "aErrInvalidEntity", "aErrInvalidOption",
        "aErrResource", "aErrMedia", "aErrAsyncReturn", "aErrStreamStale", "aErrUnknown",
    };
    // Ties the table to aErrUnknown, so a code added without a name stops the build rather than
    // shifting every later name.
    static_assert(std::size(names) == aErrUnknown + 1u, "one name per code");
    // Converting to an unsigned index makes any negative value very large, so it also gets
    // "aErr?".
    const auto index = static_cast<uint32_t>(code);
    return index < std::size(names) ? names[index] : "aErr?";
}

}  // namespace testkit::fw

void PrintTo(aErr code, std::ostream* os)
{
    *os << testkit::fw::errName(code) << " (" << static_cast<uint32_t>(code) << ")";
}
