// What the device layers of the library need of the device streams (not for hosts).
#ifndef aMORVELLAN2_ASTREAMDEVICEINTERNAL_H
#define aMORVELLAN2_ASTREAMDEVICEINTERNAL_H

#include <stddef.h>

#include "aStream.h"

// The directory that holds USB device nodes: "/dev" unless a test moved it. The node
// streams and the node listing both look here. A null or empty directory restores "/dev".
// Not thread-safe against a concurrent open: tests set it before they open anything.
void aStreamInternal_SetNodeDirectory(const char* directory);
const char* aStreamInternal_NodeDirectory();

// The descriptor under a serial, USB-node or TCP stream, for a caller that waits on it;
// -1 for any other stream and for a closed one.
int aStreamInternal_Descriptor(aStream stream);

// Reads, without waiting, what the stream has ready, up to max bytes (max > 0): their count
// goes to *got, with aErrNone; otherwise the stream's own code for a get (aErrNotReady when
// nothing is there yet). A TCP stream hands out all it has in one read; any other stream,
// and one holding bytes given back, hands out one byte as a get would.
aErr aStreamInternal_ReadReady(aStream stream, unsigned char* into, size_t max, size_t* got);

// Each back end answers for its own streams only (-1 for a stream of another kind).
int aStreamSerialInternal_Descriptor(aStream stream);
int aStreamUSBInternal_Descriptor(aStream stream);
int aStreamSocketInternal_Descriptor(aStream stream);
// aErrMode for a stream that is not a TCP stream.
aErr aStreamSocketInternal_ReadReady(aStream stream, unsigned char* into, size_t max, size_t* got);

#endif
