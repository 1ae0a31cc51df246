// What the device layers of the library need of the device streams (not for hosts).
#ifndef aMORVELLAN2_ASTREAMDEVICEINTERNAL_H
#define aMORVELLAN2_ASTREAMDEVICEINTERNAL_H

#include "aStream.h"

// The directory that holds USB device nodes: "/dev" unless a test moved it. The node
// streams and the node listing both look here. A null or empty directory restores "/dev".
// Not thread-safe against a concurrent open: tests set it before they open anything.
void aStreamInternal_SetNodeDirectory(const char* directory);
const char* aStreamInternal_NodeDirectory();

// The descriptor under a serial, USB-node or TCP stream, for a caller that waits on it;
// -1 for any other stream and for a closed one.
int aStreamInternal_Descriptor(aStream stream);

// Each back end answers for its own streams only (-1 for a stream of another kind).
int aStreamSerialInternal_Descriptor(aStream stream);
int aStreamUSBInternal_Descriptor(aStream stream);
int aStreamSocketInternal_Descriptor(aStream stream);

#endif
