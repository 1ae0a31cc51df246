/*
 * Supplies the callbacks and per-device reads behind device listings. One discovery callback
 * collects every reported link into a DeviceList; the other stops at one serial number and records
 * its link type, which _discover_link_type searches for over USB, then TCPIP. With a connected
 * Module, _get_build_number exchanges one raw packet, and _get_version fills the version, module
 * address and router through SystemClass.
 */
#include "DiscoveryReports.h"

#include <arpa/inet.h>

#include "Link.h"
#include "Log.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"

using Quorvane::Morvellan::aEtherConfig;
using Quorvane::Morvellan::Link;
using Quorvane::Morvellan::Module;
using Quorvane::Morvellan::SystemClass;

namespace {

// The query sends one selector byte; the reply must be exactly six bytes, and its bytes 2 to 5 are
// read as a big-endian build number.
constexpr uint8_t kBuildQuery = 0x49;
constexpr uint8_t kBuildSelector = 0xFF;
constexpr uint8_t kBuildReplyLength = 6;
// Room for the largest packet data a link carries.
constexpr uint8_t kReplyRoom = 28;

} // namespace

aErr _disableEther(Module& module, UpdaterDisplayInterface& display)
{
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    const aErr err = module.setConfig(config);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    }
    return err;
}

// Always returns true so enumeration goes on; a null spec or list is skipped without setting
// found.
bool _discovered_device(const linkSpec* spec, bool* found, void* ref)
{
    auto* list = static_cast<DeviceList*>(ref);
    if (spec == nullptr || list == nullptr) {
        return true;
    }
    DeviceInfo info;
    info.spec = *spec;
    list->push_back(info);
    if (found != nullptr) {
        *found = true;
    }
    return true;
}

// Sets found for any device seen, wanted or not; returning false ends the enumeration at the
// matching serial.
bool _discovered_link(const linkSpec* spec, bool* found, void* ref)
{
    auto* context = static_cast<DiscoveredLinkContext*>(ref);
    if (spec == nullptr || context == nullptr) {
        return true;
    }
    if (found != nullptr) {
        *found = true;
    }
    if (spec->serialNumber != context->serial) {
        return true;
    }
    Log::log(Log::DEBUG_Network_Link, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             static_cast<int>(spec->type));
    context->type = spec->type;
    return false;
}

int _discover_link_type(uint32_t serial)
{
    DiscoveredLinkContext context;
    context.serial = serial;
    // TCPIP is searched only while type is still 0, so a device reachable both ways is reported
    // under USB.
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    aDiscovery_EnumerateModules(USB, _discovered_link, &context, loopback);
    if (context.type == 0) {
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &context, loopback);
    }
    return context.type;
}

uint32_t _get_build_number(Module& module)
{
    Link* link = module.getLink();
    if (link == nullptr) {
        return 0;
    }
    const uint8_t address = module.getModuleAddress();
    const uint8_t request[] = {kBuildSelector};
    if (link->sendPacket(address, kBuildQuery, sizeof request, request) != aErrNone) {
        return 0;
    }
    const uint8_t match[] = {kBuildQuery, kBuildSelector};
    uint8_t reply[kReplyRoom] = {};
    // length goes in as the match length and comes back as the reply length; anything but six
    // yields 0.
    uint8_t length = sizeof match;
    if (link->receivePacket(address, match, &length, reply) != aErrNone || length != kBuildReplyLength) {
        return 0;
    }
    return static_cast<uint32_t>(reply[2]) << 24 | static_cast<uint32_t>(reply[3]) << 16 |
           static_cast<uint32_t>(reply[4]) << 8 | static_cast<uint32_t>(reply[5]);
}

aErr _get_version(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone) {
        return err;
    }
    info.versionMajor = aVersion_ParseMajor(version);
    info.versionMinor = aVersion_ParseMinor(version);
    info.versionPatch = aVersion_ParsePatch(version);
    // A failed read returns at once, leaving the later fields of info unchanged.
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) {
        return err;
    }
    info.spec.module = address;
    err = system.getRouter(&address);
    if (err != aErrNone) {
        return err;
    }
    info.spec.router = address;
    return aErrNone;
}
