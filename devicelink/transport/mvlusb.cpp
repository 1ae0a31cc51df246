#include "mvlusb.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#include "aDebug.h"
#include "aDefs.h"

namespace {

std::once_flag g_initOnce;
std::atomic<libusb_context*> g_context{nullptr};

std::mutex g_directoryMutex;
std::string g_deviceDirectory = "/dev";

std::string deviceDirectory()
{
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    return g_deviceDirectory;
}

std::string kernelNodePath(const char* serialText)
{
    return deviceDirectory() + "/morvellan." + serialText;
}

bool validSerialText(const char* text)
{
    return text != nullptr && strnlen(text, mvlusb_SERIAL_TEXT_MAX + 1) <= mvlusb_SERIAL_TEXT_MAX &&
           std::strchr(text, '/') == nullptr;
}

void resetErrors(mvlusb_device* device)
{
    device->errorCount.store(0);
}

// One more consecutive transfer error. The first four are tolerated (the call answers
// `tolerated`); the fifth fails the device. The count stops at its maximum, so a failed
// device never wraps back into the tolerated range.
aErr countError(mvlusb_device* device, aErr tolerated)
{
    uint8_t before = device->errorCount.load();
    while (before < UINT8_MAX && !device->errorCount.compare_exchange_weak(before, uint8_t(before + 1))) {
    }
    if (before < mvlusb_TOLERATED_ERRORS) {
        return tolerated;
    }
    device->state.store(mvlusb_STATE_FAILED);
    return aErrIO;
}

void forgetHandle(mvlusb_device* device)
{
    if (device->handle != nullptr) {
        libusb_close(device->handle);
        device->handle = nullptr;
    }
    device->state.store(mvlusb_STATE_CLOSED);
    device->interfaceNumber = 0;
    device->endpointIn = 0;
    device->endpointOut = 0;
}

// Frees a device list on every way out of the open.
struct DeviceList {
    libusb_device** list = nullptr;
    ~DeviceList()
    {
        if (list != nullptr) {
            libusb_free_device_list(list, 1);
        }
    }
};

// The vendor interface of configuration 0: the first alternate setting of class
// 0xFF/0x88/0x10 that has both a bulk IN and a bulk OUT endpoint.
bool findVendorInterface(libusb_device* dev, uint8_t* interfaceNumber, uint8_t* in, uint8_t* out)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS || config == nullptr) {
        return false;
    }
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            if (alt.bInterfaceClass != mvlusb_INTERFACE_CLASS || alt.bInterfaceSubClass != mvlusb_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != mvlusb_INTERFACE_PROTOCOL) {
                continue;
            }
            uint8_t inAddress = 0;
            uint8_t outAddress = 0;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bmAttributes & 0x02) == 0) {
                    continue;
                }
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    if (inAddress == 0) {
                        inAddress = ep.bEndpointAddress;
                    }
                } else if (outAddress == 0) {
                    outAddress = ep.bEndpointAddress;
                }
            }
            if (inAddress != 0 && outAddress != 0) {
                *interfaceNumber = alt.bInterfaceNumber;
                *in = inAddress;
                *out = outAddress;
                found = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

aErr openKernelNode(mvlusb_device* device, const char* serialText)
{
    if (device->descriptor != 0) {
        return aErrResource; // already open: opening again would lose the first node
    }
    // Non-blocking, so a read waits only as long as we let it (see readKernelNode).
    int fd = open(kernelNodePath(serialText).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY ? aErrBusy : aErrIO;
    }
    if (fd == 0) {
        // 0 means "no node" in the record; move off it when standard input was closed.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        if (moved < 0) {
            return aErrIO;
        }
        fd = moved;
    }
    std::snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
    device->descriptor = fd;
    return aErrNone;
}

aErr openLibusbDevice(mvlusb_device* device, const char* serialText)
{
    const int32_t state = device->state.load();
    if (state != mvlusb_STATE_CREATED && state != mvlusb_STATE_CLOSED) {
        return aErrResource;
    }
    if (Morvellan_libusb_context() == nullptr) {
        Morvellan_libusb_init();
    }
    libusb_context* context = Morvellan_libusb_context();
    if (context == nullptr) {
        // Never fall back on libusb's default context: USB is simply not there.
        aDEBUG_PRINTF(aDEBUG_USB, "libusb unavailable: no context\n");
        return aErrNotFound;
    }

    DeviceList devices;
    const ssize_t count = libusb_get_device_list(context, &devices.list);
    if (count <= 0 || devices.list == nullptr) {
        return aErrNotFound;
    }

    libusb_device* found = nullptr;
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        libusb_device* dev = devices.list[i];
        libusb_device_descriptor descriptor{};
        if (dev == nullptr || libusb_get_device_descriptor(dev, &descriptor) != LIBUSB_SUCCESS) {
            continue;
        }
        if (descriptor.idVendor != aMORVELLAN_USB_VENDOR_ID || descriptor.idProduct >= mvlusb_PRODUCT_LIMIT) {
            continue;
        }
        libusb_device_handle* candidate = nullptr;
        if (libusb_open(dev, &candidate) != LIBUSB_SUCCESS || candidate == nullptr) {
            continue;
        }
        unsigned char text[mvlusb_SERIAL_TEXT_MAX + 1] = {};
        const int length =
            libusb_get_string_descriptor_ascii(candidate, descriptor.iSerialNumber, text, sizeof text);
        if (length > 0) {
            text[length < int(mvlusb_SERIAL_TEXT_MAX) ? length : int(mvlusb_SERIAL_TEXT_MAX)] = '\0';
            if (std::strcmp(reinterpret_cast<const char*>(text), serialText) == 0) {
                found = dev;
                handle = candidate;
                break;
            }
        }
        libusb_close(candidate);
    }
    if (found == nullptr) {
        return aErrNotFound;
    }

    std::snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
    device->handle = handle;
    device->state.store(mvlusb_STATE_OPENING);

    libusb_device_descriptor descriptor{};
    uint8_t interfaceNumber = 0;
    uint8_t in = 0;
    uint8_t out = 0;
    if (libusb_get_device_descriptor(found, &descriptor) != LIBUSB_SUCCESS ||
        !findVendorInterface(found, &interfaceNumber, &in, &out)) {
        forgetHandle(device);
        return aErrConfiguration;
    }
    device->interfaceNumber = interfaceNumber;
    device->endpointIn = in;
    device->endpointOut = out;

    const int claimed = libusb_claim_interface(handle, interfaceNumber);
    if (claimed != LIBUSB_SUCCESS) {
        forgetHandle(device);
        switch (claimed) {
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_NO_DEVICE:
            return aErrBusy;
        case LIBUSB_ERROR_ACCESS:
            return aErrPermission;
        default:
            return aErrUnknown;
        }
    }
    // Nothing read before this open belongs to this session.
    device->available = 0;
    device->readPosition = 0;
    resetErrors(device);
    device->state.store(mvlusb_STATE_READY);
    return aErrNone;
}

// Waits until the node can take more bytes, at most as long as a read waits.
bool waitKernelNodeWritable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, int(mvlusb_READ_TIMEOUT_MS)) > 0;
}

aErr readKernelNode(mvlusb_device* device, char* byte, int waitMs)
{
    if (device->descriptor == 0) {
        return aErrMode;
    }
    // A silent node must not hold the inbound pump (and so a link's stop) for longer
    // than a libusb read would.
    pollfd p{device->descriptor, POLLIN, 0};
    const int ready = poll(&p, 1, waitMs);
    if (ready == 0) {
        return aErrNotReady;
    }
    if (ready < 0) {
        return errno == EINTR ? aErrNotReady : aErrIO;
    }
    char c = 0;
    const ssize_t got = read(device->descriptor, &c, 1);
    if (got == 1) {
        *byte = c;
        return aErrNone;
    }
    if (got == 0) {
        // A driver may end a read without a byte on its own time-out; but an end of
        // file on a hung-up node is the device gone, and would otherwise come back at
        // once on every call.
        return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? aErrIO : aErrNotReady;
    }
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case EFAULT:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// What a transfer says it carried. The count comes from outside: never trust it beyond
// what the transfer was asked to move.
size_t carried(int transferred, size_t asked)
{
    if (transferred <= 0) {
        return 0;
    }
    return size_t(transferred) < asked ? size_t(transferred) : asked;
}

// What a read or write (direction names it in the debug line) answers without touching
// the bus when the device is not ready for a transfer; aErrNone when it is.
aErr transferRefusal(mvlusb_device* device, const char* direction)
{
    const int32_t state = device->state.load();
    switch (state) {
    case mvlusb_STATE_CREATED:
    case mvlusb_STATE_OPENING:
        resetErrors(device);
        return aErrNotReady;
    case mvlusb_STATE_CLOSED:
        resetErrors(device);
        return aErrConnection;
    case mvlusb_STATE_READY:
        return aErrNone;
    case mvlusb_STATE_FAILED:
        aDEBUG_PRINTF(aDEBUG_USB, "libusb %s error dev state: %d\n", direction, state);
        countError(device, aErrIO);
        return aErrIO;
    default:
        aDEBUG_PRINTF(aDEBUG_USB, "libusb %s error dev state: %d\n", direction, state);
        return countError(device, aErrNotReady);
    }
}

// waitMs bounds the transfer. libusb knows no transfer that only takes what is ready (a
// time-out of 0 waits for ever), so 0 makes the shortest one it has: what the device holds
// ready comes at once, and a silent device costs a millisecond.
aErr readLibusb(mvlusb_device* device, char* byte, unsigned waitMs)
{
    if (device->readPosition < device->available) {
        *byte = char(device->readBuffer[device->readPosition++]);
        resetErrors(device);
        return aErrNone;
    }
    if (const aErr refused = transferRefusal(device, "READ"); refused != aErrNone) {
        return refused;
    }
    waitMs = std::max(waitMs, 1u);

    int transferred = 0;
    const int result = libusb_bulk_transfer(device->handle, device->endpointIn, device->readBuffer,
                                            int(sizeof device->readBuffer), &transferred, waitMs);
    const size_t got = carried(transferred, sizeof device->readBuffer);
    switch (result) {
    case LIBUSB_SUCCESS:
    case LIBUSB_ERROR_TIMEOUT:
        break;
    case LIBUSB_ERROR_PIPE:
        libusb_clear_halt(device->handle, device->endpointIn);
        break;
    default:
        aDEBUG_PRINTF(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", result);
        return countError(device, aErrNotReady);
    }
    resetErrors(device);
    if (got == 0) {
        return aErrNotReady;
    }
    device->available = uint32_t(got);
    device->readPosition = 1;
    *byte = char(device->readBuffer[0]);
    return aErrNone;
}

aErr writeLibusb(mvlusb_device* device, const char* data, size_t n)
{
    if (const aErr refused = transferRefusal(device, "WRITE"); refused != aErrNone) {
        return refused;
    }

    size_t offset = 0;
    aErr outcome = aErrNone;
    int attempts = 0;
    while (offset < n) {
        if (attempts == mvlusb_WRITE_ATTEMPTS) {
            resetErrors(device);
            return aErrWrite;
        }
        ++attempts;
        unsigned char chunk[mvlusb_WRITE_CHUNK];
        size_t chunkLength = n - offset < sizeof chunk ? n - offset : sizeof chunk;
        std::memcpy(chunk, data + offset, chunkLength);

        // Every transfer moves the write on by what it actually carried, so a partial
        // transfer is never sent twice.
        int transferred = 0;
        int result = libusb_bulk_transfer(device->handle, device->endpointOut, chunk, int(chunkLength),
                                          &transferred, mvlusb_WRITE_TIMEOUT_MS);
        const size_t sent = carried(transferred, chunkLength);
        offset += sent;
        outcome = aErrNone;
        if (result == LIBUSB_SUCCESS) {
            continue;
        }
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            // The device is gone: more attempts cannot help, and the pumps should learn
            // it through the error count rather than a reset one.
            aDEBUG_PRINTF(aDEBUG_USB, "libusb WRITE error bulk transfer: %d\n", result);
            return countError(device, aErrNotReady);
        }
        if (result == LIBUSB_ERROR_PIPE) {
            const int cleared = libusb_clear_halt(device->handle, device->endpointOut);
            if (cleared != LIBUSB_SUCCESS) {
                aDEBUG_PRINTF(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
                outcome = aErrIO;
            }
            continue;
        }
        const size_t left = chunkLength - sent;
        if (left == 0) {
            continue;
        }
        transferred = 0;
        result = libusb_bulk_transfer(device->handle, device->endpointOut, chunk + sent, int(left), &transferred,
                                      mvlusb_WRITE_TIMEOUT_MS);
        offset += carried(transferred, left);
        if (result == LIBUSB_ERROR_NO_DEVICE) {
            aDEBUG_PRINTF(aDEBUG_USB, "libusb WRITE error bulk transfer: %d\n", result);
            return countError(device, aErrNotReady);
        }
        if (result != LIBUSB_SUCCESS) {
            aDEBUG_PRINTF(aDEBUG_USB, "libusb WRITE error bulk transfer: %d\n", result);
            outcome = aErrIO;
        }
    }
    if (outcome == aErrIO) {
        return countError(device, aErrNone);
    }
    resetErrors(device);
    return aErrNone;
}

} // namespace

libusb_context* Morvellan_libusb_context()
{
    return g_context.load();
}

aErr Morvellan_libusb_init()
{
    std::call_once(g_initOnce, [] {
        libusb_context* context = nullptr;
        const int result = libusb_init(&context);
        if (result == LIBUSB_SUCCESS && context != nullptr) {
            g_context.store(context);
        } else {
            aDEBUG_PRINTF(aDEBUG_USB, "libusb unavailable: init error %d\n", result);
        }
    });
    return g_context.load() != nullptr ? aErrNone : aErrInitialization;
}

void Morvellan_libusb_exit()
{
    libusb_context* context = g_context.exchange(nullptr);
    if (context != nullptr) {
        libusb_exit(context);
    }
}

void mvlusb_SetDeviceDirectoryForTesting(const char* directory)
{
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    g_deviceDirectory = directory != nullptr ? directory : "/dev";
}

bool mvlusb_is_kernel_driver_installed(uint32_t serial)
{
    char name[32];
    std::snprintf(name, sizeof name, "/morvellan.%08X", unsigned(serial));
    struct stat info;
    return stat((deviceDirectory() + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

mvlusb_device* mvlusb_create_usb(int32_t mode)
{
    mvlusb_device* device = new (std::nothrow) mvlusb_device{};
    if (device == nullptr) {
        return nullptr;
    }
    device->mode = mode;
    device->state.store(mvlusb_STATE_CREATED);
    device->readPosition = 0;
    if (mode == mvlusb_MODE_LIBUSB && Morvellan_libusb_context() == nullptr) {
        Morvellan_libusb_init(); // when it fails, the open reports the device as not found
    }
    return device;
}

aErr mvlusb_open_morvellan_device(mvlusb_device* device, const char* serialText)
{
    if (device == nullptr || !validSerialText(serialText)) {
        return aErrParam;
    }
    switch (device->mode) {
    case mvlusb_MODE_KERNEL:
        return openKernelNode(device, serialText);
    case mvlusb_MODE_LIBUSB:
        return openLibusbDevice(device, serialText);
    default:
        return aErrMode;
    }
}

aErr mvlusb_write_to_kernel_device(mvlusb_device* device, const char* data, size_t n)
{
    if (device == nullptr) {
        return aErrParam;
    }
    if (device->mode != mvlusb_MODE_KERNEL || device->descriptor == 0) {
        return aErrMode;
    }
    if (n == 0) {
        return aErrNone;
    }
    if (data == nullptr) {
        return aErrParam;
    }
    size_t done = 0;
    for (int calls = 0; calls < mvlusb_KERNEL_WRITE_CALLS && done < n; ++calls) {
        const ssize_t wrote = write(device->descriptor, data + done, n - done);
        if (wrote > 0) {
            done += size_t(wrote) < n - done ? size_t(wrote) : n - done;
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The node is opened non-blocking: wait for room, within bounds.
            if (errno != EINTR && !waitKernelNodeWritable(device->descriptor)) {
                return aErrIO;
            }
            continue;
        }
        if (wrote < 0) {
            return aErrIO;
        }
    }
    return done == n ? aErrNone : aErrIO;
}

aErr mvlusb_write_to_device(mvlusb_device* device, const char* data, size_t n)
{
    if (device == nullptr) {
        return aErrParam;
    }
    switch (device->mode) {
    case mvlusb_MODE_KERNEL:
        return mvlusb_write_to_kernel_device(device, data, n);
    case mvlusb_MODE_LIBUSB:
        if (n != 0 && data == nullptr) {
            return aErrParam;
        }
        return writeLibusb(device, data, n);
    default:
        return aErrMode;
    }
}

aErr mvlusb_get_from_device(mvlusb_device* device, char* byte)
{
    return mvlusb_get_from_device_within(device, byte, int(mvlusb_READ_TIMEOUT_MS));
}

aErr mvlusb_get_from_device_within(mvlusb_device* device, char* byte, int ms)
{
    if (device == nullptr || byte == nullptr || ms < 0) {
        return aErrParam;
    }
    const int wait = std::min(ms, int(mvlusb_READ_TIMEOUT_MS));
    switch (device->mode) {
    case mvlusb_MODE_KERNEL:
        return readKernelNode(device, byte, wait);
    case mvlusb_MODE_LIBUSB:
        return readLibusb(device, byte, unsigned(wait));
    default:
        return aErrMode;
    }
}

aErr mvlusb_close_morvellan_device(mvlusb_device* device)
{
    if (device == nullptr) {
        return aErrParam;
    }
    switch (device->mode) {
    case mvlusb_MODE_LIBUSB:
        if (device->handle == nullptr) {
            return aErrMode;
        }
        libusb_release_interface(device->handle, device->interfaceNumber);
        forgetHandle(device);
        return aErrNone;
    case mvlusb_MODE_KERNEL: {
        aErr err = aErrNone;
        if (device->descriptor != 0) {
            // The descriptor is gone after close() even when it reports an error.
            if (close(device->descriptor) != 0) {
                err = aErrCancel;
            }
            device->descriptor = 0;
        }
        device->state.store(mvlusb_STATE_CLOSED);
        return err;
    }
    default:
        return aErrMode;
    }
}

aErr mvlusb_destroy(mvlusb_device** device)
{
    if (device == nullptr || *device == nullptr) {
        return aErrParam;
    }
    mvlusb_device* record = *device;
    if (record->handle != nullptr) {
        libusb_close(record->handle);
        record->handle = nullptr;
    }
    if (record->mode == mvlusb_MODE_KERNEL && record->descriptor != 0) {
        close(record->descriptor);
        record->descriptor = 0;
    }
    delete record;
    *device = nullptr;
    return aErrNone;
}
