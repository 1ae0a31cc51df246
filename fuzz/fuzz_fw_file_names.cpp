// The framework's file-area names on arbitrary texts: unix_aFileFullPath (also with the name
// inside the result's own text), the name-length checks of aFile_Exists and
// aDirectory_Exists, and aDirectory_Ensure's walk along a path. Only one directory of the
// disk is ever written: a temporary one made here, under which every path to ensure is put
// ("/" first, no ".." component); it is removed with everything in it after each input.
//
// Input: byte 0 picks the area (0-13; 12 and 13 stand for the values past the named ones),
// the rest is the name (a C text: it ends at the first NUL).
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aDirectory.h"
#include "aFile.h"
#include "aFileArea.h"
#include "aIO.h"
#include "acpString.h"

namespace {

int removeAll(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path) == 0 ? 0 : -1;
}

// A fresh temporary directory for each input, removed at its end: the fuzzer leaves without
// running exit handlers, so nothing may be left for one.
struct Root {
    Root()
    {
        char pattern[] = "/tmp/fw-names-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        path = pattern;
        // A plain file where a directory would go: ensuring through it must fail.
        FILE* f = std::fopen((path + "/f").c_str(), "w");
        if (f == nullptr) {
            std::abort();
        }
        std::fclose(f);
    }
    ~Root()
    {
        if (::nftw(path.c_str(), removeAll, 16, FTW_DEPTH | FTW_PHYS) != 0) {
            std::abort();
        }
    }
    std::string path;
};

void* libRef()
{
    static void* ref = [] {
        void* made = nullptr;
        if (aIO_GetLibRef(&made, nullptr)) {
            std::abort();
        }
        return made;
    }();
    return ref;
}

std::string expectedFullPath(const std::string& name, uint32_t area)
{
    static const char* const kDirectories[] = {"aUser",   "aSystem", "aObject", nullptr,  "aTest",    "aInclude",
                                               "aSource", "aAsset",  "aPlugin", "aSymonym", "aDocumentation"};
    if (area == aFileAreaPath) {
        return name;
    }
    if (area == aFileAreaCurrent) {
        return "./" + name;
    }
    return std::string("../") + (area < 11 ? kDirectories[area] : "") + "/" + name;
}

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

void checkFullPath(const std::string& name, aFileArea area)
{
    const std::string expected = expectedFullPath(name, area);
    acpString result;
    unix_aFileFullPath(result, name.c_str(), area);
    if (expected != result.text() || result.length() != expected.size()) {
        std::abort();
    }
    // The name may be the result's own text, or a tail of it.
    for (size_t skip : {size_t(0), name.size() / 2}) {
        acpString self(name.c_str());
        unix_aFileFullPath(self, self.text() + skip, area);
        if (expectedFullPath(name.substr(skip), area) != self.text()) {
            std::abort();
        }
    }
}

void checkNameLength(const std::string& name, aFileArea area)
{
    // Only long names outside the as-given area: they are refused before the disk is asked,
    // so nothing outside the temporary directory is looked at.
    if (area == aFileAreaPath || name.size() <= aFILE_MAXNAME) {
        return;
    }
    void* ref = libRef();
    aErr err = aErrNone;
    if (!aFile_Exists(ref, name.c_str(), area, &err) || err != aErrFileNameLength) {
        std::abort();
    }
    err = aErrNone;
    if (!aDirectory_Exists(ref, area, name.c_str(), &err) || err != aErrFileNameLength) {
        std::abort();
    }
}

void checkEnsure(const std::string& name)
{
    std::string real;  // the directory the walk must end in, "." and empty parts left out
    bool throughFile = false;
    bool tooLong = false;
    bool first = true;
    for (const std::string& part : components(name)) {
        if (part == "..") {
            return;
        }
        if (part.empty() || part == ".") {
            continue;
        }
        if (first && part == "f") {
            throughFile = true;
        }
        first = false;
        tooLong = tooLong || part.size() > 255;
        real += "/" + part;
    }
    const Root root;
    const std::string path = root.path + "/" + name;
    const std::string target = root.path + real;
    tooLong = tooLong || path.size() >= 4000;

    void* ref = libRef();
    aErr err = aErrNone;
    const bool failed = aDirectory_Ensure(ref, aFileAreaPath, path.c_str(), &err);
    if (failed != (err != aErrNone) || (failed && err != aErrIO)) {
        std::abort();
    }
    if (throughFile && !failed) {
        std::abort();
    }
    if (!failed) {
        struct stat info;
        if (::stat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            std::abort();
        }
        if (aDirectory_Exists(ref, aFileAreaPath, target.c_str(), &err) || err != aErrNone) {
            std::abort();
        }
    } else if (!throughFile && !tooLong) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const auto area = static_cast<aFileArea>(data[0] % 14);
    std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
    name = name.c_str();

    checkFullPath(name, area);
    checkNameLength(name, area);
    checkEnsure(name);
    return 0;
}
