// One device of a discovery listing.
#ifndef UPDATER_DEVICEINFO_H
#define UPDATER_DEVICEINFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "aLinkSpec.h"

struct DeviceInfo {
    linkSpec spec{};                 // as discovery reported it
    uint16_t routedModuleAddress = 0; // bus address behind a routing module; 0 when found directly
    uint32_t buildNumber = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string modelName;
    int32_t error = 0;               // aErr of the last failed connect or read
};

using DeviceList = std::vector<DeviceInfo>;

#endif
