#include "aStreamSerial.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "aIOInternal.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"

namespace {

constexpr uint32_t kSerialCheck = 0xBEEF;
constexpr size_t kPortNameSize = 128;
// The name and its NUL must fit the context's field with a byte to spare.
constexpr size_t kLongestPortName = 126;
// Bytes a device sent before we opened belong to an earlier conversation: they are
// discarded, after a pause that lets any still on the line arrive.
constexpr uint64_t kSettleMS = 200;
// A device that never stops talking must not hold the open forever.
constexpr uint64_t kLongestDrainMS = 1000;

struct SerialContext {
    int32_t baudRate;
    char portName[kPortNameSize];
    int32_t descriptor;  // -1 while closed: 0 is a descriptor like any other
    termios saved;
    termios working;
    uint32_t check;
};

SerialContext* contextOf(void* context)
{
    auto* serial = static_cast<SerialContext*>(context);
    return serial != nullptr && serial->check == kSerialCheck ? serial : nullptr;
}

bool speedOf(int32_t baudRate, speed_t* speed)
{
    static constexpr struct {
        int32_t rate;
        speed_t speed;
    } kRates[] = {
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    };
    for (const auto& entry : kRates) {
        if (entry.rate == baudRate) {
            *speed = entry.speed;
            return true;
        }
    }
    return false;
}

aErr openError(int error)
{
    switch (error) {
    case EACCES:
        return aErrPermission;
    case ENOENT:
        return aErrNotFound;
    default:
        return aErrIO;
    }
}

// Gives the port its settings back (when they were read), closes it and frees the context.
void release(SerialContext* serial, bool restore)
{
    if (serial->descriptor >= 0) {
        if (restore) {
            // A port that went away cannot take its settings back; it is closed all the same.
            (void)tcsetattr(serial->descriptor, TCSANOW, &serial->saved);
        }
        (void)close(serial->descriptor);
        serial->descriptor = -1;
    }
    serial->check = 0;
    aMemInternal_Free(serial);
}

// Reads and drops whatever the port holds until a read finds nothing (or fails).
void drain(int descriptor)
{
    const uint64_t deadline = aIOInternal_MonotonicMS() + kLongestDrainMS;
    unsigned char scratch[256];
    while (read(descriptor, scratch, sizeof scratch) > 0 && aIOInternal_MonotonicMS() < deadline) {
    }
}

// Opens the port, makes it raw at the context's rate and discards what was pending.
aErr openPort(SerialContext* serial, speed_t speed, bool* saved)
{
    char path[sizeof "/dev/" + kPortNameSize];
    std::snprintf(path, sizeof path, "/dev/%s", serial->portName);
    // Non-blocking so that a port waiting for a carrier does not hold the open.
    serial->descriptor = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (serial->descriptor < 0) {
        serial->descriptor = -1;
        return openError(errno);
    }
    const int flags = fcntl(serial->descriptor, F_GETFL);
    if (flags == -1 || fcntl(serial->descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return aErrIO;
    }
    if (tcgetattr(serial->descriptor, &serial->saved) != 0) {
        return aErrIO;
    }
    *saved = true;

    serial->working = serial->saved;
    serial->working.c_iflag = IGNBRK | IGNPAR;
    serial->working.c_oflag = 0;
    // 8N1, no hardware flow control, modem lines ignored.
    serial->working.c_cflag = CS8 | CREAD | CLOCAL;
    serial->working.c_lflag = 0;
    // A read returns at once with what is there, so get never waits.
    serial->working.c_cc[VMIN] = 0;
    serial->working.c_cc[VTIME] = 0;
    if (cfsetispeed(&serial->working, speed) != 0 || cfsetospeed(&serial->working, speed) != 0) {
        return aErrIO;
    }
    if (tcsetattr(serial->descriptor, TCSANOW, &serial->working) != 0 ||
        tcflush(serial->descriptor, TCIOFLUSH) != 0) {
        return aErrIO;
    }
    aOSInternal_MSSleep(kSettleMS);
    drain(serial->descriptor);
    return aErrNone;
}

aErr serialGet(unsigned char* byte, void* context)
{
    SerialContext* serial = contextOf(context);
    if (serial == nullptr || byte == nullptr) {
        return aErrParam;
    }
    const ssize_t got = read(serial->descriptor, byte, 1);
    if (got == 1) {
        return aErrNone;
    }
    // With no minimum count and no read time, "nothing yet" is a read of 0 bytes; a signal
    // or a port switched to non-blocking say the same in their own way.
    if (got == 0 || errno == EINTR || errno == EAGAIN) {
        return aErrNotReady;
    }
    return aErrIO;
}

aErr serialWrite(const unsigned char* data, size_t length, void* context)
{
    SerialContext* serial = contextOf(context);
    if (serial == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    if (length == 0) {
        return aErrNone;
    }
    const ssize_t put = write(serial->descriptor, data, length);
    return put >= 0 && static_cast<size_t>(put) == length ? aErrNone : aErrIO;
}

aErr serialPut(const unsigned char* byte, void* context)
{
    if (byte == nullptr) {
        return aErrParam;
    }
    return serialWrite(byte, 1, context);
}

aErr serialDelete(void* context)
{
    SerialContext* serial = contextOf(context);
    if (serial == nullptr) {
        return aErrParam;
    }
    release(serial, true);
    return aErrNone;
}

}  // namespace

bool aStream_CreateSerial(void* ref, const char* portName, int32_t baudRate, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr || portName == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    speed_t speed = B0;
    if (!speedOf(baudRate, &speed)) {
        return aIOInternal_Report(err, aErrRange);
    }
    const size_t nameLength = strnlen(portName, kLongestPortName + 1);
    if (nameLength > kLongestPortName) {
        return aIOInternal_Report(err, aErrParam);
    }

    auto* serial = static_cast<SerialContext*>(aMemInternal_Alloc(sizeof(SerialContext)));
    if (serial == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(serial, 0, sizeof *serial);
    serial->baudRate = baudRate;
    std::memcpy(serial->portName, portName, nameLength);
    serial->portName[nameLength] = '\0';
    serial->descriptor = -1;
    serial->check = kSerialCheck;

    bool saved = false;
    aErr code = openPort(serial, speed, &saved);
    if (code != aErrNone) {
        release(serial, saved);
        return aIOInternal_Report(err, code);
    }
    aStream made = nullptr;
    if (aStream_Create(ref, serialGet, serialPut, serialWrite, serialDelete, serial, &made, &code)) {
        release(serial, true);
        return aIOInternal_Report(err, code);
    }
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}

int aStreamSerialInternal_Descriptor(aStream stream)
{
    if (!aStreamInternal_IsValid(stream) || stream->get != serialGet) {
        return -1;
    }
    const SerialContext* serial = contextOf(stream->context);
    return serial != nullptr ? serial->descriptor : -1;
}
