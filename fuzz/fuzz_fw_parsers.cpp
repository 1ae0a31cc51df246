// The framework's number, address and file-name parsers and text scanners on arbitrary
// texts. Beyond "no crash": a refused text leaves the out-value alone, an accepted dotted
// address formats back to a text that parses to the same value, and the name copies stay
// within their 128 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    int number = 0x5A5A5A5A;
    aErr err = aErrUnknown;
    if (aUtil_ParseInt(&number, t, &err) && (err != aErrParam || number != 0x5A5A5A5A)) {
        std::abort();
    }
    float real = 0.5f;
    if (aUtil_ParseFloat(&real, t, &err) && (err != aErrParam || real != 0.5f)) {
        std::abort();
    }

    uint32_t address = 0xA5A5A5A5u;
    if (aUtil_UInt32FromIP4Address(&address, t, &err)) {
        if (err != aErrParse || address != 0xA5A5A5A5u) {
            std::abort();
        }
    } else {
        char formatted[16];
        uint32_t again = 0;
        if (aUtil_FormatIP4Address(formatted, address, nullptr) || aUtil_UInt32FromIP4Address(&again, formatted, nullptr) ||
            again != address) {
            std::abort();
        }
    }

    // Exactly 128 bytes, so ASan sees any write past them.
    std::vector<char> out(128);
    aUtil_GetFileExtension(out.data(), t, nullptr);
    aUtil_GetFileRoot(out.data(), t, nullptr);

    std::vector<char> copy(text.size() + 1);
    const char* rest = aString_CopyToWS(copy.data(), static_cast<int>(size % 64), t);
    if (rest < t || rest > t + std::strlen(t)) {
        std::abort();
    }
    rest = aString_CopyToChar(copy.data(), t, size > 0 ? static_cast<char>(data[0]) : '=');
    if (rest < t || rest > t + std::strlen(t)) {
        std::abort();
    }
    aString_StartsWith(t, size > 1 ? t + size / 2 : "");
    return 0;
}
