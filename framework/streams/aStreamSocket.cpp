#include "aStreamSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"
#include "aOSSleep.h"
#include "aStreamDeviceInternal.h"
#include "aStreamInternal.h"
#include "aStreamSocketInternal.h"

namespace {

constexpr uint32_t kSocketCheck = 0xDEAD;

constexpr uint32_t kConnected = 1u << 0;
constexpr uint32_t kListenMode = 1u << 1;
constexpr uint32_t kListening = 1u << 2;

// A connect that neither completes nor fails within this time is given up.
constexpr int kConnectWaitMS = 3000;
// After a partial send, the peer gets this long (two waits) to drain its side.
constexpr uint64_t kPartialWaitMS = 60;
// After a failure that followed a partial send, the wait before trying again.
constexpr uint64_t kRetryWaitMS = 60;
// A partial send sets the retry count to this; past kRetryLimit the write gives up.
constexpr unsigned kRetryAfterPartial = 2;
constexpr unsigned kRetryLimit = 9;
// Closing a socket is followed by this pause before the next one is made.
constexpr uint64_t kCloseWaitMS = 10;

struct SocketContext {
    void* reference;
    uint32_t port;        // host order
    sockaddr_in address;  // network order; after an accept, the peer's address
    int32_t descriptor;   // -1 when closed (0 is a valid descriptor)
    uint32_t flags;
    uint32_t check;
    // Where a listener binds. address holds the peer once a client is accepted, so listening
    // again after that client has gone needs the address the caller gave.
    uint32_t listenAddress;  // network order
};

SocketContext* contextOf(void* context)
{
    auto* socket = static_cast<SocketContext*>(context);
    return socket != nullptr && socket->check == kSocketCheck ? socket : nullptr;
}

// The level of TCP_NODELAY, looked up once.
int tcpLevel()
{
    static const int level = aStreamSocketInternal_ProtocolLevel("TCP");
    return level;
}

void closeSocket(SocketContext* socket)
{
    if (socket->descriptor == -1) {
        return;
    }
    socket->flags &= ~(kConnected | kListening);
    ::close(socket->descriptor);
    socket->descriptor = -1;
    aOSInternal_MSSleep(kCloseWaitMS);
}

// Connects without blocking and waits at most kConnectWaitMS for the answer, so a silent
// address cannot hold the caller (the system's own connect wait runs for minutes).
aErr connectSocket(int descriptor, const sockaddr_in& address)
{
    const int fileFlags = ::fcntl(descriptor, F_GETFL);
    if (fileFlags == -1 || ::fcntl(descriptor, F_SETFL, fileFlags | O_NONBLOCK) == -1) {
        return aErrIO;
    }
    int failure = 0;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure = errno;
    }
    if (failure == EINPROGRESS || failure == EINTR) {
        const uint64_t deadline = aIOInternal_MonotonicMS() + kConnectWaitMS;
        for (;;) {
            const uint64_t now = aIOInternal_MonotonicMS();
            if (now >= deadline) {
                return aErrConnection;
            }
            pollfd entry {descriptor, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(deadline - now));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return aErrIO;
            }
        }
        socklen_t size = sizeof failure;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
            return aErrIO;
        }
    }
    switch (failure) {
    case 0:
        return aErrNone;
    case ECONNREFUSED:
    case EAGAIN:
    case ETIMEDOUT:
        return aErrConnection;
    default:
        return aErrIO;
    }
}

aErr applyOptions(SocketContext* socket)
{
    const int descriptor = socket->descriptor;
    if ((socket->flags & kConnected) != 0) {
        const int on = 1;
        if (::setsockopt(descriptor, tcpLevel(), TCP_NODELAY, &on, sizeof on) != 0) {
            return aErrIO;
        }
        const timeval none {};
        if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) {
            return aErrIO;
        }
    }
    // Closing discards unsent data and resets the connection rather than lingering.
    const linger abortive {1, 0};
    if (::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
        return aErrIO;
    }
    // There is no socket option against SIGPIPE here: every send passes MSG_NOSIGNAL instead.
    const int fileFlags = ::fcntl(descriptor, F_GETFL);
    if (fileFlags == -1 || ::fcntl(descriptor, F_SETFL, fileFlags | O_NONBLOCK) == -1) {
        return aErrIO;
    }
    return aErrNone;
}

// Makes the socket anew: a client connects again, a listener listens again.
aErr setUp(SocketContext* socket)
{
    closeSocket(socket);
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor == -1) {
        return aErrIO;
    }
    const bool listenMode = (socket->flags & kListenMode) != 0;
    if (!listenMode) {
        const aErr code = connectSocket(descriptor, socket->address);
        if (code != aErrNone) {
            ::close(descriptor);
            return code;
        }
        socket->flags |= kConnected;
    }
    socket->descriptor = descriptor;
    if (applyOptions(socket) != aErrNone) {
        closeSocket(socket);
        return aErrIO;
    }
    if (listenMode) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(socket->port));
        local.sin_addr.s_addr = socket->listenAddress;
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            closeSocket(socket);
            return aErrIO;
        }
        // Port 0 asks the system for a free port; keeping the one it gave means a listener
        // that listens again after a client is found where the first client found it.
        if (socket->port == 0) {
            socklen_t size = sizeof local;
            if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
                socket->port = ntohs(local.sin_port);
                socket->address.sin_port = local.sin_port;
            }
        }
        if (::listen(descriptor, 1) != 0) {
            closeSocket(socket);
            return aErrIO;
        }
        socket->flags |= kListening;
    }
    return aErrNone;
}

// Run before every get and write: a listener takes a waiting client, which then replaces
// the listening socket. aErrNotReady while no client waits.
aErr acceptStep(SocketContext* socket)
{
    // A listener whose socket could not be made again the last time tries once more.
    if ((socket->flags & kListenMode) != 0 && socket->descriptor == -1) {
        const aErr code = setUp(socket);
        if (code != aErrNone) {
            return code;
        }
    }
    if ((socket->flags & kListening) == 0) {
        return aErrNone;
    }
    sockaddr_in peer {};
    socklen_t size = sizeof peer;
    const int client = ::accept4(socket->descriptor, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (client == -1) {
        // A client that gave up between its connect and this accept is no client either.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
            return aErrNotReady;
        }
        return aErrIO;
    }
    ::close(socket->descriptor);
    socket->descriptor = client;
    socket->address = peer;
    socket->flags = (socket->flags & ~kListening) | kConnected;
    if (applyOptions(socket) != aErrNone) {
        setUp(socket);
        return aErrIO;
    }
    return aErrNone;
}

// Up to max bytes, whatever the socket has now, taken at once: a peek before it would only
// double the calls.
ssize_t takeBytes(const SocketContext* socket, unsigned char* into, size_t max)
{
    return ::recv(socket->descriptor, into, max, 0);
}

// What get does, for up to max bytes at once: the count taken goes to *got.
aErr socketTake(SocketContext* socket, unsigned char* into, size_t max, size_t* got)
{
    *got = 0;
    aErr code = acceptStep(socket);
    if (code != aErrNone) {
        return code;
    }
    if ((socket->flags & (kConnected | kListenMode)) == 0 || socket->descriptor == -1) {
        return aErrConnection;
    }
    ssize_t taken = takeBytes(socket, into, max);
    if (taken == -1 && errno == ECONNRESET) {
        socket->flags &= ~kConnected;
        code = setUp(socket);
        if (code == aErrNone) {
            code = acceptStep(socket);
        }
        if (code != aErrNone) {
            return code;
        }
        taken = takeBytes(socket, into, max);
    }
    if (taken == -1) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? aErrNotReady : aErrIO;
    }
    if (taken == 0) {
        // The peer has closed. A listener would otherwise hold the dead connection for good
        // and turn every later client away: it listens again, as after a reset.
        if ((socket->flags & kListenMode) != 0) {
            code = setUp(socket);
            if (code == aErrNone) {
                code = acceptStep(socket);
            }
            if (code != aErrNone && code != aErrNotReady) {
                return code;
            }
        }
        return aErrNotReady;
    }
    *got = static_cast<size_t>(taken);
    return aErrNone;
}

aErr socketGet(unsigned char* byte, void* context)
{
    SocketContext* socket = contextOf(context);
    if (socket == nullptr || byte == nullptr) {
        return aErrParam;
    }
    size_t got = 0;
    return socketTake(socket, byte, 1, &got);
}

aErr socketWrite(const unsigned char* data, size_t length, void* context)
{
    SocketContext* socket = contextOf(context);
    if (socket == nullptr || (data == nullptr && length > 0)) {
        return aErrParam;
    }
    aErr code = acceptStep(socket);
    if (code == aErrNotReady) {
        return aErrNone;  // a listener without a client drops what is written
    }
    if (code != aErrNone) {
        return code;
    }
    if ((socket->flags & kConnected) == 0) {
        return aErrConnection;
    }
    size_t sent = 0;
    unsigned retries = 0;
    bool partial = false;
    while (sent < length) {
        const ssize_t count = ::send(socket->descriptor, data + sent, length - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            if (sent == length) {
                break;
            }
            aOSInternal_MSSleep(kPartialWaitMS);
            aOSInternal_MSSleep(kPartialWaitMS);
            retries = kRetryAfterPartial;
            partial = true;
            continue;
        }
        if (count == -1 && (errno == ECONNRESET || errno == EPIPE)) {
            if ((socket->flags & kListenMode) != 0) {
                return setUp(socket);
            }
            closeSocket(socket);
            return aErrConnection;
        }
        code = count == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? aErrBusy : aErrIO;
        // The bytes still unsent are the caller's to know about: when the retries run out,
        // the last failure is the answer, never success.
        if (!partial || ++retries > kRetryLimit) {
            return code;
        }
        aOSInternal_MSSleep(kRetryWaitMS);
    }
    return aErrNone;
}

aErr socketPut(const unsigned char* byte, void* context)
{
    return socketWrite(byte, 1, context);
}

aErr socketDelete(void* context)
{
    SocketContext* socket = contextOf(context);
    if (socket == nullptr) {
        return aErrParam;
    }
    closeSocket(socket);
    socket->check = 0;
    aMemInternal_Free(socket);
    return aErrNone;
}

}  // namespace

bool aStream_CreateSocket(void* ref, uint32_t address, uint16_t port, bool listen, aStream* stream, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || stream == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    auto* socket = static_cast<SocketContext*>(aMemInternal_Alloc(sizeof(SocketContext)));
    if (socket == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(socket, 0, sizeof *socket);
    socket->reference = ref;
    socket->port = port;
    socket->address.sin_family = AF_INET;
    socket->address.sin_port = htons(port);
    socket->address.sin_addr.s_addr = htonl(address);
    socket->listenAddress = socket->address.sin_addr.s_addr;
    socket->descriptor = -1;
    socket->flags = listen ? kListenMode : 0;
    socket->check = kSocketCheck;
    aErr code = setUp(socket);
    if (code != aErrNone) {
        socket->check = 0;
        aMemInternal_Free(socket);
        return aIOInternal_Report(err, code);
    }
    aStream made = nullptr;
    if (aStream_Create(ref, socketGet, socketPut, socketWrite, socketDelete, socket, &made, &code)) {
        socketDelete(socket);
        return aIOInternal_Report(err, code);
    }
    *stream = made;
    return aIOInternal_Report(err, aErrNone);
}

int aStreamSocketInternal_ProtocolLevel(const char* name)
{
    protoent entry {};
    protoent* found = nullptr;
    char scratch[1024];
    if (name != nullptr && ::getprotobyname_r(name, &entry, scratch, sizeof scratch, &found) == 0 &&
        found != nullptr) {
        return found->p_proto;
    }
    return IPPROTO_TCP;
}

aErr aStreamSocketInternal_ReadReady(aStream stream, unsigned char* into, size_t max, size_t* got)
{
    if (!aStreamInternal_IsValid(stream) || stream->get != socketGet) {
        return aErrMode;
    }
    SocketContext* socket = contextOf(stream->context);
    if (socket == nullptr || into == nullptr || max == 0 || got == nullptr) {
        return aErrParam;
    }
    return socketTake(socket, into, max, got);
}

int aStreamSocketInternal_Descriptor(aStream stream)
{
    if (!aStreamInternal_IsValid(stream) || stream->get != socketGet) {
        return -1;
    }
    const SocketContext* socket = contextOf(stream->context);
    return socket != nullptr ? socket->descriptor : -1;
}
