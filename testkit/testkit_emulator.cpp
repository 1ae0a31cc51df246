// testkit_emulator: serves one emulated device on 127.0.0.1 until interrupted.
#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "EmulatorTool.h"

namespace {

// Set by onSignal and passed to runEmulatorTool as its stop flag.
std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop.store(true);
}

} // namespace

int main(int argc, char** argv)
{
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");
    const std::vector<std::string> args(argv + 1, argv + argc);
    testkit::EmulatorToolOptions options;
    std::string error;
    if (!testkit::parseEmulatorToolArguments(args, options, error)) {
        std::cerr << "testkit_emulator: " << error << '\n' << testkit::kEmulatorToolUsage;
        // Bad arguments exit with status 2 after printing the error and the usage text, while a
        // request for help prints the usage and exits 0.
        return 2;
    }
    if (options.help) {
        std::cout << testkit::kEmulatorToolUsage;
        return 0;
    }
    // The handler is installed with an empty mask and no flags for both SIGINT and SIGTERM. Either
    // signal only sets g_stop, and runEmulatorTool handles the shutdown.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return testkit::runEmulatorTool(options, std::cout, std::cerr, g_stop);
}
