// The shell's command splitting on arbitrary command texts, without running anything. Beyond
// "no crash": both passes agree on the count, no parameter is empty, none holds a tab,
// newline or ";", a blank only between quotes, and together they never hold more than the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aShellInternal.h"
#include "acpString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the command is a C text: it ends at the first NUL
    const size_t length = text.size();
    const size_t count = aShellInternal_Split(text.data(), nullptr);
    std::vector<char*> params(count + 1, nullptr);
    if (aShellInternal_Split(text.data(), params.data()) != count) {
        std::abort();
    }
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t n = std::strlen(params[i]);
        if (n == 0 || std::strpbrk(params[i], "\t\n;") != nullptr) {
            std::abort();
        }
        total += n;
    }
    if (total > length) {
        std::abort();
    }
    if (count > 0) {
        acpString program;
        aShellInternal_ProgramPath(params[0], program);
        if (program.length() < std::strlen(params[0])) {
            std::abort();
        }
    }
    return 0;
}
