#include "SettingText.h"

#include <gtest/gtest.h>

#include "ErrName.h"

namespace testkit::fw {

std::optional<std::string> settingText(void* ref, aSettingFile settings, const std::string& key)
{
    // Told apart from any stored text by its address, not its content.
    static const char absent[] = "<absent>";
    char* value = nullptr;
    aErr code = aErrUnknown;
    EXPECT_FALSE(aSettingFile_GetString(ref, settings, key.c_str(), &value, absent, &code)) << errName(code);
    if (value == absent || value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace testkit::fw
