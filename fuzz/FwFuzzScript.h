// Fuzz input as a scripted stream's reads, in pieces with a pause after each, so the bytes
// come as a real link delivers them rather than all at once.
#ifndef FUZZ_FWFUZZSCRIPT_H
#define FUZZ_FWFUZZSCRIPT_H

#include <cstddef>
#include <string>

#include "FwFuzzInput.h"
#include "ScriptedFwStream.h"

// Scripts the input's next pieces on stream until the input is used up or at least most bytes
// are scripted: a count byte, that many bytes (1..16; fewer where the input ends), then a
// pause (aErrNotReady). Returns the bytes scripted.
inline size_t scriptFuzzPieces(testkit::fw::ScriptedFwStream& stream, FwFuzzInput& in, size_t most)
{
    size_t taken = 0;
    while (in.size > 0 && taken < most) {
        const size_t n = 1 + in.byte() % 16;
        std::string piece;
        for (size_t i = 0; i < n && in.size > 0; ++i) {
            piece += static_cast<char>(in.byte());
        }
        taken += piece.size();
        stream.bytes(piece).code(aErrNotReady);
    }
    return taken;
}

#endif
