// A secure-socket filter over a socket stream. This library carries no secure-socket
// implementation: creation always fails, so a host sees at once that it cannot reach an
// "https" address.
#ifndef aMORVELLAN2_ASTREAMSSL_H
#define aMORVELLAN2_ASTREAMSSL_H

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// Always aErrUnimplemented; *filter is left as it was. hostName and certificate are what a
// caller would hand the secure layer (the HTTP client passes its own fields); they are not
// looked at.
aMV2_API bool aStream_CreateSSLFilter(void* ref, aStream inner, const void* hostName, const void* certificate,
                                      aStream* filter, aErr* err);

#endif
