/*
 * Allocates, duplicates and frees heap linkSpec records; creation zeroes every byte before setting
 * the type, and destruction nulls the caller's pointer.
 */
#include "aLinkSpec.h"

#include <cstring>
#include <new>

linkSpec* aLinkSpec_Create(linkType type)
{
    linkSpec* spec = new (std::nothrow) linkSpec;
    if (spec != nullptr) {
        // Every byte, the whole union included: the record travels as it is.
        std::memset(spec, 0, sizeof *spec);
        spec->type = type;
    }
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec)
{
    if (spec == nullptr) {
        return nullptr;
    }
    // The implicit copy takes the whole union, so a serial path or a port comes along alike.
    return new (std::nothrow) linkSpec(*spec);
}

aErr aLinkSpec_Destroy(linkSpec** spec)
{
    if (spec == nullptr || *spec == nullptr) {
        return aErrParam;
    }
    delete *spec;
    *spec = nullptr;
    return aErrNone;
}
