#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// A byte stream: four operations and a context, plus a push-back ring. Every transport
// (file, TCP socket, serial port, USB, sharing-server client) is one.
typedef aErr (*aStreamGetProc)(char* byte, void* context);
typedef aErr (*aStreamPutProc)(const char* byte, void* context);
typedef aErr (*aStreamWriteProc)(const char* data, size_t length, void* context);
typedef aErr (*aStreamDeleteProc)(void* context);

constexpr uint16_t aSTREAM_CHECK = 0x4321;
constexpr size_t aSTREAM_PUSHBACK_STEP = 512;

struct aStreamRecord {
    aStreamGetProc get;       // any of the four may be null
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    void* context;            // owned by the stream, released by del
    char* pushBack;           // ring, null until first used
    uint32_t count;           // bytes waiting in the ring
    size_t capacity;
    size_t head;              // next byte to read
    size_t tail;              // where the next pushed-back byte goes
    uint16_t check;           // aSTREAM_CHECK
};
typedef aStreamRecord* aStream;

inline bool aVALIDSTREAM(const aStreamRecord* stream)
{
    return stream != nullptr && stream->check == aSTREAM_CHECK;
}

// Core
aStream aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                       void* context);
aErr aStream_Read(aStream stream, char* buf, size_t n);
// One byte, waiting at most ms for it (0: not at all); aErrNotReady when none came in time.
// Offered by the streams that can bound their wait per read (TCP sockets, USB devices,
// sharing-server clients); the others give aErrUnimplemented, and aStream_CanReadWithin
// tells them apart beforehand. Such a read never mends a lost connection: it answers
// aErrConnection (or the transport's error) and leaves the mending to aStream_Read.
aErr aStream_ReadWithin(aStream stream, char* byte, int ms);
bool aStream_CanReadWithin(aStream stream);
// A transport offers its bounded read for every stream made with its get.
typedef aErr (*aStreamReadWithinProc)(char* byte, int ms, void* context);
void aStream_OfferReadWithin(aStreamGetProc get, aStreamReadWithinProc within);
aErr aStream_Write(aStream stream, const char* data, size_t n);
aErr aStreamBufferChar(aStream stream, char byte);
aErr aStream_ReadRecord(aStream stream, char* buf, size_t* count, size_t maxLength, const char* terminator,
                        size_t terminatorLength);
aErr aStream_WriteRecord(aStream stream, const char* data, size_t length, const char* terminator,
                         size_t terminatorLength);
aErr aStream_ReadCString(aStream stream, char* buf, size_t size);
aErr aStream_WriteCString(aStream stream, const char* text);
aErr aStream_ReadCStringRecord(aStream stream, char* buf, size_t size, const char* terminatorText);
aErr aStream_WriteCStringRecord(aStream stream, const char* text, const char* terminatorText);
aErr aStream_Flush(aStream source, aStream destination);
aErr aStream_Destroy(aStream* stream);

// Files
aErr aStream_CreateFileInput(const char* path, aStream* stream);
aErr aStream_CreateFileOutput(const char* path, aStream* stream);

// TCP client socket; address is IPv4 in network byte order, port in host order.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream* stream);

// Serial port: baud index 0..7 = 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
aErr aStream_CreateSerial(const char* path, int32_t baudIndex, int32_t parity, int32_t sevenBits,
                          int32_t twoStopBits, aStream* stream);

// USB device by serial number (kernel node when present, else libusb).
aErr aStream_CreateUSB(uint32_t serial, aStream* stream);

// Client of a sharing server over ZeroMQ; address is IPv4 in network order, port in host
// order. ZeroMQ connects lazily, so a server that is not (yet) up still gives a stream.
// aErrParam (null stream pointer), aErrMemory, aErrConnection, aErrResource.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream* stream);
