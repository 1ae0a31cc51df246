// The socket server's time limits, reachable by its tests (not for hosts): a test shortens
// them so that a stuck send or a thread slow to start is seen in milliseconds, not seconds.
#ifndef aMORVELLAN2_ACPIP4SOCKETSERVERINTERNAL_H
#define aMORVELLAN2_ACPIP4SOCKETSERVERINTERNAL_H

#include <stdint.h>

#include <atomic>

// How long the constructor waits for the thread "socket" to listen or fail: 5000 ms.
extern std::atomic<uint32_t> acpIP4SocketServerInternal_StartLimitMS;
// How long connection::sendData may wait on a peer that takes no byte: 30000 ms, from the
// last byte taken. Read by each send, and when a connection is made (the socket's own send
// time-out).
extern std::atomic<uint32_t> acpIP4SocketServerInternal_SendLimitMS;

#endif
