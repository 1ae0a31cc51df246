// The program's banner, maker line and usage text.
#ifndef UPDATER_USAGE_H
#define UPDATER_USAGE_H

#include "UpdaterDisplayInterface.h"

inline constexpr const char* kProgramName = "Updater";
inline constexpr const char* kProgramVersion = "Version: 2.10.6 Mar 15 2024";
inline constexpr const char* kMakerLine = "Copyright (c) 2008-2024 Quorvane, Inc.";

// "Updater (Version: ...)" as an info message.
void _display_app_version(UpdaterDisplayInterface& display);
// The maker line as an info message.
void _display_maker(UpdaterDisplayInterface& display);
// Usage on standard error: the summary always; with full, the parameters and samples,
// and with extended as well, the extended parameters between them.
void _display_usage(bool extended, bool full);

#endif
