// What an LPC boot loader sends, as the programming class parses it: uuencoded data lines
// and return-code lines on arbitrary bytes. Decoding never writes past the room it is
// given, the bytes of a line it accepts survive encoding and decoding again, and any
// bytes encoded into a line decode back to exactly those bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "NXPSerialClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the room, the rest is the line.
    const size_t room = data[0] % (NXPSerialClass::MAX_BYTES_PER_LINE + 8);
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<uint8_t> out(room);
    const size_t decoded = NXPSerialClass::uudecode(line.c_str(), out.data(), room);
    if (decoded > room)
        std::abort();
    if (decoded > 0) {
        char again[NXPSerialClass::UU_LINE_SIZE];
        NXPSerialClass::uuencode(out.data(), decoded, again);
        std::vector<uint8_t> back(decoded);
        out.resize(decoded);
        if (NXPSerialClass::uudecode(again, back.data(), decoded) != decoded || back != out)
            std::abort();
    }

    // The other way round: the input's bytes as the host would send them, read back.
    const size_t count = std::min(size - 1, NXPSerialClass::MAX_BYTES_PER_LINE);
    if (count > 0) {
        char encoded[NXPSerialClass::UU_LINE_SIZE];
        NXPSerialClass::uuencode(data + 1, count, encoded);
        std::vector<uint8_t> decodedBack(count);
        if (NXPSerialClass::uudecode(encoded, decodedBack.data(), count) != count ||
            std::memcmp(decodedBack.data(), data + 1, count) != 0)
            std::abort();
    }

    const char* text = NXPSerialClass::GetErrorText(line.c_str());
    bool known = false;
    // Compared by text: the same literal may sit at different addresses in different units.
    for (const char* entry : NXPSerialClass::ERROR_TEXT)
        known = known || std::strcmp(entry, text) == 0;
    if (!known)
        std::abort();
    return 0;
}
