#include "aStream.h"
#include "aTime.h"
#include "aWatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// TCP client stream. A link reads it on its inbound pump thread and writes it on its
// outbound pump thread; either may find the connection gone and reconnect, so the
// descriptor, the connected flag and the receive buffer change only under the context's
// lock. Waiting (for input, for room to send) happens outside it.
//
// The link takes its input a byte at a time. Each get is served from a small receive
// buffer, which one recv fills with whatever has arrived, so a packet costs one wait and
// one recv rather than a wait, a peek and a recv for every byte. The buffer holds bytes
// of the current connection only: it is emptied whenever that connection is closed.

namespace {

constexpr uint16_t sSOCKET_CHECK = 0xDEAD;
constexpr int32_t sCONNECTED = 0x01;
constexpr int sCONNECT_TIMEOUT_MS = 3000;
constexpr int sINPUT_WAIT_MS = 50;
constexpr int sWRITE_ATTEMPTS = 10;
constexpr int sWRITE_RETRY_MS = 60;
constexpr int sCLOSE_SETTLE_MS = 10;
// Several of the largest packets; more would only hold bytes the link is not ready for.
constexpr size_t sRECEIVE_BUFFER = 256;

struct aSocketContext {
    uint16_t port;
    sockaddr_in address;
    int32_t socket;  // -1 while none is open
    int32_t flags;
    uint16_t check;
    std::mutex lock;
    // Received and not yet taken: received[next, end).
    size_t next;
    size_t end;
    char received[sRECEIVE_BUFFER];
    // A reply is likely soon after traffic: the reader watches for it before it sleeps.
    aReplyWatch replies;
};

bool sValid(const aSocketContext* context)
{
    return context != nullptr && context->check == sSOCKET_CHECK;
}

void sDiagnostic(const char* file, int line, const char* text, int error)
{
    std::printf("Error in File; %s on line; %d, %s: %d\n", file, line, text, error);
    std::fflush(stdout);
}

#define sDIAGNOSTIC(text, error) sDiagnostic(__FILE__, __LINE__, (text), (error))

bool sConnected(const aSocketContext* context)
{
    return (context->flags & sCONNECTED) != 0;
}

bool sWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool sLost(int error)
{
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

// Lock held.
void sDiscardReceived(aSocketContext* context)
{
    context->next = 0;
    context->end = 0;
}

// Lock held.
bool sTakeReceived(aSocketContext* context, char* byte)
{
    if (context->next == context->end) {
        return false;
    }
    *byte = context->received[context->next++];
    return true;
}

// Lock held.
void sClose(aSocketContext* context)
{
    context->flags &= ~sCONNECTED;
    // What the old connection delivered is no part of the next one.
    sDiscardReceived(context);
    if (context->socket >= 0 && ::close(context->socket) != 0) {
        sDIAGNOSTIC("close failed", errno);
    }
    context->socket = -1;
    aTime_MSSleep(sCLOSE_SETTLE_MS);
}

// Connects the non-blocking socket within the bound; 0 or the error number.
int sConnect(int fd, const sockaddr_in* address)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + sCONNECT_TIMEOUT_MS;
    for (;;) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) {
            return ETIMEDOUT;
        }
        pollfd wait{fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (ready > 0) {
            break;
        }
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// Connects and configures; also the reconnect. Lock held.
aErr sReset(aSocketContext* context)
{
    if (!sValid(context)) {
        return aErrInitialization;
    }
    if (context->socket >= 0) {
        sClose(context);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        sDIAGNOSTIC("Unhandled socket connect error", errno);
        return aErrIO;
    }
    // Non-blocking from the start, so the connect itself can be bounded.
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) {
        sDIAGNOSTIC("unable to ioctl socket for non-blocking", errno);
        ::close(fd);
        return aErrIO;
    }
    const int error = sConnect(fd, &context->address);
    if (error != 0) {
        ::close(fd);
        if (error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED) {
            return aErrConnection;
        }
        sDIAGNOSTIC("Unhandled socket connect error", error);
        return aErrIO;
    }
    context->socket = fd;
    context->flags |= sCONNECTED;

    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        const int failure = errno;
        char text[128];
        std::snprintf(text, sizeof text, "setsockopt TCP_NODELAY failed: socket = %d, level = %d errno = %d", fd,
                      IPPROTO_TCP, failure);
        sDIAGNOSTIC(text, failure);
        sClose(context);
        return aErrIO;
    }
    const timeval noTimeout{0, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0) {
        sDIAGNOSTIC("setsockopt SO_RCVTIMEO failed", errno);
        sClose(context);
        return aErrIO;
    }
    const linger abort{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) {
        sDIAGNOSTIC("setsockopt SO_LINGER failed", errno);
        sClose(context);
        return aErrIO;
    }
    return aErrNone;
}

// Right after traffic, before the reader sleeps in poll: watches the socket for input
// (see aReplyWatch), at most waitMs; true when input (or a hang-up) came meanwhile.
bool sWatchForInput(aSocketContext* context, int fd, int waitMs)
{
    return context->replies.watch(
        [fd] {
            pollfd look{fd, POLLIN, 0};
            return ::poll(&look, 1, 0) != 0;
        },
        aReplyWatch::Clock::now() + std::chrono::milliseconds(waitMs));
}

// One recv of whatever has arrived, into the empty receive buffer: its count, 0 when
// the peer has closed, or -1 with errno. Lock held.
ssize_t sFill(aSocketContext* context)
{
    const ssize_t got = ::recv(context->socket, context->received, sizeof context->received, MSG_DONTWAIT);
    if (got > 0) {
        context->next = 0;
        context->end = static_cast<size_t>(got);
        context->replies.read();
    }
    return got;
}

// Reads on from a fresh connection. Lock held.
aErr sAfterReset(aSocketContext* context, char* byte)
{
    const ssize_t got = sFill(context);
    if (got > 0) {
        sTakeReceived(context, byte);
        return aErrNone;
    }
    if (got == 0) {
        // The peer took the new connection and closed it at once.
        sClose(context);
        return aErrConnection;
    }
    const int error = errno;
    if (sWouldBlock(error) || error == EINTR) {
        return aErrNotReady;
    }
    // The texts are the ones this stream has always printed for these failures.
    sDIAGNOSTIC("recv peeking bytes available failed after reset", error);
    if (sLost(error)) {
        return aErrNotReady;
    }
    sDIAGNOSTIC("Unknown error on recv of 1 byte", error);
    return aErrIO;
}

// Takes the next byte, waiting at most waitMs for one to arrive (0: not at all). A lost
// connection is mended (one reconnect) only when mend is set; otherwise it is left as it
// is, for the stream's usual reader to find, and aErrConnection is the answer.
aErr sSocketTake(aSocketContext* context, char* byte, int waitMs, bool mend)
{
    if (!sValid(context)) {
        return aErrParam;
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> hold(context->lock);
        if (!sConnected(context)) {
            return aErrConnection;
        }
        if (sTakeReceived(context, byte)) {
            return aErrNone;
        }
        fd = context->socket;
    }
    // Only a wait: should the writer replace the socket meanwhile, what follows uses
    // the current one.
    if (waitMs > 0 && !sWatchForInput(context, fd, waitMs)) {
        pollfd wait{fd, POLLIN, 0};
        ::poll(&wait, 1, waitMs);
    }

    std::lock_guard<std::mutex> hold(context->lock);
    if (!sConnected(context)) {
        return aErrConnection;
    }
    const ssize_t got = sFill(context);
    if (got > 0) {
        sTakeReceived(context, byte);
        return aErrNone;
    }
    const int error = got < 0 ? errno : 0;
    if (!mend && (got == 0 || (got < 0 && sLost(error)))) {
        return aErrConnection;
    }
    if (got == 0) {
        // The peer closed the connection, and every byte it sent has been taken: one
        // attempt to get it back, else the link learns it has lost its device.
        context->flags &= ~sCONNECTED;
        if (sReset(context) != aErrNone) {
            return aErrConnection;
        }
        return sAfterReset(context, byte);
    }
    if (sWouldBlock(error) || error == EINTR) {
        return aErrNotReady;
    }
    if (sLost(error)) {
        context->flags &= ~sCONNECTED;
        const aErr err = sReset(context);
        if (err != aErrNone) {
            return err;
        }
        return sAfterReset(context, byte);
    }
    sDIAGNOSTIC("Unhandled socket err on recv peek", error);  // the text it has always had
    return aErrConnection;
}

aErr sSocketGet(char* byte, void* context)
{
    return sSocketTake(static_cast<aSocketContext*>(context), byte, sINPUT_WAIT_MS, true);
}

// The bounded read: never mends the connection (that is the pump's, through the get).
aErr sSocketWithin(char* byte, int ms, void* context)
{
    return sSocketTake(static_cast<aSocketContext*>(context), byte, ms, false);
}

// Sends everything or gives aErrWrite. Attempts that move no byte, and reconnects,
// count against the bound; an attempt that moves bytes does not, so a slow peer that
// keeps taking data is not cut off. After a reconnect the data starts again from its
// first byte: the new connection has seen none of it.
aErr sSocketWrite(const char* data, size_t length, void* contextPointer)
{
    aSocketContext* context = static_cast<aSocketContext*>(contextPointer);
    if (!sValid(context)) {
        return aErrParam;
    }
    {
        std::lock_guard<std::mutex> hold(context->lock);
        if (!sConnected(context)) {
            return aErrConnection;
        }
    }
    size_t sent = 0;
    int failures = 0;
    for (;;) {
        int waitOn = -1;  // socket to wait on for room, or -1 for a plain pause
        {
            std::lock_guard<std::mutex> hold(context->lock);
            bool progress = false;
            if (!sConnected(context)) {
                if (sReset(context) == aErrNone) {
                    sent = 0;
                    waitOn = context->socket;
                }
            } else {
                const ssize_t done = ::send(context->socket, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (done >= 0) {
                    sent += static_cast<size_t>(done);
                    if (sent == length) {
                        context->replies.wrote();
                        return aErrNone;
                    }
                    progress = done > 0;
                    waitOn = context->socket;
                } else {
                    const int error = errno;
                    if (sWouldBlock(error) || error == EINTR) {
                        waitOn = context->socket;
                    } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
                        context->flags &= ~sCONNECTED;
                        if (sReset(context) == aErrNone) {
                            sent = 0;
                            waitOn = context->socket;
                        }
                    } else {
                        sDIAGNOSTIC("Unhandled error occured on socket send", error);
                    }
                }
            }
            if (!progress && ++failures >= sWRITE_ATTEMPTS) {
                return aErrWrite;
            }
        }
        if (waitOn >= 0) {
            pollfd wait{waitOn, POLLOUT, 0};
            ::poll(&wait, 1, sWRITE_RETRY_MS);
        } else {
            aTime_MSSleep(sWRITE_RETRY_MS);
        }
    }
}

aErr sSocketPut(const char* byte, void* context)
{
    return sSocketWrite(byte, 1, context);
}

aErr sSocketDelete(void* contextPointer)
{
    aSocketContext* context = static_cast<aSocketContext*>(contextPointer);
    if (context == nullptr) {
        return aErrIO;
    }
    const bool valid = sValid(context);
    if (valid) {
        std::lock_guard<std::mutex> hold(context->lock);
        if (context->socket >= 0) {
            sClose(context);
        }
        context->check = 0;
    }
    delete context;
    return valid ? aErrNone : aErrIO;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream* stream)
{
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    aSocketContext* context = new (std::nothrow) aSocketContext;
    if (context == nullptr) {
        return aErrResource;
    }
    context->port = port;
    std::memset(&context->address, 0, sizeof context->address);
    context->address.sin_family = AF_INET;
    context->address.sin_port = htons(port);
    context->address.sin_addr.s_addr = address;
    context->socket = -1;
    context->flags = 0;
    context->check = sSOCKET_CHECK;
    sDiscardReceived(context);

    aStream made = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, context);
    aStream_OfferReadWithin(sSocketGet, sSocketWithin);
    if (made == nullptr) {
        delete context;
        return aErrResource;
    }
    aErr err = aErrNone;
    {
        std::lock_guard<std::mutex> hold(context->lock);
        err = sReset(context);
    }
    if (err != aErrNone) {
        aStream_Destroy(&made);
        return aErrResource;
    }
    *stream = made;
    return aErrNone;
}
