#include "aStreamSSL.h"

#include "aIOInternal.h"

bool aStream_CreateSSLFilter(void*, aStream, const void*, const void*, aStream*, aErr* err)
{
    // No secure layer is built in; callers close their socket and report the code.
    return aIOInternal_Report(err, aErrUnimplemented);
}
