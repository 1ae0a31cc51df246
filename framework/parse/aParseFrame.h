// One source the tokenizer reads (a file or a text), with its name, file area, stream and
// line count, linked into the tree of which source included which. Internal to the library.
#ifndef aMORVELLAN2_APARSEFRAME_H
#define aMORVELLAN2_APARSEFRAME_H

#include <stdint.h>

#include "aErr.h"
#include "aFileArea.h"
#include "aStream.h"

#define aPARSEFRAME_NAMESIZE 128

struct aParseFrame {
    uint32_t line;                    // lines read so far; the first line read is line 1
    char name[aPARSEFRAME_NAMESIZE];  // as given, at most 127 characters kept
    aFileArea area;
    aStream stream;                   // owned; null once the tokenizer has closed it
    uint32_t carried;                 // nonzero: carriedByte begins the next line
    unsigned char carriedByte;        // the byte read after a lone CR
    aParseFrame* next;                // next source included by the same parent
    aParseFrame* child;               // first source included from this one
    aParseFrame* parent;              // the including source; null for the first one
};

// A frame for a source, zeroed (line 0), owning stream. aErrParam for a null name, stream or
// out; aErrMemory.
aErr aParseFrame_Create(const char* name, aFileArea area, aStream stream, aParseFrame** frame);

// Appends child to the end of parent's included sources. aErrParam for a null frame.
aErr aParseFrame_AddChild(aParseFrame* parent, aParseFrame* child);

// Frees frame, everything it included and every later sibling, with their streams (a null
// stream is skipped). Included sources go before the source that included them, siblings in
// order. Every frame is freed whatever a stream's destroy answers; the first failing
// destroy's code is returned. aErrParam for a null frame.
aErr aParseFrame_Destroy(aParseFrame* frame);

#endif
