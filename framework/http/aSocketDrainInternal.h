// How the two servers close a client in order: what was sent must reach the client before the
// socket goes, since closing an accepted socket (linger 0) drops whatever it still holds.
#ifndef aMORVELLAN2_ASOCKETDRAININTERNAL_H
#define aMORVELLAN2_ASOCKETDRAININTERNAL_H

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "aIOTimeInternal.h"

// Bytes of data the socket holds that the client has not acknowledged yet; 0 once the
// connection is over, -1 when the socket cannot say.
inline long aSocketInternal_Unacknowledged(int socket)
{
    tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return -1;
    }
    // A reset leaves the count where it was, though nothing will go any more.
    if (info.tcpi_state == TCP_CLOSE) {
        return 0;
    }
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) {
        return -1;
    }
    // The end of the stream, once sent, counts as one byte until acknowledged; a client
    // acknowledges it alone only after its delayed-acknowledgement time, and it is no data.
    const bool endUnacknowledged =
        info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_CLOSING || info.tcpi_state == TCP_LAST_ACK;
    return endUnacknowledged && queued > 0 ? queued - 1 : queued;
}

// How a wait for the client to take everything ended.
enum class aSocketDrain { taken, stuck, stopped };

// Waits until the client has acknowledged every byte sent (taken), the count has not gone down
// for limitMS (stuck: a client that no longer reads), or stopping() turns true (stopped).
// pause(ms) waits between looks; the looks come quickly at first, since on a near client the
// acknowledgement is usually there within a millisecond.
template <class Stopping, class Pause>
aSocketDrain aSocketInternal_AwaitTaken(int socket, uint32_t limitMS, Stopping stopping, Pause pause)
{
    constexpr unsigned long kLongestPauseMS = 10;
    long last = -1;
    uint64_t deadline = 0;
    unsigned long slice = 1;
    for (;;) {
        if (stopping()) {
            return aSocketDrain::stopped;
        }
        const long left = aSocketInternal_Unacknowledged(socket);
        if (left == 0) {
            return aSocketDrain::taken;
        }
        if (left < 0) {
            return aSocketDrain::stuck;
        }
        // The limit runs from the last progress: a slow reader is never cut off while it reads.
        const uint64_t now = aIOInternal_MonotonicMS();
        if (last < 0 || left < last) {
            last = left;
            deadline = now + limitMS;
        } else if (now >= deadline) {
            return aSocketDrain::stuck;
        }
        pause(slice);
        slice = slice * 2 < kLongestPauseMS ? slice * 2 : kLongestPauseMS;
    }
}

#endif
