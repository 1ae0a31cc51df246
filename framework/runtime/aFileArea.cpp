#include "aFileArea.h"

#include "acpString.h"

void unix_aFileFullPath(acpString& result, const char* name, aFileArea area)
{
    // The area directories sit beside the working directory, so a program started in its
    // own folder finds them with relative paths wherever the tree is installed.
    static const char* const kAreaDirectories[] = {
        "aUser", "aSystem", "aObject", nullptr, "aTest", "aInclude",
        "aSource", "aAsset", "aPlugin", "aSymonym", "aDocumentation",
    };
    constexpr uint32_t kAreaCount = sizeof(kAreaDirectories) / sizeof(kAreaDirectories[0]);

    if (name == nullptr) {
        name = "";
    }
    // Built apart and assigned at the end: name may point into result's own text.
    acpString path;
    if (area == aFileAreaPath) {
        path = name;
    } else if (area == aFileAreaCurrent) {
        path = "./";
        path += name;
    } else {
        path = "../";
        if (static_cast<uint32_t>(area) < kAreaCount) {
            path += kAreaDirectories[area];
        }
        path += "/";
        path += name;
    }
    result.assume(path);
}
