/*
 * Implements the Updater's server and discovery commands: fetching a build's BIRD file into the
 * device's local store, listing and checking builds, and finding devices either directly or behind
 * a routing module. Download_Firmware checks its inputs, pings the server, and finds or creates
 * the store entry. It then asks QueryBuild for the build and firmware, optionally validates the
 * build against GetBuildList, and downloads on a worker thread while the display spinner turns.
 * The Base64 reply is decoded, checked as a firmware image and against the requested build,
 * written to the store, and only then recorded in the device's settings. After each failed request
 * the calling thread's LastFailure is read at once, so each message carries that request's own
 * cause.
 */
#include "Updater.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <memory>
#include <utility>
#include <vector>

#include "Base64.h"
#include "BuildPath.h"
#include "DiscoveryReports.h"
#include "I2CClass.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "Log.h"
#include "ShownURL.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"

// Static, so every Updater waits this long per spinner turn; it is 100 ms unless changed.
std::chrono::milliseconds Updater::testOnlySpinnerPeriod{100};

namespace {

// A build number as decimal text: the leading digits count ("12abc" is 12); false when the
// text starts with no digit or the number passes 32 bits.
bool parseBuild(const std::string& text, uint32_t& value)
{
    // The first character is checked because strtoull would otherwise skip leading blanks and
    // accept a sign. Without the check, " 5" would parse, and "-1" would wrap to a huge value.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    // errno is cleared so that an ERANGE seen afterwards comes from this conversion. "4294967295"
    // is accepted; "4294967296" exceeds UINT32_MAX and is refused.
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

// As parseBuild, logging a text that is no build number and giving 0 for it.
uint32_t buildOrZero(const std::string& text)
{
    uint32_t value = 0;
    // The text "0" parses successfully but still yields 0, so callers cannot tell it from an
    // invalid text; only the invalid one is logged.
    if (!parseBuild(text, value)) {
        Log::log(Log::DEBUG_APP, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return value;
}

// The download worker: one GetBuild on its own thread. Whatever goes wrong in it ends here as
// a failed download; nothing crosses the thread boundary but the result.
void downloadWorker(std::promise<bool>& done, uint32_t serial, const std::string& fw, const std::string& build,
                    std::string& data, UpdateServerRequest::Failure& failure, const std::string& url,
                    bool noCalibration)
{
    bool ok = false;
    try {
        ok = UpdateServerRequest::GetBuild(serial, fw, build, data, url.c_str(), noCalibration);
        // LastFailure belongs to the calling thread, so it must be copied here on the worker. Read
        // from the main thread after the join, it would give the main thread's own failure.
        failure = UpdateServerRequest::LastFailure(); // this thread's, read before it ends
    } catch (...) {
        // Clearing data makes the caller's empty-data check report that no file arrived.
        data.clear();
        ok = false;
    }
    try {
        done.set_value(ok);
    } catch (...) {
        // Only a second result could fail here, and there is none.
    }
}

// Owns a record discovery handed over.
struct LinkSpecRelease {
    // unique_ptr calls the deleter only for a non-null pointer, so a failed find needs no release.
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using LinkSpecHolder = std::unique_ptr<linkSpec, LinkSpecRelease>;

// Ends a routed session: routing back to the router's own link, then the router let go.
class RouteRelease {
public:
    // Construct this only after routeToMe(1) has succeeded. The destructor hands routing back
    // while the router is still connected, and disconnects it only afterwards.
    RouteRelease(Quorvane::Morvellan::SystemClass& system, Quorvane::Morvellan::Module& router)
        : m_system(system), m_router(router)
    {
    }
    ~RouteRelease()
    {
        (void)m_system.routeToMe(0);
        (void)m_router.disconnect();
    }
    // Copying is deleted so the routing hand-back and the disconnect run exactly once.
    RouteRelease(const RouteRelease&) = delete;
    RouteRelease& operator=(const RouteRelease&) = delete;

private:
    Quorvane::Morvellan::SystemClass& m_system;
    Quorvane::Morvellan::Module& m_router;
};

} // namespace

Updater::Updater(const std::string& url, const std::string& storeDirectory, UpdaterDisplayInterface& display)
    : m_url(url), m_storeDirectory(storeDirectory), m_display(display)
{
}

namespace {

// A failure's message, followed by its cause in brackets when the request layer knows one.
std::string sWithCause(const std::string& text, const UpdateServerRequest::Failure& failure)
{
    // For example, "Download failed" with the cause "HTTP status 404" becomes "Download failed
    // (HTTP status 404)".
    return failure.cause.empty() ? text : text + " (" + failure.cause + ")";
}

} // namespace

bool Updater::_report_unfinished(UpdaterDisplayInterface& display, const UpdateServerRequest::Failure& failure)
{
    // Only a server still answering when its time limit ran out gets this message; every other
    // failure is left for the caller to report.
    if (failure.unfinishedAfter == 0) {
        return false;
    }
    display.message(UpdaterDisplayInterface::Error, "Update server did not finish answering within %u s",
                    failure.unfinishedAfter);
    return true;
}

// Returns the build number that was stored, or 0 after a message has been shown for any failure.
uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& buildText, bool override, bool noCalibration)
{
    using Display = UpdaterDisplayInterface;
    const char* url = m_url.c_str();

    uint32_t build = 0;
    // Empty text means the server chooses the build. Any other text must parse; "00123" becomes
    // 123, so the file is named "123.bird".
    if (!buildText.empty() && !parseBuild(buildText, build)) {
        m_display.message(Display::Error, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serial == 0) {
        m_display.message(Display::Error, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(url)) {
        const UpdateServerRequest::Failure& failure = UpdateServerRequest::LastFailure();
        if (!_report_unfinished(m_display, failure)) {
            m_display.message(Display::Error, "%s",
                              sWithCause("Server request failed for " + ShownURL(m_url), failure).c_str());
        }
        return 0;
    }

    UpdaterStore store(m_storeDirectory.c_str());
    UpdaterStoreItem device;
    if (!store.FindDevice(serial, &device)) {
        Log::log(Log::DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store.AddDevice(serial);
        } catch (const std::runtime_error&) {
            m_display.message(Display::Error, "Could not create directory for storing BIRD file");
            return 0;
        }
    }

    std::string serverBuild = buildText;
    std::string firmware;
    // QueryBuild must succeed even when a build was given, since its firmware text goes into the
    // download request.
    if (!UpdateServerRequest::QueryBuild(serial, serverBuild, firmware, url)) {
        if (!_report_unfinished(m_display, UpdateServerRequest::LastFailure())) {
            m_display.message(Display::Error, "No build information for device");
        }
        return 0;
    }
    // A build the caller gave takes precedence over the one the server suggests.
    if (build == 0) {
        build = buildOrZero(serverBuild);
    }
    // Without a build number there is nothing to ask the server for.
    if (build == 0) {
        m_display.message(Display::Error, "No build information for device");
        return 0;
    }
    m_display.message(Display::Info, "Retrieving build %u", build);

    if (override) {
        m_display.message(Display::Info, "Override specified, skipping validation of build %u", build);
    } else {
        m_display.message(Display::Info, "Validating build %u with server", build);
        // A failed list request and a build missing from the list both lead to the same message,
        // unless the server timed out.
        if (!_valid_build(serial, build, url)) {
            if (!_report_unfinished(m_display, UpdateServerRequest::LastFailure())) {
                m_display.message(Display::Error, "No valid build %u", build);
            }
            return 0;
        }
        m_display.message(Display::Info, "Build %u is valid", build);
    }

    const std::string number = std::to_string(build);
    std::string data;
    UpdateServerRequest::Failure failure;
    {
        // The promise, future and thread live only in this block, and the worker is always joined
        // before the block ends.
        std::promise<bool> done;
        std::future<bool> result = done.get_future();
        std::thread worker;
        try {
            // std::thread stores its own copies of serial, firmware, number and m_url. done, data
            // and failure are passed by std::ref, so the worker writes straight into these locals.
            worker = std::thread(downloadWorker, std::ref(done), serial, firmware, number, std::ref(data),
                                 std::ref(failure), m_url, noCalibration);
        } catch (const std::system_error&) {
            // With no worker thread, the wait loop ends at once; data stays empty, so the later
            // check reports it.
            done.set_value(false); // no thread to be had: the download fails like any other
        }
        bool ok = false;
        try {
            m_display.update_spinner(true, "Downloading");
            // The spinner is redrawn once per testOnlySpinnerPeriod until the worker sets its
            // result.
            while (result.wait_for(testOnlySpinnerPeriod) != std::future_status::ready) {
                m_display.update_spinner(true, "Downloading");
            }
            m_display.update_spinner(false, "Downloading");
            ok = result.get();
        } catch (...) {
            // If the display throws, the worker still holds references to done, data and failure.
            // Joining before the rethrow keeps those locals alive. Destroying a joinable
            // std::thread would also call std::terminate.
            if (worker.joinable()) {
                worker.join();
            }
            throw;
        }
        if (worker.joinable()) {
            worker.join();
        }
        // Execution continues after this message; the empty-data check below ends the run when
        // nothing usable arrived.
        if (!ok && !_report_unfinished(m_display, failure)) {
            m_display.message(Display::Error, "%s", sWithCause("Download failed", failure).c_str());
        }
    }

    if (data.empty()) {
        m_display.message(Display::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    size_t length = 0;
    // The decoded buffer is released with std::free on every path below.
    unsigned char* bytes = base64_decode(data.data(), data.size(), &length);
    // A body cut short or damaged on the way must never become the stored build the next
    // update or recovery takes: it is loaded as a firmware file before anything is kept.
    if (bytes == nullptr || length == 0 || !BirdFile::IsValidImage(bytes, length)) {
        std::free(bytes);
        m_display.message(Display::Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // Stored under this build's name, another build would be flashed and recorded as this one.
    // A file without a descriptor (a recovery image) names no build.
    BirdFile received;
    // The build comparison applies only when the file loads and has a descriptor block. For
    // example, a request for 1234 that returns a file whose descriptor says 1200 is rejected.
    if (received.LoadData(bytes, length) && !received.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty() &&
        received.GetBuild() != build) {
        std::free(bytes);
        m_display.message(Display::Error, "Downloaded file is build %u, not the requested build %u",
                          received.GetBuild(), build);
        return 0;
    }
    // The time is taken before the write and saved as LAST_DOWNLOAD_DATE.
    const std::string when = KeyValueStore::TimeText();
    const std::string file = number + ".bird";
    int writeError = 0;
    // When writeError is non-zero it holds the system error text's code; otherwise the aErr's own
    // description is shown.
    const aErr written = device.WriteFile(file.c_str(), bytes, length, &writeError);
    std::free(bytes);
    if (written != aErrNone) {
        // The settings name only files that are really in the store.
        m_display.message(Display::Error, "Failed to write file %s (%s)",
                          BuildPath(device.path.c_str(), device.name.c_str(), file.c_str(), nullptr).c_str(),
                          writeError != 0 ? std::strerror(writeError) : aError_GetErrorDescription(written));
        return 0;
    }
    // The settings are changed only after the file has been written.
    device.settings.Add("LATEST_DOWNLOAD", file);
    device.settings.Add("LAST_DOWNLOAD_DATE", when);
    // If saving fails, the file stays written, but 0 is returned.
    if (!device.settings.Save()) {
        m_display.message(Display::Error, "Could not save settings to %s (%s)", device.settings.Path().c_str(),
                          device.settings.ErrorText().c_str());
        return 0;
    }
    return build;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& buildText, bool override)
{
    // Unlike the serial overload, a build text that does not parse is only logged here; it becomes
    // 0 and the server's build is used instead.
    uint32_t build = buildText.empty() ? 0 : buildOrZero(buildText);
    uint32_t serial = 0;
    uint32_t serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint, serial, serverBuild, m_url.c_str())) {
        if (!_report_unfinished(m_display, UpdateServerRequest::LastFailure())) {
            m_display.message(UpdaterDisplayInterface::Error,
                              "Failed to retrieve recovery information from Quorvane update server");
        }
        return 0;
    }
    if (build == 0) {
        build = serverBuild;
    }
    // If both builds are 0, the text "0" is passed on, and the other overload then takes the build
    // from QueryBuild. Calibration data is always requested here.
    return Download_Firmware(serial, std::to_string(build), override, false);
}

bool Updater::_valid_build(uint32_t serial, uint32_t build, const char* url)
{
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) {
        return false;
    }
    for (const auto& entry : builds) {
        // Callers pass only a non-zero build, so a list key that does not parse (and so counts as
        // 0) never matches.
        if (buildOrZero(entry.first) == build) {
            return true;
        }
    }
    return false;
}

BuildList Updater::Get_BuildList(uint32_t serial, bool& answered)
{
    BuildList builds;
    // builds is returned whatever happens; answered is what separates an empty list from a server
    // that never answered.
    answered = false;
    if (!UpdateServerRequest::ping(m_url.c_str())) {
        const UpdateServerRequest::Failure& failure = UpdateServerRequest::LastFailure();
        if (!_report_unfinished(m_display, failure)) {
            m_display.message(UpdaterDisplayInterface::Error, "%s",
                              sWithCause("Server request failed for " + ShownURL(m_url), failure).c_str());
        }
    } else if (!UpdateServerRequest::GetBuildList(serial, builds, m_url.c_str())) {
        const UpdateServerRequest::Failure& failure = UpdateServerRequest::LastFailure();
        if (!_report_unfinished(m_display, failure)) {
            char text[64];
            // The serial is shown as 8 hex digits, so 0x1A2B prints as "00001A2B"; the whole
            // message fits in 64 bytes.
            std::snprintf(text, sizeof text, "Failed to retrieve builds for %08X", serial);
            m_display.message(UpdaterDisplayInterface::Error, "%s", sWithCause(text, failure).c_str());
        }
    } else {
        answered = true;
    }
    return builds;
}

DeviceList Updater::Discover_Devices(int type)
{
    using Quorvane::Morvellan::Module;
    // A type of 0 searches USB first and then TCPIP; any other value searches only that link type.
    const std::vector<int> types = type == 0 ? std::vector<int>{USB, TCPIP} : std::vector<int>{type};
    DeviceList devices;
    m_discoveryRefused = false;
    for (const int t : types) {
        // The loopback address is passed in network byte order, and &devices is the callback's
        // context.
        aDiscovery_EnumerateModules(static_cast<linkType>(t), _discovered_device, &devices, htonl(INADDR_LOOPBACK));
        // Once any turn reports an error, the refused flag stays set for the rest of this call.
        m_discoveryRefused = m_discoveryRefused || aDiscovery_LastTurnError() != aErrNone;
    }
    for (DeviceInfo& info : devices) {
        info.modelName = aDefs_GetModelName(info.spec.model);
        Module module(2, 0);
        // The connection is attempted only after _disableEther succeeds; either error is kept in
        // the entry.
        aErr err = _disableEther(module, m_display);
        if (err == aErrNone) {
            err = module.connectFromSpec(info.spec);
        }
        // A device we could not open stays listed, with the reason.
        if (err != aErrNone) {
            info.error = err;
            continue;
        }
        // The build and version are read while the module is still connected; _get_version's
        // result becomes the entry's error.
        info.buildNumber = _get_build_number(module);
        info.error = _get_version(module, info);
        module.disconnect();
    }
    return devices;
}

DeviceList Updater::Discover_MVLNetwork_Devices(uint32_t routerSerial, int type)
{
    using Display = UpdaterDisplayInterface;
    using Quorvane::Morvellan::I2CClass;
    using Quorvane::Morvellan::Module;
    using Quorvane::Morvellan::SystemClass;

    DeviceList devices;
    m_discoveryRefused = false;
    if (type == 0) {
        // With type 0 the link type is discovered first; if that turn is refused, the empty list
        // is returned.
        type = _discover_link_type(routerSerial);
        m_discoveryRefused = aDiscovery_LastTurnError() != aErrNone;
        if (m_discoveryRefused) {
            return devices;
        }
    }
    // The holder releases the found record on every return path.
    const LinkSpecHolder found(aDiscovery_FindModule(static_cast<linkType>(type), routerSerial, htonl(INADDR_LOOPBACK)));
    if (!found) {
        m_discoveryRefused = aDiscovery_LastTurnError() != aErrNone;
        return devices;
    }
    Log::log(Log::DEBUG_Updater, "Found Link Module");

    Module router(2, 0);
    if (_disableEther(router, m_display) != aErrNone) {
        return devices;
    }
    aErr err = router.connectFromSpec(*found);
    if (err != aErrNone) {
        m_display.message(Display::Error, "Error %d on connectFromSpec", static_cast<int>(err));
        return devices;
    }
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // If routing fails, the router is disconnected here directly, because RouteRelease does not
    // exist yet.
    err = routerSystem.routeToMe(1);
    if (err != aErrNone) {
        m_display.message(Display::Error, "Error %d on route to me", static_cast<int>(err));
        router.disconnect();
        return devices;
    }
    // From here on the router forwards to us: hand routing back and let go of it however we leave.
    const RouteRelease release(routerSystem, router);

    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(3);
    const uint8_t own = router.getModuleAddress();
    // The loop probes the 126 even addresses from 2 to 252, skipping the router's own address.
    for (unsigned address = 2; address <= 252; address += 2) {
        const auto at = static_cast<uint8_t>(address);
        if (at == own) {
            continue;
        }
        Log::log(Log::DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[] = {0x00, 0x00};
        // An address that does not accept the two-byte write is skipped without any connection
        // attempt.
        if (bus.write(at, sizeof probe, probe) != aErrNone) {
            continue;
        }
        Log::log(Log::DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module device(at, false, 0);
        (void)_disableEther(device, m_display);
        if (device.connectThroughLinkModule(&router) != aErrNone) {
            continue;
        }
        SystemClass system;
        system.init(&device, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != aErrNone) {
            device.disconnect();
            continue;
        }
        Log::log(Log::DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
        DeviceInfo info;
        // The entry starts as a copy of the router's record. Its type, serial and router fields
        // are then set so a later connection can reach this device through the router at the
        // address in routedModuleAddress.
        info.spec = *found;
        info.spec.type = type;
        info.spec.serialNumber = serial;
        info.spec.router = own;
        info.spec.routerSerialNumber = found->serialNumber;
        info.routedModuleAddress = at;
        info.buildNumber = _get_build_number(device);
        info.error = _get_version(device, info);
        uint8_t model = 0;
        err = system.getModel(&model);
        // A model read error overwrites the version result held in info.error.
        if (err != aErrNone) {
            info.error = err;
        } else {
            info.spec.model = model;
            info.modelName = aDefs_GetModelName(model);
        }
        // Each device is disconnected before the next address is probed; RouteRelease runs only
        // when the function returns.
        device.disconnect();
        devices.push_back(std::move(info));
    }
    return devices;
}
