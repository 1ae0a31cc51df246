// The engine: one object for the whole run, carrying every command.
#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include <chrono>
#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Module.h"
#include "UpdateServerRequest.h"
#include "UpdaterCommands.h"
#include "UpdaterDisplayInterface.h"

class Updater : public UpdaterCommands {
public:
    Updater(const std::string& url, const std::string& storeDirectory, UpdaterDisplayInterface& display);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdPath, uint8_t moduleAddress,
                         uint32_t routerSerial, bool override) override;
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override,
                               bool noCalibration) override;
    // Asks the server which device and build belong to the chip's fingerprint, then downloads
    // that build (or the one given). Returns the build number, 0 on failure.
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override);
    using UpdaterCommands::Get_BuildList;
    BuildList Get_BuildList(uint32_t serial, bool& answered) override;
    DeviceList Discover_Devices(int linkType) override;
    DeviceList Discover_MVLNetwork_Devices(uint32_t routerSerial, int linkType) override;
    bool Discovery_Refused() const override { return m_discoveryRefused; }
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& birdPath, int baudRate, bool resetAfter) override;
    bool Recover_Firmware(const std::string& port, uint32_t build, int baudRate, uint32_t serial,
                          const std::string& birdPath, bool override) override;

    // The BIRD file of an update or a recovery: the file at birdPath when one is given, else
    // the build's file in the device's store (downloaded first when missing and download is
    // set). Throws std::runtime_error when it cannot be loaded.
    BirdFile load_bird(const char* verb, const std::string& birdPath, uint32_t serial, uint32_t build,
                       bool download);

    const std::string& url() const { return m_url; }
    const std::string& storeDirectory() const { return m_storeDirectory; }

    // Test seam only: how long the spinner waits on the download worker between turns.
    static std::chrono::milliseconds testOnlySpinnerPeriod;

private:
    // Shows "did not finish answering" when the failure was the server's running out of time;
    // true then, and the caller's own message would only hide the cause.
    static bool _report_unfinished(UpdaterDisplayInterface& display, const UpdateServerRequest::Failure& failure);

    // True when the server lists build among the device's builds.
    bool _valid_build(uint32_t serial, uint32_t build, const char* url);

    // The update road (FirmwareUpdate.cpp).
    // told: the refusal was already shown with its own cause.
    bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Quorvane::Morvellan::Module& module,
                            uint32_t serial, bool& told);
    aErr _transfer_loader(UpdaterDisplayInterface& display, Quorvane::Morvellan::Module& module, BirdFile& bird);
    aErr _transfer_firmware(UpdaterDisplayInterface& display, Quorvane::Morvellan::Module& module, BirdFile& bird,
                            bool routed);
    // Connects the target behind the routing module, finding its address there when none
    // was given. refused: the update ends at once (the message is shown).
    aErr connectRouted(Quorvane::Morvellan::Module& target, uint32_t serial, uint8_t moduleAddress,
                       uint32_t routerSerial, bool& refused);

    // The recovery roads (Recovery.cpp). The chip kind found while reading the fingerprint
    // decides which one a recovery takes.
    static bool _get_fingerprint_lpc(const std::string& port, int baudRate, Fingerprint& fingerprint);
    static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                                     uint32_t serial, const std::string& birdPath, Fingerprint& fingerprint,
                                     bool resetAfter);
    bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, uint32_t serial);
    static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& port,
                                      int baudRate, const Fingerprint& fingerprint);

    std::string m_url;
    std::string m_storeDirectory;
    UpdaterDisplayInterface& m_display;
    // 1 = i.MX, 2 = NXP LPC; set by Get_Fingerprint for a following Recover_Firmware.
    uint8_t m_chipKind = 0;
    // The device's own reason for the last failed loader or firmware transfer, null when the
    // failure's aErr tells it all (see UpdaterEntity::failureCause).
    const char* m_transferCause = nullptr;
    // The last Discover_* call could not take its turn at the reply port.
    bool m_discoveryRefused = false;
};

#endif
