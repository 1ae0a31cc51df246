/*
 * Holds an error code and its own heap copy of the message text, made through the library's
 * allocator. A failed copy leaves message null instead of throwing, so building an exception
 * cannot itself throw.
 */
#include "acpException.h"

#include "aMemoryInternal.h"
#include "acpExceptionInternal.h"

acpException::acpException()
    : code(aErrAsyncReturn), message(aMemInternal_CopyText(""))
{
}

acpException::acpException(aErr errorCode, const char* text)
    : code(errorCode), message(aMemInternal_CopyText(text))
{
}

// When the source's text failed to copy, its null is passed on rather than turned into an empty
// copy.
acpException::acpException(const acpException& other)
    : code(other.code), message(other.message != nullptr ? aMemInternal_CopyText(other.message) : nullptr)
{
}

acpException& acpException::operator=(const acpException& other)
{
    // Copy before freeing, so assigning an exception to itself keeps its text.
    char* copy = other.message != nullptr ? aMemInternal_CopyText(other.message) : nullptr;
    // The old text is freed only once the copy exists; if that copy failed, message ends up null.
    aMemInternal_Free(message);
    message = copy;
    code = other.code;
    return *this;
}

acpException::~acpException()
{
    aMemInternal_Free(message);
}

void aExceptionInternal_Throw(aErr code, const char* text)
{
    throw acpException(code, text);
}
