// Arbitrary bytes from the module (and, when the input asks, from a relay) in chosen read
// splits through the link's drain and receive: assembly, the library's own answers, the
// notification callback's outcomes, losing and regaining synchronisation through every phase,
// failing writes, and the relay pump. Checked beyond "no crash": every packet handed out is
// live, at most 8 bytes long and prints; every write to the module is a whole packet or the
// probe; nothing is handed out while a relay is set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FwFuzzInput.h"
#include "FwFuzzScript.h"
#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aVoskInternal.h"

namespace {

using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

using Input = FwFuzzInput;

aErr sNotify(const uint8_t* data, uint8_t length, void* ref)
{
    // The bytes after the command, all of them readable.
    unsigned sum = 0;
    for (uint8_t i = 0; i < length; ++i) {
        sum += data[i];
    }
    const aErr answers[] = {aErrNone, aErrNotFound, aErrBusy};
    return answers[(sum + *static_cast<uint8_t*>(ref)) % 3];
}

aErr sHeartbeat(bool, void*)
{
    return aErrNone;
}

int sAny(uint8_t, uint8_t length, const uint8_t* data, void* ref)
{
    return length > 0 && data[0] == *static_cast<uint8_t*>(ref);
}

bool wholeWrite(const std::string& w)
{
    if (w == std::string("\xAD\x00\xAD\x00", 4)) {
        return true;
    }
    return w.size() >= 2 && w.size() <= 10 && static_cast<size_t>(static_cast<uint8_t>(w[1])) + 2 == w.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in {data, size};
    const uint8_t flags = in.byte();
    uint8_t notifySeed = in.byte();
    uint8_t filterCommand = in.byte();
    const bool withRelay = (flags & 0x01) != 0;
    const bool useFilter = (flags & 0x02) != 0;
    const bool drainOnly = (flags & 0x04) != 0;
    const unsigned failWrite = (flags >> 4) & 0x07;
    const aErr ends[] = {aErrNotReady, aErrEOF};

    LibRef io;
    ScriptedFwStream module(io);
    ScriptedFwStream relay(io);
    module.endWith(ends[(flags >> 3) & 1]);
    relay.endWith(aErrNotReady);
    if (failWrite != 0) {
        module.failWriteAt(failWrite, aErrIO);
    }
    scriptFuzzPieces(module, in, withRelay ? in.size / 2 : in.size);
    if (withRelay) {
        scriptFuzzPieces(relay, in, in.size);
    }

    aVosk* vosk = nullptr;
    if (aVosk_GetLibRef(&vosk, nullptr)) {
        return 0;
    }
    aVosk_SetStream(vosk, module, 0, nullptr);
    if (withRelay) {
        aVosk_SetStream(vosk, relay, 1, nullptr);
    }
    aVosk_SetHBCallback(vosk, sHeartbeat, nullptr, nullptr);
    aVosk_SetNotifyCmdCallback(vosk, sNotify, &notifySeed, nullptr);

    // Every call takes at least one script step, so this many calls use up any script.
    const size_t calls = size + 8;
    for (size_t i = 0; i < calls && (module.left() > 0 || relay.left() > 0); ++i) {
        if (drainOnly && !withRelay) {
            aVosk_DrainStream(vosk, vosk->moduleStream, &vosk->modulePacket, 1, aPacketInternal_kModule,
                              vosk->inputList);
            continue;
        }
        aPacket* packet = nullptr;
        aErr code = aErrNone;
        if (!aVosk_GetPacket(vosk, useFilter ? sAny : nullptr, &filterCommand, 0, &packet, &code)) {
            if (withRelay || !aPacketInternal_IsLive(packet) || packet->length > 8) {
                std::abort();
            }
            char text[100];
            if (aPacket_Format(vosk, packet, text, sizeof(text), nullptr)) {
                std::abort();
            }
            aPacket_Destroy(vosk, packet, nullptr);
        }
        if (vosk->moduleSync.phase > 5 || vosk->relaySync.phase > 5) {
            std::abort();
        }
    }
    for (const std::string& w : module.writes()) {
        if (!wholeWrite(w)) {
            std::abort();
        }
    }
    aVosk_ReleaseLibRef(vosk, nullptr);
    return 0;
}
