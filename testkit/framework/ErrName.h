// Names for the library's error codes in test output: the library itself carries no table,
// and a failing expectation should say "aErrParam (2)", not "2".
#ifndef TESTKIT_FW_ERRNAME_H
#define TESTKIT_FW_ERRNAME_H

#include <ostream>

#include "aErr.h"

namespace testkit::fw {

// "aErrParam", or "aErr?" for a number outside the table.
const char* errName(aErr code);

}  // namespace testkit::fw

// Found by gtest through argument-dependent lookup, so it lives beside aErr.
void PrintTo(aErr code, std::ostream* os);

#endif
