/*
 * Runs the command-line updater. Updater_Main parses the arguments into Parameters, shows usage or
 * prepares the storage directory, then has the factory build the engine and passes it to
 * runCommands. runCommands works through the requested commands in a fixed order: fingerprint and
 * download first, then at most one of discover, update and list builds. It folds their outcomes
 * into the exit status. A download's result is carried forward through Parameters, so a later
 * update in the same run flashes exactly that build or nothing. The display helpers only format
 * engine results, and server text passes through printable before it reaches the terminal.
 */
#include "UpdaterMain.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "BuildPath.h"
#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "SerialPortCheck.h"
#include "UpdaterStore.h"
#include "Usage.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aError.h"

namespace {

using Display = UpdaterDisplayInterface;

// Size of the buffer handed to the home directory lookup.
constexpr size_t kHomeDirectorySize = 2048;

void _display_fingerprint(Display& display, const Fingerprint& fp)
{
    // Shows the four fingerprint words in hex, in array order.
    display.message(Display::Info, "[ %08X %08X %08X %08X ]", fp.word[0], fp.word[1], fp.word[2], fp.word[3]);
}

const char* linkTypeName(int type)
{
    switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
    }
}

void _display_device_list(Display& display, const DeviceList& devices, int type)
{
    display.message(Display::Info, "Discovered Devices: (%s)", linkTypeName(type));
    if (devices.empty()) {
        display.message(Display::Info, "    No devices found.");
        return;
    }
    // The address column heading is added for every shown link type except USB.
    display.message(Display::Info, "%s%s", "    Device    Module   Router  Model          Firmware Version (Build)",
                    type == USB ? "" : "   [IP address]");
    for (const DeviceInfo& d : devices) {
        const linkSpec& s = d.spec;
        const char* model = aDefs_GetModelName(s.model);
        char address[32] = "";
        if (s.type == TCPIP) {
            // The address octets are printed in the order they sit in memory in the spec.
            const auto* a = reinterpret_cast<const unsigned char*>(&s.address);
            std::snprintf(address, sizeof address, " [%d.%d.%d.%d]", a[0], a[1], a[2], a[3]);
        }
        // A device that could not be read has no firmware to show: "0.0.0 (0)" would pass for one.
        if (d.error != 0) {
            display.message(Display::Info, "    %08X  [Error (%d): Is someone else connected to this device?]%s",
                            s.serialNumber, static_cast<int>(d.error), address);
        } else {
            display.message(Display::Info, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%u)%s", s.serialNumber,
                            static_cast<unsigned>(s.module), static_cast<unsigned>(s.router), model, d.versionMajor,
                            d.versionMinor, static_cast<int>(d.versionPatch), d.buildNumber, address);
        }
    }
}

// Server text as the terminal may show it: a control character could clear the screen or
// hide the lines before it.
std::string printable(std::string text)
{
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Tab is kept; it is also the build table's column separator. Other control characters
        // below 0x20 and DEL become '?', while bytes at or above 0x80 pass through unchanged.
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            c = '?';
        }
    }
    return text;
}

void _display_builds(Display& display, const BuildList& builds, uint32_t serial)
{
    if (builds.empty()) {
        display.message(Display::Info, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(Display::Info, "Build List for device [%08X]:\n", serial);
    display.message(Display::Info, "%-15.15s\t%-15.15s", "Build", "Version");
    std::vector<std::pair<std::string, std::string>> rows(builds.begin(), builds.end());
    // Rows are ordered by version text compared as strings, so "10.0" sorts before "9.0".
    // stable_sort keeps builds with the same version in the map's key order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [build, version] : rows) {
        // Each column is padded and cut to 15 characters.
        display.message(Display::Info, "%-15.15s\t%-15.15s", printable(build).c_str(), printable(version).c_str());
    }
}

// Resolves and creates the storage directory; false (after saying why) when it can't.
bool ensureStorageDirectory(Display& display, Parameters& params)
{
    std::string base = params.storageDirectory;
    // Without a directory given, the base becomes .quorvane under the home directory, and
    // homeDirectory is recorded along the way.
    if (base.empty()) {
        char home[kHomeDirectorySize];
        const aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            Log::log(Log::DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
            display.message(Display::Error, "Could not find the home directory (%s); name a directory with -i",
                            aError_GetErrorDescription(err));
            return false;
        }
        params.homeDirectory = home;
        Log::log(Log::DEBUG_APP, "Home directory:[%s]\n", home);
        base = BuildPath(home, ".quorvane", nullptr);
    }
    // The updater subdirectory is appended to a given base as well as to the default one.
    const std::string directory = BuildPath(base.c_str(), "updater", nullptr);
    // PathProblem returns empty text for a usable path; any other text is shown as the error.
    const std::string tooLong = UpdaterStore::PathProblem(directory);
    if (!tooLong.empty()) {
        display.message(Display::Error, "%s", tooLong.c_str());
        return false;
    }
    if (aDirectory_Ensure(directory.c_str(), 0755) != aErrNone) {
        display.message(Display::Error, "Could not find updater directory at %s", directory.c_str());
        return false;
    }
    // From here on, storageDirectory holds the full updater path that the factory receives.
    params.storageDirectory = directory;
    return true;
}

// The commands in their fixed order: -N and -G when given, then one of -D, -U, -B. A failed
// command makes the exit status 1 whatever runs after it.
int runCommands(Display& display, Parameters& p, UpdaterCommands& engine)
{
    // The exit status carried past commands that fail without stopping the run.
    int pending = 0;
    bool downloadFailed = false;

    if (p.commands.IsSet(CommandsClass::FINGERPRINT)) {
        if (p.serialPort.empty()) {
            display.message(Display::Error, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fp{};
        // A port problem is reported and marks the run as failed, but the later commands still
        // run.
        const std::string portProblem = SerialPortProblem(p.serialPort);
        if (!portProblem.empty()) {
            display.message(Display::Error, "%s", portProblem.c_str());
            pending = 1;
        } else if (engine.Get_Fingerprint(fp, p.serialPort, kNoDeviceSerial, p.birdFile, p.baudRate, true)) {
            _display_fingerprint(display, fp);
        } else {
            display.message(Display::Error, "Got no response from chip");
            pending = 1;
        }
    }

    if (p.commands.IsSet(CommandsClass::GET_BUILD)) {
        // A download needs a device, so a missing serial stops the run here.
        if (p.serialNumber == 0) {
            display.message(Display::Error, "-G must specify a specific device via -d");
            display.message(Display::Error, "--help for usage information");
            return 1;
        }
        display.message(Display::Info, "Retrieving firmware for device with serial number %08X", p.serialNumber);
        if (p.build.empty()) {
            display.message(Display::Info, "No build specified");
            display.message(Display::Info, "Using Latest build");
        } else {
            display.message(Display::Info, "Retrieving firmware build %s", p.build.c_str());
        }
        // An empty build asks the server for its current build. The number returned is the build
        // actually fetched, or 0 on failure.
        const uint32_t fetched = engine.Download_Firmware(p.serialNumber, p.build, p.override, false);
        if (fetched != 0) {
            p.build = std::to_string(fetched); // a following -U flashes what was just fetched
        } else {
            downloadFailed = true;
            pending = 1;
        }
    }

    if (p.commands.IsSet(CommandsClass::DISCOVER)) {
        // A transport is passed on only when one was given and it is not the recovery mode;
        // otherwise 0 is passed.
        const int type = p.transportGiven && p.transport != kTransportRecover ? p.transport : 0;
        DeviceList devices;
        int shownType = type;
        if (p.routerSerialNumber != 0) {
            display.message(Display::Info, "Searching for Morvellan Network devices connected to %08X",
                            p.routerSerialNumber);
            devices = engine.Discover_MVLNetwork_Devices(p.routerSerialNumber, type);
        } else {
            display.message(Display::Info, "Searching for Morvellan devices");
            // With no router and no transport, only USB is searched, because USB is passed instead
            // of 0.
            shownType = type == 0 ? USB : type;
            devices = engine.Discover_Devices(shownType);
        }
        // "No devices found" would be false: the network was never searched. The link library
        // has named the cause (the other discovery, or the lock it could not use) just before.
        if (engine.Discovery_Refused()) {
            display.message(Display::Error, "Discovery did not search the network, for the reason above; no "
                                            "devices are listed");
            return 1;
        }
        _display_device_list(display, devices, shownType);
        // Discovery ends the run, so neither update nor build listing follows it.
        return pending;
    }

    if (p.commands.IsSet(CommandsClass::UPDATE)) {
        // The store may hold an older build than the one just asked for: never flash it instead.
        if (downloadFailed) {
            display.message(Display::Error, "Firmware update skipped: the download failed");
            return 1;
        }
        char* end = nullptr;
        // The build text may be the one the download just stored. A build of 0 lets
        // Update_Firmware choose one.
        const uint32_t build = _get_int_arg(p.build.c_str(), &end);
        bool ok;
        // Recovery goes over the serial port and, unlike a normal update, needs no serial number.
        if (p.transport == kTransportRecover) {
            ok = engine.Recover_Firmware(p.serialPort, build, p.baudRate, p.serialNumber, p.birdFile, p.override);
        } else if (p.serialNumber == 0) {
            display.message(Display::Error, "Must specify the specific device to be updated");
            return 1;
        } else {
            ok = engine.Update_Firmware(p.serialNumber, build, p.birdFile, p.moduleAddress, p.routerSerialNumber,
                                        p.override);
        }
        // A failed update makes the status 1; otherwise any earlier failure still shows through
        // pending.
        return ok ? pending : 1;
    }

    if (p.commands.IsSet(CommandsClass::LIST_BUILDS)) {
        if (p.serialNumber == 0) {
            display.message(Display::Error, "Error must supply a serial number for the List Builds command");
            _display_usage(false, false);
            return 1;
        }
        bool answered = false;
        // answered tells a server that could not be asked from one that lists no builds; both show
        // the same empty message.
        const BuildList builds = engine.Get_BuildList(p.serialNumber, answered);
        _display_builds(display, builds, p.serialNumber);
        // A list that never came is a failure, whatever the (empty) display says.
        return answered ? pending : 1;
    }

    return pending;
}

} // namespace

int Updater_Main(int argc, char* argv[], const UpdaterFactory& factory)
{
    // A closed pipe or terminal must never end a run midway (a device left in its loader);
    // a file-size limit makes the write fail with EFBIG, which the store reports.
    std::signal(SIGPIPE, SIG_IGN);
    // A hangup is ignored along with the closed pipe, so a lost terminal does not end the run.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);

    const int parseResult = _get_params(display, argc, argv, &params);
    // The version banner is shown whether or not the arguments parsed.
    _display_app_version(display);
    if (parseResult != 0) {
        _display_maker(display);
        _display_usage(false, false);
        return 1;
    }
    // Asking for help, or naming no command at all, shows usage and exits with 0.
    if (params.commands.IsSet(CommandsClass::HELP) || !params.commands.IsSet(CommandsClass::ANY)) {
        _display_maker(display);
        _display_usage(params.logMaskGiven, params.helpGiven);
        return 0;
    }
    // Storage is prepared before the engine exists, because the factory receives its path.
    if (!ensureStorageDirectory(display, params)) {
        return 1;
    }

    // A command may throw (the store does when it cannot make a directory): report it, never abort.
    try {
        // The factory gets the server URL, the resolved storage path and the display the engine
        // reports through.
        std::unique_ptr<UpdaterCommands> engine = factory(params.url, params.storageDirectory, display);
        return runCommands(display, params, *engine);
    } catch (const std::exception& e) {
        display.message(Display::Error, "%s", e.what());
    } catch (...) {
        display.message(Display::Error, "%s", "Unexpected failure");
    }
    // Reached only after an exception, so any failure that escaped ends with status 1.
    return 1;
}
