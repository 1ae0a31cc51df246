/*
 * Keeps a pool pointer that starts null; destruction releases nothing.
 */
#include "macx_acpCocoaMemPool.h"

macx_acpCocoaMemPool::macx_acpCocoaMemPool() : mPool(nullptr) {}

macx_acpCocoaMemPool::~macx_acpCocoaMemPool()
{
    (void)mPool;
}
