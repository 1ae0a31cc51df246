// The command line of the program: its option table, the parameters it fills and the
// conversions of option arguments.
#ifndef UPDATER_PARAMETERS_H
#define UPDATER_PARAMETERS_H

#include <cstdint>
#include <string>

#include "SimpleOpt.h"
#include "UpdaterDisplayInterface.h"

class CommandsClass {
public:
    static constexpr uint32_t DISCOVER = 0x01;    // -D
    static constexpr uint32_t UPDATE = 0x02;      // -U
    static constexpr uint32_t LIST_BUILDS = 0x04; // -B
    static constexpr uint32_t GET_BUILD = 0x08;   // -G
    static constexpr uint32_t INFO = 0x10;        // -I
    static constexpr uint32_t CHECK = 0x20;       // -C
    static constexpr uint32_t FINGERPRINT = 0x40; // -N
    static constexpr uint32_t ZAP = 0x80;         // -Z
    static constexpr uint32_t HELP = 0x80000000;  // -h, -H, --help
    // Any command that keeps the program past the usage text; help lies outside it.
    static constexpr uint32_t ANY = 0x305FF;

    void Set(uint32_t bit) { m_bits |= bit; }
    bool IsSet(uint32_t mask) const { return (m_bits & mask) != 0; }
    uint32_t Bits() const { return m_bits; }

private:
    uint32_t m_bits = 0;
};

// Transport values of -t.
inline constexpr int32_t kTransportInvalid = 0;
inline constexpr int32_t kTransportUSB = 1;
inline constexpr int32_t kTransportTCPIP = 2;
inline constexpr int32_t kTransportRecover = 255;

struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;        // -d
    uint32_t routerSerialNumber = 0;  // -r
    int32_t transport = kTransportUSB; // -t
    bool transportGiven = false;
    std::string serialPort;           // -s
    int32_t baudRate = 115200;        // -o
    uint8_t moduleAddress = 0;        // no option sets it
    std::string birdFile;             // -f
    std::string historyMessage;       // -l
    std::string build;                // -b, decimal text; empty = latest
    bool echo = false;                // -e
    std::string url;                  // -u
    bool nFlag = false;               // -n
    std::string storageDirectory;     // -i; the resolved storage directory after start-up
    std::string programName;
    std::string homeDirectory;
    std::string logFileName;          // -k
    bool override = false;            // -OVERRIDE
    uint32_t logMask = 0;             // -X
    bool logMaskGiven = false;
    bool helpGiven = false;
};

extern const CSimpleOpt::SOption _g_rgOptions[];

// Parses argv into params (after setting its defaults). Unmatched options are dropped
// silently; an option whose value is missing, empty or starts with '-' (give such a value
// as -f=./-name) fails the parse; help ends the parse at once. Returns 1 when an option
// was invalid, else 0.
int _get_params(UpdaterDisplayInterface& display, int argc, char* argv[], Parameters* params);
// Whole-text hexadecimal / decimal conversions; 0 for a null end or a foreign character.
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);
int _validate_params(Parameters* params);

#endif
