// A string filled from a byte stream, read line by line from one, and served as a stream.
#ifndef aMORVELLAN2_ACPSTRINGIO_H
#define aMORVELLAN2_ACPSTRINGIO_H

#include <stddef.h>

#include "aErr.h"
#include "aMorvellan2Export.h"
#include "acpString.h"

struct aToken;

// The streams are aStream values (aStream.h), passed untyped so this header stands alone.

class aMV2_API acpStringIO : public acpString {
public:
    // Reads the whole stream (up to a NUL byte or its end) into the string. Any other read
    // error, or a failure of the buffer it collects in, throws acpException with that code
    // and "creating string from stream".
    explicit acpStringIO(void* stream);
    virtual ~acpStringIO();

    // Writes the text and its NUL.
    aErr writeToStream(void* stream) const;
    // Reads one line (LF, CR or CR LF ends it; XON and XOFF are dropped) into the string,
    // waiting at most timeoutMS milliseconds (0: no limit) for it: aErrTimeout when it does
    // not come in time (the string holds what came). Any other read error is returned as it
    // is. A byte read after a CR that is no LF is the next byte the stream delivers.
    aErr readLine(void* stream, unsigned long timeoutMS);
    // A read-only stream over the text from its start; the caller destroys it, and the string
    // must outlive it. Failure throws acpException(aErrIO, "creating string stream").
    void* getStream(void* ref);
    // The stream's get operation: the next byte of the text, aErrEOF at its end.
    static aErr sStreamGet(unsigned char* byte, void* context);

    // Appends a token of the tokenizer (aTokenizer.h) as text, after a SPACE when the string
    // is not empty and blanks came before the token: an integer in decimal ("0x%X" when it
    // was written in hexadecimal), a float ("3." when written without fraction digits), an
    // identifier, a special character, a string in double quotes; other kinds add nothing.
    // Returns the text.
    const char* concatToken(const aToken* token);

    // Index of the next byte the stream view delivers.
    size_t mReadPosition;
};

#endif
