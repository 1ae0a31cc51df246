// Process-wide diagnostic log: lines are kept or dropped by package bits (-X) and
// written to one stream, standard error in the program.
#ifndef UPDATER_LOG_H
#define UPDATER_LOG_H

#include <cstdint>
#include <cstdio>

class Log {
public:
    Log() {}
    ~Log() {}

    // Package bits callers pass to log(); 0 means "always".
    static constexpr uint32_t DEBUG_Updater = 0x00000001;
    static constexpr uint32_t DEBUG_History = 0x00000002;
    static constexpr uint32_t DEBUG_Attributes = 0x00000004;
    static constexpr uint32_t DEBUG_BirdFile = 0x00000008;
    static constexpr uint32_t DEBUG_Network = 0x00000010;
    static constexpr uint32_t DEBUG_ServerComm = 0x00000020;
    static constexpr uint32_t DEBUG_Network_Link = 0x00000100;
    static constexpr uint32_t DEBUG_Network_SR = 0x00000200;
    static constexpr uint32_t DEBUG_Network_FIRM = 0x00000400;
    static constexpr uint32_t DEBUG_NXPSerial = 0x00001000;
    static constexpr uint32_t DEBUG_NXPSerial_E = 0x00002000;
    static constexpr uint32_t DEBUG_NXPSerial_SR = 0x00004000;
    static constexpr uint32_t DEBUG_APP = 0x00010000;
    static constexpr uint32_t DEBUG_iMXSerial = 0x10000000;

    static uint32_t package_bitmask;
    // Prefixes lines with the UTC time; the firmware transfer turns it off.
    static bool timestamped;
    // No stream set: lines are dropped.
    static FILE* fh;
    static constexpr const char* TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
    static constexpr const char* SEPARATOR = " | ";

    // Callers supply their own line ends; a line is cut at 2047 characters.
    static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* output);
    static void ActivatePackage(unsigned bits);
    static uint32_t DeactivatePackage(unsigned bits);
};

#endif
