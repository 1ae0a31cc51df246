// The pieces the device listings are made of: discovery callbacks, the per-device reads
// (build number, version) and the networking switch every device-opening command applies
// to its Module before it connects.
#ifndef UPDATER_DISCOVERYREPORTS_H
#define UPDATER_DISCOVERYREPORTS_H

#include <cstdint>

#include "DeviceInfo.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "aLinkSpec.h"

// Turns the module's sharing-server networking and its fall-back off (loopback only, port 0),
// so it talks to the device directly. On failure shows "Failed to SET network configuration"
// and returns the error.
aErr _disableEther(Quorvane::Morvellan::Module& module, UpdaterDisplayInterface& display);

// Discovery callback: appends a DeviceInfo with the link record copied whole to the DeviceList that
// ref points at, and goes on.
bool _discovered_device(const linkSpec* spec, bool* found, void* ref);

// What _discovered_link looks for and what it found.
struct DiscoveredLinkContext {
    uint32_t serial = 0; // wanted serial number
    int type = 0;        // link type it was seen under; 0 until then
};

// Discovery callback: ref is a DiscoveredLinkContext. Stops at the wanted serial number,
// storing the link type it came under.
bool _discovered_link(const linkSpec* spec, bool* found, void* ref);

// The link type (USB, then TCPIP) under which the serial number is found, or 0.
int _discover_link_type(uint32_t serial);

// The firmware build number the connected module reports (command 0x49), or 0.
uint32_t _get_build_number(Quorvane::Morvellan::Module& module);

// Reads version, module address and router of the connected module into info; the first
// failed read's error, else aErrNone.
aErr _get_version(Quorvane::Morvellan::Module& module, DeviceInfo& info);

#endif
