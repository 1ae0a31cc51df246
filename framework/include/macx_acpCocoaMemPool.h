// Runs a stretch of code inside a platform autorelease pool where the platform has one.
// This platform has none: the object does nothing, and exists so that hosts written for
// both keep building.
#ifndef aMORVELLAN2_MACX_ACPCOCOAMEMPOOL_H
#define aMORVELLAN2_MACX_ACPCOCOAMEMPOOL_H

#include "aMorvellan2Export.h"

class aMV2_API macx_acpCocoaMemPool {
public:
    macx_acpCocoaMemPool();
    ~macx_acpCocoaMemPool();

    macx_acpCocoaMemPool(const macx_acpCocoaMemPool&) = delete;
    macx_acpCocoaMemPool& operator=(const macx_acpCocoaMemPool&) = delete;

private:
    // The platform's pool object; always null here.
    void* mPool;
};

#endif
