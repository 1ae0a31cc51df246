#include "aStream.h"
#include "aTime.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

// Serial-port stream. The descriptor stays non-blocking: reads return at once when no
// byte waits (after a short wait for one), and a write that the port stops taking
// ends instead of hanging the link's writer for good.

namespace {

constexpr uint16_t sSERIAL_CHECK = 0xBEEF;
constexpr size_t sPATH_MAX = 1024;
constexpr int sINPUT_WAIT_MS = 50;
constexpr uint64_t sSETTLE_MS = 200;
constexpr uint64_t sDRAIN_MS = 500;
constexpr size_t sDRAIN_BYTES = 64 * 1024;
constexpr uint64_t sWRITE_STALL_MS = 1000;

constexpr speed_t sSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
constexpr int32_t sSPEED_COUNT = static_cast<int32_t>(sizeof sSpeeds / sizeof sSpeeds[0]);

struct aSerialContext {
    int32_t baudIndex;
    char path[sPATH_MAX + 1];
    int32_t fd;               // -1 while none is open
    termios saved;            // as found at open, put back on delete
    termios applied;
    bool haveSaved;           // saved holds the port's settings
    uint16_t check;
};

bool sValid(const aSerialContext* context)
{
    return context != nullptr && context->check == sSERIAL_CHECK;
}

aErr sOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}

// Throws away what the far end sent before we were ready, within a bound so a port
// that never stops talking cannot hold the open up.
void sDrainInput(int fd)
{
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + sDRAIN_MS;
    char scrap[256];
    size_t discarded = 0;
    while (discarded < sDRAIN_BYTES && aTime_GetMonotonicMSTicks() < deadline) {
        const ssize_t got = ::read(fd, scrap, sizeof scrap);
        if (got <= 0) {
            break;
        }
        discarded += static_cast<size_t>(got);
    }
}

aErr sSerialGet(char* byte, void* contextPointer)
{
    aSerialContext* context = static_cast<aSerialContext*>(contextPointer);
    if (!sValid(context) || context->fd < 0) {
        return aErrParam;
    }
    pollfd wait{context->fd, POLLIN, 0};
    const bool hungUp = ::poll(&wait, 1, sINPUT_WAIT_MS) > 0 && (wait.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    const ssize_t got = ::read(context->fd, byte, 1);
    if (got == 1) {
        return aErrNone;
    }
    // A port that has gone away reads as empty; report it rather than "no byte yet".
    if (hungUp) {
        return aErrIO;
    }
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return aErrNotReady;
    }
    return aErrIO;
}

aErr sSerialWrite(const char* data, size_t length, void* contextPointer)
{
    aSerialContext* context = static_cast<aSerialContext*>(contextPointer);
    if (!sValid(context) || context->fd < 0) {
        return aErrParam;
    }
    size_t sent = 0;
    uint64_t lastProgress = aTime_GetMonotonicMSTicks();
    while (sent < length) {
        const ssize_t done = ::write(context->fd, data + sent, length - sent);
        if (done > 0) {
            sent += static_cast<size_t>(done);
            lastProgress = aTime_GetMonotonicMSTicks();
            continue;
        }
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return aErrIO;
        }
        const uint64_t stalled = aTime_GetMonotonicMSTicks() - lastProgress;
        if (stalled >= sWRITE_STALL_MS) {
            return aErrIO;
        }
        pollfd wait{context->fd, POLLOUT, 0};
        ::poll(&wait, 1, static_cast<int>(sWRITE_STALL_MS - stalled));
    }
    while (::tcdrain(context->fd) != 0) {
        if (errno != EINTR) {
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr sSerialPut(const char* byte, void* context)
{
    return sSerialWrite(byte, 1, context);
}

aErr sSerialDelete(void* contextPointer)
{
    aSerialContext* context = static_cast<aSerialContext*>(contextPointer);
    if (!sValid(context)) {
        return aErrParam;
    }
    if (context->fd >= 0) {
        if (context->haveSaved) {
            ::tcsetattr(context->fd, TCSANOW, &context->saved);
        }
        ::close(context->fd);
        context->fd = -1;
    }
    context->check = 0;
    delete context;
    return aErrNone;
}

// Opens and configures the port of a context that the stream already owns.
aErr sConfigure(aSerialContext* context, int32_t parity, int32_t sevenBits, int32_t twoStopBits)
{
    const int fd = ::open(context->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return sOpenError(errno);
    }
    context->fd = fd;
    if (::tcgetattr(fd, &context->saved) != 0) {
        return aErrIO;
    }
    context->haveSaved = true;

    termios& settings = context->applied;
    settings = context->saved;
    const bool parityOn = (parity & 1) != 0;
    // A byte that fails the parity check is dropped rather than marked in the data.
    settings.c_iflag = IGNBRK | (parityOn ? (INPCK | IGNPAR) : 0);
    settings.c_oflag = 0;
    settings.c_cflag = CREAD | CLOCAL | (parityOn ? PARENB : 0) | ((parity & 2) != 0 ? PARODD : 0) |
                       (sevenBits == 1 ? CS7 : CS8) | (twoStopBits == 1 ? CSTOPB : 0);
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const speed_t speed = sSpeeds[context->baudIndex];
    if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &settings) != 0 || ::tcflush(fd, TCIOFLUSH) != 0) {
        return aErrIO;
    }
    aTime_MSSleep(sSETTLE_MS);
    sDrainInput(fd);
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSerial(const char* path, int32_t baudIndex, int32_t parity, int32_t sevenBits,
                          int32_t twoStopBits, aStream* stream)
{
    if (stream != nullptr) {
        *stream = nullptr;
    }
    if (path == nullptr || stream == nullptr || sevenBits < 0 || sevenBits > 1 || twoStopBits < 0 ||
        twoStopBits > 1) {
        return aErrResource;
    }
    if (baudIndex < 0 || baudIndex >= sSPEED_COUNT) {
        return aErrRange;
    }
    // A longer path is refused, not cut short: the shortened one names another file.
    const size_t pathLength = strnlen(path, sPATH_MAX + 1);
    if (pathLength > sPATH_MAX) {
        return aErrResource;
    }
    aSerialContext* context = new (std::nothrow) aSerialContext{};
    if (context == nullptr) {
        return aErrResource;
    }
    context->baudIndex = baudIndex;
    std::memcpy(context->path, path, pathLength);
    context->path[pathLength] = '\0';
    context->fd = -1;
    context->haveSaved = false;
    context->check = sSERIAL_CHECK;

    // The stream owns the context from here: every failure below is undone by its delete.
    aStream made = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, context);
    if (made == nullptr) {
        delete context;
        return aErrResource;
    }
    const aErr err = sConfigure(context, parity, sevenBits, twoStopBits);
    if (err != aErrNone) {
        aStream_Destroy(&made);
        return err;
    }
    *stream = made;
    return aErrNone;
}
