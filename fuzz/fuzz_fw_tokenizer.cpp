// The tokenizer on arbitrary source text over a memory stream, inside a file-area tree that
// holds include files (beside the source, in aSystem and in aInclude, one including itself
// through another) and, when the input holds a line "%%", a file made of the text after it
// ("fz.h" beside the source, which the text before may include, itself included or not). A
// macro is defined first. Every token goes through aToken_GetInfo and concatToken, and some
// are pushed back and taken again before they are disposed of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AreaTree.h"
#include "aIO.h"
#include "aStreamMemory.h"
#include "aTokenizer.h"
#include "acpException.h"
#include "acpStringIO.h"

namespace {

using testkit::fw::AreaTree;

aErr ignoreErrors(uint32_t, uint32_t, uint32_t, uint32_t severity, const char* const* texts, void*)
{
    // The texts must be readable whenever a report is made.
    if (texts == nullptr || texts[0] == nullptr || texts[1] == nullptr || (severity != 1 && severity != 2)) {
        std::abort();
    }
    volatile size_t sink = std::strlen(texts[0]) + std::strlen(texts[1]);
    (void)sink;
    return aErrNone;
}

void run(void* ref, const std::string& source)
{
    std::string text = source;
    text.reserve(1);
    aStream stream = nullptr;
    aTokenizer tokenizer = nullptr;
    if (aStream_CreateMemory(ref, reinterpret_cast<unsigned char*>(text.data()), text.size(), &stream, nullptr) ||
        aTokenizer_Create(ref, stream, "dir/main.c", aFileAreaUser, ignoreErrors, nullptr, &tokenizer, nullptr)) {
        std::abort();
    }
    if (aTokenizer_Define(ref, tokenizer, "FZ", "FZ + 0x10 \"defined by the host\" /*! doc */", nullptr)) {
        std::abort();
    }
    unsigned char none = 0;
    aStream empty = nullptr;
    if (aStream_CreateMemory(ref, &none, 0, &empty, nullptr)) {
        std::abort();
    }
    acpStringIO out(empty);
    aStream_Destroy(ref, empty, nullptr);
    unsigned count = 0;
    aToken* token = nullptr;
    aErr code = aErrNone;
    while (!aTokenizer_Next(ref, tokenizer, &token, &code)) {
        aTokenInfo info{};
        if (aToken_GetInfo(ref, token, &info, nullptr) || info.kindName == nullptr || info.sourceName == nullptr) {
            std::abort();
        }
        volatile size_t sink = std::strlen(info.kindName) + std::strlen(info.sourceName);
        (void)sink;
        out.concatToken(token);
        if (out.length() > 4096) {
            static_cast<acpString&>(out) = "";
        }
        // Every fifth token goes back once: it must be the next one given.
        if (++count % 5 == 0) {
            aToken* again = nullptr;
            if (aTokenizer_PushBack(ref, tokenizer, token, nullptr) || aTokenizer_Next(ref, tokenizer, &again, nullptr) ||
                again != token) {
                std::abort();
            }
        }
        aTokenizer_Dispose(ref, tokenizer, token, nullptr);
    }
    if (code != aErrEOF) {
        std::abort();
    }
    aTokenizer_Destroy(ref, tokenizer, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string extra;
    bool haveExtra = false;
    const size_t split = input.find("\n%%\n");
    if (split != std::string::npos) {
        extra = input.substr(split + 4);
        input.resize(split);
        haveExtra = true;
    }
    void* ref = nullptr;
    if (aIO_GetLibRef(&ref, nullptr)) {
        std::abort();
    }
    // The tree costs a directory per input: only text that can name a directive "include"
    // (also one joined across lines by a backslash) gets one.
    if (input.find("include") == std::string::npos && input.find('\\') == std::string::npos) {
        run(ref, input);
        aIO_ReleaseLibRef(ref, nullptr);
        return 0;
    }
    {
        AreaTree tree;
        tree.write(0, "dir/a.h", "#ifndef A_H\n#define A_H\nint a = 1;\n#include \"b.h\"\n#endif\n");
        tree.write(0, "dir/b.h", "#include \"a.h\"\n#define B(x, y) (x * y)\nB(2, 3)\n");
        tree.write(1, "sys.h", "#define SYS 0b101\nsys_value SYS\n");
        tree.write(5, "only.h", "\"from the include area\" 1.5e3\n#include <sys.h>\n");
        if (haveExtra) {
            tree.write(0, "dir/fz.h", extra);
        }
        try {
            run(ref, input);
        } catch (const acpException&) {
            // Strings throw when memory runs out; the fuzzer has plenty.
            std::abort();
        }
    }
    aIO_ReleaseLibRef(ref, nullptr);
    return 0;
}
