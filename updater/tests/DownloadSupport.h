// What the download tests share, in process and through the built program: the requests
// the server should see for device 40F5849A, a firmware file and its Base64 text, and the
// settings file read back.
#ifndef UPDATER_TESTS_DOWNLOADSUPPORT_H
#define UPDATER_TESTS_DOWNLOADSUPPORT_H

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "Base64.h"
#include "FileContents.h"

namespace updatertest {

inline const std::string T_PING = "/cgi/u?op=hi&rv=2&";
inline const std::string T_QUERY = "/cgi/u?op=qu&sn=40F5849A&";
inline const std::string T_BUILDS = "/cgi/u?op=builds&sn=40F5849A&";

inline std::string birdTarget(const std::string& build, const std::string& fw = "1.2.3", bool noCal = false)
{
    return "/cgi/u?bld=" + build + "&fw=" + fw + "&no_cal=" + (noCal ? "true" : "false") + "&op=bird&sn=40F5849A&";
}

// Firmware bytes with a NUL, high bytes and a line end inside: stored exactly as decoded.
inline const std::string kFirmware = std::string("BIRD\0\x01\xFF\xFE\n\r payload", 18);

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
