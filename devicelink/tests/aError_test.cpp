/*
 * Checks the error-code table behind aError_GetErrorText and aError_GetErrorDescription. Each code
 * from 0 to 34 must map to its exact enum name and its user text. Any value outside that range
 * must fall back to the aErrUnknown strings. Rows are ordered by code, so a row's index is also
 * the code it expects.
 */
#include "aError.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// One row of the expected table: the code, the string aError_GetErrorText must return for it, and
// the string aError_GetErrorDescription must return.
struct ErrorCase {
    aErr code;
    const char* name;
    const char* text;
};

// Names and texts are shown to users and matched by scripts, so every byte counts.
const ErrorCase kErrors[] = {
    {aErrNone, "aErrNone", "Success, no error"},
    {aErrMemory, "aErrMemory", "Memory allocation"},
    {aErrParam, "aErrParam", "Invalid parameter"},
    {aErrNotFound, "aErrNotFound", "Not found"},
    {aErrFileNameLength, "aErrFileNameLength", "File name too long"},
    {aErrBusy, "aErrBusy", "Resource busy"},
    {aErrIO, "aErrIO", "Input/Output error"},
    {aErrMode, "aErrMode", "Invalid Mode"},
    {aErrWrite, "aErrWrite", "Write error"},
    {aErrRead, "aErrRead", "Read error"},
    {aErrEOF, "aErrEOF", "End of file"},
    {aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
    {aErrPermission, "aErrPermission", "Insufficient permissions"},
    {aErrRange, "aErrRange", "Value out of range"},
    {aErrSize, "aErrSize", "Invalid Size"},
    {aErrOverrun, "aErrOverrun", "Buffer/queue overrun"},
    {aErrParse, "aErrParse", "Parse error"},
    {aErrConfiguration, "aErrConfiguration", "Configuration error"},
    {aErrTimeout, "aErrTimeout", "Timeout occurred"},
    {aErrInitialization, "aErrInitialization", "Initialization error"},
    {aErrVersion, "aErrVersion", "Invalid version"},
    {aErrUnimplemented, "aErrUnimplemented", "Functionality unimplemented"},
    {aErrDuplicate, "aErrDuplicate", "Duplicate request"},
    {aErrCancel, "aErrCancel", "Cancellation occurred, or did not complete"},
    {aErrPacket, "aErrPacket", "Packet byte invalid"},
    {aErrConnection, "aErrConnection", "Connection error"},
    {aErrIndexRange, "aErrIndexRange", "Index out of range"},
    {aErrShortCommand, "aErrShortCommand", "Morvellan command to short"},
    {aErrInvalidEntity, "aErrInvalidEntity", "Invalid entity error"},
    {aErrInvalidOption, "aErrInvalidOption", "Invalid option code"},
    {aErrResource, "aErrResource", "Resource unavailable"},
    {aErrMedia, "aErrMedia", "Media error"},
    {aErrAsyncReturn, "aErrAsyncReturn", "Asynchronous return error"},
    {aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
    {aErrUnknown, "aErrUnknown", "Unknown error"},
};

TEST(aError, EveryCodeHasItsValueNameAndText)
{
    // Pins the row count, so a row added or dropped without changing this number fails here before
    // the loop can pass on a shorter table.
    ASSERT_EQ(std::size(kErrors), 35u);
    for (size_t i = 0; i < std::size(kErrors); ++i) {
        const ErrorCase& c = kErrors[i];
        SCOPED_TRACE(c.name);
        // Row index and enum value must agree, so a code inserted in the middle of the enum shifts
        // every later value and fails at its row.
        EXPECT_EQ(static_cast<int>(c.code), static_cast<int>(i));
        EXPECT_STREQ(aError_GetErrorText(c.code), c.name);
        EXPECT_STREQ(aError_GetErrorDescription(c.code), c.text);
    }
}

TEST(aError, CodesOutsideTheTableGiveUnknown)
{
    // 35 is the first value past aErrUnknown (34). The list probes just past the end, far past it,
    // and negative values down to INT_MIN, and every one must give the unknown strings.
    for (const int code : {35, 36, 1000, INT_MAX, -1, -34, INT_MIN}) {
        SCOPED_TRACE(code);
        const aErr err = static_cast<aErr>(code);
        EXPECT_STREQ(aError_GetErrorText(err), "aErrUnknown");
        EXPECT_STREQ(aError_GetErrorDescription(err), "Unknown error");
    }
}

}  // namespace
