// A link-time stand-in for hidapi: every test binary defines the hidapi functions the
// updater calls (compiled against the real <hidapi.h>), so no test needs a HID device.
// It holds a table of devices by vendor and product ID that tests plug and unplug at
// any time, counts library starts, opens and closes, scripts what reads and writes
// answer, and can put a Peer (a boot-ROM model, or a test's own) behind the reports.
// Thread-safe.
#ifndef TESTKIT_FAKE_HIDAPI_H
#define TESTKIT_FAKE_HIDAPI_H

#include <hidapi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testkit::fakehid {

// What sits behind a fake device's reports. Called without the fake's lock held, from
// whichever thread calls hidapi: implementations are thread-safe.
class Peer {
public:
    virtual ~Peer() = default;
    // The host wrote a report (byte 0 its ID); returns what hid_write answers.
    virtual int hostWrote(const uint8_t* data, size_t length) = 0;
    // The host reads an input report: copy at most length bytes, waiting at most
    // timeoutMs (0: not at all) for one; returns the count, 0 on time-out, -1 on error.
    virtual int hostRead(uint8_t* data, size_t length, int timeoutMs) = 0;
};

struct Device {
    uint16_t vendorId = 0x1FC9;
    uint16_t productId = 0x0130;
    std::wstring serial;   // matched when hid_open is given a serial string
    bool openable = true;  // false: hid_open skips it (busy, no permission)
};

// What one read or write answers. A read delivers `bytes` (cut to the length asked
// for) and returns their count; a write returns `result`.
struct Step {
    int result = 0;
    std::vector<uint8_t> bytes;
    bool wholeLength = false; // write: answer the length written, whatever it is

    static Step report(const std::vector<uint8_t>& bytes); // read: delivers a report
    static Step timeout();                                 // read: 0 after the read's wait
    static Step error();                                   // read or write: -1
    static Step accept();                                  // write: the whole length
    static Step written(int count);                        // write: that count
};

// One hid_write as the fake saw it.
struct Write {
    std::vector<uint8_t> data;
    int result = 0;
};

// One hid_read_timeout as the fake saw it.
struct Read {
    size_t length = 0;
    int timeoutMs = 0;
    int result = 0;
};

// Empties the table, the scripts, the logs, the counts and the settings. Handles still
// open stay valid, as handles to unplugged devices.
void reset();

// Adds a device (hot plug); returns its id.
int plug(const Device& device);
// Removes it: hid_open no longer finds it, and reads and writes on handles still open
// to it answer -1.
void unplug(int id);

// Puts peer behind the device's reports, used whenever the read or write script is
// empty. Null removes it. With neither, writes take everything and reads wait the idle
// wait (at most their time-out) and answer 0.
void attachPeer(int id, std::shared_ptr<Peer> peer);
void scriptReads(int id, const std::vector<Step>& steps);
void scriptWrites(int id, const std::vector<Step>& steps);
// How long an unanswered read waits before it answers 0 (default 5 ms).
void setIdleWaitMs(unsigned ms);
// hid_init's result from now on (0 by default).
void setInitResult(int result);

std::vector<Write> writes(int id);
std::vector<Read> reads(int id);

int initCalls();
int exitCalls();
int openCalls();
int closeCalls();
// Handles hid_open gave out and hid_close has not taken back.
int openHandles();
// Calls made with a handle that is not open (closed already, or never given out).
int badHandleCalls();

} // namespace testkit::fakehid

#endif
