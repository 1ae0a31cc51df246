// Strings whose text lives in storage a read-only record of the library owns as a whole (the
// XML reader's tree): one bump of that storage instead of an allocation per text, and nothing
// to free one by one. Not for hosts.
#ifndef aMORVELLAN2_ACPSTRINGINTERNAL_H
#define aMORVELLAN2_ACPSTRINGINTERNAL_H

#include <new>

#include "acpString.h"

struct acpStringInternal {
    // Makes a string at place (raw storage for one) over text, which holds length characters
    // and a NUL and outlives the string. Its destructor must never run.
    static acpString* lend(void* place, char* text, size_t length)
    {
        return ::new (place) acpString(acpString::Lent{}, text, length);
    }
};

#endif
