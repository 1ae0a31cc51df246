// How the library's classes throw.
#ifndef aMORVELLAN2_ACPEXCEPTIONINTERNAL_H
#define aMORVELLAN2_ACPEXCEPTIONINTERNAL_H

#include "acpException.h"

// Throws acpException(code, text). Out of line on purpose: the throw sites stay small, and
// the library itself holds the exception's type information, which the hosts' catch
// clauses are matched against across the library boundary.
[[noreturn]] void aExceptionInternal_Throw(aErr code, const char* text);

#endif
