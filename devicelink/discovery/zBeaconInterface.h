#pragma once

// The network interface CZMQ's beacons use (zsys_set_interface) is one setting for the
// whole process, read when a beacon is configured. This lock guards it: whoever sets it
// holds the lock until the beacon that needs it is configured (or, for a discovery
// search, until the search ends), so a search and a sharing server never configure their
// beacons on each other's interface. The lock is not recursive: a thread that holds it
// must not start a beacon search.
//
// The texts accepted are a dotted IPv4 address, "" (CZMQ's default) or "*" (every
// interface). Taking the lock waits at most 10 s; the functions that lock report that
// they could not (false or null) and then hold nothing.

// Locks and sets the interface; false, without locking, for any other text.
bool zBeaconInterface_setAndLock(const char* text);
void zBeaconInterface_unlock();
// As zBeaconInterface_setAndLock, saving the current setting first.
bool zBeaconInterface_backupSetAndLock(const char* text);
// Puts the saved setting back and unlocks.
void zBeaconInterface_restoreAndUnlock();

// The current setting; valid until the setting next changes.
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
// The saved setting.
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
