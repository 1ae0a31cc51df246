// The testkit_emulator command-line tool: one emulated device served over TCP on
// 127.0.0.1, for manual runs and demonstrations. Kept apart from its main() so tests can
// run it in-process.
//
//   testkit_emulator [--serial HEX] [--model N] [--address N] [--build N] [--port N] [--discovery]
//                    [--vosk] [--heartbeat MS]
//
// With --discovery it listens on every interface and answers UDP discovery on the first
// network interface, so the link library finds it as an Ethernet device. With --vosk it
// serves a module of the framework library's link instead (VoskPeer.h: the address and
// the serial number apply). --heartbeat sends a heartbeat every MS milliseconds. It prints the port it listens on (a line with the number alone) once it is ready, then
// carries one connection at a time until it is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "EmulatorModule.h"

namespace testkit {

struct EmulatorToolOptions {
    EmulatorModule::Options device;
    uint16_t port = 0; // 0: any free port
    bool discovery = false;
    bool vosk = false;
    int heartbeatMs = 0; // 0: none
    bool help = false;
};

extern const char* const kEmulatorToolUsage;

// Reads the arguments (program name excluded). Numbers are decimal or 0x-hex; the serial
// number is hex with or without 0x. False with a message in error for anything else, an
// odd or zero address, a value out of range, or --vosk with --discovery.
bool parseEmulatorToolArguments(const std::vector<std::string>& args, EmulatorToolOptions& options, std::string& error);

// Serves until stop becomes true (checked at least every 20 ms). Returns 0, or 1 with a
// message on err when the listening socket cannot be set up.
int runEmulatorTool(const EmulatorToolOptions& options, std::ostream& out, std::ostream& err,
                    const std::atomic<bool>& stop);
// The same with an emulator the caller keeps (options.device and options.vosk are then
// not used).
class Emulator;
int runEmulatorTool(Emulator& emulator, const EmulatorToolOptions& options, std::ostream& out, std::ostream& err,
                    const std::atomic<bool>& stop);

} // namespace testkit
