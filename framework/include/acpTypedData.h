// A block of bytes with a MIME type: the body of an HTTP request or reply, and what form data
// turns into. The block is owned and always followed by one NUL byte that the length does not
// count, so a text body can be read as a C string.
#ifndef aMORVELLAN2_ACPTYPEDDATA_H
#define aMORVELLAN2_ACPTYPEDDATA_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "acpString.h"

class acpHTTPRequest;

class aMV2_API acpTypedData {
public:
    // Empty data and type. A failing library reference throws acpException(its code,
    // "Getting aIOLib ref").
    acpTypedData();
    // Frees the data and releases the reference; a failed release is reported on stderr
    // ("releasing aIO reference"), never thrown.
    ~acpTypedData();

    // Replaces the data by a copy of length bytes (plus the NUL) and sets the type. A null
    // data empties the block. No memory throws acpException(aErrMemory,
    // "allocating CGI binary data") and leaves the old data in place.
    void setData(const void* data, size_t length, const acpString& type);
    // Either pointer may be null. *data is null when the block is empty.
    void getData(void** data, size_t* length) const;
    // A memory stream over the bytes, owned by the caller (destroy it before this object or
    // its next setData). Failure throws acpException(its code, "creating Data Stream").
    void* getDataStream();

    // The MIME type text.
    const acpString& getType() const { return mType; }

protected:
    // The HTTP client fills reply bodies in place as the bytes arrive.
    friend class acpHTTPRequest;

    void* mRef;
    // Owned, from the library's allocator; mLength bytes and a NUL. Null when empty.
    uint8_t* mData;
    size_t mLength;
    acpString mType;

    // Room for the bytes beyond mLength: the capacity of mData without its NUL. Reply bodies
    // grow geometrically into it.
    size_t mCapacity;

public:
    acpTypedData(const acpTypedData&) = delete;
    acpTypedData& operator=(const acpTypedData&) = delete;
};

#endif
