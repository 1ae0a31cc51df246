// One discovery at a time on this host for the UDP request of Ethernet devices.
//
// Devices answer the request at the fixed port 9889 of the requester, and every discovery
// binds that port with address reuse: with two of them listening, each reply reaches only one,
// and both list part of the devices. So a discovery holds a host-wide file lock from before it
// binds the port until it has closed it, and a second one waits for its turn.
//
// The lock is the flock of a fixed file that the framework library's discovery locks too:
// the same path, and the same note (the holder's "pid N (program)", NUL-padded to
// aDiscoveryTurn_kNoteSize bytes at offset 0, cleared at release), so that a discovery of
// either library waits for one of the other and names it when the wait runs out.
//
// The path is fixed rather than taken from TMPDIR: the port is shared by every process of the
// host, whoever runs it and whatever its environment says, so the lock must be too. The file is
// never removed (a holder that unlinked it would let the next one lock a new inode while a
// waiter still locks the old one); it is opened without following a symbolic link and without
// truncating, used only when it is a plain file with one name, and its note is read as
// untrusted text.
#ifndef DEVICELINK_ADISCOVERYTURN_H
#define DEVICELINK_ADISCOVERYTURN_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"

constexpr const char* aDiscoveryTurn_kPath = "/tmp/morvellan-discovery.lock";
constexpr size_t aDiscoveryTurn_kNoteSize = 128;

class aDiscoveryTurn {
public:
    // Waits up to waitMs for the lock. error() is aErrNone when it is held (until destruction),
    // aErrBusy when another discovery kept it for the whole wait, aErrIO when the lock file
    // cannot be used; message() then says which and why.
    explicit aDiscoveryTurn(uint32_t waitMs);
    ~aDiscoveryTurn();
    aDiscoveryTurn(const aDiscoveryTurn&) = delete;
    aDiscoveryTurn& operator=(const aDiscoveryTurn&) = delete;

    aErr error() const { return mError; }
    const std::string& message() const { return mMessage; }

private:
    int mFd = -1;
    bool mWritable = false;
    aErr mError = aErrNone;
    std::string mMessage;
};

// Test seam: the lock file's path. Null restores aDiscoveryTurn_kPath. Not for use while a
// discovery runs.
void aDiscoveryTurn_SetPathForTesting(const char* path);

#endif
