// The commands the program entry drives. The engine implements them; tests hand the entry
// a recording fake instead.
#ifndef UPDATER_UPDATERCOMMANDS_H
#define UPDATER_UPDATERCOMMANDS_H

#include <cstdint>
#include <map>
#include <string>

#include "DeviceInfo.h"
#include "Fingerprint.h"

// Build number text -> version text.
using BuildList = std::map<std::string, std::string>;

class UpdaterCommands {
public:
    virtual ~UpdaterCommands() = default;

    // build 0 chooses one; an empty birdPath means none; routerSerial 0 is a direct connection.
    virtual bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdPath,
                                 uint8_t moduleAddress, uint32_t routerSerial, bool override) = 0;
    // An empty build asks for the server's current build. Returns the build fetched, 0 on failure.
    virtual uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override,
                                       bool noCalibration) = 0;
    // The builds the server lists for the device; answered is false when the server could not be
    // asked or its answer could not be read (the list is empty then), so an empty list from a
    // working server stays distinguishable from no list at all.
    virtual BuildList Get_BuildList(uint32_t serial, bool& answered) = 0;
    BuildList Get_BuildList(uint32_t serial)
    {
        bool answered = false;
        return Get_BuildList(serial, answered);
    }
    // linkType 0 searches USB then TCP/IP.
    virtual DeviceList Discover_Devices(int linkType) = 0;
    // linkType 0 finds the router's own link type first.
    virtual DeviceList Discover_MVLNetwork_Devices(uint32_t routerSerial, int linkType) = 0;
    // True when the last of the two discoveries above could not search the network: another
    // discovery on this host kept the devices' reply port past the wait, or the host's lock on
    // that port could not be used (the link library has said which on the error stream). Its
    // list then says nothing about the devices there are.
    virtual bool Discovery_Refused() const { return false; }
    virtual bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                                 const std::string& birdPath, int baudRate, bool resetAfter) = 0;
    virtual bool Recover_Firmware(const std::string& port, uint32_t build, int baudRate, uint32_t serial,
                                  const std::string& birdPath, bool override) = 0;
};

#endif
