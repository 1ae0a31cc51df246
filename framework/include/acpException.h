// The one exception type the library's classes throw. It is thrown by value and caught by
// reference (acpException&); catchers read the two fields directly.
#ifndef aMORVELLAN2_ACPEXCEPTION_H
#define aMORVELLAN2_ACPEXCEPTION_H

#include "aErr.h"
#include "aMorvellan2Export.h"

class aMV2_API acpException {
public:
    // Code aErrAsyncReturn, message "".
    acpException();
    // The code and a heap copy of text (a null text counts as "").
    acpException(aErr code, const char* text);
    acpException(const acpException& other);
    // Takes a copy of the other's message of its own, so the two never free the same text.
    acpException& operator=(const acpException& other);
    ~acpException();

    aErr code;
    // Owned, NUL-terminated. Null only when the copy could not be allocated: constructors
    // never throw, since they run while an exception is being thrown.
    char* message;
};

#endif
