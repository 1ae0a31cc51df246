/*
 * Guards CZMQ's process-wide beacon interface setting with a flag that one call takes and a later
 * call gives back. The set and get calls that lock wait up to 10 s for the flag; the backup
 * variant also copies the current setting into a fixed buffer first, and restoreAndUnlock sets
 * that copy back before releasing. Each successful lock call must be paired with
 * zBeaconInterface_unlock or zBeaconInterface_restoreAndUnlock.
 */
#include "zBeaconInterface.h"

#include "aCzmq.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "aDebug.h"

namespace {

// snprintf cuts a longer setting to this many characters, keeping the terminating NUL.
constexpr size_t kBackupCapacity = 100; // characters; interface texts are far shorter
constexpr std::chrono::milliseconds kLockWait{10000};

// A plain flag under a mutex rather than a held std::mutex: the lock is taken and given
// back by separate calls, and a stray unlock must not be undefined behaviour.
struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    bool reserved = false;
    char backupInterface[kBackupCapacity + 1] = {};
};

State& sState()
{
    // Allocated on first use and kept, so a lock call made during exit still finds its mutex.
    static State* state = new State; // never freed: callers may run during exit
    return *state;
}

bool sValidText(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    // "" and "*" are accepted as they are; any other text must parse as a dotted IPv4 address.
    if (text[0] == '\0' || std::strcmp(text, "*") == 0) {
        return true;
    }
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

bool sLock(const char* who)
{
    aDEBUG_PRINTF(aDEBUG_BEACON_LOCK, "%s PRE-LOCK\n", who);
    State& state = sState();
    std::unique_lock<std::mutex> lock(state.mutex);
    // The predicate guards against spurious wakeups; false after 10 s with the flag still held,
    // and the caller then holds nothing.
    if (!state.released.wait_for(lock, kLockWait, [&] { return !state.held; })) {
        return false;
    }
    state.held = true;
    // The flag is the lock, so the mutex is dropped before returning.
    lock.unlock();
    aDEBUG_PRINTF(aDEBUG_BEACON_LOCK, "%s LOCKED\n", who);
    return true;
}

void sUnlock()
{
    State& state = sState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.held = false;
    }
    state.released.notify_one();
}

void sSetInterface(const char* text)
{
    aCzmq_KeepSignals();
    zsys_set_interface(text);
}

} // namespace

bool zBeaconInterface_setAndLock(const char* text)
{
    if (!sValidText(text) || !sLock(__func__)) {
        return false;
    }
    sSetInterface(text);
    return true;
}

void zBeaconInterface_unlock()
{
    aDEBUG_PRINTF(aDEBUG_BEACON_LOCK, "%s: UNLOCKING\n", __func__);
    sUnlock();
}

bool zBeaconInterface_backupSetAndLock(const char* text)
{
    if (!sValidText(text) || !sLock(__func__)) {
        return false;
    }
    State& state = sState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.reserved) {
            aDEBUG_PRINTF(aDEBUG_BEACON_LOCK, "%s Reserving memory for _backupInterface\n", __func__);
            state.reserved = true;
        }
        const char* current = zsys_interface();
        // A null current setting is saved as "".
        std::snprintf(state.backupInterface, sizeof state.backupInterface, "%s", current != nullptr ? current : "");
    }
    sSetInterface(text);
    return true;
}

void zBeaconInterface_restoreAndUnlock()
{
    State& state = sState();
    char saved[sizeof state.backupInterface];
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The copy lets the interface be set without holding the mutex.
        std::memcpy(saved, state.backupInterface, sizeof saved);
    }
    sSetInterface(saved);
    aDEBUG_PRINTF(aDEBUG_BEACON_LOCK, "%s UNLOCKING\n", __func__);
    sUnlock();
}

const char* zBeaconInterface_get()
{
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock()
{
    // Null on timeout; on success the caller holds the lock and must unlock.
    return sLock(__func__) ? zsys_interface() : nullptr;
}

const char* zBeaconInterface_getBackup()
{
    return sState().backupInterface;
}

const char* zBeaconInterface_getBackupAndLock()
{
    return sLock(__func__) ? sState().backupInterface : nullptr;
}
