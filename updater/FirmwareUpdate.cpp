// The update road of the engine: choose a build, load and patch its BIRD file, connect,
// check the file against the device, send the loader, reconnect and send the firmware.
// load_bird and _transfer_firmware also serve the recovery road.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BuildPath.h"
#include "DiscoveryReports.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterSleep.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aError.h"
#include "aTime.h"

using Quorvane::Morvellan::Module;
using Quorvane::Morvellan::SystemClass;
using Display = UpdaterDisplayInterface;

namespace {

// Attempts to find the device again once the loader has taken over, one second apart.
constexpr int kReconnectTries = 15;
// With 15 tries one second apart, the loader gets roughly fifteen seconds plus discovery time to
// show up again.
constexpr std::chrono::milliseconds kReconnectDelay{1000};
// A block is retried only when its data transfer fails; a failed prepare ends that block's tries
// at once.
constexpr int kFirmwareTries = 5;

// A build number sent by the server: leading decimal digits; 0 (logged) for anything else.
uint32_t serverBuildNumber(const std::string& text)
{
    // Only text that starts with a digit is parsed, because strtoull would also take leading
    // spaces or a sign. For example "1234abc" gives 1234, while " 12" and "-5" give 0.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        // strtoull sets errno only on failure, so it is cleared first to make a later ERANGE this
        // call's own.
        errno = 0;
        const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
        // A value past 32 bits, such as "4294967296", falls through to the log and 0.
        if (errno != ERANGE && number <= UINT32_MAX) {
            return static_cast<uint32_t>(number);
        }
    }
    Log::log(Log::DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
}

// The settings' build number: the leading digits of "1234.bird"; 0 when there are none.
uint32_t settingsBuild(KeyValueStore& settings, const char* key)
{
    // Zero or a negative stored value becomes 0, which the caller reads as no build and so moves
    // on to its next source.
    const int value = settings.GetInt(key, 0);
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

std::string birdName(uint32_t build)
{
    // Build 1234 gives "1234.bird", the name a build is read under in a device's store directory.
    return std::to_string(build) + ".bird";
}

// Local time in ctime form without its newline.
std::string timeText()
{
    return KeyValueStore::TimeText();
}

// Connects over USB, then over TCP/IP when USB does not know the serial.
aErr connectDirect(Module& module, uint32_t serial)
{
    // Only aErrNotFound leads to the TCP/IP try; any other USB failure is returned as it is.
    aErr status = module.connect(USB, serial);
    if (status == aErrNotFound) {
        status = module.connect(TCPIP, serial);
    }
    return status;
}

} // namespace

// An explicit birdPath wins, and serial and build go unused. Otherwise the file is read from the
// device's store directory. When that read fails, download false throws, and download true fetches
// the build and reads once more, letting a second failure throw to the caller.
BirdFile Updater::load_bird(const char* verb, const std::string& birdPath, uint32_t serial, uint32_t build,
                            bool download)
{
    if (!birdPath.empty()) {
        m_display.message(Display::Info, "%s from Birdfile: %s", verb, birdPath.c_str());
        return BirdFile(birdPath.c_str());
    }
    // AddDevice is called even for a known device, so its directory exists before the read.
    UpdaterStore store(m_storeDirectory.c_str());
    UpdaterStoreItem item = store.AddDevice(serial);
    m_display.message(Display::Info, "%s firmware with build: %u", verb, build);
    const std::string file = birdName(build);
    try {
        return item.ReadBirdFile(file.c_str());
    } catch (const std::runtime_error&) {
        if (!download) {
            throw std::runtime_error("Error reading birdfile");
        }
    }
    m_display.message(Display::Info, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(file.c_str());
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdPath, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override)
{
    // Serial 0 cannot name a device, so nothing is touched.
    if (serial == 0) {
        m_display.message(Display::Error, "Update command must specify the specific device");
        return false;
    }

    // A device seen for the first time gets its directory now, so its settings land there
    // and never in a ".settings" of the working directory.
    UpdaterStoreItem device;
    // Opening the store or adding the device throws runtime_error on failure, which ends the
    // update before any connection.
    try {
        UpdaterStore store(m_storeDirectory.c_str());
        if (!store.FindDevice(serial, &device)) {
            device = store.AddDevice(serial);
        }
    } catch (const std::runtime_error&) {
        m_display.message(Display::Error, "Could not create directory for storing BIRD file");
        return false;
    }
    // Taken before the build choice, so the reported update time also covers the server query.
    const uint64_t start = aTime_GetMSTicks();

    // Build choice order: a build given by the caller, then the server's build if already stored,
    // then LATEST_DOWNLOAD, then LATEST_TRANSFER. A given birdPath skips all of these.
    if (birdPath.empty()) {
        if (build == 0) {
            std::string buildText;
            std::string firmware;
            // When _report_unfinished returns false, the query failure leaves build 0, and the
            // stored settings are tried next.
            if (UpdateServerRequest::QueryBuild(serial, buildText, firmware, m_url.c_str())) {
                build = serverBuildNumber(buildText);
            } else if (_report_unfinished(m_display, UpdateServerRequest::LastFailure())) {
                // A server that is down leaves the stored builds to choose from; one that was
                // still answering may have named a newer build, so nothing older goes in its place.
                return false;
            }
            // This road never downloads. The server's build is used only when its file is already
            // readable here.
            if (build != 0) {
                const std::string file = birdName(build);
                try {
                    (void)device.ReadBirdFile(file.c_str());
                } catch (const std::runtime_error&) {
                    build = 0;
                    m_display.message(Display::Info, "New firmware is available.  Updater will proceed if valid "
                                                     "firmware is found locally.");
                }
            }
        }
        if (build == 0) {
            build = settingsBuild(device.settings, "LATEST_DOWNLOAD");
            if (build != 0) {
                m_display.message(Display::Info, "Updating with the Latest Download");
            }
        }
        if (build == 0) {
            build = settingsBuild(device.settings, "LATEST_TRANSFER");
            if (build != 0) {
                m_display.message(Display::Info, "Updating with the Latest Transfer");
            }
        }
        if (build == 0) {
            m_display.message(Display::Error, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        // download is false, so a missing file ends here instead of being fetched.
        bird = load_bird("Updating", birdPath, serial, build, false);
    } catch (const std::runtime_error&) {
        // Rebuilds the path that was tried, so the message and LoadProblem name the same file.
        const std::string path =
            birdPath.empty() ? BuildPath(device.path.c_str(), device.name.c_str(), birdName(build).c_str(), nullptr)
                             : birdPath;
        m_display.message(Display::Error, "Failed to load bird file %s (%s)", path.c_str(),
                          BirdFile::LoadProblem(path.c_str()).c_str());
        return false;
    }

    // The serial goes into the image before any connection, so a failure here leaves the device
    // untouched.
    if (bird.HasSerial()) {
        Log::log(Log::DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serial)) {
            Log::log(Log::DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            m_display.message(Display::Error,
                              "BIRD file's serial-number location lies outside its firmware; the device was not changed");
            return false;
        }
        Log::log(Log::DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module target(moduleAddress, 0);
    // A failure here skips connecting, validation and both transfers, and shows up only in the
    // final "Firmware update failed" message.
    aErr status = _disableEther(target, m_display);
    if (status == aErrNone) {
        // Router serial 0 means the device is reached directly, not through a link module.
        if (routerSerial == 0) {
            status = connectDirect(target, serial);
            if (status != aErrNone) {
                m_display.message(Display::Error, "Failed to connect to module [%08X]", serial);
            }
        } else {
            bool refused = false;
            status = connectRouted(target, serial, moduleAddress, routerSerial, refused);
            // refused means connectRouted has already told the user, so the generic failure
            // message is not added.
            if (refused) {
                return false;
            }
        }
    }

    bool told = false;
    // override skips validation entirely, and validation runs only on a live connection. told
    // stays false unless the check reported its own cause.
    if (status == aErrNone && !override && !_validate_birdfile(m_display, bird, target, serial, told)) {
        if (!told) {
            m_display.message(Display::Error, "Birdfile failed validation");
        }
        return false;
    }
    // Cleared so a cause left by an earlier call is not shown for this one.
    m_transferCause = nullptr;
    if (status == aErrNone) {
        status = _transfer_loader(m_display, target, bird);
    }
    if (status == aErrNone && !target.isConnected()) {
        // The loader came up as a new connection. Look for the device where it was before;
        // a device that stays away makes the first firmware request fail.
        linkSpec where{};
        // Looks again over TCP/IP only if the old link was TCP/IP. A failed getLinkSpecifier falls
        // back to USB.
        const linkType type =
            target.getLinkSpecifier(&where) == aErrNone && where.type == TCPIP ? TCPIP : USB;
        // The old connection is dropped first so discoverAndConnect starts from a clean module.
        target.disconnect();
        for (int attempt = 0; attempt < kReconnectTries; ++attempt) {
            target.discoverAndConnect(type, serial);
            if (target.isConnected()) {
                break;
            }
            Updater_Sleep(kReconnectDelay);
        }
    }
    if (status == aErrNone) {
        // routed tells the entity that the device sits behind a link module.
        status = _transfer_firmware(m_display, target, bird, routerSerial != 0);
    }

    if (status != aErrNone) {
        Log::log(Log::DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(status));
        // The steps above say only how far the transfer got; the cause is otherwise in the
        // log alone.
        m_display.message(Display::Error, "Firmware update failed (%s)",
                          m_transferCause != nullptr ? m_transferCause : aError_GetErrorDescription(status));
        return false;
    }
    // Records the path as given, or the build's file name such as "1234.bird", which settingsBuild
    // later reads back.
    const std::string transferred = birdPath.empty() ? birdName(build) : birdPath;
    device.settings.Add("LATEST_TRANSFER", transferred);
    device.settings.Add("LAST_TRANSFER_DATE", timeText());
    if (!device.settings.Save()) {
        // The device already runs the new firmware; only the record of it is missing.
        m_display.message(Display::Error, "Could not save settings to %s (%s)", device.settings.Path().c_str(),
                          device.settings.ErrorText().c_str());
        return false;
    }
    Log::log(Log::DEBUG_Updater, "Updating device firmware: \n");
    m_display.message(Display::Info, "Update time: %.4f sec",
                      static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}

// Sets refused when it has already shown the user why it stopped, so the caller adds no message.
// Returns aErrNotFound when the device is not found on the network, and aErrConnection when the
// link module cannot be reached.
aErr Updater::connectRouted(Module& target, uint32_t serial, uint8_t moduleAddress, uint32_t routerSerial,
                            bool& refused)
{
    refused = true;
    // Address 0 means the address is unknown and is looked up on the router's network by serial.
    if (moduleAddress == 0) {
        const DeviceList devices = Discover_MVLNetwork_Devices(routerSerial, 0);
        if (devices.empty()) {
            m_display.message(Display::Error, "Unable to find modules on Network");
            return aErrNotFound;
        }
        // The address at which the device answered behind the router; the last match wins.
        const DeviceInfo* match = nullptr;
        for (const DeviceInfo& info : devices) {
            if (info.spec.serialNumber == serial) {
                match = &info;
            }
        }
        if (match == nullptr) {
            m_display.message(Display::Error,
                              "Module address required for indirect firmware update, could not find serial "
                              "number [0x%08X] on network",
                              serial);
            return aErrNotFound;
        }
        // The routed address is cast to 8 bits, the width of a module address.
        target.setModuleAddress(static_cast<uint8_t>(match->routedModuleAddress));
    }

    // The target borrows the link module's connection; the connection outlives this object.
    Module link(0, 0);
    // A failure here leaves refused false, so the caller adds the generic failure message.
    aErr status = _disableEther(link, m_display);
    if (status != aErrNone) {
        refused = false;
        return status;
    }
    if (connectDirect(link, routerSerial) != aErrNone) {
        m_display.message(Display::Error, "Failed to connect to link module [%08X]", routerSerial);
        return aErrConnection;
    }
    // From here refused is false, so a failed routed connection gets this message and the caller's
    // final one.
    refused = false;
    status = target.connectThroughLinkModule(&link);
    if (status != aErrNone) {
        m_display.message(Display::Error, "Failed to connect to module [%08X]", serial);
    }
    return status;
}

// Checks run from cheapest to costliest, and the device is asked only after the file itself
// passes. told is set only when the serial read fails; every other false leaves the caller to
// report the failure.
bool Updater::_validate_birdfile(Display& display, BirdFile& bird, Module& module, uint32_t serial, bool& told)
{
    told = false;
    // Without a firmware block there would be nothing to flash after the loader is running.
    if (bird.Blocks().empty() || bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        return false;
    }
    // A file with a serial location was already patched with this serial by Update_Firmware, so
    // only a file without one must name the serial itself.
    if (!bird.HasSerial() && !bird.ValidateSerialNumber(serial)) {
        return false;
    }
    Log::log(Log::DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    const aErr serialRead = system.getSerialNumber(&deviceSerial);
    // A slow device is not a wrong file: say which it was.
    if (serialRead != aErrNone) {
        display.message(Display::Error, "Device %08X did not answer the serial-number read (%s)", serial,
                        aError_GetErrorDescription(serialRead));
        told = true;
        return false;
    }
    if (deviceSerial != serial) {
        Log::log(Log::DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 static_cast<int>(serialRead));
        return false;
    }
    uint8_t model = 0;
    // modelRead is not checked. An unknown model gives an empty name, and ValidateModel decides
    // whether that matches; the status only appears in the message.
    const aErr modelRead = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (name == nullptr) {
        name = "";
    }
    if (!bird.ValidateModel(name)) {
        display.message(Display::Error, "Connected device model and Bird file model do not match [%s] (%d)", name,
                          static_cast<int>(modelRead));
        return false;
    }
    return true;
}

// Starts the loader session, then prepares and sends each loader block in file order, stopping at
// the first failure. The loader is started only when every block went through. On an early failure
// m_transferCause takes the entity's failure cause.
aErr Updater::_transfer_loader(Display& display, Module& module, BirdFile& bird)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr status = entity.LoaderInit();
    if (status != aErrNone) {
        m_transferCause = entity.failureCause();
        Log::log(Log::DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(status),
                 aError_GetErrorText(status));
        return status;
    }

    display.message(Display::Info, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int number = 1;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(Display::Info, "Transferring loader block %d of %d, %d bytes", number,
                        static_cast<int>(blocks.size()), static_cast<int>(block.length));
        uint16_t blockSize = 0;
        status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A timeout on prepare is tolerated and the block is still sent; its status is then
        // replaced by the transfer's.
        if (status != aErrNone && status != aErrTimeout) {
            m_transferCause = entity.failureCause();
            Log::log(Log::DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(status),
                     aError_GetErrorText(status));
            break;
        }
        status = entity.LoaderTransfer(block.data, block.length);
        if (status != aErrNone) {
            m_transferCause = entity.failureCause();
            // A loader missing a block must never be started.
            Log::log(Log::DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(status),
                     aError_GetErrorText(status));
            break;
        }
        total += static_cast<int>(block.length);
        ++number;
    }
    // number - 1 is the count of blocks sent in full: failing on the third of four reports 2.
    display.message(Display::Info, "Transferred %d blocks, %d total bytes", number - 1, total);
    display.display_progress(false);

    if (status == aErrNone) {
        display.message(Display::Info, "Starting Load on Device");
        status = entity.LoaderStart();
        // A timeout on start is taken as success, and the caller then reconnects to whatever came
        // up.
        if (status == aErrTimeout) {
            Log::log(Log::DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            status = aErrNone;
        } else if (status != aErrNone) {
            display.message(Display::Error, "Error starting loader [%d, %s]", static_cast<int>(status),
                            aError_GetErrorText(status));
        }
    }
    return status;
}

// Sends each firmware block in order with up to kFirmwareTries attempts, stopping at the first
// block that fails all of them. LoaderReboot runs only after every block went through.
aErr Updater::_transfer_firmware(Display& display, Module& module, BirdFile& bird, bool routed)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    Log::log(Log::DEBUG_Updater, "Transferring firmware to device %s\n", bird.Path().c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);

    aErr status = aErrNone;
    // Counts the block in progress and is stepped back on failure, so the summary counts only
    // blocks sent in full.
    unsigned number = 0;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        for (int attempt = 0; attempt < kFirmwareTries; ++attempt) {
            display.message(Display::Info, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0) {
                display.message(Display::Info, "  Retry %d", attempt);
            }
            uint16_t blockSize = 0;
            status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            // A failed prepare is not retried; it leaves the attempt loop with its status.
            if (status != aErrNone) {
                Log::log(Log::DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(status),
                         aError_GetErrorText(status));
                break;
            }
            status = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (status == aErrNone) {
                break;
            }
            Log::log(Log::DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(status),
                     aError_GetErrorText(status));
        }
        if (status != aErrNone) {
            // The cause is taken after the last attempt, so it describes the final try.
            m_transferCause = entity.failureCause();
            Log::log(Log::DEBUG_Updater, "Error firmware transfer block failed.\n");
            --number;
            break;
        }
        total += static_cast<int>(block.length);
    }
    display.message(Display::Info, "Transferred %d blocks, %d total bytes", static_cast<int>(number), total);
    if (status == aErrNone) {
        // With no firmware blocks the loop sends nothing and the device is still rebooted.
        status = entity.LoaderReboot(display);
    }
    return status;
}
