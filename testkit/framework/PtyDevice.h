// A pty that plays a device for the library's serial-port and USB-node streams. The library
// opens the slave: as a serial port by its name under the real /dev ("pts/N"), or as a USB
// node through a link "morvellan.XXXXXXXX" in a NodeDirectory. The test is the device on
// the master side: it reads what the stream wrote and writes bytes for it to read, every
// wait bounded.
#ifndef TESTKIT_FW_PTYDEVICE_H
#define TESTKIT_FW_PTYDEVICE_H

#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ProcessProbes.h"
#include "RawPty.h"
#include "TempDir.h"
#include "aStream.h"

namespace testkit::fw {

class PtyDevice {
public:
    // A raw pty; the kit keeps the slave open too, so the pty outlives the stream's own
    // descriptor and its settings can be read from this side.
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    int master() const { return m_pty.master; }
    int slave() const { return m_pty.slave; }
    // "/dev/pts/N"
    const std::string& slavePath() const { return m_pty.slavePath; }
    // "pts/N": the name of the slave as a serial port under /dev.
    std::string portName() const;

    // The slave's terminal settings, as any holder of the tty sees them. Throw
    // std::runtime_error when the call fails.
    termios settings() const;
    void setSettings(const termios& mode) const;

    // Writes every byte for the stream to read; false when the pty did not take them all
    // within the time.
    bool send(const std::string& bytes, int timeoutMs = 2000) const;
    // What the stream wrote: up to count bytes, fewer when the time runs out first.
    std::string receive(size_t count, int timeoutMs = 2000) const;
    // True when a byte from the stream arrives within the time (it is left unread).
    bool readable(int timeoutMs) const;
    // Closes the master: the slave is hung up, as a device that went away.
    void hangUp();

private:
    RawPty m_pty;
};

// A temporary directory behind the node-directory seam for the life of the object: USB node
// streams and the node listing look there instead of /dev. "/dev" is back when it goes.
class NodeDirectory {
public:
    NodeDirectory();
    ~NodeDirectory();
    NodeDirectory(const NodeDirectory&) = delete;
    NodeDirectory& operator=(const NodeDirectory&) = delete;

    const std::string& path() const { return m_dir.path(); }
    // path()/name
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // The node name of a serial number: "morvellan.%08X".
    static std::string nodeName(uint32_t serialNumber);
    // Links the node of serialNumber to target (a pty's slave path, say); returns the link.
    // Throws std::runtime_error when the link cannot be made.
    std::string link(uint32_t serialNumber, const std::string& target) const;

private:
    TempDir m_dir;
};

// Runs body in a child process without root's privileges (as "nobody" when this process is
// root, as itself otherwise), for the answers a device node gives only to unprivileged
// callers: permission denied, busy. Returns body's result (0..255), or -1 when the child
// could not be made, could not drop its privileges, failed otherwise or did not end within
// the time (it is killed then).
int runUnprivileged(const std::function<int()>& body, int timeoutMs = 5000);

// Reads count bytes from stream, calling again on aErrNotReady until the time runs out (bytes
// a pty was given reach its slave a moment later). aErrNone with the bytes in *bytes, or the
// last code.
aErr readWithin(void* ref, aStream stream, size_t count, std::string* bytes, int timeoutMs = 2000);

// What a device stream's create call answered when it was to fail: its code (aErrNone when it
// made a stream after all, which is destroyed again), whether it left the out-pointer alone
// and the open descriptors as they were.
struct Refusal {
    aErr code;
    bool outUntouched;
    bool descriptorsKept;
};

// Runs create, the create function bound to all its arguments but the out-pointer and the
// error.
Refusal refusalOf(void* ref, const std::function<bool(aStream* stream, aErr* err)>& create);

// Expects r to be a refusal with code that left the out-pointer and the descriptors alone.
void expectRefused(const Refusal& r, aErr code);

// The operations of stream (a device stream over device) each answer aErrParam for a context
// of another kind (otherCheck, that kind's check word, up front and zeroes after), and get and
// put for no byte; none of them sends anything to the device.
void expectForeignContextRefused(aStream stream, uint32_t otherCheck, const PtyDevice& device);

// The device sends bytes; stream must deliver them, the same and no fewer, within the usual
// time (see readWithin).
void expectFromDevice(void* ref, aStream stream, const PtyDevice& device, const std::string& bytes);

}  // namespace testkit::fw

#endif
