#include "aIO.h"

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"

#include <cstring>

namespace {

// 2.1.1 packed: major in bits 28-31, minor in bits 24-27, patch in bits 0-23.
constexpr unsigned long kVersion = (2ul << 28) | (1ul << 24) | 1ul;

}  // namespace

bool aIO_GetLibRef(void** ref, aErr* err)
{
    if (ref == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    void* record = aMemInternal_Alloc(sizeof(aIORecord));
    if (record == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(record, 0, sizeof(aIORecord));
    aIOInternal_Initialize(record);
    *ref = record;
    return aIOInternal_Report(err, aErrNone);
}

aErr aIOInternal_Initialize(void* record)
{
    if (record == nullptr) {
        return aErrParam;
    }
    static_cast<aIORecord*>(record)->check = aIOInternal_kCheck;
    return aErrNone;
}

bool aIO_ReleaseLibRef(void* ref, aErr* err)
{
    if (!aIOInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    // The check word stays as it is: a host must not use a released reference.
    aMemInternal_Free(ref);
    return aIOInternal_Report(err, aErrNone);
}

bool aIO_GetVersion(void* ref, unsigned long* version, aErr* err)
{
    // The version is asked for to decide whether the library fits at all, so any non-null
    // reference will do here.
    if (ref == nullptr || version == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    *version = kVersion;
    return aIOInternal_Report(err, aErrNone);
}

bool aIO_MSSleep(void* ref, unsigned long ms, aErr* err)
{
    if (!aIOInternal_IsValid(ref)) {
        return aIOInternal_Report(err, aErrParam);
    }
    aOSInternal_MSSleep(ms);
    return aIOInternal_Report(err, aErrNone);
}
