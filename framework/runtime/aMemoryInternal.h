// The library's raw allocations, in one place so that every "allocation failed" road can be
// walked in a test: a test asks for the next allocations to fail and watches the code or
// exception that results.
#ifndef aMORVELLAN2_AMEMORYINTERNAL_H
#define aMORVELLAN2_AMEMORYINTERNAL_H

#include <stddef.h>

// malloc, unless a planned failure is due: then null.
void* aMemInternal_Alloc(size_t size) noexcept;
void aMemInternal_Free(void* block) noexcept;
// A heap copy of text up to and including its NUL (a null text is copied as ""); null when
// the allocation fails.
char* aMemInternal_CopyText(const char* text) noexcept;

// Plans failures: the next `skip` allocations succeed, the `count` after them fail, then
// allocations succeed again. A count of 0 cancels a plan. Process-wide; the counters are
// atomic, so threads of the library may allocate meanwhile (they take their share of the plan).
void aMemInternal_PlanFailures(unsigned long skip, unsigned long count) noexcept;

#endif
