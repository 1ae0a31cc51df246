// Arbitrary module bytes, in chosen read splits, as the answers to a TEA file stream's
// exchange: the open, reads in any chunks (empty, short, messages, the end), the byte sum at
// either close, writes of any length with their batches. Answers are awaited for 0 or 1 ms and
// the pacing sleep returns at once, so a run stays short. Checked beyond "no crash": a reader
// never hands out more bytes than the module sent, and everything written to the module is a
// sequence of whole packets and probes.
#include <cstdint>
#include <string>

#include "FwFuzzCheck.h"
#include "FwFuzzInput.h"
#include "FwFuzzScript.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aVoskInternal.h"
#include "aVoskTEAFileInternal.h"

// The pacing and the receive's pauses cost no time here.
void aOSInternal_MSSleep(uint64_t) {}

namespace {

using fwfuzz::check;
using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

constexpr uint8_t kAddress = 4;
// Bounds on one run's work, whatever the input says.
constexpr int kMostReads = 512;
constexpr size_t kMostModuleBytes = 4096;

// The module's bytes in pieces with a pause (aErrNotReady) after each, then pauses for good.
size_t script(ScriptedFwStream& stream, FwFuzzInput& in)
{
    const size_t taken = scriptFuzzPieces(stream, in, kMostModuleBytes);
    stream.endWith(aErrNotReady);
    return taken;
}

// Everything the host wrote must parse as whole packets of 1..8 bytes: the stream's requests
// to its address, heartbeat answers to any module, or the link's re-synchronisation probe.
void checkWrites(const std::string& written)
{
    static const std::string kProbe("\xAD\x00\xAD\x00", 4);
    size_t at = 0;
    while (at < written.size()) {
        if (written.compare(at, kProbe.size(), kProbe) == 0) {
            at += kProbe.size();
            continue;
        }
        check(at + 2 <= written.size());
        const uint8_t address = static_cast<uint8_t>(written[at]);
        const uint8_t length = static_cast<uint8_t>(written[at + 1]);
        check(address != 0 && (address & 1) == 0 && length != 0 && length <= 8 && at + 2 + length <= written.size());
        at += 2 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FwFuzzInput in{data, size};
    const uint8_t mode = in.byte();
    const uint8_t slot = in.byte();
    const uint8_t writeCount = in.byte();
    aTEAFileInternal_AnswerWaitMS.store((mode & 0x04) != 0 ? 1 : 0);

    LibRef io;
    // Declared before the link, which destroys the stream it owns first.
    ScriptedFwStream module(io);
    const size_t moduleBytes = script(module, in);
    aVosk* vosk = nullptr;
    if (aVosk_GetLibRef(&vosk, nullptr)) {
        return 0;
    }
    aVosk_SetStream(vosk, module, 0, nullptr);

    aStream stream = nullptr;
    aErr code = aErrNone;
    if ((mode & 1) == 0) {
        if (!aVosk_CreateTEAFileInput(vosk, kAddress, slot, &stream, &code)) {
            size_t handedOut = 0;
            for (int i = 0; i < kMostReads; ++i) {
                unsigned char byte = 0;
                aErr got = aErrNone;
                if (aStream_Read(io, stream, &byte, 1, &got)) {
                    if ((mode & 2) == 0) {
                        break;
                    }
                    // A reader that keeps going after an error must stay sound too.
                    continue;
                }
                ++handedOut;
            }
            check(handedOut <= moduleBytes);
            aStream_Destroy(io, stream, nullptr);
        }
    } else if (!aVosk_CreateTEAFileOutput(vosk, kAddress, slot, &stream, &code)) {
        // Up to 255 x 3 bytes: several full batches.
        const size_t count = static_cast<size_t>(writeCount) * 3;
        for (size_t i = 0; i < count; ++i) {
            const unsigned char byte = static_cast<unsigned char>(i * 31 + mode);
            aErr put = aErrNone;
            if (aStream_Write(io, stream, &byte, 1, &put) && (mode & 2) == 0) {
                break;
            }
        }
        aStream_Destroy(io, stream, nullptr);
    }
    checkWrites(module.received());
    aVosk_ReleaseLibRef(vosk, nullptr);
    return 0;
}
