// Makes the library's own allocations fail for the life of the object: the next `skip`
// succeed, the `count` after them fail. Ends the plan when it goes, whatever is left of it.
#ifndef TESTKIT_FW_FAILALLOCATIONS_H
#define TESTKIT_FW_FAILALLOCATIONS_H

#include "aMemoryInternal.h"

namespace testkit::fw {

class FailAllocations {
public:
    explicit FailAllocations(unsigned long skip = 0, unsigned long count = 1)
    {
        aMemInternal_PlanFailures(skip, count);
    }
    ~FailAllocations() { aMemInternal_PlanFailures(0, 0); }
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;
};

}  // namespace testkit::fw

#endif
