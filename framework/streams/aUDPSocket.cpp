/*
 * Wraps an IPv4 UDP datagram socket in a record whose mode, fixed at creation, decides how it is
 * configured and whether it may send or receive. Create fills the address from the arguments,
 * opens the socket and configures it for the mode. Send always targets that stored address.
 * Receive waits up to a time-out for one datagram. Destroy closes the socket and frees the record.
 * Every call first checks the record's check field, which Destroy clears.
 */
#include "aUDPSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "aIOInternal.h"
#include "aIONet.h"
#include "aIOTimeInternal.h"
#include "aMemoryInternal.h"

struct aUDPSocketRecord {
    void* reference;
    sockaddr_in address;  // network order: where sends go, or what a receiver is bound to
    int32_t descriptor;
    // kMaySend or kMayReceive, set once in Create from the mode; a mode other than 0 to 3 gets
    // neither.
    uint32_t flags;
    uint32_t check;
};

namespace {

constexpr uint32_t kUDPCheck = 0xF1D0;
constexpr uint32_t kMayReceive = 1u << 0;
constexpr uint32_t kMaySend = 1u << 1;

bool isValid(const aUDPSocket socket)
{
    return socket != nullptr && socket->check == kUDPCheck;
}

bool setOption(int descriptor, int level, int name, const void* value, socklen_t size)
{
    return ::setsockopt(descriptor, level, name, value, size) == 0;
}

// The socket's options and binding for its mode; false when any of them fails.
bool configure(aUDPSocket socket, uint32_t mode, uint32_t group, uint32_t local)
{
    const int descriptor = socket->descriptor;
    switch (mode) {
    // Mode 1 sends multicast out through the local interface address that Create looked up.
    case 1: {
        in_addr interface {};
        interface.s_addr = htonl(local);
        return setOption(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    }
    case 2:
        return ::bind(descriptor, reinterpret_cast<const sockaddr*>(&socket->address), sizeof socket->address) == 0;
    // Mode 3 sets reuse before binding so other sockets can bind the same port, then joins the
    // group given as the address on the local interface.
    case 3: {
        const int on = 1;
        if (!setOption(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ||
            !setOption(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) ||
            ::bind(descriptor, reinterpret_cast<const sockaddr*>(&socket->address), sizeof socket->address) != 0) {
            return false;
        }
        ip_mreq membership {};
        membership.imr_multiaddr.s_addr = htonl(group);
        membership.imr_interface.s_addr = htonl(local);
        return setOption(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    }
    // Modes 0 and any unknown mode need no option.
    default:
        return true;
    }
}

bool setReceiveTimeout(int descriptor, uint64_t ms)
{
    timeval wait {};
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    // 1500 ms becomes 1 s and 500000 µs. A zero time-out makes the receive wait without limit.
    wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setOption(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

}  // namespace

bool aUDPSocket_Create(void* ref, uint32_t address, uint16_t port, uint32_t mode, aUDPSocket* socket, aErr* err)
{
    if (!aIOInternal_IsValid(ref) || socket == nullptr) {
        return aIOInternal_Report(err, aErrParam);
    }
    unsigned int local = 0;
    if (mode == 1 || mode == 3) {
        aErr code = aErrNone;
        // A true answer is taken as failure, and its code is reported.
        if (aIO_GetIP4Address(ref, &local, &code)) {
            return aIOInternal_Report(err, code);
        }
    }
    auto* made = static_cast<aUDPSocket>(aMemInternal_Alloc(sizeof(aUDPSocketRecord)));
    if (made == nullptr) {
        return aIOInternal_Report(err, aErrMemory);
    }
    std::memset(made, 0, sizeof *made);
    made->reference = ref;
    made->address.sin_family = AF_INET;
    made->address.sin_port = htons(port);
    // A mode 3 receiver binds to every address; its address argument is the group joined in
    // configure.
    made->address.sin_addr.s_addr = mode == 3 ? htonl(INADDR_ANY) : htonl(address);
    made->flags = mode == 0 || mode == 1 ? kMaySend : mode == 2 || mode == 3 ? kMayReceive : 0;
    made->check = kUDPCheck;
    // The check is already set, but configure reads only the descriptor and address.
    made->descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (made->descriptor == -1) {
        aMemInternal_Free(made);
        return aIOInternal_Report(err, aErrIO);
    }
    if (!configure(made, mode, address, local)) {
        ::close(made->descriptor);
        aMemInternal_Free(made);
        return aIOInternal_Report(err, aErrIO);
    }
    *socket = made;
    return aIOInternal_Report(err, aErrNone);
}

bool aUDPSocket_Send(aUDPSocket socket, const unsigned char* data, size_t length, aErr* err)
{
    if (!isValid(socket) || (data == nullptr && length > 0)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if ((socket->flags & kMaySend) == 0) {
        return aIOInternal_Report(err, aErrMode);
    }
    const ssize_t sent = ::sendto(socket->descriptor, data, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&socket->address), sizeof socket->address);
    // A datagram sent only in part counts as a failed write.
    return aIOInternal_Report(err, sent == static_cast<ssize_t>(length) ? aErrNone : aErrWrite);
}

bool aUDPSocket_Receive(aUDPSocket socket, unsigned char* buffer, size_t* length, uint32_t* sender,
                        size_t timeoutMS, aErr* err)
{
    // The length pointer is tested before it is read.
    if (!isValid(socket) || length == nullptr || (buffer == nullptr && *length > 0)) {
        return aIOInternal_Report(err, aErrParam);
    }
    if ((socket->flags & kMayReceive) == 0) {
        return aIOInternal_Report(err, aErrMode);
    }
    // Every failure leaves the caller with zero bytes.
    const size_t size = *length;
    *length = 0;
    const uint64_t start = aIOInternal_MonotonicMS();
    // Saturates instead of wrapping when the time-out is near the largest value.
    const uint64_t deadline = timeoutMS > UINT64_MAX - start ? UINT64_MAX : start + timeoutMS;
    bool timeoutSet = setReceiveTimeout(socket->descriptor, timeoutMS);
    for (;;) {
        sockaddr_in from {};
        socklen_t fromSize = sizeof from;
        // Without MSG_TRUNC the answer is the bytes stored, at most size: a longer datagram
        // is cut, and the caller is never told of bytes its buffer does not hold.
        const ssize_t got = ::recvfrom(socket->descriptor, buffer, size, 0, reinterpret_cast<sockaddr*>(&from),
                                       &fromSize);
        if (got >= 0) {
            *length = static_cast<size_t>(got);
            if (sender != nullptr) {
                *sender = ntohl(from.sin_addr.s_addr);
            }
            // A datagram that arrived while a time-out could not be set still fills the buffer and
            // sender, yet reports aErrIO.
            return aIOInternal_Report(err, timeoutSet ? aErrNone : aErrIO);
        }
        // An SO_RCVTIMEO time-out shows up as EAGAIN or EWOULDBLOCK.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
            return aIOInternal_Report(err, aErrTimeout);
        }
        if (errno != EINTR) {
            return aIOInternal_Report(err, aErrIO);
        }
        // A signal cut the wait short: wait out what is left of the time-out.
        if (timeoutMS > 0) {
            const uint64_t now = aIOInternal_MonotonicMS();
            if (now >= deadline) {
                return aIOInternal_Report(err, aErrTimeout);
            }
            // One failed setting makes timeoutSet false for the rest of the call. With a zero
            // time-out, the loop simply waits again.
            timeoutSet = setReceiveTimeout(socket->descriptor, deadline - now) && timeoutSet;
        }
    }
}

bool aUDPSocket_Destroy(aUDPSocket socket, aErr* err)
{
    if (!isValid(socket)) {
        // An invalid record reports aErrIO here, not aErrParam.
        return aIOInternal_Report(err, aErrIO);
    }
    ::close(socket->descriptor);
    // Cleared before freeing, so the record no longer passes isValid.
    socket->check = 0;
    aMemInternal_Free(socket);
    return aIOInternal_Report(err, aErrNone);
}
