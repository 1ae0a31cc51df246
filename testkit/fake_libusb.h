// A link-time stand-in for libusb: every test binary defines the libusb functions the
// link library calls itself (compiled against the real <libusb-1.0/libusb.h>), so no
// test ever needs a USB bus. It holds a table of devices that tests plug and unplug at
// any time, scripts what each endpoint's transfers answer, and can put a FakeUsbPipe
// (an emulated device) behind the bulk endpoints. Thread-safe: pump threads call it.
#ifndef TESTKIT_FAKE_LIBUSB_H
#define TESTKIT_FAKE_LIBUSB_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>

#include "FakeUsbPipe.h"

namespace testkit::fakeusb {

struct Endpoint {
    uint8_t address = 0;                            // bit 7 set = IN
    uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK; // bmAttributes
    uint16_t maxPacketSize = 512;
};

struct AltSetting {
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x88;
    uint8_t interfaceProtocol = 0x10;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    uint8_t number = 0;
    std::vector<AltSetting> altSettings;
};

// One device as the table holds it. Configuration index 0 is `interfaces`.
struct Device {
    uint16_t vendorId = 0x2D5A;
    uint16_t productId = 0x0001;
    uint8_t busNumber = 1;
    uint8_t address = 1;
    std::string serial;                  // string descriptor 3; empty = none (index 0)
    std::vector<Interface> interfaces;
    int descriptorResult = LIBUSB_SUCCESS; // libusb_get_device_descriptor
    int configResult = LIBUSB_SUCCESS;     // libusb_get_config_descriptor
    int openResult = LIBUSB_SUCCESS;       // libusb_open
    int serialResult = LIBUSB_SUCCESS;     // libusb_get_string_descriptor_ascii
    int claimResult = LIBUSB_SUCCESS;      // libusb_claim_interface
};

// The maker's device with serial number `serial` ("%08X"): interface 0 of the vendor
// class with bulk IN 0x81 and bulk OUT 0x01.
Device morvellanDevice(uint32_t serial);

// What one transfer on an endpoint answers. An IN transfer delivers `in` (cut to the
// length asked for); an OUT transfer takes `out` bytes (-1: all when the result is
// success, none otherwise).
struct Step {
    int result = LIBUSB_SUCCESS;
    std::vector<uint8_t> in;
    int out = -1;

    static Step bytes(const std::string& data);                    // IN: success with data
    static Step accept();                                          // OUT: success, all taken
    static Step zeroLength();                                      // success, nothing moved
    static Step timeout(const std::string& partialIn = "", int partialOut = 0);
    static Step stall();                                           // LIBUSB_ERROR_PIPE
    static Step noDevice();                                        // LIBUSB_ERROR_NO_DEVICE
    static Step error(int result);
};

// One bulk transfer as the fake saw it.
struct Transfer {
    uint8_t endpoint = 0;
    int requested = 0;         // length asked for
    unsigned timeoutMs = 0;
    int result = 0;
    std::vector<uint8_t> data; // OUT: the bytes taken; IN: the bytes delivered
};

// Empties the table, the scripts, the logs and the settings (init result, idle wait).
// Handles and devices the library still holds stay valid, as unplugged ones.
void reset();

// Adds a device to the table (hot plug); returns its id.
int plug(const Device& device);
// Removes it (hot unplug): it leaves the device list, and transfers, claims and
// clear-halts on handles still open to it answer LIBUSB_ERROR_NO_DEVICE; transfers
// waiting on it end at once.
void unplug(int id);

// Puts pipe behind the device's bulk endpoints: OUT bytes go to it and IN transfers
// read from it, whenever the endpoint's script is empty. Null removes it.
void attachPipe(int id, std::shared_ptr<FakeUsbPipe> pipe);

// Appends steps to an endpoint's script; each transfer takes the next step. With the
// script empty and no pipe, OUT takes everything and IN waits the idle wait (at most
// the transfer's time-out) and times out without bytes.
void script(int id, uint8_t endpoint, const std::vector<Step>& steps);
// Results of the next libusb_clear_halt calls on an endpoint (then success).
void scriptClearHalt(int id, uint8_t endpoint, const std::vector<int>& results);
// How long an unscripted IN transfer waits before it times out (default 5 ms).
void setIdleWaitMs(unsigned ms);

// libusb_init's result from now on (LIBUSB_SUCCESS by default).
void setInitResult(int result);

// Every bulk transfer made on the device's handles, in order.
std::vector<Transfer> transfers(int id);
int clearHaltCalls(int id, uint8_t endpoint);
// Interfaces claimed and released on the device, in order.
std::vector<int> claims(int id);
std::vector<int> releases(int id);

int initCalls();
int exitCalls();
// Live objects the library got and must give back.
int openHandles();
int liveContexts();
int liveDevices();     // devices of device lists and handles not yet unreferenced
int liveConfigs();     // configuration descriptors not yet freed
int defaultContextUses(); // calls made with libusb's default (null) context

} // namespace testkit::fakeusb

#endif
