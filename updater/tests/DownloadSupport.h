// What the download tests share, in process and through the built program: the requests
// the server should see for device 40F5849A, a firmware file, damaged copies of it and its
// Base64 text, and the settings file read back.
#ifndef UPDATER_TESTS_DOWNLOADSUPPORT_H
#define UPDATER_TESTS_DOWNLOADSUPPORT_H

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "BirdBuilder.h"
#include "FileContents.h"

namespace updatertest {

inline const std::string T_PING = "/cgi/u?op=hi&rv=2&";
inline const std::string T_QUERY = "/cgi/u?op=qu&sn=40F5849A&";
inline const std::string T_BUILDS = "/cgi/u?op=builds&sn=40F5849A&";

inline std::string birdTarget(const std::string& build, const std::string& fw = "1.2.3", bool noCal = false)
{
    return "/cgi/u?bld=" + build + "&fw=" + fw + "&no_cal=" + (noCal ? "true" : "false") + "&op=bird&sn=40F5849A&";
}

// A firmware file for the device as the server sends it: header, zlib body with a
// descriptor and a firmware block whose image holds NULs, high bytes and line ends. The
// store must keep it exactly as decoded.
inline testkit::BirdBuilder firmwareBird(const std::string& build = "99528558")
{
    testkit::BirdBuilder bird;
    bird.descriptor(build, "1.2.3", "40F5849A", "Dravik")
        .firmware(0x8000, {0x00, 0x01, 0xFF, 0xFE, '\n', '\r', 'p', 'a', 'y', 'l', 'o', 'a', 'd', 0x00});
    return bird;
}
inline const std::string kFirmware = firmwareBird().file();
// The same file as another build of the device: a download stores only the build it asked for.
inline std::string firmwareOf(const std::string& build)
{
    return firmwareBird(build).file();
}

// kFirmware as it may arrive from a server or a proxy gone wrong. Each must be refused.
struct DamagedFile {
    const char* what;
    std::string bytes;
};
inline std::vector<DamagedFile> damagedFirmware()
{
    std::string flipped = kFirmware;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
    std::string badCheck = kFirmware; // the last byte belongs to zlib's check value
    badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);
    testkit::BirdBuilder noDescriptor;
    noDescriptor.serialOffsets(0x8000, 0x8004).firmware(0x8000, {1, 2, 3, 4, 5, 6, 7, 8});
    testkit::BirdBuilder noFirmware;
    noFirmware.descriptor("99528558", "1.2.3", "40F5849A", "Dravik");
    return {
        {"cut short by the server", kFirmware.substr(0, kFirmware.size() - 7)},
        {"cut one byte short", kFirmware.substr(0, kFirmware.size() - 1)},
        {"only the header", kFirmware.substr(0, 8)},
        {"a byte changed on the way", flipped},
        {"check value wrong", badCheck},
        {"no bird header", "BIRD" + kFirmware.substr(4)},
        {"device file without a descriptor", noDescriptor.file()},
        {"descriptor without firmware", noFirmware.file()},
    };
}

inline std::string base64(const std::string& bytes)
{
    size_t length = 0;
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length);
    std::string out(text, length);
    std::free(text);
    return out;
}

// The settings file's key=value lines as a map.
inline std::map<std::string, std::string> settingsOf(const std::string& path)
{
    std::map<std::string, std::string> entries;
    std::istringstream in(testkit::readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            entries[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return entries;
}

} // namespace updatertest

#endif
