// Byte streams: every byte source and sink of the library is an aStream, a record holding up
// to four operations of a back end and its context, plus a ring of bytes that readers gave
// back. Readers only ever use the functions here, whatever the back end.
//
// The calling convention is the function layer's (aIO.h). A stream record takes no lock:
// one stream is used by one thread at a time (the buffer and pipe streams of
// aStreamBuffer.h lock their own data, so one thread may write while another reads).
#ifndef aMORVELLAN2_ASTREAM_H
#define aMORVELLAN2_ASTREAM_H

#include <stddef.h>

#include "aErr.h"
#include "aMorvellan2Export.h"

struct aStreamRecord;
typedef aStreamRecord* aStream;

// A back end's operations; each gets the context given to aStream_Create.
// Delivers one byte; aErrNotReady when none is there yet, aErrEOF at the end.
typedef aErr (*aStreamGetProc)(unsigned char* byte, void* context);
// Accepts one byte.
typedef aErr (*aStreamPutProc)(const unsigned char* byte, void* context);
// Accepts a block of length bytes.
typedef aErr (*aStreamWriteProc)(const unsigned char* data, size_t length, void* context);
// Releases the context; called once, by aStream_Destroy.
typedef aErr (*aStreamDeleteProc)(void* context);

// A stream over the given operations (any may be null: a stream without get cannot be
// read, one without put and write cannot be written). aErrParam for a bad reference or a
// null out; aErrMemory when the record cannot be allocated. *stream is cleared first.
aMV2_API bool aStream_Create(void* ref, aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                             aStreamDeleteProc del, void* context, aStream* stream, aErr* err);

// Reads exactly count bytes, given-back bytes first. When the back end answers aErrNotReady
// part way, the bytes of this call are given back and aErrNotReady returned, so the next
// read sees them again; on any other error (aErrEOF...) the bytes read stay in buffer.
// aErrMode for a stream without get.
aMV2_API bool aStream_Read(void* ref, aStream stream, unsigned char* buffer, size_t count, aErr* err);

// Writes count bytes: a block of two or more goes to write when the stream has it, anything
// else byte by byte to put. aErrMode when the stream cannot take the bytes that way.
aMV2_API bool aStream_Write(void* ref, aStream stream, const unsigned char* data, size_t count, aErr* err);

// Reads one text line into buffer, NUL-terminated, without its end (LF, CR LF or CR). At
// most size - 1 characters are kept: the byte after them is dropped and the line ends, so
// the rest of a long line comes with the next call. A line cut off by the end of the stream
// is a line; at the end itself the answer is aErrEOF and "". When the back end answers
// aErrNotReady the whole partial line is given back and aErrNotReady returned: the next
// call reads it again from its start.
aMV2_API bool aStream_ReadLine(void* ref, aStream stream, char* buffer, size_t size, aErr* err);

// Writes the text and a "\n" (the "\n" only when the text went through).
aMV2_API bool aStream_WriteLine(void* ref, aStream stream, const char* text, aErr* err);

// Copies what the source's get delivers, up to its end (aErrEOF: success), into the
// target's put; a null target drains the source. Bytes waiting in the source's ring of
// given-back bytes are not included. Any other code of get or put ends the copy with that
// code. aErrMode for a source without get or a target without put; aErrParam for a target
// that is the source itself.
aMV2_API bool aStream_Flush(void* ref, aStream source, aStream target, aErr* err);

// Calls the back end's delete and frees the record; answers delete's code. stream must not
// be used afterwards.
aMV2_API bool aStream_Destroy(void* ref, aStream stream, aErr* err);

#endif
