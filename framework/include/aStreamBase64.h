// A base64 filter (the standard alphabet): a stream that decodes what it reads from another
// stream, or encodes what is written to it into another stream. The filter never owns the
// inner stream; the caller destroys it after the filter.
#ifndef aMORVELLAN2_ASTREAMBASE64_H
#define aMORVELLAN2_ASTREAMBASE64_H

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// direction 0: a reading filter; characters outside the alphabet (line breaks, blanks) are
// skipped, "=" ends the data (aErrEOF from then on). When inner ends inside a group, its 2 or
// 3 characters deliver their 1 or 2 bytes before aErrEOF; a single character there, or "="
// after a single character, is no base64 and answers aErrIO. inner's other codes come
// through as they are; after aErrNotReady the characters already read are kept, so nothing
// is lost.
// direction 1: a writing filter; every 76th character is followed by CR LF. Destroying it
// writes the last group padded with "=" and no line break at the end.
// aErrParam for a bad ref, a null out, a direction above 1 or a bad inner stream; aErrMode
// for a reader over a stream without get or a writer over one without put; aErrMemory.
// *filter is set only on success.
aMV2_API bool aStream_CreateBase64Filter(void* ref, aStream inner, unsigned int direction, aStream* filter,
                                         aErr* err);

#endif
