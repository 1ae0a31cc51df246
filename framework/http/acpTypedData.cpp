#include "acpTypedData.h"

#include <stdio.h>
#include <string.h>

#include "aIO.h"
#include "aStreamMemory.h"
#include "acpExceptionInternal.h"
#include "acpHTTPRequestInternal.h"
#include "aMemoryInternal.h"

acpTypedData::acpTypedData() : mRef(nullptr), mData(nullptr), mLength(0), mCapacity(0)
{
    aErr code = aErrNone;
    if (aIO_GetLibRef(&mRef, &code)) {
        aExceptionInternal_Throw(code, "Getting aIOLib ref");
    }
}

acpTypedData::~acpTypedData()
{
    aMemInternal_Free(mData);
    aErr code = aErrNone;
    if (aIO_ReleaseLibRef(mRef, &code)) {
        // A destructor cannot throw: the failed step is told, the rest of the clean-up done.
        fprintf(stderr, "acpTypedData: releasing aIO reference failed: %s\n", aHTTPInternal_ErrName(code));
    }
}

void acpTypedData::setData(const void* data, size_t length, const acpString& type)
{
    uint8_t* copy = nullptr;
    // A null data empties the block whatever the length.
    if (data == nullptr) {
        length = 0;
    } else {
        // The NUL after the bytes lets a text body be read as a C string.
        copy = length < static_cast<size_t>(-1) ? static_cast<uint8_t*>(aMemInternal_Alloc(length + 1)) : nullptr;
        if (copy == nullptr) {
            aExceptionInternal_Throw(aErrMemory, "allocating CGI binary data");
        }
        if (length > 0) {
            memcpy(copy, data, length);
        }
        copy[length] = 0;
    }
    // The type first: it is the step that can still throw, and the old data must survive it.
    try {
        mType = type;
    } catch (...) {
        aMemInternal_Free(copy);
        throw;
    }
    aMemInternal_Free(mData);
    mData = copy;
    mLength = length;
    mCapacity = copy != nullptr ? length : 0;
}

void acpTypedData::getData(void** data, size_t* length) const
{
    if (data != nullptr) {
        *data = mData;
    }
    if (length != nullptr) {
        *length = mLength;
    }
}

void* acpTypedData::getDataStream()
{
    // The memory stream refuses a null block: an empty body is served from a byte of our own
    // with a size of 0, which is at its end at once.
    static unsigned char none = 0;
    aStream stream = nullptr;
    aErr code = aErrNone;
    if (aStream_CreateMemory(mRef, mData != nullptr ? mData : &none, mLength, &stream, &code)) {
        aExceptionInternal_Throw(code, "creating Data Stream");
    }
    return stream;
}
