// The program entry: parse, banner, storage directory, engine, commands, exit code.
#ifndef UPDATER_UPDATERMAIN_H
#define UPDATER_UPDATERMAIN_H

#include <functional>
#include <memory>
#include <string>

#include "UpdaterCommands.h"
#include "UpdaterDisplayInterface.h"

// Builds the engine once the storage directory stands: (url, storage directory, display).
using UpdaterFactory =
    std::function<std::unique_ptr<UpdaterCommands>(const std::string&, const std::string&, UpdaterDisplayInterface&)>;

// Runs the program against the engine that factory builds; returns the exit code, 0 or 1.
int Updater_Main(int argc, char* argv[], const UpdaterFactory& factory);

#endif
