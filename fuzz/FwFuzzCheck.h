// A framework fuzz target's own checks beyond "no crash": a broken expectation aborts, so the
// fuzzer reports it and keeps the input that shows it.
#ifndef FUZZ_FWFUZZCHECK_H
#define FUZZ_FWFUZZCHECK_H

#include <cstdlib>

namespace fwfuzz {

inline void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

}  // namespace fwfuzz

#endif
