// The device node of a USB-connected device, found by its serial number.
#ifndef aMORVELLAN2_ASTREAMUSB_H
#define aMORVELLAN2_ASTREAMUSB_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// Opens the node "/dev/morvellan.%08X" of the device with this serial number (upper-case
// hexadecimal). aErrParam for a bad reference or a null out; aErrBusy when another program
// holds the device, aErrIO for any other failure to open; aErrMemory. *stream is set only on
// success.
//
// The stream: get answers aErrNotReady at once when no byte is waiting; when the node is
// readable but gives no byte (the device went away) or the read fails, get prints
// "sUSBStreamGet DEBUG error, nRead = <read's result>" on standard output and answers aErrIO.
// put and write wait until the node took the bytes; write takes a block in up to 1000
// pieces (a signal that interrupts it counts as one), then gives up with aErrIO, as it does
// when a write fails.
aMV2_API bool aStream_CreateUSB(void* ref, uint32_t serialNumber, aStream* stream, aErr* err);

#endif
