// A host program built against the installed library and nothing else: the headers and
// the link line come from pkg-config alone. It runs the library reference through its
// life and sends the library's exception across the boundary.
#include <aMorvellan2.h>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "smoke: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main()
{
    void* ref = nullptr;
    aErr err = aErrUnknown;
    check(!aIO_GetLibRef(&ref, &err) && err == aErrNone, "aIO_GetLibRef failed");

    unsigned long version = 0;
    check(!aIO_GetVersion(ref, &version, &err) && version == 0x21000001ul, "unexpected version");
    check(!aIO_MSSleep(ref, 1, &err), "aIO_MSSleep failed");

    // The exception's constructors and destructor run in the library, the throw and the
    // catch here; a copy and an assignment each own their text.
    try {
        acpException original(aErrNotFound, "no such file");
        acpException assigned;
        assigned = original;
        throw assigned;
    } catch (acpException& e) {
        check(e.code == aErrNotFound, "caught the wrong code");
        check(e.message != nullptr && std::strcmp(e.message, "no such file") == 0, "caught the wrong text");
        std::printf("smoke: caught acpException %u \"%s\"\n", static_cast<unsigned>(e.code),
                    e.message != nullptr ? e.message : "");
    } catch (...) {
        check(false, "acpException was not caught as itself");
    }

    check(!aIO_ReleaseLibRef(ref, &err), "aIO_ReleaseLibRef failed");
    std::printf("smoke: aMorvellan2 version 0x%08lx, %s\n", version, failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
