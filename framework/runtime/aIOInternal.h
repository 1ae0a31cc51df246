// The library reference record and the helpers every function-layer entry point uses to
// follow the calling convention.
#ifndef aMORVELLAN2_AIOINTERNAL_H
#define aMORVELLAN2_AIOINTERNAL_H

#include <stdint.h>

#include "aErr.h"

// 0xF11E in the first word while the reference is live. The rest is kept zero.
struct aIORecord {
    uint32_t check;
    uint32_t reserved[3];
};

constexpr uint32_t aIOInternal_kCheck = 0xF11E;

// True for a non-null reference whose check word is right.
inline bool aIOInternal_IsValid(const void* ref)
{
    return ref != nullptr && static_cast<const aIORecord*>(ref)->check == aIOInternal_kCheck;
}

// Writes code through err when err is not null; true when code is a failure. Every
// function-layer entry point ends through here.
inline bool aIOInternal_Report(aErr* err, aErr code)
{
    if (err != nullptr) {
        *err = code;
    }
    return code != aErrNone;
}

#endif
