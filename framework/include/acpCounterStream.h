// A stream that counts the bytes read from it and written to it, passing them on to an inner
// stream when it has one (without one, reads succeed without a byte and writes are
// swallowed). The object and its stream belong together: destroying the stream with
// aStream_Destroy deletes the object (which must then have come from new), and deleting the
// object destroys the stream. Neither touches the inner stream.
#ifndef aMORVELLAN2_ACPCOUNTERSTREAM_H
#define aMORVELLAN2_ACPCOUNTERSTREAM_H

#include <stddef.h>
#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

class aMV2_API acpCounterStream {
public:
    // inner may be null. When the stream cannot be made, mStream stays null (nothing is
    // thrown).
    acpCounterStream(void* reference, void* inner);
    virtual ~acpCounterStream();
    // The counting read: the inner stream's get (aErrMode when it has none), or success
    // without touching the byte when there is no inner stream. Only a successful read counts.
    virtual aErr get(unsigned char* byte);

    // The stream's operations; their context is the object.
    static aErr getProc(unsigned char* byte, void* context);
    static aErr putProc(const unsigned char* byte, void* context);
    static aErr writeProc(const unsigned char* data, size_t length, void* context);
    static aErr deleteProc(void* context);

    void* mReference;
    // The stream over this object, what hosts read from and write to.
    aStream mStream;
    aStream mInner;
    // Bytes that passed (a failed operation adds only what went through before it failed);
    // both wrap around at 2^32.
    uint32_t mBytesRead;
    uint32_t mBytesWritten;

private:
    acpCounterStream(const acpCounterStream&);
    acpCounterStream& operator=(const acpCounterStream&);
};

#endif
