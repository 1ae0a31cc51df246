/*
 * Presents one USB device, found by its serial number, as an aStream of bytes. aStream_CreateUSB
 * allocates a context tagged with aSTREAMUSB_CHECK. It picks the kernel-node back end when a node
 * exists for the serial and libusb otherwise, opens the device by the serial's text, and hands the
 * callbacks below with the context to aStream_Create. Each callback first passes the context
 * through usbContext and answers aErrParam when the tag does not match; usbDelete then closes and
 * destroys the device before freeing the context.
 */
#include "aStreamUSB.h"

#include <cstdio>
#include <new>

namespace {

aStreamUSBContext* usbContext(void* context)
{
    auto* usb = static_cast<aStreamUSBContext*>(context);
    // A null context or one whose tag is not aSTREAMUSB_CHECK yields null, which every callback
    // turns into aErrParam.
    return usb != nullptr && usb->check == aSTREAMUSB_CHECK ? usb : nullptr;
}

aErr usbGet(char* byte, void* context)
{
    aStreamUSBContext* usb = usbContext(context);
    return usb != nullptr ? mvlusb_get_from_device(usb->device, byte) : aErrParam;
}

aErr usbGetWithin(char* byte, int ms, void* context)
{
    aStreamUSBContext* usb = usbContext(context);
    return usb != nullptr ? mvlusb_get_from_device_within(usb->device, byte, ms) : aErrParam;
}

aErr usbPut(const char* byte, void* context)
{
    aStreamUSBContext* usb = usbContext(context);
    return usb != nullptr ? mvlusb_write_to_device(usb->device, byte, 1) : aErrParam;
}

aErr usbWrite(const char* data, size_t length, void* context)
{
    aStreamUSBContext* usb = usbContext(context);
    return usb != nullptr ? mvlusb_write_to_device(usb->device, data, length) : aErrParam;
}

// Frees everything even when the close fails: the stream is gone either way, and
// keeping the record would only leak it. The close's error is still reported.
aErr usbDelete(void* context)
{
    aStreamUSBContext* usb = usbContext(context);
    if (usb == nullptr) {
        return aErrParam;
    }
    const aErr err = mvlusb_close_morvellan_device(usb->device);
    mvlusb_destroy(&usb->device);
    usb->check = 0;
    delete usb;
    return err;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serial, aStream* stream)
{
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    // Serial 0 is refused before anything is allocated; *stream is already null for the caller.
    if (serial == 0) {
        return aErrParam;
    }
    auto* usb = new (std::nothrow) aStreamUSBContext{serial, nullptr, aSTREAMUSB_CHECK};
    if (usb == nullptr) {
        return aErrMemory;
    }
    const int32_t mode = mvlusb_is_kernel_driver_installed(serial) ? mvlusb_MODE_KERNEL : mvlusb_MODE_LIBUSB;
    usb->device = mvlusb_create_usb(mode);
    if (usb->device == nullptr) {
        delete usb;
        return aErrResource;
    }
    char text[16];
    // mvlusb matches devices by this text, eight upper-case hex digits, e.g. serial 0x1A2B becomes
    // "00001A2B".
    std::snprintf(text, sizeof text, "%08X", unsigned(serial));
    const aErr err = mvlusb_open_morvellan_device(usb->device, text);
    if (err != aErrNone) {
        // On a failed open the device record and context are both released and the open's own
        // error is returned.
        mvlusb_destroy(&usb->device);
        delete usb;
        return err;
    }
    aStream created = aStream_Create(usbGet, usbPut, usbWrite, usbDelete, usb);
    aStream_OfferReadWithin(usbGet, usbGetWithin);
    if (created == nullptr) {
        // usbDelete closes the already opened device and frees both records, so nothing leaks when
        // the stream cannot be made.
        usbDelete(usb);
        return aErrMemory;
    }
    *stream = created;
    return aErrNone;
}
