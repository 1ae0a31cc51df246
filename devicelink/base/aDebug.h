#pragma once

#include <cstdint>

// Trace switches for developers: both start off and nothing in the system sets them.
// A debug line prints only while aMorvellanDebuggingEnable is true and its group's bit
// is set in aMorvellanDebuggingLevel. Set them before starting any link.
extern bool aMorvellanDebuggingEnable;
extern uint32_t aMorvellanDebuggingLevel;

// Groups of debug lines, one bit each in aMorvellanDebuggingLevel.
constexpr uint32_t aDEBUG_LINK = 0x01;         // link table and life cycle, pumps, sync states, Link connect
constexpr uint32_t aDEBUG_PACKETS = 0x02;      // packet traffic and heartbeats of the pumps
constexpr uint32_t aDEBUG_SERVER = 0x04;       // sharing server
constexpr uint32_t aDEBUG_MULTICAST = 0x08;    // multicast socket
constexpr uint32_t aDEBUG_DISCOVERY = 0x10;    // discovery of servers and network interfaces, server start
constexpr uint32_t aDEBUG_ZMQ_CLIENT = 0x20;   // ZeroMQ client stream
constexpr uint32_t aDEBUG_AUTONET = 0x40;      // module auto-networking
constexpr uint32_t aDEBUG_BEACON_LOCK = 0x200; // beacon-interface lock
constexpr uint32_t aDEBUG_USB = 0x400;         // USB transfer errors

// True when lines of the group bit print.
inline bool aDebug_IsOn(uint32_t bit)
{
    return aMorvellanDebuggingEnable && (aMorvellanDebuggingLevel & bit) != 0;
}

// Prints one formatted debug line of the group bit to standard output and flushes it,
// when that group is on.
void aDebug_Printf(uint32_t bit, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As aDebug_Printf, but the arguments are not even evaluated while the group is off;
// for lines whose arguments cost something to compute.
#define aDEBUG_PRINTF(bit, ...)                                                                    \
    do {                                                                                           \
        if (aDebug_IsOn(bit)) {                                                                    \
            aDebug_Printf((bit), __VA_ARGS__);                                                     \
        }                                                                                          \
    } while (0)
