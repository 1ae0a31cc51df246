// A raw serial port under the device directory ("/dev/<port name>").
#ifndef aMORVELLAN2_ASTREAMSERIAL_H
#define aMORVELLAN2_ASTREAMSERIAL_H

#include <stdint.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "aStream.h"

// Opens "/dev/<portName>" as a raw port: 8 data bits, no parity, one stop bit, no flow
// control, modem lines ignored, baudRate both ways. What the port held before is discarded
// (after a 200 ms pause for bytes still on their way), so creating takes a little over 200 ms.
// The port gets its earlier settings back when the stream is destroyed.
//
// baudRate: 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400, else aErrRange (nothing
// is opened). aErrParam for a bad reference, a null name or out, or a name over 126
// characters; aErrNotFound for no such port, aErrPermission for a port we may not open,
// aErrIO for any other failure; aErrMemory. *stream is set only on success.
//
// The stream: get answers aErrNotReady at once when no byte is waiting and aErrIO when the
// read fails; put and write wait until the port took every byte, else aErrIO.
aMV2_API bool aStream_CreateSerial(void* ref, const char* portName, int32_t baudRate, aStream* stream, aErr* err);

#endif
