// The updater's own waits (reconnect delays, the reboot poll) all go through here, so a
// test can see what was asked for without waiting it out. The link library's polling
// never does: its timing is its own.
#ifndef UPDATER_UPDATERSLEEP_H
#define UPDATER_UPDATERSLEEP_H

#include <chrono>
#include <functional>

using Updater_SleepHook = std::function<void(std::chrono::milliseconds)>;

// Sleeps for the delay, or hands it to the hook when one is set.
void Updater_Sleep(std::chrono::milliseconds delay);

// Test seam: replaces the sleep (an empty hook restores the real one) and returns the
// hook that was set before.
Updater_SleepHook Updater_SetSleepHook(Updater_SleepHook hook);

#endif
