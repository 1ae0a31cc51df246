#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aError.h"

// Byte access to one device over USB, found by its serial number. Two back ends: the
// maker's kernel driver node when it is installed, otherwise libusb bulk transfers on
// the device's vendor interface.

struct libusb_context;
struct libusb_device_handle;

// Back ends (mvlusb_device::mode).
constexpr int32_t mvlusb_MODE_KERNEL = 0;
constexpr int32_t mvlusb_MODE_LIBUSB = 1;

// Device states (mvlusb_device::state).
constexpr int32_t mvlusb_STATE_CREATED = 1;
constexpr int32_t mvlusb_STATE_CLOSED = 2;
constexpr int32_t mvlusb_STATE_OPENING = 3;
constexpr int32_t mvlusb_STATE_READY = 4;  // interface claimed
constexpr int32_t mvlusb_STATE_FAILED = 5; // too many consecutive transfer errors

// Consecutive transfer errors tolerated before the device is declared failed.
constexpr uint8_t mvlusb_TOLERATED_ERRORS = 4;

// Bytes one IN transfer asks for: a whole number of bulk packets at any USB speed, so
// the device never overruns the buffer with the last packet of a transfer.
constexpr size_t mvlusb_READ_BUFFER_SIZE = 1024;
// Bytes one OUT transfer carries at most (a packet is at most 30, so one chunk).
constexpr size_t mvlusb_WRITE_CHUNK = 50;
// Attempts one write may make before it gives up.
constexpr int mvlusb_WRITE_ATTEMPTS = 100;
constexpr unsigned mvlusb_WRITE_TIMEOUT_MS = 50;
// The IN transfer's time-out, which is also the inbound pump's pace on a silent device;
// the kernel node's read waits as long.
constexpr unsigned mvlusb_READ_TIMEOUT_MS = 1000;
// Write calls the kernel-node write makes at most.
constexpr int mvlusb_KERNEL_WRITE_CALLS = 1000;
// The serial text as the device reports it is read into this many bytes at most.
constexpr size_t mvlusb_SERIAL_TEXT_MAX = 50;

// The device match of the libusb back end: the maker's vendor interface.
constexpr uint16_t mvlusb_PRODUCT_LIMIT = 0x8000; // product IDs below this
constexpr uint8_t mvlusb_INTERFACE_CLASS = 0xFF;
constexpr uint8_t mvlusb_INTERFACE_SUBCLASS = 0x88;
constexpr uint8_t mvlusb_INTERFACE_PROTOCOL = 0x10;

// One USB device. Zero-filled at creation. One link uses it: reads come only from its
// inbound pump and writes only from its outbound pump; state and the error counter are
// shared by both and are therefore atomic.
struct mvlusb_device {
    int32_t mode;
    char serialText[mvlusb_SERIAL_TEXT_MAX + 1]; // as passed to open
    int32_t descriptor;                          // kernel node; 0 = none
    libusb_device_handle* handle;                // null = none
    std::atomic<int32_t> state;
    uint8_t interfaceNumber;
    uint8_t endpointOut;
    uint8_t endpointIn;
    uint8_t readBuffer[mvlusb_READ_BUFFER_SIZE];
    uint32_t available; // bytes in readBuffer not yet delivered, from readPosition on
    uint32_t readPosition;
    std::atomic<uint8_t> errorCount; // consecutive transfer errors; stops at 255
};

// The process-wide libusb context, shared with USB discovery; null before it is
// initialised and whenever libusb is unavailable.
libusb_context* Morvellan_libusb_context();

// Creates the process-wide context. Only the first call in the process tries; later
// calls report what it found. aErrNone when the context exists, aErrInitialization
// when libusb could not be initialised (USB is then unavailable for good).
aErr Morvellan_libusb_init();

// Ends the process-wide context and sets it to null. USB stays unavailable afterwards.
void Morvellan_libusb_exit();

// True when the kernel node of the device with this serial number exists.
bool mvlusb_is_kernel_driver_installed(uint32_t serial);

// A new device record in state 1 for mode 0 (kernel node) or 1 (libusb); for mode 1
// the process-wide context is created first when it does not exist yet. Null when
// memory is exhausted.
mvlusb_device* mvlusb_create_usb(int32_t mode);

// Opens the device whose serial number text is serialText ("%08X" of the number).
// Kernel node: aErrNone, aErrBusy, aErrIO, aErrResource (a node already open).
// libusb: aErrNone (state 4), aErrResource (not created or closed), aErrNotFound (no
// such device, or USB unavailable), aErrConfiguration (no vendor interface with both
// bulk endpoints), aErrBusy, aErrPermission or aErrUnknown (claim failed); after a
// failure in the last two groups the device is closed (state 2).
// aErrParam for a null argument or a text longer than 50 characters or holding '/'.
aErr mvlusb_open_morvellan_device(mvlusb_device* device, const char* serialText);

// Writes n bytes. libusb: in chunks of at most 50 bytes; aErrNotReady (state 1 or 3, or
// the device gone while errors are still tolerated), aErrConnection (state 2), aErrWrite
// (attempts exhausted), aErrIO (failed device).
// Kernel node: as mvlusb_write_to_kernel_device. aErrMode for other modes.
aErr mvlusb_write_to_device(mvlusb_device* device, const char* data, size_t n);

// The kernel-node write: aErrMode unless the device is a kernel node that is open;
// aErrIO when a write fails or bytes are left after 1000 write calls.
aErr mvlusb_write_to_kernel_device(mvlusb_device* device, const char* data, size_t n);

// Reads one byte into *byte. aErrNone only when a byte was delivered; aErrNotReady
// when none came this time (silence, a stall, a tolerated error); aErrConnection
// (closed); aErrIO (failed device or node). aErrMode for other modes and for a kernel
// node that is not open.
aErr mvlusb_get_from_device(mvlusb_device* device, char* byte);
// The same, waiting at most ms (capped at mvlusb_READ_TIMEOUT_MS). 0 still takes what the
// device has ready; over libusb that is a transfer of 1 ms, its shortest.
aErr mvlusb_get_from_device_within(mvlusb_device* device, char* byte, int ms);

// Closes the device (state 2). libusb: aErrMode without a handle. Kernel node:
// aErrCancel when closing the node fails (it is forgotten all the same).
aErr mvlusb_close_morvellan_device(mvlusb_device* device);

// Closes a libusb handle still held, frees the record and nulls *device. aErrParam for
// a null record.
aErr mvlusb_destroy(mvlusb_device** device);

// Test seam: the directory holding the kernel nodes ("/dev"). Null restores "/dev".
// Set it before any device is opened.
void mvlusb_SetDeviceDirectoryForTesting(const char* directory);
