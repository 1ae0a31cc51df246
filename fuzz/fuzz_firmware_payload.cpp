// The firmware an update server sends: the Base64 line of its reply, decoded, checked as
// a firmware image before it is stored, then stored and loaded again as the update and
// recovery commands load it. Whatever the check lets through must load from the store;
// whatever decodes must encode back to the text it came from when that text is in the
// coder's own form.
//
// Input: byte 0 picks how the rest becomes the payload: 0 the rest is the Base64 text as
// the server sent it; 1 the rest is the file, encoded here and then damaged at one place
// (byte 1: what, byte 2: where); 2 the rest is the file, encoded and sent as a whole
// reply ("ok", the text, a line end) through the reply parser.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Base64.h"
#include "BirdFile.h"
#include "Log.h"
#include "UpdateServerRequest.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

struct Store {
    int fd = -1;
    std::string path;

    Store()
    {
        fd = memfd_create("fuzz_firmware_payload", 0);
        check(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
        Log::SetOutput(std::fopen("/dev/null", "w"));
        Log::ActivatePackage(0xFFFFFFFF); // every line formatted, its arguments read
    }

    void put(const unsigned char* bytes, size_t size) const
    {
        check(ftruncate(fd, 0) == 0);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
            check(n > 0);
            done += static_cast<size_t>(n);
        }
    }
};

// True when text is exactly what base64_encode makes: the alphabet, fill only at the
// end, and no bits set in the last character beyond the bytes it carries.
bool canonical(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t fill = 0;
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') {
        ++fill;
    }
    for (size_t i = 0; i < text.size() - fill; ++i) {
        if (alphabet.find(text[i]) == std::string::npos) {
            return false;
        }
    }
    if (fill == 0) {
        return true;
    }
    if (text.size() - fill < 2) {
        return false;
    }
    const size_t last = alphabet.find(text[text.size() - fill - 1]);
    return fill == 2 ? (last & 0x0F) == 0 : (last & 0x03) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Store store;
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    std::string text;
    if (mode == 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else if (size >= 3) {
        size_t length = 0;
        char* encoded = base64_encode(data + 3, size - 3, &length);
        check(encoded != nullptr && length % 4 == 0 && std::strlen(encoded) == length);
        text.assign(encoded, length);
        std::free(encoded);
        if (mode == 1 && !text.empty()) {
            // One place damaged on the way: a character changed, or the text cut there.
            const size_t at = data[2] % text.size();
            if ((data[1] & 0x80) != 0) {
                text.resize(at);
            } else {
                text[at] = static_cast<char>(data[1]);
            }
        } else if (mode == 2) {
            std::string line;
            check(UpdateServerRequest::ParseGetBuild("ok\n" + text + "\n", line) && line == text);
        }
    } else {
        return 0;
    }

    size_t length = 12345;
    unsigned char* bytes = base64_decode(text.data(), text.size(), &length);
    if (bytes == nullptr) {
        check(length == 0 && !text.empty());
        return 0;
    }
    check(length <= text.size() / 4 * 3 && bytes[length] == 0);
    if (canonical(text)) {
        size_t again = 0;
        char* encoded = base64_encode(bytes, length, &again);
        check(encoded != nullptr && text == std::string(encoded, again));
        std::free(encoded);
    }

    // What the download does with it: the image is checked before it is kept, and a kept
    // one is what later commands load.
    const bool valid = length > 0 && BirdFile::IsValidImage(bytes, length);
    if (valid) {
        store.put(bytes, length);
        check(BirdFile::VerifyFile(store.path.c_str()));
        try {
            BirdFile bird(store.path.c_str());
            bird.GetBuild();
            bird.GetSerialNumber();
            bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        } catch (const std::runtime_error&) {
            check(false); // checked as a whole image, yet the stored file does not load
        }
    }
    std::free(bytes);
    return 0;
}
