/*
 * Sends every updater wait through one hook under a mutex. Updater_Sleep copies the hook first, so
 * a long-running hook never holds the lock, and with no hook it really sleeps only for positive
 * delays.
 */
#include "UpdaterSleep.h"

#include <mutex>
#include <thread>
#include <utility>

namespace {

std::mutex sHookMutex;
Updater_SleepHook sHook;

} // namespace

void Updater_Sleep(std::chrono::milliseconds delay)
{
    Updater_SleepHook hook;
    {
        std::lock_guard<std::mutex> lock(sHookMutex);
        hook = sHook;
    }
    if (hook) {
        hook(delay);
        return;
    }
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
}

Updater_SleepHook Updater_SetSleepHook(Updater_SleepHook hook)
{
    std::lock_guard<std::mutex> lock(sHookMutex);
    std::swap(sHook, hook);
    return hook;
}
