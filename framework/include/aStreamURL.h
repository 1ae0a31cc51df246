// A URL filter for the four characters that must not appear as they are in the addresses
// and forms the library sends: space, double quote, "+" and "/" travel as "%20", "%22",
// "%2B" and "%2F", and "%" itself as "%25" so that what is written reads back the same;
// every other byte passes unchanged. The filter never owns the inner stream.
#ifndef aMORVELLAN2_ASTREAMURL_H
#define aMORVELLAN2_ASTREAMURL_H

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// direction 0: a reading filter that turns the five escapes (upper-case hex) back into their
// characters; any other escape, or the end of inner inside one, answers aErrIO. After
// aErrNotReady inside an escape the part already read is kept.
// direction 1: a writing filter that escapes the five characters.
// aErrParam for a bad ref, a null out, a direction above 1 or a bad inner stream; aErrMode
// for a reader over a stream without get or a writer over one without put; aErrMemory.
// *filter is set only on success.
aMV2_API bool aStream_CreateURLFilter(void* ref, aStream inner, unsigned int direction, aStream* filter,
                                      aErr* err);

#endif
