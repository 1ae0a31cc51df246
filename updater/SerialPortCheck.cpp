#include "SerialPortCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::string SerialPortProblem(const std::string& port)
{
    // "USB" names the i.MX boot ROM on the USB bus, no file; with no name at all the chip's
    // silence is what the user hears of, as before.
    struct stat st {};
    if (port.empty() || port == "USB" || ::stat(port.c_str(), &st) == 0) {
        return std::string();
    }
    const int error = errno;
    return "Serial port " + port + " not found (" + std::strerror(error) + ")";
}
