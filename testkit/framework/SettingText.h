// The text a settings file holds under a key, read through its string getter, for tests
// that check which keys a file or a command line set.
#ifndef TESTKIT_FW_SETTINGTEXT_H
#define TESTKIT_FW_SETTINGTEXT_H

#include <optional>
#include <string>

#include "aSettingFile.h"

namespace testkit::fw {

// The value of key, or nullopt when the key is absent (the getter handed back its default).
// A failing getter is a test failure.
std::optional<std::string> settingText(void* ref, aSettingFile settings, const std::string& key);

}  // namespace testkit::fw

#endif
