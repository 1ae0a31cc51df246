#include "aStreamUSB.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "aIOInternal.h"
#include "aMemoryInternal.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"

namespace {

constexpr uint32_t kUSBCheck = 0xDEAD;
// A node that takes a block in pieces gets this many tries, with a short pause before each
// further piece, before the write gives up.
constexpr unsigned kMostPartialWrites = 1000;
constexpr long kPartialPauseNS = 100 * 1000;

struct USBContext {
    uint32_t serialNumber;
    int32_t descriptor;  // -1 while closed: 0 is a descriptor like any other
    uint32_t check;
};

USBContext* contextOf(void* context)
{
    auto* node = static_cast<USBContext*>(context);
    return node != nullptr && node->check == kUSBCheck ? node : nullptr;
}

void release(USBContext* node)
{
    if (node->descriptor >= 0) {
        (void)close(node->descriptor);
        node->descriptor = -1;
    }
    node->check = 0;
    aMemInternal_Free(node);
}

void pauseAfterPartialWrite()
{
    timespec rest{0, kPartialPauseNS};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

aErr usbGet(unsigned char* byte, void* context)
{
    USBContext* node = contextOf(context);
    if (node == nullptr || byte == nullptr) {
        return aErrParam;
    }
    // The node is blocking (its writes must be), but the link thread that reads it is also
    // its only writer: it looks first and reads only when something is there.
    pollfd waiting{node->descriptor, POLLIN, 0};
    const int ready = poll(&waiting, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return aErrNotReady;
    }
    if (ready < 0) {
        return aErrIO;
    }
    const ssize_t got = read(node->descriptor, byte, 1);
    if (got == 1) {
        return aErrNone;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return aErrNotReady;
    }
    // Readable yet no byte: the device went away (0) or the read failed.
    std::printf("sUSBStreamGet DEBUG error, nRead = %d\n", static_cast<int>(got));
    std::fflush(stdout);
    return aErrIO;
}

aErr usbWrite(const unsigned char* data, size_t length, void* context)
{
    USBContext* node = contextOf(context);
    if (node == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    size_t done = 0;
    unsigned partialWrites = 0;
    while (done < length) {
        const ssize_t put = write(node->descriptor, data + done, length - done);
        // A signal that cut the write short before any byte went is a piece of no bytes, not
        // a failing device.
        if (put < 0 && errno != EINTR) {
            return aErrIO;
        }
        if (put > 0) {
            done += static_cast<size_t>(put);
        }
        if (done == length) {
            break;
        }
        if (++partialWrites >= kMostPartialWrites) {
            return aErrIO;
        }
        pauseAfterPartialWrite();
    }
    return aErrNone;
}

aErr usbPut(const unsigned char* byte, void* context)
{
    USBContext* node = contextOf(context);
    if (node == nullptr || byte == nullptr) {
        return aErrParam;
    }
    return write(node->descriptor, byte, 1) == 1 ? aErrNone : aErrIO;
}

aErr usbDelete(void* context)
{
    USBContext* node = contextOf(context);
    if (node == nullptr) {
        return aErrParam;
    }
    release(node);
    return aErrNone;
}

}  // namespace

bool aStream_CreateUSB(void* ref, uint32_t serialNumber, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "%s/morvellan.%08X", aStreamInternal_NodeDirectory(),
                                      static_cast<unsigned>(serialNumber));
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        return aIOInternal_Report(err, aErrIO);
    }

    auto* node = static_cast<USBContext*>(aMemInternal_Alloc(sizeof(USBContext)));
    if (node == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    node->serialNumber = serialNumber;
    node->descriptor = -1;
    node->check = kUSBCheck;

    node->descriptor = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (node->descriptor < 0) {
        const aErr code = errno == EBUSY ? aErrBusy : aErrIO;
        node->descriptor = -1;
        release(node);
        return aIOInternal_Report(err, code);
    }
    aStream made = nullptr;
    aErr code = aErrNone;
    if (aStream_Create(ref, usbGet, usbPut, usbWrite, usbDelete, node, &made, &code)) {
        release(node);
        return aIOInternal_Report(err, code);
    }
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}

int aStreamUSBInternal_Descriptor(aStream stream)
{
    if (!aStreamInternal_IsValid(stream) || stream->get != usbGet) {
        return -1;
    }
    const USBContext* node = contextOf(stream->context);
    return node != nullptr ? node->descriptor : -1;
}
