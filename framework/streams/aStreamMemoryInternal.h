// Direct access to a memory stream's unread bytes, for readers inside the library that take
// whole runs of bytes (not for hosts).
#ifndef aMORVELLAN2_ASTREAMMEMORYINTERNAL_H
#define aMORVELLAN2_ASTREAMMEMORYINTERNAL_H

#include <stddef.h>

#include "aStream.h"

// For a memory stream with no given-back bytes waiting: *data and *count are the bytes its
// next reads would give, in order. False for any other stream (or with bytes given back),
// which must then be read through its operations.
bool aStreamMemoryInternal_Unread(aStream stream, const unsigned char** data, size_t* count);
// Moves a memory stream on past count of the bytes aStreamMemoryInternal_Unread showed, as
// reading them would.
void aStreamMemoryInternal_Skip(aStream stream, size_t count);

#endif
