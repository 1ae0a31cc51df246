// Every packet and device message code formatted into buffers of chosen sizes (0 included),
// fenced by guard bytes; the same bytes assembled by the packet record and fed to the packet
// message object. Checked beyond "no crash": nothing is written outside the buffer, the text
// ends within it, size 0 writes nothing; assembly never keeps a length above 8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LibRef.h"
#include "ScriptedFwStream.h"
#include "aVoskInternal.h"
#include "acpPacket.h"

namespace {

using testkit::fw::LibRef;
using testkit::fw::ScriptedFwStream;

constexpr size_t kGuard = 16;
constexpr char kFill = '\x5A';

// A buffer of size bytes between two guards, all filled.
struct Fenced {
    explicit Fenced(size_t size) : bytes(size + 2 * kGuard, kFill), size(size) {}
    char* buffer() { return &bytes[kGuard]; }
    // Guards intact; with a size, a terminator inside the buffer.
    bool sound(bool written) const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            if (bytes[i] != kFill || bytes[kGuard + size + i] != kFill) {
                return false;
            }
        }
        if (!written) {
            return std::string(bytes, kGuard, size) == std::string(size, kFill);
        }
        return std::memchr(bytes.data() + kGuard, '\0', size) != nullptr;
    }
    std::string bytes;
    size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const uint16_t bufferSize = static_cast<uint16_t>(data[0] % 120);
    const uint8_t code = data[1];
    const uint8_t address = data[2];
    const bool fromModule = (data[3] & 1) != 0;
    const uint8_t* rest = data + 4;
    const size_t restSize = size - 4;

    Fenced message(bufferSize);
    aVoskMsg_Format(code, address, message.buffer(), bufferSize);
    if (!message.sound(bufferSize != 0)) {
        std::abort();
    }

    aVosk* vosk = nullptr;
    if (aVosk_GetLibRef(&vosk, nullptr)) {
        return 0;
    }
    // The packet as a caller makes it (even address, at most 8 bytes).
    const uint8_t length = static_cast<uint8_t>(restSize < 8 ? restSize : 8);
    aPacket* packet = nullptr;
    if (!aPacket_Create(vosk, static_cast<uint8_t>(address & 0xFE), length, rest, &packet, nullptr)) {
        if (fromModule) {
            packet->state = aPacketInternal_kModule;
        }
        Fenced text(bufferSize);
        const bool failed = aPacket_Format(vosk, packet, text.buffer(), bufferSize, nullptr);
        if (failed != (bufferSize == 0) || !text.sound(bufferSize != 0)) {
            std::abort();
        }
        aPacket_Destroy(vosk, packet, nullptr);
    }

    // The same bytes as wire input: the record's assembly and the message object.
    aPacket record;
    aPacket_Init(&record, aPacketInternal_kModule);
    acpPacket object(vosk, nullptr);
    for (size_t i = 0; i < size; ++i) {
        const aErr step = aPacket_AddByte(&record, data[i]);
        if (record.length > 8) {
            std::abort();
        }
        if (step != aErrNone || aPacket_Complete(&record)) {
            Fenced text(bufferSize);
            if (!aPacket_Format(vosk, &record, text.buffer(), bufferSize, nullptr) && !text.sound(true)) {
                std::abort();
            }
            aPacket_Init(&record, aPacketInternal_kModule);
        }
        object.addByte(data[i]);
    }
    if (object.getLength() > 8) {
        std::abort();
    }
    {
        LibRef io;
        ScriptedFwStream sink(io);
        const aErr written = object.writeToStream(sink);
        if (written == aErrNone && (sink.writes().size() != 1 || sink.writes()[0].size() > 10)) {
            std::abort();
        }
    }
    aVosk_ReleaseLibRef(vosk, nullptr);
    return 0;
}
