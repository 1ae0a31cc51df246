/*
 * Maps each aErr code to its name and description through one table that is indexed by the code's
 * value. Both public look-ups go through sEntry, which sends any value outside the table to the
 * last row. Because look-up is by position, rows must stay in the enum's order.
 */
#include "aError.h"

#include <array>
#include <cstddef>

namespace {

// One row of the table: the code's identifier text and its human-readable description, both static
// literals.
struct ErrorEntry {
    const char* name;
    const char* text;
};

// Row i belongs to code i, so inserting a row anywhere but before the last one shifts every later
// code onto the wrong text.
constexpr std::array<ErrorEntry, 35> kErrors{{
    {"aErrNone", "Success, no error"},
    {"aErrMemory", "Memory allocation"},
    {"aErrParam", "Invalid parameter"},
    {"aErrNotFound", "Not found"},
    {"aErrFileNameLength", "File name too long"},
    {"aErrBusy", "Resource busy"},
    {"aErrIO", "Input/Output error"},
    {"aErrMode", "Invalid Mode"},
    {"aErrWrite", "Write error"},
    {"aErrRead", "Read error"},
    {"aErrEOF", "End of file"},
    {"aErrNotReady", "Not ready, no bytes available"},
    {"aErrPermission", "Insufficient permissions"},
    {"aErrRange", "Value out of range"},
    {"aErrSize", "Invalid Size"},
    {"aErrOverrun", "Buffer/queue overrun"},
    {"aErrParse", "Parse error"},
    {"aErrConfiguration", "Configuration error"},
    {"aErrTimeout", "Timeout occurred"},
    {"aErrInitialization", "Initialization error"},
    {"aErrVersion", "Invalid version"},
    {"aErrUnimplemented", "Functionality unimplemented"},
    {"aErrDuplicate", "Duplicate request"},
    {"aErrCancel", "Cancellation occurred, or did not complete"},
    {"aErrPacket", "Packet byte invalid"},
    {"aErrConnection", "Connection error"},
    {"aErrIndexRange", "Index out of range"},
    {"aErrShortCommand", "Morvellan command to short"},
    {"aErrInvalidEntity", "Invalid entity error"},
    {"aErrInvalidOption", "Invalid option code"},
    {"aErrResource", "Resource unavailable"},
    {"aErrMedia", "Media error"},
    {"aErrAsyncReturn", "Asynchronous return error"},
    {"aErrStreamStale", "Stream value is stale"},
    {"aErrUnknown", "Unknown error"},
}};

// Checks only the row count against aErrUnknown, not the order of the rows.
static_assert(kErrors.size() == aErrUnknown + 1, "one entry per code, ending with aErrUnknown");

// Taken as unsigned so negative values land above the table like any other stranger.
const ErrorEntry& sEntry(aErr err)
{
    const auto index = static_cast<unsigned int>(err);
    // For example, err 18 picks row 18 ("aErrTimeout"), while err -1 becomes 4294967295, fails the
    // bound and picks row 34 ("aErrUnknown").
    return kErrors[index < kErrors.size() ? index : static_cast<std::size_t>(aErrUnknown)];
}

}  // namespace

const char* aError_GetErrorText(aErr err)
{
    // Shares sEntry with the description look-up, so any code gives a name and description from
    // the same row.
    return sEntry(err).name;
}

const char* aError_GetErrorDescription(aErr err)
{
    return sEntry(err).text;
}
